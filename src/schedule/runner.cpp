/*
 * Reads the enabled schedules from the database on a minute beat and sends the game what has
 * fallen due. Run paces the checks; Check loads the rows and hands each to ProcessSchedule, which
 * takes settings, chat lines and the start in that order. Every action follows the same path: Due
 * decides, Send writes, and MarkComplete records, so a failed send stays open for the next check.
 * A key with the due time in it identifies an action in the log table and in unrecorded_, which
 * holds what the table would not take.
 */
#include "schedule/runner.h"

#include <algorithm>
#include <cmath>

#include "base/numbers.h"
#include "base/strings.h"
#include "database/database.h"
#include "schedule/body.h"
#include "schedule/datetime.h"

namespace velmora::schedule {
namespace {

using base::Map;
using base::Value;

// Null reads as empty text and other kinds are formatted, so an odd column value does not stop the
// check.
std::string Text(const Value& v) {
  if (v.IsNull()) return {};
  if (v.IsText()) return v.AsText();
  return base::FormatValue(v);
}

// A flag column: true when it holds a non-zero number.
bool Flag(const Value& v) {
  if (v.IsInt()) return v.AsInt() != 0;
  if (v.IsDouble()) return v.AsDouble() != 0;
  return false;
}

// Takes a number from whatever kind the column holds: a finite double is saturated to the int64
// range, text is trimmed and parsed, and anything unreadable gives 0.
int64_t Whole(const Value& v) {
  if (v.IsInt()) return v.AsInt();
  if (v.IsDouble() && std::isfinite(v.AsDouble())) return base::SaturateToInt64(v.AsDouble());
  if (v.IsText()) return base::ParseInt64(base::TrimSpace(v.AsText())).value_or(0);
  return 0;
}

Map LobbySettings(const ScheduleRow& row) {
  return Map{{"playlistName", row.playlist}, {"adminChat", row.admin_chat}, {"teamRename", row.team_rename},
             {"selfAssign", row.self_assign}, {"aimAssist", row.aim_assist}, {"anonMode", row.anon_mode}};
}

base::Error Canceled() { return base::Error(base::ErrCanceled); }

}  // namespace

Runner::Runner(RunnerOptions opts) : opts_(std::move(opts)) {
  // Only the logger and the clock get a fallback. wait has none, so the caller must supply it:
  // calling an empty std::function throws.
  if (!opts_.logger) opts_.logger = base::Logger::Discard();
  if (!opts_.now) opts_.now = base::Now;
}

base::Duration Runner::UntilNextMinute(base::TimePoint t, base::Zone zone) {
  // Seconds and fraction already past in the current minute of the local clock.
  std::string sec = base::FormatTime(t, "%S%N", zone);
  // The first two characters are the seconds and the rest the nanoseconds. At 21:00:15.25 the past
  // is 15.25 s, so the wait is 44.75 s.
  auto past = std::chrono::seconds(std::stoi(sec.substr(0, 2))) + std::chrono::nanoseconds(std::stoll(sec.substr(2)));
  base::Duration wait = std::chrono::seconds(60) - past;
  // On an exact minute past is 0 and the wait is already 60 s; the fallback covers a seconds value
  // of 60, which would leave no wait and make Run spin.
  return wait > base::Duration::zero() ? wait : std::chrono::seconds(60);
}

void Runner::Run() {
  if (!opts_.wait(kFirstCheckDelay)) return;
  for (;;) {
    Check(opts_.now());
    // The clock is read again after the check, so the time it took comes off the wait: a check of
    // 3 s from 21:00:00 leaves 57 s.
    if (!opts_.wait(UntilNextMinute(opts_.now(), opts_.zone))) return;
  }
}

void Runner::Check(base::TimePoint now) {
  // Without the game nothing at all happens, neither the late log writes nor the pruning.
  if (!opts_.db || !opts_.link.connected || opts_.link.connected() == 0) return;
  auto [ctx, cancel] = base::Context::WithTimeout(opts_.context, kCheckLimit);
  FlushUnrecorded(ctx);

  auto rows = opts_.db->Query(ctx,
                              "SELECT id, scheduled_date, scheduled_time, playlist_name, admin_chat, team_rename, "
                              "self_assign, aim_assist, anon_mode, pre_apply_minutes "
                              "FROM match_schedules WHERE enabled = 1");
  if (!rows) {
    opts_.logger->Error("schedule check failed", {{"error", rows.error()}});
    cancel.Cancel();
    return;
  }
  // Columns are read by position, so the indexes must follow the order of the SELECT list.
  for (const auto& r : *rows) {
    ScheduleRow row;
    row.id = Whole(r[0]);
    row.date = Text(r[1]);
    row.time = Text(r[2]);
    row.playlist = base::TrimSpace(Text(r[3]));
    row.admin_chat = Flag(r[4]);
    row.team_rename = Flag(r[5]);
    row.self_assign = Flag(r[6]);
    row.aim_assist = Flag(r[7]);
    row.anon_mode = Flag(r[8]);
    row.pre_apply_minutes = Whole(r[9]);
    // A failure is logged and the loop goes on, so one bad schedule does not hold up the others.
    if (auto st = ProcessSchedule(ctx, row, now); !st)
      opts_.logger->Error("match schedule processing failed", {{"schedule_id", row.id}, {"error", st.error()}});
  }

  (void)opts_.db->Exec(ctx, "DELETE FROM schedule_action_log WHERE scheduled_for < ?",
                       FormatDueTimeDaysBefore(now, kLogKeepDays, opts_.zone));
  cancel.Cancel();
}

base::Status Runner::ProcessSchedule(const base::Context& ctx, const ScheduleRow& row, base::TimePoint now) {
  // A real date that the clock's time points cannot hold (before 1678 or after 2262),
  // or that no schedule may hold any more (the year 0000 stored by an older version),
  // is never due.
  auto read = parseScheduleDateTime(row.date, row.time, opts_.zone);
  // Tells a real date out of range, which is passed over quietly, from an unreadable text, which
  // is reported at each check.
  if (!read && ReadScheduleDate(base::TrimSpace(row.date)) == DateReading::OutOfRange) return {};
  if (!read) return base::Fail(read.error());
  auto start = base::TimePointOf(*read);
  if (!start) return {};
  const Map settings = LobbySettings(row);

  // The stored number may lie outside the limits of the dashboard's body, so it is held to them
  // again: 5000 counts as 1440 and -3 as 0.
  int64_t pre = std::clamp<int64_t>(row.pre_apply_minutes, 0, kMaxPreApplyMinutes);
  base::TimePoint pre_due = *start - std::chrono::minutes(pre);
  // The due time is part of the key, so moving the schedule or changing the lead time makes a new
  // action that can be sent again.
  ActionKey pre_key{row.id, "pre_apply", "", FormatDueTime(pre_due, opts_.zone)};
  // The && order matters: nothing is sent unless due, and nothing is recorded unless sent.
  if (Due(ctx, pre_key, pre_due, now) && Send(ctx, "customMatch_SetSettings", settings)) MarkComplete(ctx, pre_key);

  auto messages = opts_.db->Query(ctx,
                                  "SELECT id, minutes_before, send_time, message FROM schedule_chat_messages "
                                  "WHERE schedule_id = ? ORDER BY created_at, id",
                                  row.id);
  if (!messages) return base::Fail(messages.error());
  for (const auto& m : *messages) {
    auto due = scheduledChatTime(row.date, Text(m[2]), Whole(m[1]), *start, opts_.zone);
    // A send time that cannot be read skips its line without failing the schedule.
    if (!due) continue;
    ActionKey key{row.id, "chat", std::to_string(Whole(m[0])), FormatDueTime(*due, opts_.zone)};
    if (!Due(ctx, key, *due, now)) continue;
    if (!Send(ctx, "customMatch_SendChat", Map{{"text", base::TrimSpace(Text(m[3]))}})) continue;
    // Recorded before the pause, so a shutdown during the wait cannot leave a sent line without
    // its record.
    MarkComplete(ctx, key);
    if (!opts_.wait(kCommandPause)) return base::Fail(Canceled());
  }

  ActionKey start_key{row.id, "matchmaking", "", FormatDueTime(*start, opts_.zone)};
  // The settings go out again just before matchmaking. The action is recorded after the second
  // command succeeds, so a failure there repeats both at the next check.
  if (Due(ctx, start_key, *start, now) && Send(ctx, "customMatch_SetSettings", settings)) {
    if (!opts_.wait(kCommandPause)) return base::Fail(Canceled());
    if (Send(ctx, "customMatch_SetMatchmaking", Map{{"enabled", true}})) MarkComplete(ctx, start_key);
  }
  return {};
}

std::optional<base::TimePoint> scheduledChatTime(std::string_view date, std::string_view send_time,
                                                 int64_t minutes_before, base::TimePoint start, base::Zone zone) {
  if (!base::TrimSpace(send_time).empty()) {
    return scheduleTimePoint(date, send_time, zone);
  }
  // A negative number lands after the start: -1 with a start at 21:00 gives 21:01.
  return start - std::chrono::minutes(minutes_before);
}

bool Runner::Due(const base::Context& ctx, const ActionKey& key, base::TimePoint due, base::TimePoint now) {
  auto late = now - due;
  // Both ends are in: 0 s and 120 s late are due, 121 s is not. As checks come about a minute
  // apart, a failed send normally gets another try within the window.
  if (late < base::Duration::zero() || late > kDueWindow) return false;
  // Looks in memory first, since an action kept there has no row for the query to find.
  if (unrecorded_.contains(key)) return false;
  const auto& [id, kind, ref, when] = key;
  auto found = opts_.db->QueryRow(ctx,
                                  "SELECT 1 FROM schedule_action_log WHERE schedule_id = ? AND action_type = ? "
                                  "AND action_ref = ? AND scheduled_for = ?",
                                  id, kind, ref, when);
  // A row found, or any failure to look, counts as not due: better a missed command
  // than one sent twice.
  return !found && found.error().Is(database::ErrNoRows);
}

void Runner::MarkComplete(const base::Context& ctx, const ActionKey& key) {
  const auto& [id, kind, ref, when] = key;
  auto r = opts_.db->Exec(ctx,
                          "INSERT OR IGNORE INTO schedule_action_log (schedule_id, action_type, action_ref, "
                          "scheduled_for) VALUES (?, ?, ?, ?)",
                          id, kind, ref, when);
  // OR IGNORE makes a row that already exists count as success, so this branch means a real write
  // failure.
  if (!r) {
    opts_.logger->Warn("could not record a scheduled action; it will not be sent again",
                       {{"schedule_id", id}, {"action", kind}, {"error", r.error()}});
    unrecorded_.insert(key);
  }
}

// Retries the rows that could not be written. For a schedule deleted since, the EXISTS test
// inserts nothing but the statement still succeeds, so its key is dropped instead of being kept
// forever.
void Runner::FlushUnrecorded(const base::Context& ctx) {
  for (auto it = unrecorded_.begin(); it != unrecorded_.end();) {
    const auto& [id, kind, ref, when] = *it;
    auto r = opts_.db->Exec(ctx,
                            "INSERT OR IGNORE INTO schedule_action_log (schedule_id, action_type, action_ref, "
                            "scheduled_for) SELECT ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM match_schedules WHERE id = ?)",
                            id, kind, ref, when, id);
    // erase returns the next element; a key that fails again stays for a later check.
    it = r ? unrecorded_.erase(it) : std::next(it);
  }
}

// False covers both a request that could not be built and one that was not written; the caller
// then leaves the action unrecorded.
bool Runner::Send(const base::Context& ctx, std::string_view action, const Map& fields) {
  auto bytes = opts_.link.build(action, fields);
  if (!bytes) {
    opts_.logger->Error("could not build scheduled LiveAPI request", {{"action", action}, {"error", bytes.error()}});
    return false;
  }
  // Derived from the check's context, so a send gets 5 s, or less when the check's own limit ends
  // sooner.
  auto [send_ctx, cancel] = base::Context::WithTimeout(ctx, kSendLimit);
  bool sent = opts_.link.send(send_ctx, *bytes);
  cancel.Cancel();
  return sent;
}

}  // namespace velmora::schedule
