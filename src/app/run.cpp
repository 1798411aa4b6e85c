// run: start-up, the main loop and shutdown.
//
// Start-up builds every long-lived component once, in a fixed order; a failed step
// ends the run and what was opened so far is closed as run returns. The main loop
// waits on one queue for the first reason to stop; shutdown then stops the
// components in a fixed order, each step with a fresh time limit of its own, and
// collects the failures instead of stopping at the first.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <atomic>
#include <thread>
#include <variant>
#include <vector>

#include "app/app.h"
#include "app/compose.h"
#include "app/window.h"
#include "appconfig/config.h"
#include "appconfig/folders.h"
#include "appconfig/version.h"
#include "base/assets.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "database/database.h"
#include "desktop/message.h"
#include "desktop/window.h"
#include "httpapi/server.h"
#include "itemfilter/itemfilter.h"
#include "liveapi/schema.h"
#include "liveapi/server.h"
#include "matchstate/recovery.h"
#include "matchstate/session.h"
#include "matchstate/snapshot.h"
#include "points/calculator.h"
#include "rawlog/rawlog.h"
#include "store/store.h"
#include "updater/updater.h"
#include "web/server.h"

namespace velmora::app {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kLogRotateBytes = 10 * 1024 * 1024;

// What can end the main loop. Each source posts without waiting.
struct WindowEnded {
  std::optional<base::Error> err;
};
struct ActionRequested {
  std::string kind;
  std::string path;
  base::Value release;
};
struct LiveAPIEnded {
  std::optional<base::Error> err;
};
struct HTTPEnded {
  std::optional<base::Error> err;
};
struct SignalReceived {
  std::string name;
};
using LoopEvent = std::variant<WindowEnded, ActionRequested, LiveAPIEnded, HTTPEnded, SignalReceived>;

// SIGINT and SIGTERM are blocked in every thread (the mask is inherited by every
// thread started after it is set) and taken here by one watcher that posts them to the
// main loop. Blocking them before any thread exists means no other thread can be
// chosen to die from them.
void BlockShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A closed pipe or socket must give an error on write, not end the program.
  ::signal(SIGPIPE, SIG_IGN);
}

class SignalWatcher {
 public:
  // onSignal runs on the watcher's thread with "interrupt" or "terminated".
  SignalWatcher(std::function<void(std::string)> onSignal, base::LoggerPtr logger) : tasks_(std::move(logger)) {
    tasks_.GoRestarting("signal watcher", [this, onSignal = std::move(onSignal)] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      while (!stop_.load()) {
        timespec wait{0, 200 * 1000 * 1000};
        int sig = ::sigtimedwait(&set, nullptr, &wait);
        if (sig == SIGINT) onSignal("interrupt");
        if (sig == SIGTERM) onSignal("terminated");
      }
    });
  }
  ~SignalWatcher() {
    stop_.store(true);
    tasks_.JoinAll();
  }

 private:
  std::atomic<bool> stop_{false};
  base::TaskGroup tasks_;  // last: joined first
};

// The application log file. Closing it lets go of the file while the FILE stream
// stays valid (writing to the null device), because a task that outlived shutdown
// may still log through the shared logger.
class LogFile {
 public:
  LogFile() = default;
  ~LogFile() { Close(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  base::Status Open(const std::string& path) {
    // A link in the log's place is never written through.
    auto opened = base::OpenRegularFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW);
    if (!opened) return base::Fail(opened.error());
    int fd = *opened;
    file_ = ::fdopen(fd, "a");
    if (file_ == nullptr) {
      int e = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("open", path, e));
    }
    return {};
  }
  FILE* get() const { return file_; }
  void Close() {
    if (file_ == nullptr || closed_) return;
    closed_ = true;
    std::fflush(file_);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, ::fileno(file_));
      ::close(null);
    }
  }

 private:
  FILE* file_ = nullptr;  // never fclose'd: see above
  bool closed_ = false;
};

}  // namespace

void reportPointSettingsRecovery(const points::SettingsRecovery& recovery, const base::LoggerPtr& log) {
  if (!recovery.RemovedFields.empty())
    log->Warn("unsupported point setting fields were ignored",
              {{"fields", recovery.RemovedFields}, {"original_kept_at", recovery.OriginalPath}});
  if (!recovery.ResetToDefaults) return;
  log->Error("point settings could not be read; defaults are used",
             {{"reason", recovery.Reason}, {"original_kept_at", recovery.OriginalPath}});
  if (environmentFlag("HOLLOWFALL_GUI_NO_WINDOW") || environmentFlag("HOLLOWFALL_NO_BROWSER")) return;
  // The stand-in dialog never waits for anyone, so start-up is not held up by it.
  (void)desktop::showMessage(
      "Velmora - ポイント設定",
      "保存済みのポイント設定を読み込めなかったため、既定のポイント設定で起動しました。\n"
      "大会に紐付いた試合は大会ごとの設定で計算されますが、大会に属さない試合は既定値で計算されます。\n"
      "「ポイント設定」で内容を確認してください。\n\n元のファイル:\n" +
          recovery.OriginalPath,
      desktop::MB_OK | desktop::MB_ICONWARNING, log);
}

