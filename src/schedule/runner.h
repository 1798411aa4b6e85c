// The schedule runner: carries out the match schedules by itself.
//
// Once a minute, while the game is connected, it looks at every enabled schedule and
// sends the game the lobby commands that have fallen due:
//   "pre_apply"    the lobby settings, pre_apply_minutes (0..1440) before the start;
//   "chat"         each chat line, at its send time on the schedule's date, else
//                  minutes_before minutes before the start;
//   "matchmaking"  at the start: the lobby settings, 500 ms, then matchmaking on.
// An action is due when the check falls 0 to 120 seconds (both included) after its due
// time and the action log (schedule_action_log) has no row for the schedule, the kind,
// the reference (the chat line's id, else "") and the due time written as local
// "YYYY-MM-DD HH:MM:SS". Every action sent is recorded there, so none is sent twice
// for one due time; rows older than 30 days are pruned at every check.
//
// Run() is the one background task: the first check 5 s after the start, then one at
// every whole minute of the local clock, until the wait function reports that
// background work stopped. Checks never overlap. The clock, the waits and the game
// link are injected, so tests drive a check at any time they like.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/timeutil.h"
#include "base/value.h"

namespace velmora::database {
class DB;
}

namespace velmora::schedule {

// What the runner needs of the game link (the program's composition adapts the game
// link to it).
struct Link {
  // 1 while the game is connected, else 0.
  std::function<int()> connected;
  // The encoded request for an action and its fields.
  std::function<base::Result<std::string>(std::string_view action, const base::Map& fields)> build;
  // Writes the request to the game; true when it was written.
  std::function<bool(const base::Context& ctx, std::string_view bytes)> send;
};

// One enabled schedule as the runner reads it.
struct ScheduleRow {
  int64_t id = 0;
  std::string date, time;  // as stored
  std::string playlist;    // trimmed
  bool admin_chat = false, team_rename = false, self_assign = false, aim_assist = false, anon_mode = false;
  int64_t pre_apply_minutes = 0;
};

struct RunnerOptions {
  std::shared_ptr<database::DB> db;
  Link link;
  // Waits the span unless background work stops first: true after the full span,
  // false when it stopped (at once when it had stopped already).
  std::function<bool(base::Duration)> wait;
  // Every check's context derives from it (shutdown cancels it).
  base::Context context = base::Context::Background();
  base::LoggerPtr logger;
  std::function<base::TimePoint()> now = base::Now;
  base::Zone zone = base::Zone::Local;
};

// The due time of one chat line: the schedule's date at its send time when that is
// not blank (none when it cannot be read), else the start minus minutes_before
// minutes (not limited).
std::optional<base::TimePoint> scheduledChatTime(std::string_view date, std::string_view send_time,
                                                 int64_t minutes_before, base::TimePoint start,
                                                 base::Zone zone = base::Zone::Local);

inline constexpr base::Duration kFirstCheckDelay = std::chrono::seconds(5);
inline constexpr base::Duration kDueWindow = std::chrono::seconds(120);
inline constexpr base::Duration kCommandPause = std::chrono::milliseconds(500);
inline constexpr base::Duration kCheckLimit = std::chrono::seconds(45);
inline constexpr base::Duration kSendLimit = std::chrono::seconds(5);
inline constexpr int kLogKeepDays = 30;

class Runner {
 public:
  explicit Runner(RunnerOptions opts);

  // The task: waits 5 s, then checks at every whole local minute until stopped.
  void Run();
  // One check at the given time (checkMatchSchedules).
  void Check(base::TimePoint now);
  // The actions of one schedule at one check (processMatchSchedule).
  base::Status ProcessSchedule(const base::Context& ctx, const ScheduleRow& row, base::TimePoint now);

  // The wait until the next whole minute of the local clock after t (60 s when t
  // lies exactly on one).
  static base::Duration UntilNextMinute(base::TimePoint t, base::Zone zone);

 private:
  using ActionKey = std::tuple<int64_t, std::string, std::string, std::string>;

  bool Due(const base::Context& ctx, const ActionKey& key, base::TimePoint due, base::TimePoint now);
  void MarkComplete(const base::Context& ctx, const ActionKey& key);
  bool Send(const base::Context& ctx, std::string_view action, const base::Map& fields);
  void FlushUnrecorded(const base::Context& ctx);

  RunnerOptions opts_;
  // Actions that were sent but whose log row could not be written: never sent again,
  // and written at a later check.
  std::set<ActionKey> unrecorded_;
};

}  // namespace velmora::schedule
