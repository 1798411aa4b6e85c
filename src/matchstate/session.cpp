/*
 * Records one match at a time from live events into the snapshot held in current_, and saves it
 * when it ends. A setup runs on the worker and creates the match row; later events are applied
 * under mu_ at once, or queued while a setup is pending. Applied events lead to rate-limited
 * copies in the recovery file. Finalisation is started by the timer set at the match end, by the
 * next setup or by Shutdown; it runs persist and then removes that file. finalizeMu_ is locked
 * before mu_, and database and file work is done without mu_.
 */
#include "matchstate/session.h"

#include <algorithm>
#include <atomic>

#include "base/convert.h"
#include "base/json.h"
#include "base/random.h"
#include "base/timeutil.h"
#include "database/database.h"
#include "points/calculator.h"
#include "points/match_points_store.h"

namespace velmora::matchstate {

using base::Map;
using base::Value;
using base::findMember;
using base::textMember;

// ---------------------------------------------------------------------------
// Timers

struct Session::Timer {
  // Guards stopped, and cv wakes the waiting task early. stopped is not reset once it is true: a
  // new wait gets a new Timer.
  std::mutex m;
  std::condition_variable cv;
  bool stopped = false;
};

// The caller holds mu_, which guards closing_, and keeps the returned handle in timer_ for
// stopTimerLocked. The wait runs through timings_.after when that is set, otherwise in a task of
// its own; both ways end by posting fn to the worker.
std::shared_ptr<Session::Timer> Session::startTimerLocked(base::Duration delay,
                                                          std::function<void()> fn) {
  // A timed attempt that fails while the recorder is being destroyed must not leave a
  // retry thread behind that nobody joins.
  if (closing_) return nullptr;
  auto t = std::make_shared<Timer>();
  {
    std::lock_guard lk(timersMu_);
    // Timers whose tasks have ended are dropped here, so repeated retries do not make the list
    // grow.
    std::erase_if(timers_, [](const std::weak_ptr<Timer>& w) { return w.expired(); });
    timers_.push_back(t);
  }
  // The timer only waits; what it runs is the worker's, and is skipped when the timer
  // was stopped before the worker got to it.
  auto due = [this, t, fn = std::move(fn)]() mutable {
    worker_.Post([t, fn = std::move(fn)] {
      {
        std::lock_guard lk(t->m);
        if (t->stopped) return;
      }
      // Called with t->m released. A finalisation started from here calls stopTimerLocked, which
      // may lock the mutex of this very timer and would otherwise wait for itself.
      fn();
    });
  };
  if (timings_.after) {
    // alive is shared with the recorder, whose destructor sets it to false. A callback that fires
    // after that does not touch this.
    timings_.after(delay, [this, alive = alive_, due = std::move(due)]() mutable {
      if (*alive) due();
    });
    return t;
  }
  timerTasks_.Go("match recorder timer", [t, delay, due = std::move(due)]() mutable {
    {
      std::unique_lock lk(t->m);
      // wait_for returns the value of stopped: true means the timer was cancelled and nothing is
      // posted, false means the full delay has passed. The predicate also covers wake-ups without
      // a cause.
      if (t->cv.wait_for(lk, delay, [&] { return t->stopped; })) return;
    }
    due();
  });
  return t;
}

void Session::armLateCheckpointLocked(base::Clock::time_point due) {
  auto post = [this] { worker_.Post([this] { lateCheckpoint(); }); };
  if (timings_.after) {
    timings_.after(due - now(), [alive = alive_, post] {
      if (*alive) post();
    });
    return;
  }
  // due was computed with now(), which may be a replaced clock, while the timer runs on the real
  // one. Only the remaining time is carried over: with now() at 100 s and due at 103 s, it fires
  // three seconds from the real present.
  lateCheckpointTimer_.Arm(base::Clock::now() + (due - now()));
}

// The caller holds mu_. This stops a timer that is still waiting or whose job is still queued; a
// job that has passed its own check runs on.
void Session::stopTimerLocked() {
  if (!timer_) return;
  {
    // Changed under the timer's mutex, so the waiting task cannot test the old value and then go
    // to sleep after the notification has passed.
    std::lock_guard lk(timer_->m);
    timer_->stopped = true;
  }
  timer_->cv.notify_all();
  timer_.reset();
}

base::Clock::time_point Session::now() const {
  return timings_.clock ? timings_.clock() : base::Clock::now();
}

// ---------------------------------------------------------------------------
// Construction and accessors

Session::Session(std::shared_ptr<database::DB> db, base::LoggerPtr logger,
                 base::Duration positionInterval, RecoveryStore recovery, SessionTimings timings)
    : db_(std::move(db)),
      logger_(logger ? std::move(logger) : base::Logger::Discard()),
      positionInterval_(positionInterval),
      recovery_(std::move(recovery)),
      timings_(std::move(timings)) {
  // The worker's setups use this context. The destructor cancels it, and so does a Shutdown whose
  // own context ends first.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  workCtx_ = ctx;
  workCancel_ = cancel;
  lateCheckpointTimer_ = base::Scheduler::Default().NewTimer(
      "match recorder checkpoint", [this] { worker_.Post([this] { lateCheckpoint(); }); });
}

// The order matters. First the flag and the timers that could post new work, then closing_ under
// mu_ so that startTimerLocked makes no more timers, then the cancel, and last the timer tasks are
// woken and joined. Those tasks post to worker_, so they must have ended before the members are
// destroyed.
Session::~Session() {
  *alive_ = false;
  lateCheckpointTimer_.Stop();
  {
    std::unique_lock w(mu_);
    closing_ = true;
    stopTimerLocked();
  }
  // What the worker still has queued runs when it is destroyed, its database work
  // cancelled.
  workCancel_->Cancel();
  std::vector<std::weak_ptr<Timer>> timers;
  {
    std::lock_guard lk(timersMu_);
    timers.swap(timers_);
  }
  // timer_ names only the latest timer, but earlier tasks may still be finishing. A task owns its
  // Timer, so lock() succeeds for the ones that are still running.
  for (auto& w : timers) {
    auto t = w.lock();
    if (!t) continue;
    {
      std::lock_guard lk(t->m);
      t->stopped = true;
    }
    t->cv.notify_all();
  }
  timerTasks_.Close();
  timerTasks_.JoinAll();
}

void Session::SetPointCalculator(std::shared_ptr<points::Calculator> calculator) {
  std::unique_lock w(mu_);
  pointCalculator_ = std::move(calculator);
}

// A save already running keeps the candidate it copied at its start; the new one applies from the
// next save.
void Session::SetItemPointCandidate(itemfilter::CandidateFunc candidate) {
  std::unique_lock w(mu_);
  itemCandidate_ = std::move(candidate);
}

void Session::SetFinalizeHook(FinalizeHook hook) {
  std::unique_lock w(mu_);
  finalizeHook_ = std::move(hook);
}

void Session::SetEventErrorHook(EventErrorHook hook) {
  std::lock_guard lk(hookMu_);
  eventErrorHook_ = std::move(hook);
}

// The hook is copied and then called without hookMu_, so it may replace itself through
// SetEventErrorHook without a deadlock.
void Session::reportEventError(liveapi::EventType type, const base::Error& err) const {
  EventErrorHook hook;
  {
    std::lock_guard lk(hookMu_);
    hook = eventErrorHook_;
  }
  if (hook)
    hook(type, err);
  else
    logger_->Error("match event failed", {{"type", std::string(liveapi::EventTypeName(type))}, {"error", err}});
}

void Session::Flush() { worker_.Flush(); }

bool Session::RunAfterLastEvent(std::function<void()> fn) { return worker_.PostBehindInOrder(std::move(fn)); }

bool Session::LastEventPending() const { return worker_.InOrderPending(); }

std::shared_ptr<points::Calculator> Session::PointCalculator() const {
  std::shared_lock r(mu_);
  return pointCalculator_;
}

Lifecycle Session::Lifecycle() const {
  std::shared_lock r(mu_);
  return state_;
}

int64_t Session::CurrentMatchID() const {
  std::shared_lock r(mu_);
  return current_ ? current_->MatchID : 0;
}

// Hands out a copy made under the lock, so the caller can read it at leisure while events go on
// changing the held match.
std::optional<Snapshot> Session::LiveSnapshot() const {
  std::shared_lock r(mu_);
  if (!current_) return std::nullopt;
  return current_->liveCopy();
}

std::optional<Snapshot> Session::LivePlayers() const {
  std::shared_lock r(mu_);
  if (!current_) return std::nullopt;
  return current_->playersCopy();
}

std::tuple<std::string, std::string, bool> Session::Identity() const {
  std::shared_lock r(mu_);
  if (!current_) return {"", "", false};
  return {current_->PlaylistName, current_->Map, true};
}

std::vector<RosterPlayer> Session::Roster() const {
  std::shared_lock r(mu_);
  std::vector<RosterPlayer> out;
  if (!current_) return out;
  for (const auto& [hash, p] : current_->Players)  // std::map: ascending byte order
    out.push_back(RosterPlayer{p.NucleusHash, p.Name, p.TeamID, p.SquadIndex, p.Alive,
                               p.DisconnectedAt > 0});
  return out;
}

// fn runs with finalizeMu_ held, which onSetup needs as well, so no setup can start a match until
// fn returns. mu_ is released first and fn may call the accessors, but not something that takes
// finalizeMu_ again.
base::Status Session::WithIdle(const std::function<base::Status()>& fn) {
  std::lock_guard f(finalizeMu_);
  {
    std::shared_lock r(mu_);
    if (current_) return base::Fail(std::string(kMatchInProgressText));
  }
  return fn();
}

// ---------------------------------------------------------------------------
// Event routing

namespace {

// Only a real boolean true counts. A missing member, the number 1 or the text "true" gives false.
bool boolMember(const Map& data, std::string_view key) {
  const Value* v = findMember(data, key);
  return v && v->IsBool() && v->AsBool();
}
int64_t eventTime(const Map& data) { return intValue(findMember(data, "timestamp")).first; }

}  // namespace

// The returned status speaks for an event handled at once on the caller's thread. For queued
// events it is success, and a later failure goes to reportEventError.
base::Status Session::handle(liveapi::EventType type, const Map& data, std::shared_ptr<const Value> shared) {
  using liveapi::EventType;
  // What the worker keeps of an event: its shared data, or a copy of a plain map.
  auto keep = [&] { return shared ? std::move(shared) : std::make_shared<const Value>(data); };
  // A setup may wait for the database (the held match's save, the new match's row):
  // the worker runs it, with the worker's context, and the events after it queue
  // behind it until it is done.
  if (type == EventType::MatchSetup) {
    worker_.Post(
        [this, data = keep()] {
          if (auto st = onSetup(workCtx_, data->AsMap()); !st) reportEventError(EventType::MatchSetup, st.error());
        },
        /*inOrder=*/true);
    return {};
  }
  // Keeps events in order around a setup. If a setup, a kill and some damage arrive in a row, the
  // kill and the damage wait and count for the new match. Handled at once, they would go to the
  // old match or be dropped.
  if (worker_.InOrderPending()) {
    worker_.Post(
        [this, type, data = keep()] {
          if (auto st = handleNow(type, data->AsMap()); !st) reportEventError(type, st.error());
        },
        /*inOrder=*/true);
    return {};
  }
  return handleNow(type, data);
}

base::Status Session::handleNow(liveapi::EventType type, const Map& data) {
  // Before the lock below, because onEnd locks mu_ itself.
  if (type == liveapi::EventType::MatchStateEnd) return onEnd(data);
  std::unique_lock w(mu_);
  // Events without a match, or while it is being finalised, are dropped without an error. The
  // ending state still takes them, so events that arrive late, within the delay after the end, are
  // counted.
  if (!current_ || (state_ != kLifecycleActive && state_ != kLifecycleEnding)) return {};
  int64_t t = eventTime(data);
  extractPositions(data, t);
  applyEvent(type, data, t);
  // Comes last, so that the copy it takes includes this event.
  checkpointLocked(false, type);
  return {};
}

// The caller holds mu_ and has checked that current_ is set. Types with a record method of their
// own return from within the switch, the five that break share the player update below it, and
// unknown types change nothing.
void Session::applyEvent(liveapi::EventType type, const Map& data, int64_t t) {
  using liveapi::EventType;
  Snapshot& s = *current_;
  switch (type) {
    case EventType::PlayerDamaged:
    case EventType::RevenantForgedShadowDamaged: s.recordDamageAt(data, t, now()); return;
    case EventType::PlayerKilled: s.recordKill(data, t); return;
    case EventType::PlayerDowned: s.recordDown(data, t); return;
    case EventType::PlayerAssist: s.recordAssist(data, t); return;
    case EventType::PlayerRevive: s.recordRevive(data, t); return;
    case EventType::PlayerRespawnTeam: s.recordRespawn(data, t); return;
    case EventType::SquadEliminated: s.recordSquadEliminated(data, t); return;
    case EventType::RingStartClosing:
    case EventType::RingFinishedClosing: s.recordRing(type, data, t); return;
    case EventType::InventoryPickUp:
    case EventType::InventoryDrop:
    case EventType::InventoryUse: s.recordInventory(type, data, t); return;
    case EventType::PlayerAbilityUsed: s.recordAbility(data, t); return;
    case EventType::GrenadeThrown: s.recordGrenade(data, t); return;
    case EventType::ObserverSwitched: s.recordObserver(data, t); return;
    case EventType::GameStateChanged: s.GameState = textMember(data, "state"); return;
    case EventType::AmmoUsed:
    case EventType::WeaponSwitched:
    case EventType::PlayerConnected:
    case EventType::PlayerDisconnected:
    // Has no branch further down: the updatePlayer call is its whole effect.
    case EventType::CharacterSelected: break;
    default: return;
  }
  const Value* pv = findMember(data, "player");
  static const Value kEmpty{Map{}};
  Player* p = s.updatePlayer(pv && pv->IsMap() ? *pv : kEmpty, t);
  if (!p) return;
  if (type == EventType::AmmoUsed) {
    int64_t amount = intValue(findMember(data, "amountUsed")).first;
    // The event's shots are credited to CurrentWeapon, which WeaponSwitched sets. While that is
    // empty they are not counted, and an amount of zero or less is ignored.
    if (!p->CurrentWeapon.empty() && amount > 0) addSaturating(p->Weapons[p->CurrentWeapon].ShotsFired, amount);
  } else if (type == EventType::WeaponSwitched) {
    p->CurrentWeapon = textMember(data, "newWeapon");
  } else if (type == EventType::PlayerConnected) {
    p->ConnectedAt = t;
    // Without this reset a player who came back would still be shown as disconnected, since Roster
    // goes by DisconnectedAt > 0.
    p->DisconnectedAt = 0;
  } else if (type == EventType::PlayerDisconnected) {
    p->DisconnectedAt = t;
  }
}

// Events put players under different names, singly or in lists, so the known keys are tried on
// every event and absent ones skipped. A player found under two keys is usually held to one sample
// by the interval check in recordPosition.
void Session::extractPositions(const Map& data, int64_t t) {
  for (const char* key : {"player", "attacker", "victim", "assistant", "revived", "target"}) {
    const Value* v = findMember(data, key);
    if (v && v->IsMap()) recordPosition(*v, t);
  }
  for (const char* key : {"respawnedTeammates", "winners", "players", "targetTeam"}) {
    const Value* v = findMember(data, key);
    if (!v || !v->IsList()) continue;
    for (const Value& e : v->AsList())
      if (e.IsMap()) recordPosition(e, t);
  }
}

void Session::recordPosition(const Value& ent, int64_t t) {
  Snapshot& s = *current_;
  const Value* h = ent.Find("nucleusHash");
  std::string hash = h && h->IsText() ? h->AsText() : std::string();
  const Value* pos = ent.Find("pos");
  if (hash.empty() || !pos || !pos->IsMap() || pos->AsMap().empty()) return;
  auto n = now();
  // The interval is measured with now(), not with the event's time. With one second between
  // samples, one taken at 10.0 blocks another at 10.6 but not at 11.0. A skipped sample leaves
  // LastPositionAt alone, so a dense stream of events cannot hold sampling off for good.
  if (auto it = s.LastPositionAt.find(hash);
      it != s.LastPositionAt.end() && n - it->second < positionInterval_)
    return;
  Map position{{"x", floatValue(pos->Find("x"))},
               {"y", floatValue(pos->Find("y"))},
               {"z", floatValue(pos->Find("z"))}};
  // Done together with the sample, because persistEvents leaves out samples whose hash has no
  // entry in Players.
  s.updatePlayer(ent, t);
  const Value* angles = ent.Find("angles");
  auto asReceived = [&](const char* key) {
    const Value* v = ent.Find(key);
    return v ? *v : Value();
  };
  // The keys must stay the same as those persistEvents reads. A figure the event did not carry is
  // held as a null Value here.
  Map health{{"current_health", asReceived("currentHealth")},
             {"max_health", asReceived("maxHealth")},
             {"shield_health", asReceived("shieldHealth")},
             {"shield_max_health", asReceived("shieldMaxHealth")}};
  s.Positions.push_back(PositionSample{
      hash, t, s.RingStage, MakeObject(std::move(position)),
      angles && angles->IsMap() ? MakeObject(angles->AsMap()) : MakeObject(),
      MakeObject(std::move(health))});
  s.LastPositionAt[hash] = n;
}

// The caller holds mu_ exclusively. force skips the interval check, and onEnd uses it so that the
// end of a match reaches the file without a wait.
void Session::checkpointLocked(bool force, liveapi::EventType type) {
  if (!current_ || state_ == kLifecycleFinalizing) return;
  auto n = now();
  if (!force && lastCheckpointAttempt_ && n - *lastCheckpointAttempt_ < timings_.checkpointInterval) {
    // Held back, not dropped: a quiet spell after a burst of events must not leave
    // the recovery file behind what the match holds.
    checkpointDueType_ = type;
    // The timer is armed once per held-back spell. With an interval of 5 s and the last attempt at
    // 100, an event at 102 arms it for 105 and one at 104 just updates the type. The copy made at
    // 105 holds both.
    if (!checkpointDue_) {
      checkpointDue_ = true;
      armLateCheckpointLocked(*lastCheckpointAttempt_ + timings_.checkpointInterval);
    }
    return;
  }
  checkpointDue_ = false;
  // Counts attempts, not successes: after a failed write the next one also waits for the interval,
  // so a broken disk is not tried on each event.
  lastCheckpointAttempt_ = n;
  // The copy is all that happens under the lock; the worker writes it. A checkpoint
  // still waiting last in the worker's queue is replaced by the newer copy: the file
  // would be overwritten by it anyway, and nothing queued after it is overtaken.
  auto copy = std::make_shared<const Snapshot>(*current_);
  auto job = [this, copy, type] {
    // Only while this match is still held and taking events: a finalisation or a new
    // match's setup that ran first wrote or removed the file itself, and the copy would
    // bring back what they replaced. Only the worker finalises or replaces the held
    // match, so nothing changes that between this look and the write.
    if (!checkpointStillCurrent(copy->MatchUUID)) return;
    if (auto st = recovery_.Save(copy.get()); !st)
      reportEventError(type, base::Error::Wrap("save recovery checkpoint", st.error()));
  };
  // 0 means that no checkpoint has been posted yet. When the earlier job can no longer be
  // replaced, a new one is queued and its id remembered.
  if (checkpointJob_ == 0 || !worker_.Replace(checkpointJob_, job)) checkpointJob_ = worker_.Post(job);
}

bool Session::checkpointStillCurrent(const std::string& uuid) const {
  std::shared_lock r(mu_);
  // Compares the uuid and not the pointer, since the queued job holds a copy of the snapshot.
  return current_ && current_->MatchUUID == uuid &&
         (state_ == kLifecycleActive || state_ == kLifecycleEnding);
}

void Session::lateCheckpoint() {
  std::unique_lock w(mu_);
  // A forced checkpoint, a setup or a finalisation may have cleared the flag since the timer was
  // armed; there is nothing left to write then.
  if (!checkpointDue_) return;
  // Must be cleared before the call below. If the interval is not quite over, checkpointLocked
  // arms the timer again, but only when it finds the flag unset.
  checkpointDue_ = false;
  // Only a match still taking events; a finalisation writes the file itself.
  if (state_ != kLifecycleActive && state_ != kLifecycleEnding) return;
  checkpointLocked(false, checkpointDueType_);
}

// ---------------------------------------------------------------------------
// Setup and end

base::Status Session::onSetup(const base::Context& ctx, const Map& data) {
  // Held for the whole setup, so no finalisation and no WithIdle can come between the end of the
  // old match and the start of the new one.
  std::lock_guard f(finalizeMu_);
  int64_t t = eventTime(data);
  std::string serverID = textMember(data, "serverId");
  std::string map = textMember(data, "map");
  // Filled in before the comparison below, so a repeated setup without a map is still recognised
  // as the same one.
  if (map.empty()) map = "unknown";
  {
    std::shared_lock r(mu_);
    if (current_ && current_->StartTimestamp == t && current_->ServerID == serverID &&
        current_->Map == map)
      return {};  // the held match's own setup, delivered again
  }
  // current_ and the recovery file have room for one match. Whether the old one is saved or
  // abandoned, current_ is empty after this call.
  finishBeforeSetupLocked(ctx, t);

  auto s = std::make_shared<Snapshot>();
  s->GameState = "setup";
  s->MatchUUID = base::NewUUID();
  s->StartTimestamp = t;
  s->ServerID = serverID;
  s->Map = map;
  s->PlaylistName = textMember(data, "playlistName");
  s->PlaylistDesc = textMember(data, "playlistDesc");
  if (const Value* dc = findMember(data, "datacenter"); dc && dc->IsMap()) {
    const Value* name = dc->Find("name");
    if (name && name->IsText()) s->Datacenter = name->AsText();
  }
  s->AimAssistOn = boolMember(data, "aimAssistOn");
  s->AnonymousMode = boolMember(data, "anonymousMode");
  const Value* loadout = findMember(data, "startingLoadout");
  s->loadStartingInventory(loadout ? *loadout : Value());

  // On failure no match is held, so the events that follow are dropped until another setup
  // succeeds.
  if (auto st = createMatchRow(ctx, *s); !st)
    return base::Fail(base::Error::Wrap("create match", st.error()));

  std::shared_ptr<const Snapshot> copy;
  {
    std::unique_lock w(mu_);
    // Installed only now that the snapshot has its database id, which persist requires.
    current_ = std::move(s);
    state_ = std::string(kLifecycleActive);
    // The forced checkpoint of a new match; this runs on the worker already, so it is
    // written here, before any event queued behind the setup.
    lastCheckpointAttempt_ = now();
    checkpointDue_ = false;
    copy = std::make_shared<const Snapshot>(*current_);
  }
  // A failed write is reported, but the match stays active and a later checkpoint tries the file
  // again.
  if (auto st = recovery_.Save(copy.get()); !st)
    return base::Fail(base::Error::Wrap("save recovery checkpoint", st.error()));
  return {};
}

base::Status Session::createMatchRow(const base::Context& ctx, Snapshot& s) {
  if (!db_) return base::Fail(database::ErrClosed);
  return db_->WithTxRetry(ctx, timings_.createBusyWait, [&](database::Tx& tx) -> base::Status {
    // The callback may run again after a rollback, so ids from an earlier attempt are cleared
    // first.
    s.MatchID = 0;
    s.TournamentID = 0;
    auto active =
        tx.QueryRow("SELECT id FROM tournaments WHERE is_active = 1 ORDER BY id LIMIT 1");
    if (active) {
      // No active tournament is a normal case: TournamentID stays 0 and the optional below turns
      // that into NULL, not into a reference to row 0.
      if (auto st = active->Scan(s.TournamentID); !st) return st;
    } else if (!active.error().Is(database::ErrNoRows)) {
      return base::Fail(active.error());
    }
    std::optional<int64_t> tournament;
    if (s.TournamentID != 0) tournament = s.TournamentID;
    auto ins = tx.Exec(
        "INSERT INTO matches (match_uuid, server_id, map, playlist_name, playlist_desc, "
        "datacenter, aim_assist_on, anonymous_mode, start_timestamp, tournament_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        s.MatchUUID, s.ServerID, s.Map, s.PlaylistName, s.PlaylistDesc, s.Datacenter,
        s.AimAssistOn, s.AnonymousMode, s.StartTimestamp, tournament);
    if (!ins) return base::Fail(ins.error());
    s.MatchID = ins->last_insert_id;
    if (s.TournamentID != 0) {
      // Freeze the settings that will score this match: the shared context of the
      // active tournament, marked when the local settings have drifted from it.
      auto ctxRow = tx.Exec(
          "INSERT INTO match_recording_context (match_id, context_json, point_settings) "
          "SELECT ?, CASE WHEN t.point_settings = c.point_settings THEN c.context_json "
          "ELSE json_set(c.context_json, '$.revision', NULL, '$.integrity', "
          "'local_settings_changed') END, t.point_settings "
          "FROM tournament_shared_context c JOIN tournaments t ON t.id = c.tournament_id "
          "WHERE c.tournament_id = ?",
          s.MatchID, s.TournamentID);
      // If the tournament has no shared context, the SELECT yields no row and nothing is inserted,
      // which is not an error. EffectivePointSettings then reads the tournament's own settings.
      if (!ctxRow) return base::Fail(ctxRow.error());
    }
    return {};
  });
}

base::Status Session::onEnd(const Map& data) {
  std::unique_lock w(mu_);
  // A second end event is accepted while the match is ending: it overwrites the end time and state
  // and starts the delay again.
  if (!current_ || (state_ != kLifecycleActive && state_ != kLifecycleEnding)) return {};
  Snapshot& s = *current_;
  int64_t t = eventTime(data);
  s.EndTimestamp = t;
  s.EndState = textMember(data, "state");
  if (const Value* winners = findMember(data, "winners"); winners && winners->IsList()) {
    static const Value kEmpty{Map{}};
    for (const Value& e : winners->AsList()) {
      // Goes through updatePlayer so that a winner who appeared in no earlier event still gets a
      // player entry, and with it a row.
      Player* p = s.updatePlayer(e.IsMap() ? e : kEmpty, t);
      if (!p) continue;
      p->FinalPlacement = 1;
      // Keeps the list free of duplicates when the end event is delivered twice.
      if (std::find(s.Winners.begin(), s.Winners.end(), p->NucleusHash) == s.Winners.end())
        s.Winners.push_back(p->NucleusHash);
    }
  }
  extractPositions(data, t);
  state_ = std::string(kLifecycleEnding);
  stopTimerLocked();
  std::string uuid = s.MatchUUID;
  // The timer carries the uuid, not the snapshot. If another match is held by the time it runs,
  // finalizeLocked finds a different uuid and does nothing.
  timer_ = startTimerLocked(timings_.endDelay, [this, uuid] { finalizeFromTimer(uuid, 0); });
  // Stores the real end at once. After a crash during the delay, Recover then finds EndTimestamp
  // set and does not mark the match as interrupted.
  checkpointLocked(true, liveapi::EventType::MatchStateEnd);
  return {};
}

// ---------------------------------------------------------------------------
// Finalisation

base::Status Session::retryRecoveryFile(const std::function<base::Status()>& step) const {
  base::Status st;
  // At most five tries with four pauses between them; the last error is returned. The pauses block
  // the calling thread.
  for (int i = 0; i < 5; ++i) {
    if (i > 0) std::this_thread::sleep_for(timings_.recoveryFilePause);
    st = step();
    if (st) return st;
  }
  return st;
}

void Session::finalizeFromTimer(const std::string& uuid, size_t attempt) {
  // A context of its own: shutdown does not cut a timed finalisation short.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(),
                                                  timings_.timedFinalizeLimit);
  base::Status st;
  {
    std::lock_guard f(finalizeMu_);
    st = finalizeLocked(ctx, uuid);
  }
  cancel.Cancel();
  if (st) return;
  logger_->Error("match finalization failed",
                 {{"match_uuid", uuid}, {"attempt", attempt + 1}, {"error", st.error()}});
  // attempt counts from 0. With two retry delays, attempts 0 and 1 set a new timer and attempt 2
  // falls through to the final message, which makes three tries in all.
  if (attempt < timings_.retryDelays.size()) {
    std::unique_lock w(mu_);
    // Checked again because no lock was held after finalizeLocked returned: the match may have
    // been replaced, or another timer set.
    if (current_ && current_->MatchUUID == uuid && state_ == kLifecycleFinalizeFailed && !timer_)
      timer_ = startTimerLocked(timings_.retryDelays[attempt],
                                [this, uuid, attempt] { finalizeFromTimer(uuid, attempt + 1); });
    return;
  }
  logger_->Error(
      "match finalization is not retried again until the next match starts or the application "
      "exits",
      {{"match_uuid", uuid}});
}

