#include "httpapi/window_lifetime.h"

#include <algorithm>

#include "base/random.h"

namespace velmora::httpapi {

WindowLifetime::WindowLifetime()
    : token_(base::NewUUID()) {
  tasks_.GoRestarting("window lifetime timers", [this] { runTimers(stop_.get_token()); });
}

WindowLifetime::~WindowLifetime() {
  stop_.request_stop();
  wake_.notify_all();
  tasks_.JoinAll();
}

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
  ++generation_;
  if (active_ == 0) armLocked(grace_, std::nullopt);
}

void WindowLifetime::armLocked(std::chrono::milliseconds after, std::optional<base::Error> err) {
  timers_.push_back({std::chrono::steady_clock::now() + after, generation_, std::move(err)});
  ++armed_;
  wake_.notify_all();
}

void WindowLifetime::expireLocked(uint64_t generation, const std::optional<base::Error>& err) {
  if (finished_ || active_ != 0 || generation != generation_) return;
  finished_ = true;
  // The main loop takes every report before it re-arms, so there is always room.
  results_.TrySend(err);
}

void WindowLifetime::runTimers(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    if (timers_.empty()) {
      wake_.wait(lk, stop, [&] { return !timers_.empty(); });
      continue;
    }
    auto next = std::min_element(timers_.begin(), timers_.end(),
                                 [](const Timer& a, const Timer& b) { return a.due < b.due; });
    auto due = next->due;
    if (std::chrono::steady_clock::now() < due) {
      uint64_t seen = armed_;
      wake_.wait_until(lk, stop, due, [&] { return armed_ != seen; });
      continue;
    }
    Timer t = std::move(*next);
    timers_.erase(next);
    // A timer of an older generation has nothing left to say.
    expireLocked(t.generation, t.err);
  }
}

}  // namespace velmora::httpapi