namespace {

using EventQueue = base::Channel<LoopEvent>;

class Application {
 public:
  explicit Application(Args args) : args_(std::move(args)) {}
  ~Application() { CloseAll(); }

  base::Status Start();
  // Whether a shutdown signal came while Start ran; Start then stops early and
  // StopStarting lets go of what it had started.
  bool StartStopped();
  base::Status StopStarting();
  std::optional<base::Error> Loop();
  base::Status Shutdown(std::optional<base::Error> loopErr);

 private:
  void CloseAll();
  void StartTasks();
  // A shutdown signal: during start-up it stops the start, afterwards it goes to the
  // main loop.
  void OnSignal(std::string name);
  // One shutdown step under a fresh time limit of its own; a failure is logged at
  // ERROR with logMsg and collected as "<wrap>: <error>".
  void StopStep(std::vector<base::Error>& errs, base::Duration limit, std::string_view logMsg,
                std::string_view wrap, const std::function<base::Status(const base::Context&)>& step);

  const Args args_;
  appconfig::Config cfg_;
  // Opened in this order and closed in the reverse order (CloseAll). The tasks share
  // what they use, so a task that outlives shutdown never sees a destroyed object.
  web::Listener listener_;
  LogFile logFile_;
  base::LoggerPtr log_;
  base::Context ctx_ = base::Context::Background();
  base::Context::CancelHandle cancel_;
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<liveapi::Server> liveAPI_;
  std::shared_ptr<matchstate::Session> session_;
  std::shared_ptr<points::Calculator> calculator_;
  std::shared_ptr<rawlog::Logger> rawLog_;
  std::shared_ptr<itemfilter::Manager> itemFilter_;
  // The components the routes, the event road and the saved matches share.
  httpapi::Services services_;
  std::shared_ptr<httpapi::Server> http_;
  std::shared_ptr<web::HttpServer> httpServer_;
  // After the HTTP layer, whose window lifetime it uses: destroyed first.
  std::unique_ptr<WindowSupervisor> window_;