// The caller holds finalizeMu_ but not mu_. The order is what protects the match: write the file,
// save the rows, and only then remove the file, so at least one of the two holds the match if the
// program dies between steps.
base::Status Session::finalizeLocked(const base::Context& ctx, const std::string& uuid) {
  SnapshotPtr s;
  {
    std::unique_lock w(mu_);
    // A late timer for a match that is no longer held ends here as a success and is not retried.
    if (!current_ || current_->MatchUUID != uuid) return {};
    state_ = std::string(kLifecycleFinalizing);
    checkpointDue_ = false;  // the finalisation writes the file itself
    stopTimerLocked();
    s = current_;
  }
  // From here on nobody changes the snapshot: events are ignored while finalizing.
  RecoveryStore::Written written;
  if (auto st = retryRecoveryFile([&] { return recovery_.Save(s.get(), &written); }); !st)
    logger_->Warn(
        "could not update the recovery snapshot before saving the match; saving the match anyway",
        {{"match_id", s->MatchID}, {"error", st.error()}});
  if (auto st = persist(ctx, *s); !st) {
    // Keeps the match in current_ as finalize-failed, where a retry timer, the next setup or
    // Shutdown can take it up again.
    restoreFailed(s);
    return st;
  }
  // If this fails, the next Recover saves the match once more. That does no harm, because persist
  // replaces the rows.
  if (auto st = retryRecoveryFile([&] { return recovery_.Clear(uuid, written); }); !st)
    logger_->Warn("match was saved but its recovery snapshot could not be removed",
                  {{"match_id", s->MatchID}, {"error", st.error()}});
  // The hook runs without mu_ while the match is still held, so the accessors still show it.
  // finalizeMu_ is locked by the caller, so the hook must not call WithIdle.
  callFinalizeHook(s);
  std::unique_lock w(mu_);
  if (current_ == s) {
    current_.reset();
    state_ = std::string(kLifecycleInactive);
  }
  return {};
}

