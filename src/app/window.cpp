/*
 * Keeps the dashboard on screen in an application window and reports to the main loop through
 * post_ when that fails or ends. Start launches two tasks: a forwarder that passes on the
 * lifetime's verdicts, and an opener that polls the health check, closes leftover windows and then
 * opens the browser. Reopen runs the opener again with a resumed token, at once or from a timer.
 * Waits hang on ctx_, so it must be cancelled before destruction or the join would keep waiting
 * for the forwarder. mu_ guards the browser pids and the reopen timers.
 */
#include "app/window.h"

#include <chrono>

#include "desktop/window.h"
#include "externalapi/http_client.h"
#include "desktop/window_lifetime.h"

namespace velmora::app {

namespace {
using namespace std::chrono_literals;
constexpr auto kReadyTick = 250ms;
constexpr auto kReadyLimit = 15s;
constexpr auto kHealthRequestLimit = 1s;
}  // namespace

WindowSupervisor::WindowSupervisor(base::Context appCtx, std::string dashboardURL, std::filesystem::path profile,
                                   desktop::WindowLifetime& lifetime, Post post, base::LoggerPtr log)
    : ctx_(std::move(appCtx)),
      dashboard_(std::move(dashboardURL)),
      profile_(std::move(profile)),
      lifetime_(lifetime),
      post_(std::move(post)),
      log_(std::move(log)),
      tasks_(log_) {}

WindowSupervisor::~WindowSupervisor() {
  {
    std::lock_guard lk(mu_);
    for (auto& t : reopenTimers_) t.Stop();
  }
  // Every task ends with the application context.
  tasks_.Close();
  tasks_.JoinAll();
}

void WindowSupervisor::spawn(std::string name, std::function<void()> task) {
  tasks_.Go(std::move(name), std::move(task));
}

// Returns a copy, so the slow closing of windows runs without holding mu_.
std::vector<int> WindowSupervisor::startedBrowsers() {
  std::lock_guard lk(mu_);
  return browsers_;
}

void WindowSupervisor::Start() {
  started_ = true;
  auto [token, results] = lifetime_.WatchAppWindow();
  // The forwarder: each verdict of the lifetime goes to the main loop.
  spawn("application window forwarder", [this, results = results] {
    while (true) {
      auto r = results->Receive(ctx_);
      if (!r) return;
      post_(ctx_, std::move(*r));
    }
  });
  spawn("application window opener", [this, tail = token] { openDashboardWhenReady(tail); });
}

void WindowSupervisor::Reopen(base::Duration delay) {
  // The suffix travels in the URL fragment: for a token T the page opens at
  // "<dashboard>#app_window=T&close_blocked=1".
  std::string tail = lifetime_.ResumeAppWindow() + "&close_blocked=1";
  auto open = [this, tail] {
    if (ctx_.Done()) return;
    spawn("application window opener", [this, tail] { openDashboardWhenReady(tail); });
  };
  // The immediate path only spawns a task, so the main loop that calls this is not held up by the
  // readiness polling.
  if (delay <= base::Duration::zero()) return open();
  std::lock_guard lk(mu_);
  reopenTimers_.push_back(base::Scheduler::Default().After(
      std::chrono::duration_cast<base::Scheduler::Clock::duration>(delay), "application window reopen", open));
}

void WindowSupervisor::openDashboardWhenReady(const std::string& tail) {
  std::string address = dashboard_ + "#app_window=" + tail;
  externalapi::HttpClient client(kHealthRequestLimit);
  auto until = std::chrono::steady_clock::now() + kReadyLimit;
  while (true) {
    // The last wait is cut to end at the limit: at 14.9 s it lasts 100 ms, not 250 ms. The limit
    // is checked before each probe, so a probe begun just before 15 s may still succeed after it.
    auto next = std::min(std::chrono::steady_clock::now() + kReadyTick, until);
    if (ctx_.Wait(next - std::chrono::steady_clock::now())) return;
    if (std::chrono::steady_clock::now() >= until) {
      log_->Warn("dashboard did not become ready for automatic browser launch");
      post_(ctx_, base::Error("dashboard did not become ready within 15 seconds"));
      return;
    }
    auto reply = client.Do(ctx_, {"GET", dashboard_ + "/health-check", {}, std::nullopt}, 0);
    if (reply && reply->status == 200) break;
  }

  desktop::CloseResult leftover = desktop::CloseAppWindows(profile_, std::chrono::seconds(5), startedBrowsers());
  if (leftover.err)
    log_->Warn("could not close a previous application window", {{"error", *leftover.err}});
  else if (leftover.processes > 0)
    log_->Info("closed a previous application window", {{"processes", leftover.processes}});

  auto browser = desktop::OpenAppWindow(address, profile_);
  if (browser) {
    {
      std::lock_guard lk(mu_);
      browsers_.push_back(browser->pid);
    }
    // The task stays here for as long as the browser runs. If cancellation ends the wait instead,
    // the pid stays listed, so that CloseAsync can still pass it on for closing.
    auto ended = browser->ended->Receive(ctx_);
    if (ended) {
      std::lock_guard lk(mu_);
      std::erase(browsers_, browser->pid);
    }
    if (ended && *ended) log_->Warn("application browser process exited", {{"error", **ended}});
    return;
  }
  log_->Warn("could not open dashboard in an application window; using the default browser",
             {{"error", browser.error()}});
  // Success here posts nothing; only when both ways of opening fail does the main loop get an
  // error, with both causes joined.
  if (auto opened = desktop::OpenURL(address); !opened) {
    log_->Warn("could not open dashboard in the default browser", {{"error", opened.error()}});
    post_(ctx_, base::Error::Join({browser.error(), opened.error()}));
  }
}

std::shared_future<void> WindowSupervisor::CloseAsync() {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> ready = done->get_future().share();
  // Without a start there is nothing to close, so the future is ready at once and a caller's wait
  // returns immediately.
  if (!started_) {
    done->set_value();
    return ready;
  }
  spawn("application window closer", [this, done] {
    desktop::CloseResult r = desktop::CloseAppWindows(profile_, std::chrono::seconds(5), startedBrowsers());
    if (r.err)
      log_->Warn("could not close the application window", {{"error", *r.err}});
    else if (r.processes > 0)
      log_->Info("application window closed by shutdown", {{"processes", r.processes}});
    done->set_value();
  });
  return ready;
}

}  // namespace velmora::app
