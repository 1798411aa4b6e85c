// Session: the match recorder. It owns the match in progress.
//
// The game link's event handler passes every decoded event to Handle. A
// "rtech.liveapi.MatchSetup" event starts a match (a row in `matches`, a checkpoint in
// the recovery file); the events of the match are folded into the held Snapshot; the
// "rtech.liveapi.MatchStateEnd" event ends it, and one second later the match is
// finalised: saved into the database in one transaction with its points, the recovery
// file cleared, the finalize hook run. A save that fails is retried after 5, 10, 20,
// 40, 60 and 60 seconds; a new setup or Shutdown finishes a match still held. Recover
// saves a match left in the recovery file by a crash.
//
// Everything else sees the match only through the read accessors (Lifecycle,
// CurrentMatchID, LiveSnapshot, Identity, Roster), EffectivePointSettings and WithIdle.
//
// Threading: all methods may be called from any thread. Handle is called by one task
// at a time (the game connection's reader), in arrival order, and never waits for the
// database or a file: the recorder's own worker (one thread) creates the match row,
// writes the recovery file and finalises, in the order the events asked for it. A
// setup event is handed to the worker whole; the events that follow it while it is
// still queued or running are queued behind it, every other event is applied at once
// and its checkpoint copied under the state lock for the worker to write (only while
// that match is still held and taking events when the worker gets to it). Errors of
// the worker's work are given to the event error hook (logged without one). Two
// locks: the finalisation lock serialises setup, finalisation, Shutdown and WithIdle;
// the state lock (reader-writer) guards the held match. The finalisation lock is
// always taken before the state lock. The finalize hook runs on the worker with the
// finalisation lock held, so it must not call WithIdle, Shutdown, Flush or anything
// that finalises.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/scheduler.h"
#include "base/task_group.h"
#include "base/value.h"
#include "itemfilter/itemfilter.h"
#include "liveapi/event.h"
#include "matchstate/recovery.h"
#include "matchstate/snapshot.h"
#include "matchstate/worker.h"
#include "points/settings.h"

namespace velmora::database {
class DB;
class Tx;
}  // namespace velmora::database

namespace velmora::points {
class Calculator;
}

namespace velmora::matchstate {

// The recorder's state: "inactive" exactly when no match is held.
using Lifecycle = std::string;
inline constexpr std::string_view kLifecycleInactive = "inactive";
inline constexpr std::string_view kLifecycleActive = "active";
inline constexpr std::string_view kLifecycleEnding = "ending";
inline constexpr std::string_view kLifecycleFinalizing = "finalizing";
inline constexpr std::string_view kLifecycleFinalizeFailed = "finalize_failed";

// The refusal of WithIdle while a match is held.
inline constexpr std::string_view kMatchInProgressText =
    "試合中は共同運営設定を変更できません。終了後に反映します";

// Run after every successful save by finalisation, with the saved snapshot. The
// recorder never changes the snapshot after the hook returns, so tasks the hook starts
// may keep it.
using FinalizeHook = std::function<void(std::shared_ptr<const Snapshot>)>;

// Given the error of work the worker did for an event (a match that could not be
// created, a checkpoint that could not be written), with the event's type.
using EventErrorHook = std::function<void(liveapi::EventType, const base::Error&)>;

// Durations of the recorder's timers and waits, and its clock; tests shorten them or
// take the clock and the timers in hand.
struct SessionTimings {
  base::Duration endDelay = std::chrono::seconds(1);
  std::vector<base::Duration> retryDelays = {std::chrono::seconds(5),  std::chrono::seconds(10),
                                             std::chrono::seconds(20), std::chrono::seconds(40),
                                             std::chrono::seconds(60), std::chrono::seconds(60)};
  base::Duration timedFinalizeLimit = std::chrono::seconds(90);
  base::Duration createBusyWait = std::chrono::seconds(120);
  base::Duration saveBusyWait = std::chrono::seconds(60);
  base::Duration checkpointInterval = std::chrono::seconds(5);
  base::Duration recoveryFilePause = std::chrono::milliseconds(100);
  // The program clock of the position and checkpoint throttles (steady clock when
  // empty).
  std::function<base::Clock::time_point()> clock;
  // Starts one of the recorder's timers (the end delay, a retry, a held-back
  // checkpoint) in place of a real wait, when set: given the delay and what the timer
  // does once it comes due, which the caller runs once, from any thread, when it sees
  // fit (after the recorder was destroyed it does nothing; never while it is being
  // destroyed). It is called with the recorder's locks held, so it must not call the
  // recorder. With clock, a test's own time: the timers come due when the test says.
  std::function<void(base::Duration, std::function<void()>)> after;
};

class Session {
 public:
  // positionInterval: least time between two position samples of one player.
  Session(std::shared_ptr<database::DB> db, base::LoggerPtr logger,
          base::Duration positionInterval, RecoveryStore recovery,
          SessionTimings timings = {});
  // Stops a pending timer, runs what the worker still has queued (its database work
  // cancelled) and waits for timer tasks that are running.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void SetPointCalculator(std::shared_ptr<points::Calculator> calculator);
  void SetItemPointCandidate(itemfilter::CandidateFunc candidate);
  void SetFinalizeHook(FinalizeHook hook);
  void SetEventErrorHook(EventErrorHook hook);
  std::shared_ptr<points::Calculator> PointCalculator() const;