void Session::restoreFailed(const SnapshotPtr& s) {
  std::unique_lock w(mu_);
  // current_ is empty when Recover calls this, so the loaded match is installed. If a different
  // match is held, neither line changes anything.
  if (!current_) current_ = s;
  if (current_ == s) state_ = std::string(kLifecycleFinalizeFailed);
}

void Session::callFinalizeHook(const SnapshotPtr& s) {
  FinalizeHook hook;
  {
    std::shared_lock r(mu_);
    hook = finalizeHook_;
  }
  if (hook) hook(s);
}

// The caller holds finalizeMu_. Ends the held match, however far it got, so that the new setup
// finds none.
void Session::finishBeforeSetupLocked(const base::Context& ctx, int64_t setupTime) {
  SnapshotPtr held;
  {
    std::unique_lock w(mu_);
    stopTimerLocked();
    held = current_;
    if (held && held->EndTimestamp == 0) {
      // The new setup marks the end, but not before the start: a match begun at 500 ends at 900
      // when the setup says 900, and at 500 when it says 480.
      held->EndTimestamp = std::max(setupTime, held->StartTimestamp);
      if (held->EndState.empty()) held->EndState = "SupersededByMatchSetup";
    }
  }
  if (!held) return;
  if (auto st = finalizeLocked(ctx, held->MatchUUID); !st) abandonFailedMatch(ctx, held, st.error());
}

