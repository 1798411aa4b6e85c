#include "matchstate/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace velmora::matchstate {
namespace {

// Jobs run one at a time in posting order; Flush waits for what was posted before it
// and for what those jobs posted in turn; a job that replaces the last queued one
// keeps its place.
TEST(RecorderWorker, RunsInOrderAndFlushWaitsForWhatJobsPost) {
  Worker w(nullptr, 100);
  std::mutex mu;
  std::vector<std::string> ran;
  auto note = [&](std::string s) {
    std::lock_guard lk(mu);
    ran.push_back(std::move(s));
  };
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  w.Post([opened] { opened.wait(); }, true);
  EXPECT_TRUE(w.InOrderPending());
  w.Post([&] {
    note("a");
    w.Post([&] { note("a's own"); });
  });
  uint64_t last = w.Post([&] { note("b"); });
  EXPECT_TRUE(w.Replace(last, [&] { note("c"); }));
  EXPECT_FALSE(w.Replace(last - 1, [&] { note("never"); }));
  EXPECT_TRUE(w.PostBehindInOrder([&] { note("d"); }));
  gate.set_value();
  w.Flush();
  EXPECT_FALSE(w.InOrderPending());
  EXPECT_FALSE(w.PostBehindInOrder([&] { note("never"); }));
  std::lock_guard lk(mu);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "c", "d", "a's own"}));
}

// In-order jobs past the limit wait for room; other jobs never do.
TEST(RecorderWorker, InOrderJobsPastTheLimitWaitForRoom) {
  Worker w(nullptr, 2);
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  w.Post([opened] { opened.wait(); }, true);
  w.Post([] {}, true);
  w.Post([] {});  // not in order: no wait
  std::atomic<bool> posted{false};
  std::thread third([&] {
    w.Post([] {}, true);
    posted = true;
  });
  // Still full: the third in-order job waits while the first one is held.
  EXPECT_FALSE(velmora::testing::Eventually([&] { return posted.load(); }, std::chrono::milliseconds(200)));
  gate.set_value();
  EXPECT_TRUE(velmora::testing::Eventually([&] { return posted.load(); }));
  third.join();
  w.Flush();
  EXPECT_FALSE(w.InOrderPending());
}

}  // namespace
}  // namespace velmora::matchstate