  // Routes one event (its type and its data). The error is that of the work done at
  // once; the worker's errors go to the event error hook.
  base::Status Handle(const base::Context& ctx, liveapi::EventType type, const base::Map& data) {
    return handle(type, data, nullptr);
  }
  // The same for a decoded event, whose shared data the worker keeps when it must.
  base::Status Handle(const base::Context&, const liveapi::Event& ev) {
    return handle(ev.kind(), ev.Data, ev.Data.shared());
  }
  // The same, for a type given by its full message name.
  base::Status Handle(const base::Context& ctx, std::string_view type, const base::Map& data) {
    return Handle(ctx, liveapi::EventTypeOf(type), data);
  }

  matchstate::Lifecycle Lifecycle() const;
  // The held match's id in any state, 0 when none.
  int64_t CurrentMatchID() const;
  // A deep copy of the held match (without position samples), nullopt when none.
  std::optional<Snapshot> LiveSnapshot() const;
  // The held match's own fields, players and winners (Snapshot::playersCopy), for
  // readers on the event road that look at nothing else; nullopt when none.
  std::optional<Snapshot> LivePlayers() const;
  // The held match's playlist name and map, and whether a match is held.
  std::tuple<std::string, std::string, bool> Identity() const;
  // The held match's players sorted by nucleus hash; empty when none.
  std::vector<RosterPlayer> Roster() const;
  // The settings that score the match (s may be null: the global settings).
  base::Result<points::Settings> EffectivePointSettings(const base::Context& ctx,
                                                        const Snapshot* s) const;
  // Runs fn only while no match is held, with the finalisation lock held.
  base::Status WithIdle(const std::function<base::Status()>& fn);

  // Saves a match left in the recovery file (without running the finalize hook).
  base::Status Recover(const base::Context& ctx);
  // Runs what the worker has queued, then finalises a match still held ("Interrupted"
  // when it had not ended). When ctx ends first, the queued database work is cancelled;
  // the recovery file then keeps the match for the next start.
  base::Status Shutdown(const base::Context& ctx);
  // Waits until the worker has done everything handed to it so far.
  void Flush();
  // For the event road: when the last event handed to Handle is still queued on the
  // worker (behind a setup), queues fn to run right after it and returns true;
  // otherwise returns false and fn is the caller's to run now. So whatever follows
  // the recorder on the road sees each event after the recorder has applied it.
  bool RunAfterLastEvent(std::function<void()> fn);
  // Whether the last event handed to Handle may still be queued on the worker. Only
  // Handle queues events, so once false it stays false until Handle is called again.
  bool LastEventPending() const;

  // The save transaction (exposed for tests of the save itself).
  base::Status persist(const base::Context& ctx, const Snapshot& s) const;

 private:
  struct Timer;
  using SnapshotPtr = std::shared_ptr<Snapshot>;