// Gives the match up in any case. Failures to move the file or to mark the row are logged, and the
// held match is dropped all the same, so that one bad match cannot block the next.
void Session::abandonFailedMatch(const base::Context& ctx, const SnapshotPtr& s,
                                 const base::Error& err) {
  std::string path, qerr;
  if (auto q = recovery_.QuarantineMatch(s->MatchUUID, "finalize_failed"); q)
    path = *q;
  else
    qerr = q.error().Text();
  logger_->Error("match could not be saved; moved aside so the next match can be recorded",
                 {{"match_id", s->MatchID},
                  {"match_uuid", s->MatchUUID},
                  {"error", err},
                  {"quarantine", path},
                  {"quarantine_error", qerr}});
  if (db_) {
    // Only a row without an end is marked, so one that an earlier save completed keeps its state.
    auto r = db_->Exec(ctx,
                       "UPDATE matches SET end_state = ? WHERE id = ? AND match_uuid = ? AND "
                       "end_timestamp IS NULL",
                       "FinalizeFailed", s->MatchID, s->MatchUUID);
    if (!r) logger_->Warn("could not mark failed match", {{"match_id", s->MatchID}, {"error", r.error()}});
  }
  std::unique_lock w(mu_);
  if (current_ == s) {
    current_.reset();
    state_ = std::string(kLifecycleInactive);
  }
}

