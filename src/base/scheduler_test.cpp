#include "base/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/scheduler_gate.h"
#include "tests/support/testsupport.h"

namespace velmora::base {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::SchedulerGate;
using Clock = Scheduler::Clock;

// The order in which callbacks ran, by the numbers they record.
struct Record {
  std::mutex mu;
  std::vector<int> order;
  void Add(int n) {
    std::lock_guard lk(mu);
    order.push_back(n);
  }
  std::vector<int> Get() {
    std::lock_guard lk(mu);
    return order;
  }
  size_t Size() { return Get().size(); }
};

TEST(Scheduler, RunsTimersInDeadlineOrderWhateverOrderTheyWereArmedIn) {
  Scheduler s;
  Record rec;
  std::vector<Clock::time_point> ranAt(6);
  auto base = Clock::now() + 150ms;
  // Armed out of order, also moved earlier and later after their first arming, while
  // the scheduler's thread is held: none can run before all are armed.
  std::vector<Scheduler::Timer> timers;
  const int offsets[] = {50, 10, 40, 0, 30, 20};
  for (int i = 0; i < 6; ++i)
    timers.push_back(s.NewTimer("order", [&rec, &ranAt, i] {
      ranAt[i] = Clock::now();
      rec.Add(i);
    }));
  {
    SchedulerGate gate(s);
    for (int i = 0; i < 6; ++i) timers[i].Arm(base + std::chrono::milliseconds(offsets[i] * 3) + 400ms);
    for (int i = 0; i < 6; ++i) timers[i].Arm(base + std::chrono::milliseconds(offsets[i] * 3));  // earlier
    timers[3].Arm(base + 500ms);  // later than every other
  }
  ASSERT_TRUE(Eventually([&] { return rec.Size() == 6; }));
  // The others in the order of their times; the one moved later never before its
  // later time (last, unless the machine let that time pass before it looked again).
  auto order = rec.Get();
  std::erase(order, 3);
  EXPECT_EQ(order, (std::vector<int>{1, 5, 4, 2, 0}));
  for (int i = 0; i < 6; ++i)
    EXPECT_GE(ranAt[i], i == 3 ? base + 500ms : base + std::chrono::milliseconds(offsets[i] * 3)) << i;
  EXPECT_EQ(s.Queued(), 0u);
  for (auto& t : timers) EXPECT_FALSE(t.Armed());
}

TEST(Scheduler, ATimeThatHasPassedRunsAtOnceAndATimerCanBeArmedAgain) {
  Scheduler s;
  std::atomic<int> runs{0};
  auto t = s.NewTimer("again", [&] { ++runs; });
  t.Arm(Clock::now() - 1s);
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  t.ArmAfter(1ms);
  ASSERT_TRUE(Eventually([&] { return runs == 2; }));
  // A timer that re-arms itself from its callback runs as often as it asks.
  std::atomic<int> ticks{0};
  Scheduler::Timer* self = nullptr;
  auto periodic = s.NewTimer("periodic", [&] {
    if (++ticks < 5) self->ArmAfter(1ms);
  });
  self = &periodic;
  periodic.ArmAfter(1ms);
  ASSERT_TRUE(Eventually([&] { return ticks == 5; }));
}

TEST(Scheduler, CancelAndStopKeepACallbackFromRunning) {
  Scheduler s;
  std::atomic<int> runs{0};
  auto cancelled = s.NewTimer("cancelled", [&] { ++runs; });
  auto stopped = s.NewTimer("stopped", [&] { ++runs; });
  {
    // The scheduler's thread is held meanwhile: none can come due before it is
    // cancelled, however long that takes.
    SchedulerGate gate(s);
    auto destroyed = std::make_unique<Scheduler::Timer>(s.After(100ms, "destroyed", [&] { ++runs; }));
    cancelled.ArmAfter(100ms);
    stopped.ArmAfter(100ms);
    cancelled.Cancel();
    EXPECT_FALSE(cancelled.Armed());
    stopped.Stop();
    EXPECT_FALSE(stopped);
    destroyed.reset();
  }
  // A marker armed after them: once it ran, they would have.
  std::atomic<bool> marker{false};
  auto last = s.After(200ms, "marker", [&] { marker = true; });
  ASSERT_TRUE(Eventually([&] { return marker.load(); }));
  EXPECT_EQ(runs.load(), 0);
  // A cancelled timer can be armed again; a stopped one cannot.
  cancelled.ArmAfter(1ms);
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  stopped.ArmAfter(1ms);
  EXPECT_FALSE(stopped.Armed());
}

TEST(Scheduler, ManyTimersFromManyThreadsEachRunOnce) {
  Scheduler s;
  constexpr int kThreads = 8, kPerThread = 500;
  std::vector<std::atomic<int>> runs(kThreads * kPerThread);
  std::vector<Scheduler::Timer> timers;
  for (int i = 0; i < kThreads * kPerThread; ++i) timers.push_back(s.NewTimer("many", [&runs, i] { ++runs[i]; }));
  // The scheduler's thread is held while they are armed: none comes due before its
  // last arming, however slow the arming threads are.
  auto gate = std::make_unique<SchedulerGate>(s);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
        // Moved later, earlier, cancelled and armed again, as a connection does.
        timers[i].ArmAfter(std::chrono::milliseconds(10000 + i % 50));
        timers[i].ArmAfter(std::chrono::milliseconds(20000 + i % 50));
        timers[i].ArmAfter(std::chrono::milliseconds(5000 + i % 50));
        timers[i].Cancel();
        timers[i].ArmAfter(std::chrono::milliseconds(i % 100));
      }
    });
  }
  for (auto& th : threads) th.join();
  gate.reset();
  ASSERT_TRUE(Eventually([&] {
    for (auto& r : runs)
      if (r.load() == 0) return false;
    return true;
  }));
  // Each timer held one place in the queue, which its last arming moved up: with the
  // queue empty, none runs again.
  EXPECT_EQ(s.Queued(), 0u);
  for (auto& r : runs) EXPECT_EQ(r.load(), 1);
}

