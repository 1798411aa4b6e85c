// Scheduler: one thread that runs the program's timed callbacks in deadline order —
// context deadlines, the HTTP connections' time limits, the delayed HUD signal, the
// application window's grace and watchdog periods.
//
// A Timer is made once with its callback and armed as often as needed: Arm sets the
// time its callback runs, Cancel disarms it, Stop disarms it for good. Arming a later
// time than the one the scheduler already holds for the timer, and every Cancel, only
// store the new time in the timer itself (the scheduler looks again when the held
// time comes), so an owner that moves its deadline on with every request takes no lock
// and allocates nothing; only an earlier time goes into the scheduler's queue, under
// its lock.
//
// Callbacks run on the scheduler's thread, one at a time, earliest first, and must be
// short: longer work is handed on (posted to an I/O thread, started as a task). A
// callback that throws is logged as "background task failed" with the timer's name,
// and the scheduler goes on. Cancel does not wait for a callback that has already
// begun; Stop (and the Timer's destructor) does, except from the callback itself.
// Shutdown stops the thread and joins it: armed timers never fire and later armings
// do nothing. The program's timers share Default(), which is shut down with the
// process's static objects.
//
// Threading: every method may be called from any thread, also from a callback.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/logger.h"

namespace velmora::base {

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;

  // Failures of callbacks go to logger; without one, to standard error.
  explicit Scheduler(LoggerPtr logger = nullptr);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The scheduler the program's timers share.
  static Scheduler& Default();

  class Timer;
  // A disarmed timer that runs fn each time it comes due. name (a literal) names the
  // timer in the log.
  Timer NewTimer(const char* name, std::function<void()> fn);
  // A timer armed to run fn once at the time, or once the duration has passed.
  Timer At(Clock::time_point when, const char* name, std::function<void()> fn);
  Timer After(Clock::duration d, const char* name, std::function<void()> fn);

  // Stops the thread and waits for it; armed timers never fire. A second call does
  // nothing.
  void Shutdown();

  // The timers queued at the moment (tests).
  size_t Queued() const;

  struct Slot;
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

class Scheduler::Timer {
 public:
  Timer() = default;
  Timer(Timer&&) noexcept = default;
  // Stops the timer this one held before.
  Timer& operator=(Timer&& other) noexcept;
  ~Timer();

  // Runs the callback at when (at once when it has passed), in place of any earlier
  // arming.
  void Arm(Clock::time_point when) const;
  void ArmAfter(Clock::duration d) const { Arm(Clock::now() + d); }
  // Disarms the timer; it can be armed again.
  void Cancel() const;
  // Disarms the timer for good and waits until a running callback has returned (not
  // when called from that callback).
  void Stop();
  bool Armed() const;
  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend class Scheduler;
  Timer(std::shared_ptr<Impl> impl, std::shared_ptr<Slot> s) : impl_(std::move(impl)), s_(std::move(s)) {}
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<Slot> s_;
};

}  // namespace velmora::base