base::Status Session::Shutdown(const base::Context& ctx) {
  // Everything the worker has queued first (a setup, the events behind it,
  // checkpoints), then the finalisation, on the worker too, so that it follows them.
  // When ctx ends meanwhile, the worker's database work is cancelled; the finalisation
  // then fails at once and the recovery file keeps the match.
  auto done = std::make_shared<std::optional<base::Status>>();
  // done is shared with the job and stays empty if the job did not run. Shutdown then reports the
  // context's error.
  worker_.Post([this, ctx, done] { *done = shutdownNow(ctx); });
  if (!worker_.Flush(ctx)) {
    workCancel_->Cancel();
    worker_.Flush();
  }
  if (*done) return **done;
  return base::Fail(ctx.Err().value_or(base::Error("match recorder did not shut down")));
}

base::Status Session::shutdownNow(const base::Context& ctx) {
  std::lock_guard f(finalizeMu_);
  std::string uuid;
  {
    std::unique_lock w(mu_);
    stopTimerLocked();
    if (!current_) return {};
    // A match that has already ended keeps its own end time and state; only one cut off in the
    // middle is marked as interrupted.
    if (current_->EndTimestamp == 0) {
      current_->EndTimestamp = base::UnixSeconds(base::Now());
      current_->EndState = "Interrupted";
    }
    uuid = current_->MatchUUID;
  }
  return finalizeLocked(ctx, uuid);
}