  base::Status handle(liveapi::EventType type, const base::Map& data, std::shared_ptr<const base::Value> shared);
  base::Status handleNow(liveapi::EventType type, const base::Map& data);
  base::Status shutdownNow(const base::Context& ctx);
  base::Status onSetup(const base::Context& ctx, const base::Map& data);
  base::Status onEnd(const base::Map& data);
  void applyEvent(liveapi::EventType type, const base::Map& data, int64_t eventTime);
  void extractPositions(const base::Map& data, int64_t eventTime);
  void recordPosition(const base::Value& ent, int64_t eventTime);
  // Copies the held match for the worker to write (throttled unless forced). A copy
  // the throttle holds back is taken once the interval has passed, events or not.
  void checkpointLocked(bool force, liveapi::EventType type);
  // The held-back checkpoint, on the worker.
  void lateCheckpoint();
  // Whether a checkpoint of the given match may still be written: it is held and
  // takes events.
  bool checkpointStillCurrent(const std::string& uuid) const;
  void reportEventError(liveapi::EventType type, const base::Error& err) const;
  base::Status createMatchRow(const base::Context& ctx, Snapshot& s);

  void finalizeFromTimer(const std::string& uuid, size_t attempt);
  base::Status finalizeLocked(const base::Context& ctx, const std::string& uuid);
  void finishBeforeSetupLocked(const base::Context& ctx, int64_t setupTime);
  void abandonFailedMatch(const base::Context& ctx, const SnapshotPtr& s, const base::Error& err);
  void restoreFailed(const SnapshotPtr& s);
  void callFinalizeHook(const SnapshotPtr& s);
  base::Status retryRecoveryFile(const std::function<base::Status()>& step) const;

  // Timers: one-shot tasks on threads of their own, joined by the destructor (or handed
  // to timings_.after).
  std::shared_ptr<Timer> startTimerLocked(base::Duration delay, std::function<void()> fn);
  // Arms the held-back checkpoint's timer for the given time of now()'s clock.
  void armLateCheckpointLocked(base::Clock::time_point due);
  void stopTimerLocked();
  base::Clock::time_point now() const;

  const std::shared_ptr<database::DB> db_;
  const base::LoggerPtr logger_;
  const base::Duration positionInterval_;
  const RecoveryStore recovery_;
  const SessionTimings timings_;

  mutable std::shared_mutex mu_;  // the state lock
  std::shared_ptr<points::Calculator> pointCalculator_;
  itemfilter::CandidateFunc itemCandidate_;
  FinalizeHook finalizeHook_;
  matchstate::Lifecycle state_{kLifecycleInactive};
  SnapshotPtr current_;
  std::shared_ptr<Timer> timer_;
  std::optional<base::Clock::time_point> lastCheckpointAttempt_;
  bool closing_ = false;  // set by the destructor: no timer starts any more
  // False from the start of the destructor: a timer handed to timings_.after that is
  // run later does nothing.
  const std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

  std::mutex finalizeMu_;  // the finalisation lock

  mutable std::mutex hookMu_;  // guards eventErrorHook_
  EventErrorHook eventErrorHook_;
  // The context of the worker's database work for events; cancelled when a shutdown
  // runs out of time and at destruction.
  base::Context workCtx_ = base::Context::Background();
  std::optional<base::Context::CancelHandle> workCancel_;
  uint64_t checkpointJob_ = 0;  // the last checkpoint posted (under the state lock)
  // Under the state lock: the held match changed since its last checkpoint, which the
  // throttle held back; the event that asked for it.
  bool checkpointDue_ = false;
  liveapi::EventType checkpointDueType_{};
  // Comes due when the throttle lets the held-back checkpoint through; stopped first by
  // the destructor.
  base::Scheduler::Timer lateCheckpointTimer_;

  std::mutex timersMu_;  // guards timers_
  std::vector<std::weak_ptr<Timer>> timers_;  // to stop them all at destruction
  base::TaskGroup timerTasks_{logger_};
  // Declared last: destroyed first, while everything its jobs touch still exists.
  // Room for the events of a busy setup: some 16,000 events (the recorder's job and
  // the rest of the road's for each).
  static constexpr size_t kInOrderLimit = 32768;
  Worker worker_{logger_, kInOrderLimit};
};

}  // namespace velmora::matchstate
