/*
 * Turns connection counts and deadlines into window reports. Connections and armings change the
 * state under mu_ and queue deadlines in timers_; one scheduler timer wakes expireDue for the
 * earliest, which hands each due entry to expireLocked. Outdated entries are not removed early but
 * ignored when they come due.
 */
#include "desktop/window_lifetime.h"

#include <algorithm>

#include "base/random.h"

namespace velmora::desktop {

WindowLifetime::WindowLifetime()
    : token_(base::NewUUID()),
      timer_(base::Scheduler::Default().NewTimer("window lifetime timers", [this] { expireDue(); })) {}

WindowLifetime::~WindowLifetime() { timer_.Stop(); }

void WindowLifetime::SetPeriodsForTesting(std::chrono::milliseconds grace, std::chrono::milliseconds watchdog) {
  std::lock_guard lk(mu_);
  grace_ = grace;
  watchdog_ = watchdog;
}

std::pair<std::string, WindowLifetime::Results*> WindowLifetime::WatchAppWindow() {
  std::lock_guard lk(mu_);
  armLocked(watchdog_, base::Error(kWindowNeverConnected));
  return {token_, &results_};
}

std::string WindowLifetime::ResumeAppWindow() {
  std::lock_guard lk(mu_);
  // Without this, enter would keep refusing and expireLocked would stay silent after the first
  // report.
  finished_ = false;
  ++generation_;
  armLocked(watchdog_, base::Error(kWindowNeverConnected));
  return token_;
}

bool WindowLifetime::enter() {
  std::lock_guard lk(mu_);
  if (finished_) return false;
  ++active_;
  ++generation_;
  return true;
}

void WindowLifetime::leave() {
  std::lock_guard lk(mu_);
  if (active_ > 0) --active_;
  // Advanced before arming, so the grace timer carries the new number. From generation 0, enter
  // gives 1 and leave arms with 2; a reconnect makes it 3, and that timer then reports nothing.
  ++generation_;
  if (active_ == 0) armLocked(grace_, std::nullopt);
}

void WindowLifetime::armLocked(std::chrono::milliseconds after, std::optional<base::Error> err) {
  auto due = std::chrono::steady_clock::now() + after;
  timers_.push_back({due, generation_, std::move(err)});
  // A new 60 s watchdog must not push back a deadline already pending, so the minimum over all
  // entries is armed.
  for (const Timer& t : timers_) due = std::min(due, t.due);
  timer_.Arm(due);
}

void WindowLifetime::expireLocked(uint64_t generation, const std::optional<base::Error>& err) {
  if (finished_ || active_ != 0 || generation != generation_) return;
  finished_ = true;
  // The main loop takes every report before it re-arms, so there is always room.
  results_.TrySend(err);
}

void WindowLifetime::expireDue() {
  std::lock_guard lk(mu_);
  auto now = std::chrono::steady_clock::now();
  // Stable, so entries with equal deadlines keep the order they were armed in.
  std::stable_sort(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) { return a.due < b.due; });
  auto firstLater = std::find_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.due > now; });
  std::vector<Timer> due(std::make_move_iterator(timers_.begin()), std::make_move_iterator(firstLater));
  timers_.erase(timers_.begin(), firstLater);
  // A timer of an older generation has nothing left to say.
  for (const Timer& t : due) expireLocked(t.generation, t.err);
  // The scheduler timer holds a single deadline, so the remaining entries need it set again.
  if (!timers_.empty()) timer_.Arm(timers_.front().due);
}

}  // namespace velmora::desktop
