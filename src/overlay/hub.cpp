/*
 * Keeps the overlay settings and passes messages to connected pages. Serve registers a connection
 * and blocks reading until it ends, while Broadcast queues messages on it from other threads.
 * SignalHUD and RequestHUDPoints limit their rate alike: the first request goes at once, later
 * ones within the gap merge into one timer. Points work goes through runHUDPoints, whether started
 * by a request, the timer or a flush, and that is where overlapping runs are kept apart. Code here
 * releases hudMu_ before it broadcasts, since that takes mu_.
 */
#include "overlay/hub.h"

#include "base/json.h"

namespace velmora::overlay {

Hub::Hub(std::filesystem::path path, base::LoggerPtr logger)
    : path_(std::move(path)), logger_(std::move(logger)), tasks_(logger_) {
  settings_ = loadSettings(path_, logger_);
  current_ = std::make_shared<const Settings>(settings_);
  hudTimer_ = base::Scheduler::Default().NewTimer("overlay HUD signal", [this] { sendDelayedHUDSignal(); });
  // The scheduler only starts the run; its work runs on the hub's task.
  pointsTimer_ = base::Scheduler::Default().NewTimer("overlay HUD points", [this] {
    tasks_.Go("overlay HUD points", [this] {
      // runHUDPoints expects hudMu_ to be held and gives it back locked, so the task takes it
      // first.
      std::unique_lock lk(hudMu_);
      runHUDPoints(lk);
    });
  });
}

Hub::~Hub() {
  // Timers stop before the task group closes, because the points timer's callback starts tasks in
  // it. JoinAll then waits for a run under way, which still uses the hub's members.
  hudTimer_.Stop();
  pointsTimer_.Stop();
  tasks_.Close();
  tasks_.JoinAll();
}

std::shared_ptr<Hub> Hub::New(std::filesystem::path path, base::LoggerPtr logger) {
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<Hub>(new Hub(std::move(path), std::move(logger)));
}

Settings Hub::SettingsCopy() const {
  std::shared_lock lk(mu_);
  return settings_;
}

std::shared_ptr<const Settings> Hub::CurrentSettings() const {
  std::shared_lock lk(mu_);
  return current_;
}

base::Result<Settings> Hub::Update(const std::function<base::Status(Settings&)>& change) {
  std::unique_lock lk(mu_);
  Settings copy = settings_;
  // change runs with mu_ held exclusively, so it must not call hub methods that lock mu_, such as
  // SettingsCopy or Broadcast; that would deadlock.
  if (auto st = change(copy); !st) return base::Fail(st.error());
  if (auto st = writeJSONFile(path_, encodeSettings(copy, true)); !st) return base::Fail(st.error());
  settings_ = copy;
  // A new object replaces the old one instead of being changed in place, so readers holding an
  // earlier CurrentSettings pointer keep a consistent set.
  current_ = std::make_shared<const Settings>(copy);
  return copy;
}

// Returns a reference into the guarded sets; callers hold mu_ for as long as they use it.
Hub::Clients& Hub::target(int channel) {
  switch (channel) {
    case 1:
      return observer_;
    case 2:
      return hud_;
    default:
      return clients_;
  }
}

void Hub::Broadcast(const base::Value& message, int channel) {
  if (ClientCount(channel) == 0) return;  // nobody to encode it for
  std::shared_ptr<const std::string> bytes;
  try {
    // Encoded before mu_ is taken, so a large message does not hold up settings readers.
    bytes = std::make_shared<const std::string>(base::WriteJSON(message));
  } catch (...) {
    return;
  }
  // Exclusive, because the loop may erase clients. The set is read afresh, so a client that joined
  // since the count above is served too.
  std::unique_lock lk(mu_);
  auto& set = target(channel);
  for (auto it = set.begin(); it != set.end();) {
    const auto& c = *it;
    Socket::Queued queued = c->Enqueue(bytes);
    if (queued == Socket::Queued::Yes) {
      ++it;
      continue;
    }
    // An ended connection leaves quietly; its Serve is on its way out.
    if (queued == Socket::Queued::Full) {
      c->Close(1000);
      if (logger_) logger_->Warn("overlay client fell behind and was disconnected", {{"channel", channel}});
    }
    // The Serve of a dropped client later calls remove, which then finds nothing to erase and does
    // no harm.
    it = set.erase(it);
  }
}

void Hub::remove(const std::shared_ptr<Socket>& c, int channel) {
  std::unique_lock lk(mu_);
  target(channel).erase(c);
}

size_t Hub::ClientCount(int channel) const {
  std::shared_lock lk(mu_);
  // The cast only lets a const method reuse target, which changes nothing itself.
  return const_cast<Hub*>(this)->target(channel).size();
}

void Hub::Serve(const base::Context& ctx, std::shared_ptr<Socket> conn, int channel) {
  {
    std::unique_lock lk(mu_);
    target(channel).insert(conn);
  }
  // Broadcasts write through the connection's own queue; nothing a page sends has a
  // meaning: reading only notices the end.
  while (conn->Read(ctx)) {
  }
  remove(conn, channel);
  conn->Close(1000);
}

void Hub::SetClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lk(hudMu_);
  clock_ = std::move(clock);
}

std::chrono::steady_clock::time_point Hub::nowLocked() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void Hub::armAt(const base::Scheduler::Timer& t, std::chrono::steady_clock::time_point due,
                std::chrono::steady_clock::time_point now) {
  // Carries the remaining wait over to the steady clock on which timers run. If the hub's clock
  // stands at 300 ms and due is 600 ms, the timer is armed 300 ms from the real now.
  t.Arm(std::chrono::steady_clock::now() + (due - now));
}