  std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>(16);
  std::mutex startMu_;
  bool starting_ = true;                   // guarded by startMu_
  std::optional<std::string> stopSignal_;  // guarded by startMu_
  std::optional<SignalWatcher> signals_;
  // The server tasks: each runs on a thread of its own and posts its end to the main
  // loop. Shutdown joins them once they have ended; tasks that do not end in time are
  // let go rather than holding up the exit.
  std::optional<base::TaskGroup> tasks_;
  std::optional<ActionRequested> action_;
};

// A start stopped by a shutdown signal (not an error of the run).
const base::ErrorKind ErrStartStopped{"start-up stopped by a shutdown signal"};

void Application::OnSignal(std::string name) {
  {
    std::lock_guard lk(startMu_);
    if (starting_) {
      // The waits of the database and of the pending-match recovery end at once.
      if (!stopSignal_) stopSignal_ = name;
      cancel_.Cancel();
      return;
    }
  }
  events_->TrySend(SignalReceived{std::move(name)});
}

bool Application::StartStopped() {
  std::lock_guard lk(startMu_);
  return stopSignal_.has_value();
}

base::Status Application::StopStarting() {
  std::string signal;
  {
    std::lock_guard lk(startMu_);
    signal = stopSignal_.value_or("");
  }
  if (log_) log_->Info("shutdown requested", {{"signal", signal}});
  if (http_) {
    beginShutdown(services_);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
    if (auto st = closeServices(services_, ctx); !st && log_)
      log_->Error("background manager shutdown failed", {{"error", st.error()}});
    cancel.Cancel();
  }
  return {};
}

base::Status Application::Start() {
  // The application context and the signal watcher come first, so that a shutdown
  // signal is honoured at any point of the start: it cancels the context, and the
  // start stops at its next step.
  std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
  signals_.emplace([this](std::string name) { OnSignal(std::move(name)); }, nullptr);
  auto stopped = [this]() -> base::Status {
    if (StartStopped()) return base::Fail(base::Error(ErrStartStopped));
    return {};
  };

  // Step: configuration.
  auto cfg = appconfig::Load();
  if (!cfg) return base::Fail(cfg.error());
  cfg_ = *cfg;

  // Step: the listener first, so that a second instance touches nothing of the first.
  auto listener = web::Listener::Listen(cfg_.HTTPHost, cfg_.HTTPPort);
  if (!listener) {
    if (dashboardResponds(cfg_.HTTPPort)) return base::Fail(ErrAlreadyRunning);
    return base::Fail(base::Wrapf(listener.error(), "start HTTP server on {}", cfg_.HTTPAddress()));
  }
  listener_ = std::move(*listener);

  // Step: the application log.
  std::string logPath = appconfig::JoinPath(cfg_.LogDir, "velmora.log");
  base::Status rotated = rotateLargeLog(logPath, kLogRotateBytes);
  if (auto st = logFile_.Open(logPath); !st)
    return base::Fail(base::Wrapf(st.error(), "open application log"));
  log_ = std::make_shared<base::Logger>(std::vector<FILE*>{logFile_.get(), stdout},
                                        cfg_.Verbose ? base::LogLevel::Debug : base::LogLevel::Info);
  log_->Info("application starting", {{"version", appconfig::Current()},
                                      {"data_directory", cfg_.DataDir},
                                      {"resource_directory", cfg_.ResourceDir}});
  if (!rotated) log_->Warn("could not rotate the application log", {{"error", rotated.error()}});

  // Step: old update downloads.
  if (auto removed = updater::CleanDownloads(std::filesystem::path(cfg_.DataDir) / "updates"); !removed)
    log_->Warn("could not clean old update downloads", {{"error", removed.error()}});
  else if (*removed > 0)
    log_->Info("removed old update downloads", {{"files", *removed}});

  // Step: default configuration files.
  for (const char* name : {"weapon_names.txt", "playlist_modes.json", "item_names.txt",
                           "item_filter_settings.json"}) {
    if (auto path = cfg_.EnsureDefault(name); !path)
      return base::Fail(base::Wrapf(path.error(), "initialize {}", name));
  }

  // Step: the application context (made first, above), from which the database, the
  // recovery, the game link and every HTTP request derive.
  if (auto st = stopped(); !st) return st;

  // Step: the database.
  auto db = database::Open(ctx_, cfg_.DBPath);
  if (!db) return base::Fail(db.error());
  db_ = *db;
  if (auto st = stopped(); !st) return st;

  // Step: the latest-message store.
  store_ = std::make_shared<store::Store>();

  // Step: the game link, built but not serving yet.
  std::optional<std::string_view> descriptors = base::Asset("proto/events.pb");
  auto schema = liveapi::loadSchema(descriptors.value_or(std::string_view()));
  if (!schema) return base::Fail(schema.error());
  liveAPI_ = std::make_shared<liveapi::Server>(*schema, store_, log_);

  // Step: the match recorder and the point settings holder.
  session_ = std::make_shared<matchstate::Session>(
      db_, log_, std::chrono::milliseconds(cfg_.PositionSampleMS),
      matchstate::RecoveryStore(std::filesystem::path(cfg_.DataDir) / "recovery" / "pending_match.json"));
  auto calculator = points::Calculator::NewCalculator(
      std::filesystem::path(cfg_.ConfigDir) / "point_settings.json");
  if (!calculator) return base::Fail(base::Wrapf(calculator.error(), "initialize point settings"));
  calculator_ = std::move(*calculator);
  reportPointSettingsRecovery(calculator_->Recovery(), log_);
  session_->SetPointCalculator(calculator_);

  // Step: the raw event log.
  auto raw = rawlog::New(std::filesystem::path(cfg_.DataDir) / "logs", log_);
  if (!raw) return base::Fail(base::Wrapf(raw.error(), "initialize raw match logger"));
  rawLog_ = *raw;
  // Until the recovery below has run, a finalised match only closes its raw log.
  session_->SetFinalizeHook(savedMatchHook(rawLog_, nullptr));

  // Step: the item filter, whose candidate test the recorder uses for item points.
  auto items = itemfilter::Manager::New(std::filesystem::path(cfg_.ConfigDir) / "item_filter_settings.json");
  if (!items) return base::Fail(base::Wrapf(items.error(), "initialize item filter"));
  itemFilter_ = *items;
  session_->SetItemPointCandidate(itemFilter_->CandidateTest());

  // Step: the components the routes and the event road share, then the HTTP layer
  // over them, then the background tasks: the collaboration sync and the schedule
  // runner.
  httpapi::Services& services = services_;
  services.config = cfg_;
  services.logger = log_;
  services.store = store_;
  services.db = db_;
  services.liveAPI = liveAPI_.get();
  services.matches = session_;
  services.points = calculator_;
  services.itemFilter = itemFilter_;
  if (auto st = composeServices(services); !st) return st;
  auto http = httpapi::Server::New(services);
  if (!http) return base::Fail(http.error());
  http_ = std::move(*http);
  startCollaborationSync(services);
  startScheduleRunner(services);

  // Step: the pending match. The recovery runs no finalize hook, so a match saved by
  // it starts no completed-match task; only afterwards are saved matches handed on.
  if (auto st = session_->Recover(ctx_); !st) {
    if (auto halt = stopped(); !halt) return halt;
    log_->Error("pending match recovery failed", {{"error", st.error()}});
  }
  session_->SetFinalizeHook(savedMatchHook(rawLog_, newCompletedMatches(services)));

  // Step: the game link's event handler, the road of every event. No event filter is
  // installed.
  liveAPI_->SetEventHandler([road = newEventRoad(rawLog_, services)](const base::Context& ctx,
                                                                      const liveapi::Event& ev) {
    return road->Deliver(ctx, ev);
  });

  // Step: the HTTP server; cancelling the application context cancels every request.
  web::ServerOptions opts = http_->TransportOptions();
  opts.read_timeout = 30s;
  opts.read_header_timeout = 5s;
  opts.write_timeout = 30s;
  opts.idle_timeout = 90s;
  opts.base_context = ctx_;
  httpServer_ = std::make_shared<web::HttpServer>(http_->Handler(), opts, log_);

  {
    // From here on a shutdown signal goes to the main loop.
    std::lock_guard lk(startMu_);
    if (stopSignal_) return base::Fail(base::Error(ErrStartStopped));
    starting_ = false;
  }
  StartTasks();

  // Step: the window, unless it is switched off or there is no display to show it on.
  if (!environmentFlag("HOLLOWFALL_GUI_NO_WINDOW") && !environmentFlag("HOLLOWFALL_NO_BROWSER")) {
    if (desktop::HasDisplay()) {
      window_ = std::make_unique<WindowSupervisor>(
          ctx_, fmt::format("http://127.0.0.1:{}", cfg_.HTTPPort),
          std::filesystem::path(cfg_.DataDir) / "browser_profile", http_->window(),
          [events = events_](const base::Context& ctx, std::optional<base::Error> result) {
            events->Send(ctx, WindowEnded{std::move(result)});
          },
          log_);
      window_->Start();
    } else {
      log_->Info("no display; the dashboard is not opened in a window");
    }
  }

  return {};
}

void Application::StartTasks() {
  tasks_.emplace(log_);
  tasks_->Go("LiveAPI server", [live = liveAPI_, log = log_, events = events_, ctx = ctx_,
                   address = cfg_.LiveAPIAddress()] {
    log->Info("LiveAPI WebSocket server started", {{"address", address}});
    base::Status st = live->Serve(ctx, address);
    events->TrySend(LiveAPIEnded{st ? std::nullopt : std::optional<base::Error>(st.error())});
  });
  tasks_->Go("HTTP server", [server = httpServer_, log = log_, events = events_, address = cfg_.HTTPAddress(),
                   port = cfg_.HTTPPort, listener = std::make_shared<web::Listener>(std::move(listener_))] {
    log->Info("HTTP server started", {{"address", address}});
    std::string hint = fmt::format("ブラウザで http://localhost:{} に接続して操作してください\n", port);
    std::fwrite(hint.data(), 1, hint.size(), stdout);
    std::fflush(stdout);
    base::Status st = server->Serve(std::move(*listener));
    events->TrySend(HTTPEnded{st ? std::nullopt : std::optional<base::Error>(st.error())});
  });
  // The HTTP layer's action queue holds at most one action; it is handed on to the
  // main loop as it arrives.
  tasks_->Go("application action forwarder", [http = http_, events = events_, ctx = ctx_] {
    while (true) {
      std::optional<httpapi::ApplicationAction> a = http->actions().Receive(ctx);
      if (!a) return;
      events->TrySend(ActionRequested{a->Kind, a->InstallerPath, base::Value(a->Release)});
    }
  });
}

std::optional<base::Error> Application::Loop() {
  while (true) {
    std::optional<LoopEvent> ev = events_->Receive(base::Context::Background());
    if (!ev) continue;
    if (auto* w = std::get_if<WindowEnded>(&*ev)) {
      // While a match is being recorded the window comes back instead.
      if (session_->Lifecycle() == matchstate::kLifecycleActive) {
        if (w->err)
          log_->Error("application window failed while a match is being recorded; keeping the recording and reopening the window",
                      {{"error", *w->err}});
        else
          log_->Warn("application window closed while a match is being recorded; reopening it");
        if (window_) window_->Reopen(w->err ? base::Duration(5s) : base::Duration::zero());
        continue;
      }
      if (w->err) {
        log_->Error("application window closed with an error", {{"error", *w->err}});
        return base::Wrapf(*w->err, "application window failed");
      }
      log_->Info("application window closed");
      return std::nullopt;
    }
    if (auto* a = std::get_if<ActionRequested>(&*ev)) {
      log_->Info("application action requested", {{"action", a->kind}});
      action_ = *a;
      return std::nullopt;
    }
    if (auto* l = std::get_if<LiveAPIEnded>(&*ev)) return l->err;
    if (auto* h = std::get_if<HTTPEnded>(&*ev)) {
      if (h->err && h->err->Is(web::ErrServerClosed)) return std::nullopt;
      return h->err;
    }
    if (auto* s = std::get_if<SignalReceived>(&*ev)) {
      log_->Info("shutdown requested", {{"signal", s->name}});
      return std::nullopt;
    }
  }
}

void Application::StopStep(std::vector<base::Error>& errs, base::Duration limit,
                           std::string_view logMsg, std::string_view wrap,
                           const std::function<base::Status(const base::Context&)>& step) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
  base::Status st = step(ctx);
  cancel.Cancel();
  if (st) return;
  log_->Error(logMsg, {{"error", st.error()}});
  errs.push_back(base::Wrapf(st.error(), "{}", wrap));
}

