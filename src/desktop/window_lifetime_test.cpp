#include "desktop/window_lifetime.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/context.h"
#include "tests/support/scheduler_gate.h"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;

std::optional<std::optional<base::Error>> NextReport(WindowLifetime::Results* results, base::Duration wait) {
  return results->Receive(base::Context::Background(), wait);
}

TEST(WindowLifetimeTest, ReportsOnceAfterGraceOrWatchdog) {
  WindowLifetime life;
  EXPECT_EQ(life.token().size(), 36u);
  life.SetPeriodsForTesting(100ms, 300ms);
  auto [token, results] = life.WatchAppWindow();
  EXPECT_EQ(token, life.token());

  // Nobody connects: the watchdog reports its error.
  auto report = NextReport(results, 5s);
  ASSERT_TRUE(report && *report);
  EXPECT_EQ((*report)->Text(), "操作画面との接続を確認できませんでした");
  // Reported once: new connections are refused until the window is armed again.
  EXPECT_FALSE(life.enter());

  {
    // The timers' thread is held meanwhile, so that each connection is in time (within
    // the watchdog, within the grace period) however long the test takes to make it.
    velmora::testing::SchedulerGate gate;
    EXPECT_EQ(life.ResumeAppWindow(), token);
    ASSERT_TRUE(life.enter());
    // A reload: the old connection ends and a new one comes within the grace period.
    life.leave();
    ASSERT_TRUE(life.enter());
  }
  EXPECT_FALSE(NextReport(results, 400ms));  // past the grace and the watchdog: nothing
  // The last connection ends: closed, without an error.
  life.leave();
  report = NextReport(results, 5s);
  ASSERT_TRUE(report);
  EXPECT_FALSE(*report);
  EXPECT_FALSE(life.enter());
}

}  // namespace
}  // namespace velmora::desktop