TEST(Scheduler, ACallbackThatThrowsIsLoggedAndTheSchedulerGoesOn) {
  auto log = Logger::Memory();
  Scheduler s(log);
  auto thrower = s.After(0ms, "thrower", [] { throw std::runtime_error("boom"); });
  auto odd = s.After(0ms, "odd thrower", [] { throw 42; });
  std::atomic<bool> ran{false};
  auto after = s.After(20ms, "after", [&] { ran = true; });
  ASSERT_TRUE(Eventually([&] { return ran.load(); }));
  auto has = [&](std::string_view text) {
    for (const auto& line : log->Lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("msg=\"background task failed\" task=thrower error=boom"));
  EXPECT_TRUE(has("task=\"odd thrower\" error=\"unknown exception\""));
}

TEST(Scheduler, StopWaitsForARunningCallbackUnlessItIsThatCallback) {
  Scheduler s;
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  std::atomic<bool> finished{false};
  auto slow = s.After(0ms, "slow", [&] {
    entered.set_value();
    releaseFuture.wait();
    finished = true;
  });
  entered.get_future().wait();
  auto stopping = std::async(std::launch::async, [&] { slow.Stop(); });
  EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  stopping.get();
  EXPECT_TRUE(finished.load());

  // A timer destroyed by its own callback: the callback finishes and nothing hangs.
  auto owned = std::make_unique<Scheduler::Timer>();
  std::atomic<bool> done{false};
  *owned = s.NewTimer("self", [&] {
    owned.reset();
    done = true;
  });
  owned->ArmAfter(0ms);
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  std::atomic<bool> next{false};
  auto later = s.After(0ms, "next", [&] { next = true; });
  EXPECT_TRUE(Eventually([&] { return next.load(); }));
}

TEST(Scheduler, ShutdownJoinsAndArmedTimersNeverFire) {
  std::atomic<int> runs{0};
  Scheduler::Timer pending, armedLater;
  {
    Scheduler s;
    auto gate = std::make_unique<SchedulerGate>(s);
    pending = s.After(0ms, "pending", [&] { ++runs; });  // due, but the thread is held
    armedLater = s.NewTimer("armed later", [&] { ++runs; });
    // The shutdown empties the queue at once, then waits for the held thread.
    std::thread stopping([&] { s.Shutdown(); });
    EXPECT_TRUE(Eventually([&] { return s.Queued() == 0; }));
    gate.reset();
    stopping.join();  // the thread is joined: nothing can run from here on
    s.Shutdown();  // a second call does nothing
    armedLater.ArmAfter(0ms);
    EXPECT_EQ(s.Queued(), 0u);
  }
  EXPECT_EQ(runs.load(), 0);
  pending.Stop();  // the timers outlive their scheduler safely
}

}  // namespace
}  // namespace velmora::base