// Saves a match left behind by an earlier run. current_ is not touched unless the save fails, so
// after a success no match is held.
base::Status Session::Recover(const base::Context& ctx) {
  auto loaded = recovery_.Load();
  if (!loaded) return base::Fail(loaded.error());
  if (!*loaded) return {};
  auto s = std::make_shared<Snapshot>(std::move(**loaded));
  if (s->EndTimestamp == 0) {
    s->EndTimestamp = base::UnixSeconds(base::Now());
    s->EndState = "Interrupted";
  }
  auto st = persist(ctx, *s);
  if (st) return recovery_.Clear(s->MatchUUID);
  // persist passes on the missing matches row as ErrNoRows. Such a file would fail the same way at
  // each start, so it is moved aside and recovery counts as done.
  if (st.error().Is(database::ErrNoRows)) {
    std::string path, qerr;
    if (auto q = recovery_.QuarantineMatch(s->MatchUUID, "match_missing"); q)
      path = *q;
    else
      qerr = q.error().Text();
    logger_->Warn("recovery snapshot belongs to a match that no longer exists; it was moved aside",
                  {{"match_id", s->MatchID},
                   {"match_uuid", s->MatchUUID},
                   {"quarantine", path},
                   {"quarantine_error", qerr}});
    return {};
  }
  // The file stays and the match is held as finalize-failed. No timer is set, but the next setup
  // or Shutdown tries to save it again.
  restoreFailed(s);
  return st;
}

