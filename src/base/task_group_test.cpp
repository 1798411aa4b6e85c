/*
 * Tests TaskGroup with real threads: logging of failures, restarting, joining with a limit or a
 * context, closing and detaching. Tasks that must stay running block on a cancellable context,
 * which the test cancels when they may end.
 */
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "tests/support/testsupport.h"

namespace velmora::base {
namespace {

using namespace std::chrono_literals;

// Looks for text within single captured lines. Call it after a Join: a task logs its failure
// before it counts as ended.
bool Logged(const std::shared_ptr<Logger>& log, std::string_view text) {
  for (const auto& line : log->Lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST(TaskGroup, AFailingTaskIsLoggedWithItsNameAndTheGroupGoesOn) {
  auto log = Logger::Memory();
  TaskGroup g(log);
  ASSERT_TRUE(g.Go("thrower", [] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(g.Go("odd thrower", [] { throw 42; }));
  EXPECT_TRUE(g.Join(10s));
  EXPECT_TRUE(Logged(log, "msg=\"background task failed\" task=thrower error=boom"));
  EXPECT_TRUE(Logged(log, "task=\"odd thrower\" error=\"unknown exception\""));
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(g.Go("counter", [&] { ++ran; }));
  EXPECT_TRUE(g.Join(10s));
  EXPECT_EQ(ran.load(), 20);
  EXPECT_EQ(g.Running(), 0);
}

TEST(TaskGroup, ARestartingTaskRunsAgainAfterAFailure) {
  auto log = Logger::Memory();
  TaskGroup g(log);
  // A plain int is enough: the restarts happen on one thread, and the test reads it after the
  // Join.
  int runs = 0;
  ASSERT_TRUE(g.GoRestarting("loop", [&] {
    if (++runs < 3) throw std::runtime_error("handler failed");
  }));
  EXPECT_TRUE(g.Join(10s));
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(Logged(log, "task=loop error=\"handler failed\""));
}

TEST(TaskGroup, JoinsWithALimitAndAfterClosingStartsNothing) {
  TaskGroup g;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(g.Go("blocked", [ctx = ctx] { ctx.WaitForever(); }));
  EXPECT_FALSE(g.Join(20ms));
  auto [short_ctx, short_cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto st = g.Join(short_ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded));
  short_cancel.Cancel();
  // Both joins gave up waiting without ending the task.
  EXPECT_EQ(g.Running(), 1);

  g.Close();
  EXPECT_TRUE(g.Closed());
  bool started = g.Go("late", [] {});
  EXPECT_FALSE(started);
  // Must come before the next Join, which would otherwise wait on the blocked task.
  cancel.Cancel();
  EXPECT_TRUE(g.Join(Context::Background()).has_value());
}

TEST(TaskGroup, DetachedTasksOutliveTheGroup) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Declared outside the block because the detached task writes it after the group is gone.
  std::atomic<bool> finished{false};
  {
    TaskGroup g;
    ASSERT_TRUE(g.Go("slow", [ctx = ctx, &finished] {
      ctx.WaitForever();
      finished = true;
    }));
    EXPECT_FALSE(g.Join(10ms));
    // Without this the destructor would join the blocked thread and hang, since the cancel comes
    // after the block.
    g.Detach();
  }
  cancel.Cancel();
  EXPECT_TRUE(testing::Eventually([&] { return finished.load(); }));
}

}  // namespace
}  // namespace velmora::base
