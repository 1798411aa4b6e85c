// Hub: the overlay settings and the WebSocket clients of the three overlay channels.
//
// Channel 0 carries event notices, 1 observer refresh signals, 2 HUD refresh signals.
// A broadcast encodes its message once and puts the shared bytes into each client's
// connection's own write queue (at most 32 unwritten) without waiting, with no
// thread of the hub between; a client whose queue is full is dropped. Two locks: mu_
// guards the settings and the client sets, hudMu_ the HUD signal and notice state,
// the HUD's points runs and the cached tournament context of the HUD; no code holds
// both.
//
// The delayed HUD signal and the start of a delayed points run are timers of the
// program's scheduler; a delayed points run (database reads and scoring) runs on a
// task of the hub's own, never on the scheduler's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/logger.h"
#include "base/scheduler.h"
#include "base/task_group.h"
#include "base/value.h"
#include "overlay/settings.h"

namespace velmora::overlay {

// One accepted WebSocket connection of an overlay page, as the hub uses it; the HTTP
// layer adapts the transport's connection to it.
class Socket {
 public:
  virtual ~Socket() = default;
  // Waits for the page's next message and drops it; false once the connection or ctx
  // has ended.
  virtual bool Read(const base::Context& ctx) = 0;

  // Queues the shared bytes of one text message in the connection's own write queue
  // without waiting: at most kClientQueue unwritten (Full beyond), a write that makes
  // no progress within kWriteLimit ending the connection; Closed once it has ended.
  enum class Queued { Yes, Full, Closed };
  virtual Queued Enqueue(const std::shared_ptr<const std::string>& text) = 0;
  // Closes the connection with the status code.
  virtual void Close(int code) = 0;
};

struct HUDPrior;

inline constexpr size_t kClientQueue = 32;
inline constexpr auto kWriteLimit = std::chrono::seconds(2);
inline constexpr auto kHUDSignalGap = std::chrono::milliseconds(500);

// Per-match state of the HUD notices, cleared at every match setup.
struct HUDMatchNotices {
  int64_t matchID = 0;
  std::string leaderHash;
  int64_t leaderKills = 0;
  std::map<int64_t, bool> matchPoint;
  bool champion = false;
};

class Hub {
 public:
  // Loads the settings from path (see loadSettings). Never fails.
  static std::shared_ptr<Hub> New(std::filesystem::path path, base::LoggerPtr logger);

  // A copy of the whole settings, taken under the read lock.
  Settings SettingsCopy() const;
  // The current settings, shared read-only (no copy: the event road reads them for
  // every event).
  std::shared_ptr<const Settings> CurrentSettings() const;
  const std::filesystem::path& Path() const { return path_; }

  // Runs change on a copy of the settings under the write lock; when it succeeds the
  // copy is written to the file and, once written, becomes the settings. A failure of
  // change or of the write leaves the settings as they were. Gives the stored copy.
  base::Result<Settings> Update(const std::function<base::Status(Settings&)>& change);

  // Sends the message to every client of the channel (1 observer, 2 HUD, any other
  // number the notices) without waiting; it is encoded only when the channel has a
  // client. A message that cannot be encoded is dropped.
  void Broadcast(const base::Value& message, int channel);

  // Runs one accepted WebSocket connection of the channel until it ends: incoming
  // messages are read and discarded while broadcasts go to its queue; the connection
  // is closed with 1000 on every way out.
  void Serve(const base::Context& ctx, std::shared_ptr<Socket> conn, int channel);

  // Number of clients on the channel (for status and tests).
  size_t ClientCount(int channel) const;

  // HUD refresh signal on channel 2, at most one per 500 ms: a signal inside the gap
  // schedules one at its end; a pending one covers every signal before it fires.
  void SignalHUD();
  // Clears the per-match notice state.
  void ResetHUDNotices();
  // Runs fn with the per-match notice state under hudMu_. fn must not broadcast.
  void WithHUDMatch(const std::function<void(HUDMatchNotices&)>& fn);

  // The one-entry cache of the tournament context of the HUD: the cached context when
  // its key equals key, else null; and the store that replaces it.
  std::shared_ptr<const HUDPrior> CachedPrior(std::string_view key);
  void StorePrior(std::string key, std::shared_ptr<const HUDPrior> prior);

  // The HUD's points run (work: the match point notices), debounced like the HUD
  // signal: at once on the caller's thread when no run started within the last 500 ms
  // (a lone kill is announced with its own figures), else on the hub's task at the end
  // of that gap; requests before a run starts share it, the last request's work being
  // the one that runs. Runs never overlap.
  void RequestHUDPoints(std::function<void()> work);
  // Whether a requested run has not started yet (its work then covers a new request).
  bool HUDPointsPending();
  // Runs a requested run now on the caller's thread, after a run that is under way,
  // so that what they announce goes out before what the caller sends next.
  void FlushHUDPoints();
  // Forgets a requested run that has not started (a new match begins).
  void DropHUDPoints();

  // Waits until no delayed HUD signal and no HUD points run is pending or running
  // (tests and shutdown).
  void WaitHUDIdle();
  // The clock the gaps of the HUD signal and of the points runs are measured on, in
  // place of the steady clock (tests): a delayed signal or run comes after what is left
  // of its gap on that clock.
  void SetClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock);

  ~Hub();

 private:
  using Clients = std::set<std::shared_ptr<Socket>>;

  Hub(std::filesystem::path path, base::LoggerPtr logger);
  void sendDelayedHUDSignal();
  // The time on the hub's clock; hudMu_ held.
  std::chrono::steady_clock::time_point nowLocked() const;
  // Arms t for the time due of the hub's clock, which stands at now.
  static void armAt(const base::Scheduler::Timer& t, std::chrono::steady_clock::time_point due,
                    std::chrono::steady_clock::time_point now);
  // Runs the requested points work, if any, after a run under way; unlocks lk meanwhile.
  void runHUDPoints(std::unique_lock<std::mutex>& lk);
  Clients& target(int channel);
  void remove(const std::shared_ptr<Socket>& c, int channel);

  mutable std::shared_mutex mu_;
  Settings settings_;
  std::shared_ptr<const Settings> current_;  // settings_, shared
  std::filesystem::path path_;
  base::LoggerPtr logger_;
  Clients clients_;
  Clients observer_;
  Clients hud_;

  std::mutex hudMu_;
  std::condition_variable hudIdle_;
  std::function<std::chrono::steady_clock::time_point()> clock_;  // empty: the steady clock
  std::chrono::steady_clock::time_point hudLastSignal_{};
  bool hudPending_ = false;
  HUDMatchNotices hudMatch_;
  std::string hudPriorKey_;
  std::shared_ptr<const HUDPrior> hudPrior_;
  // The HUD's points runs, under hudMu_: the requested work, whether its start is
  // scheduled, whether a run is under way, and when the last one started.
  std::function<void()> pointsWork_;
  bool pointsScheduled_ = false;
  bool pointsBusy_ = false;
  std::chrono::steady_clock::time_point pointsLast_{};
  base::TaskGroup tasks_;  // the points runs
  // Last: stopped first, so that no callback outlives what it touches.
  base::Scheduler::Timer hudTimer_;
  base::Scheduler::Timer pointsTimer_;
};

}  // namespace velmora::overlay