// ---------------------------------------------------------------------------
// Scoring settings

base::Result<points::Settings> Session::EffectivePointSettings(const base::Context& ctx,
                                                               const Snapshot* s) const {
  // The sources are tried in a fixed order: the settings frozen when the match was created, then
  // those of its tournament, then the calculator's own or the defaults. A source that is absent
  // leads to the next one, while one that cannot be read is an error.
  std::shared_ptr<points::Calculator> calc = PointCalculator();
  points::Settings fallback = calc ? calc->Settings() : points::DefaultSettings();
  if (!s) return fallback;
  if (!db_) return base::Fail(database::ErrClosed);
  auto frozen = db_->QueryRow(ctx, "SELECT 1 FROM match_recording_context WHERE match_id = ?",
                              s->MatchID);
  if (frozen) return points::RecordingPointSettings(ctx, *db_, s->MatchID, fallback);
  if (!frozen.error().Is(database::ErrNoRows)) return base::Fail(frozen.error());

  std::optional<int64_t> tournament;
  // A snapshot that names no tournament is checked against its matches row. A NULL there leaves
  // the optional empty, which means the fallback.
  if (s->TournamentID != 0) {
    tournament = s->TournamentID;
  } else if (s->MatchID > 0) {
    auto row = db_->QueryRow(ctx, "SELECT tournament_id FROM matches WHERE id = ?", s->MatchID);
    if (row) {
      if (auto st = row->Scan(tournament); !st)
        return base::Fail(base::Error::Wrap("resolve match tournament", st.error()));
    } else if (!row.error().Is(database::ErrNoRows)) {
      return base::Fail(base::Error::Wrap("resolve match tournament", row.error()));
    }
  }
  if (!tournament) return fallback;
  auto row = db_->QueryRow(ctx, "SELECT point_settings FROM tournaments WHERE id = ?", *tournament);
  if (!row) {
    // A tournament deleted since then is treated as having none.
    if (row.error().Is(database::ErrNoRows)) return fallback;
    return base::Fail(base::Error::Wrap("load tournament point settings", row.error()));
  }
  std::string text;
  if (auto st = row->Scan(text); !st)
    return base::Fail(base::Error::Wrap("load tournament point settings", st.error()));
  auto doc = base::ParseJSON(text, base::NumberMode::Double);
  // Settings that do not parse or validate fail the call, and with it the save. The match then
  // stays in the recovery file and is not scored by the wrong rules.
  if (!doc) return base::Fail(base::Error::Wrap("decode tournament point settings", doc.error()));
  auto parsed = points::ParseSettings(*doc);
  if (!parsed)
    return base::Fail(base::Error::Wrap("validate tournament point settings", parsed.error()));
  return parsed;
}

}  // namespace velmora::matchstate