void Hub::SignalHUD() {
  std::unique_lock lk(hudMu_);
  if (hudPending_) return;
  auto now = nowLocked();
  auto elapsed = now - hudLastSignal_;
  // A default time point means no signal yet. Signals at 0, 100, 200 and 700 ms send at 0, arm a
  // timer for 500 that covers the one at 200, and arm another for 1000.
  if (hudLastSignal_ == std::chrono::steady_clock::time_point{} || elapsed >= kHUDSignalGap) {
    hudLastSignal_ = now;
    lk.unlock();
    Broadcast(base::Map{{"type", "hud_update"}}, 2);
    return;
  }
  hudPending_ = true;
  armAt(hudTimer_, hudLastSignal_ + kHUDSignalGap, now);
}

// On the scheduler's thread; the hub stops the timer before it goes away, so a pending
// signal never outlives the hub.
void Hub::sendDelayedHUDSignal() {
  {
    std::lock_guard lk(hudMu_);
    if (!hudPending_) return;
    // Cleared before the broadcast, so a signal arriving during it arms a new timer instead of
    // being lost.
    hudPending_ = false;
    hudLastSignal_ = nowLocked();
  }
  Broadcast(base::Map{{"type", "hud_update"}}, 2);
  std::lock_guard lk(hudMu_);
  hudIdle_.notify_all();
}

void Hub::RequestHUDPoints(std::function<void()> work) {
  std::unique_lock lk(hudMu_);
  pointsWork_ = std::move(work);
  if (pointsScheduled_) return;
  auto now = nowLocked();
  // During a run the request is scheduled even if the gap has passed, so the caller need not wait
  // for that run.
  if (!pointsBusy_ && (pointsLast_ == std::chrono::steady_clock::time_point{} || now - pointsLast_ >= kHUDSignalGap)) {
    runHUDPoints(lk);
    return;
  }
  pointsScheduled_ = true;
  // If the last run began at 0 and is still busy at 800 ms, its gap ended at 500, so the timer is
  // due now; at 200 ms it would be due at 500.
  armAt(pointsTimer_, std::max(now, pointsLast_ + kHUDSignalGap), now);
}

bool Hub::HUDPointsPending() {
  std::lock_guard lk(hudMu_);
  return pointsWork_ != nullptr;
}

void Hub::runHUDPoints(std::unique_lock<std::mutex>& lk) {
  // Waiting releases hudMu_, so the work may be taken or dropped meanwhile; hence it is read only
  // afterwards.
  hudIdle_.wait(lk, [&] { return !pointsBusy_; });
  pointsScheduled_ = false;
  // A flush can get here ahead of the timer; cancelling spares a second, empty start.
  pointsTimer_.Cancel();
  std::function<void()> work = std::move(pointsWork_);
  pointsWork_ = nullptr;
  if (!work) {
    hudIdle_.notify_all();
    return;
  }
  pointsBusy_ = true;
  pointsLast_ = nowLocked();
  // Unlocked so that the work can call hub methods that take hudMu_. It must not call
  // FlushHUDPoints or WaitHUDIdle, which would wait for this very run to end.
  lk.unlock();
  // The work reports its own failures; an exception only ends this run.
  try {
    work();
  } catch (const std::exception& e) {
    if (logger_) logger_->Error("background task failed", {{"task", "overlay HUD points"}, {"error", e.what()}});
  } catch (...) {
    if (logger_) logger_->Error("background task failed", {{"task", "overlay HUD points"}, {"error", "unknown exception"}});
  }
  // Destroys what the work captured while the lock is free and before the run counts as finished.
  work = nullptr;
  lk.lock();
  pointsBusy_ = false;
  hudIdle_.notify_all();
}

void Hub::FlushHUDPoints() {
  std::unique_lock lk(hudMu_);
  runHUDPoints(lk);
}

void Hub::DropHUDPoints() {
  std::lock_guard lk(hudMu_);
  // A run already under way has taken its work and goes on to its end.
  pointsWork_ = nullptr;
  pointsScheduled_ = false;
  pointsTimer_.Cancel();
  hudIdle_.notify_all();
}

void Hub::WaitHUDIdle() {
  std::unique_lock lk(hudMu_);
  hudIdle_.wait(lk, [&] { return !hudPending_ && !pointsScheduled_ && !pointsBusy_ && !pointsWork_; });
}

void Hub::ResetHUDNotices() {
  std::lock_guard g(hudMu_);
  hudMatch_ = HUDMatchNotices{};
}

std::shared_ptr<const HUDPrior> Hub::CachedPrior(std::string_view key) {
  std::lock_guard g(hudMu_);
  // The caller shares ownership, so a later StorePrior does not invalidate the context it is
  // using.
  if (hudPrior_ && hudPriorKey_ == key) return hudPrior_;
  return nullptr;
}

void Hub::StorePrior(std::string key, std::shared_ptr<const HUDPrior> prior) {
  std::lock_guard g(hudMu_);
  hudPriorKey_ = std::move(key);
  hudPrior_ = std::move(prior);
}

void Hub::WithHUDMatch(const std::function<void(HUDMatchNotices&)>& fn) {
  std::lock_guard g(hudMu_);
  // fn runs with hudMu_ held, so calling SignalHUD, CachedPrior or another method that locks it
  // would deadlock.
  fn(hudMatch_);
}

}  // namespace velmora::overlay
