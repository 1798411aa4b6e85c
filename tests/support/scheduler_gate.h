// SchedulerGate: holds a scheduler's thread in a callback of its own until Open (or the
// gate's end), so that no timer of that scheduler runs meanwhile, however long the test
// takes for what it does in between. Made on a thread other than the scheduler's.
#pragma once

#include <chrono>
#include <future>

#include "base/scheduler.h"

namespace velmora::testing {

class SchedulerGate {
 public:
  explicit SchedulerGate(base::Scheduler& s = base::Scheduler::Default())
      : timer_(s.After(std::chrono::nanoseconds(0), "test gate", [this] {
          entered_.set_value();
          open_.wait();
        })) {
    entered_.get_future().wait();
  }
  ~SchedulerGate() { Open(); }
  SchedulerGate(const SchedulerGate&) = delete;
  SchedulerGate& operator=(const SchedulerGate&) = delete;

  // Lets the scheduler go on: the timers that came due meanwhile run now.
  void Open() {
    if (opened_) return;
    opened_ = true;
    release_.set_value();
  }

 private:
  std::promise<void> entered_, release_;
  std::shared_future<void> open_ = release_.get_future().share();
  bool opened_ = false;
  base::Scheduler::Timer timer_;
};

}  // namespace velmora::testing