base::Status Application::Shutdown(std::optional<base::Error> loopErr) {
  std::vector<base::Error> errs;
  if (loopErr) errs.push_back(*loopErr);

  // The HTTP server stops taking requests before anything is cancelled: a request
  // that comes during shutdown finds no server rather than one whose work fails.
  httpServer_->StopAccepting();
  // The game link's Serve closes itself when it sees the cancellation, and every
  // request in flight is cancelled.
  cancel_.Cancel();
  beginShutdown(services_);
  // The window's browser is closed in the background; without a window there is
  // nothing to close.
  std::shared_future<void> windowClosed;
  if (window_) windowClosed = window_->CloseAsync();

  StopStep(errs, 5s, "LiveAPI shutdown failed", "stop LiveAPI server",
           [this](const base::Context& ctx) { return liveAPI_->Close(ctx); });
  {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 15s);
    base::Status st = httpServer_->Shutdown(ctx);
    cancel.Cancel();
    if (!st) {
      httpServer_->Close();
      log_->Error("HTTP shutdown failed", {{"error", st.error()}});
      errs.push_back(base::Wrapf(st.error(), "stop HTTP server"));
    }
  }
  StopStep(errs, 30s, "active match finalization failed", "finalize active match",
           [this](const base::Context& ctx) { return session_->Shutdown(ctx); });
  StopStep(errs, 20s, "background manager shutdown failed", "stop background managers",
           [this](const base::Context& ctx) { return closeServices(services_, ctx); });
  if (windowClosed.valid() && windowClosed.wait_for(10s) != std::future_status::ready)
    log_->Warn("application window did not close within the shutdown grace period");

  if (tasks_ && !tasks_->Join(15s)) tasks_->Detach();

  if (!errs.empty()) return base::Fail(applicationShutdownError(base::Error::Join(errs)));
  if (action_) return launchApplicationAction(action_->kind, action_->path, action_->release, args_);
  return {};
}

void Application::CloseAll() {
  if (tasks_ && !tasks_->Join(0s)) tasks_->Detach();
  signals_.reset();
  if (rawLog_) rawLog_->Close();
  if (db_) (void)db_->Close();
  cancel_.Cancel();
  logFile_.Close();
  listener_ = web::Listener();
}

}  // namespace

base::Status smokeTest(std::optional<std::string_view> descriptors) {
  auto schema = liveapi::loadSchema(descriptors.value_or(std::string_view()));
  if (!schema) return base::Fail(base::Wrapf(schema.error(), "LiveAPI schema smoke test"));
  return {};
}

base::Status run(const Args& args) {
  if (isSmokeTest(args)) return smokeTest(base::Asset("proto/events.pb"));
  BlockShutdownSignals();
  Application app(args);
  if (auto st = app.Start(); !st) {
    // A start stopped by a shutdown signal ends cleanly, whatever step it cut short.
    if (app.StartStopped()) return app.StopStarting();
    return st;
  }
  std::optional<base::Error> loopErr = app.Loop();
  return app.Shutdown(std::move(loopErr));
}

}  // namespace velmora::app
