// WindowSupervisor: opens the dashboard in the program's own window once the local
// server answers, hands every end of the window to the main loop, opens it again when
// the main loop asks (a window closed or failed while a match is recorded), and
// closes the window's browser at shutdown.
//
// The end of the window is the verdict of the window lifetime (the page's keep-alive
// connection), not the end of the browser process; this class adds only its own
// failures to open the window. Its tasks stop when the application context ends; the
// destructor waits for them. Start, the reopens and CloseAsync are called from the
// main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/scheduler.h"
#include "base/task_group.h"

namespace velmora::desktop {
class WindowLifetime;
}

namespace velmora::app {

class WindowSupervisor {
 public:
  // Posts one window result to the main loop, waiting for room until ctx ends.
  using Post = std::function<void(const base::Context& ctx, std::optional<base::Error> result)>;

  WindowSupervisor(base::Context appCtx, std::string dashboardURL, std::filesystem::path profile,
                   desktop::WindowLifetime& lifetime, Post post, base::LoggerPtr log);
  ~WindowSupervisor();
  WindowSupervisor(const WindowSupervisor&) = delete;
  WindowSupervisor& operator=(const WindowSupervisor&) = delete;

  // Arms the lifetime's watch, starts the forwarder and the first opener.
  void Start();
  // Re-arms the lifetime and opens the window again with "&close_blocked=1", at once
  // or after delay on the program's scheduler (unless the application context ends
  // first).
  void Reopen(base::Duration delay);
  // Closes the browser that holds the profile on a task of its own; the future is
  // ready when that is done (at once when no window was ever opened).
  std::shared_future<void> CloseAsync();

  // Waits for the dashboard, closes a leftover window and opens a new one whose
  // address ends with "#app_window=" and tail. Failures are posted; returns when the
  // started browser ends or the application context ends.
  void openDashboardWhenReady(const std::string& tail);

 private:
  void spawn(std::string name, std::function<void()> task);
  std::vector<int> startedBrowsers();

  base::Context ctx_;
  std::string dashboard_;
  std::filesystem::path profile_;
  desktop::WindowLifetime& lifetime_;
  Post post_;
  base::LoggerPtr log_;
  bool started_ = false;
  std::mutex mu_;
  // Browsers this supervisor started: closed at shutdown even before they hold the
  // profile's lock.
  std::vector<int> browsers_;
  // Last: the tasks touch everything above.
  base::TaskGroup tasks_;
  // The delayed reopenings; they start tasks, so they stop first.
  std::vector<base::Scheduler::Timer> reopenTimers_;
};

}  // namespace velmora::app
