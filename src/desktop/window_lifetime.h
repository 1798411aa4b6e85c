// WindowLifetime: the application window's keep-alive state.
//
// The dashboard page in the program's own window holds a WebSocket to
// "/api/app/window". When the last such connection has been gone for the grace
// period (5 s) the window counts as closed; when none came within the watchdog
// (60 s) of arming, it counts as failed. Each end is reported once per arming
// (WatchAppWindow, ResumeAppWindow) through a queue of capacity one, which the main
// loop empties before it re-arms.
//
// Every change of the connection count and every re-arming advances the generation;
// a timer reports only when the generation is still the one it was set for.
// Thread-safe: one lock guards everything; the timers come due on the program's
// scheduler, whose timer the destructor stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/scheduler.h"

namespace velmora::desktop {

// The watchdog's report: no page connected in time.
inline constexpr const char* kWindowNeverConnected = "操作画面との接続を確認できませんでした";

class WindowLifetime {
 public:
  using Results = base::Channel<std::optional<base::Error>>;

  // A fresh random token (a version-4 UUID).
  WindowLifetime();
  ~WindowLifetime();
  WindowLifetime(const WindowLifetime&) = delete;
  WindowLifetime& operator=(const WindowLifetime&) = delete;

  // The window token; it never changes.
  const std::string& token() const { return token_; }

  // Arms the watchdog for the current generation; gives the token and the queue of
  // reports. Called once, when the program opens its window.
  std::pair<std::string, Results*> WatchAppWindow();
  // Clears the finished mark, advances the generation and arms a new watchdog; gives
  // the token. Called when the main loop reopens the window.
  std::string ResumeAppWindow();

  // A keep-alive connection opened: false (refused) once an end was reported.
  bool enter();
  // A keep-alive connection ended; the last one starts the grace period.
  void leave();

  // Shorter periods for tests.
  void SetPeriodsForTesting(std::chrono::milliseconds grace, std::chrono::milliseconds watchdog);

 private:
  struct Timer {
    std::chrono::steady_clock::time_point due;
    uint64_t generation;
    std::optional<base::Error> err;
  };
  void armLocked(std::chrono::milliseconds after, std::optional<base::Error> err);
  void expireLocked(uint64_t generation, const std::optional<base::Error>& err);
  // On the scheduler: reports the timers that have come due, in their order.
  void expireDue();

  const std::string token_;
  std::chrono::milliseconds grace_{std::chrono::seconds(5)};
  std::chrono::milliseconds watchdog_{std::chrono::seconds(60)};
  Results results_{1};

  std::mutex mu_;
  int active_ = 0;
  uint64_t generation_ = 0;
  bool finished_ = false;
  std::vector<Timer> timers_;
  base::Scheduler::Timer timer_;  // armed for the earliest of timers_; last: stopped first
};

}  // namespace velmora::desktop
