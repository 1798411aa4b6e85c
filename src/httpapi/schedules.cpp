/*
 * Answers the schedule requests by checking the input, running SQL and turning the outcome into
 * JSON. bindScheduleRoutes makes one handler object and hands out its methods as functions that
 * share ownership of it. Writes check the path id, then the body, then whether there is a
 * database, so bad input gets its 400 even without one. Edits and toggles use the number of
 * touched rows to find a missing schedule, while deletes ignore it. Adding chat lines is the one
 * write that spans several statements and so runs in a transaction.
 */
#include "httpapi/schedules.h"

#include <optional>

#include "base/timeutil.h"
#include "database/database.h"
#include "httpapi/helpers.h"
#include "schedule/body.h"

namespace velmora::httpapi {

using base::Map;

namespace {

// Also the answer for a bad chat message id, since both deletes go through deleteRow.
constexpr std::string_view kInvalidID = "Invalid match ID";
constexpr std::string_view kNotFound = "Schedule not found";

void notFound(Reply& reply) { writeJSON(reply, 404, Map{{"success", false}, {"error", kNotFound}}); }
void unavailable(Reply& reply) { internalError(reply, base::Error("database unavailable")); }

// validateScheduleBody: the body's values, or none when it has answered 400.
std::optional<schedule::ScheduleInput> validateScheduleBody(const Request& req, Reply& reply) {
  auto body = readJSONObject(req);
  if (!body) {
    badJSON(reply, body.error());
    return std::nullopt;
  }
  // The current time supplies the default date: a body without "scheduled_date" gets today's.
  auto in = schedule::ReadScheduleBody(*body, base::Now());
  if (!in) {
    badJSON(reply, in.error());
    return std::nullopt;
  }
  return std::move(*in);
}

// scheduleWasChanged: an UPDATE that touched no row means there is no such schedule.
void scheduleWasChanged(Reply& reply, const base::Result<database::ExecResult>& r) {
  // The error has to be ruled out first, because a failed result has no row count to read.
  if (!r) return internalError(reply, r.error());
  if (r->rows_affected == 0) return notFound(reply);
  writeJSON(reply, 200, Map{{"success", true}});
}

}  // namespace

class ScheduleRoutes {
 public:
  explicit ScheduleRoutes(std::shared_ptr<database::DB> db) : db_(std::move(db)) {}

  void getSchedules(Request& req, Reply& reply);
  void addSchedule(Request& req, Reply& reply);
  void updateSchedule(Request& req, Reply& reply);
  void deleteSchedule(Request& req, Reply& reply);
  void toggleSchedule(Request& req, Reply& reply);
  void addScheduleMessages(Request& req, Reply& reply);
  void deleteScheduleMessage(Request& req, Reply& reply);

 private:
  // Shared by the two delete routes. name is the path parameter that holds the id, and sql must
  // have exactly one placeholder, for that id.
  void deleteRow(Request& req, Reply& reply, std::string_view name, std::string_view sql);

  std::shared_ptr<database::DB> db_;
};

void bindScheduleRoutes(std::shared_ptr<database::DB> db, MatchDataRoutes::Delegates& d) {
  auto routes = std::make_shared<ScheduleRoutes>(std::move(db));
  // Each handler copies the shared pointer, which keeps the object alive after this function
  // returns; a captured reference would dangle. The call is written with (*routes).* because
  // shared_ptr has no ->* operator.
  auto bind = [routes](void (ScheduleRoutes::*fn)(Request&, Reply&)) -> HandlerFunc {
    return [routes, fn](Request& req, Reply& reply) { ((*routes).*fn)(req, reply); };
  };
  d.getSchedules = bind(&ScheduleRoutes::getSchedules);
  d.addSchedule = bind(&ScheduleRoutes::addSchedule);
  d.updateSchedule = bind(&ScheduleRoutes::updateSchedule);
  d.deleteSchedule = bind(&ScheduleRoutes::deleteSchedule);
  d.toggleSchedule = bind(&ScheduleRoutes::toggleSchedule);
  d.addScheduleMessages = bind(&ScheduleRoutes::addScheduleMessages);
  d.deleteScheduleMessage = bind(&ScheduleRoutes::deleteScheduleMessage);
}

void ScheduleRoutes::getSchedules(Request& req, Reply& reply) {
  if (!db_) return unavailable(reply);
  auto schedules = queryMaps(req.ctx, *db_, "SELECT * FROM match_schedules ORDER BY scheduled_date, scheduled_time");
  if (!schedules.ok()) return internalError(reply, *schedules.error);
  // Rows are changed in place through references, so the keys added below end up in the list that
  // is sent.
  for (auto& row : schedules.rows) {
    Map& s = row.AsMap();
    // One further query for each schedule. Larger minutes_before come first, so lines for 10, 3
    // and -5 minutes are listed in that order.
    auto messages = queryMaps(req.ctx, *db_,
                              "SELECT * FROM schedule_chat_messages WHERE schedule_id = ? "
                              "ORDER BY minutes_before DESC, created_at",
                              {member(s, "id")});
    // One failed lookup turns the whole reply into a 500, so the client never takes a partial list
    // for the full one.
    if (!messages.ok()) return internalError(reply, *messages.error);
    s["chat_messages"] = std::move(messages.rows);
    // The columns hold numbers and clients get JSON booleans: 0 becomes false, and another number
    // such as 1 or 7 becomes true.
    for (const char* flag : {"admin_chat", "team_rename", "self_assign", "aim_assist", "anon_mode", "enabled"})
      s[flag] = int64Value(member(s, flag)) != 0;
  }
  writeJSON(reply, 200, Map{{"success", true}, {"schedules", std::move(schedules.rows)}});
}

// The five flags are tied to their columns by position alone: admin_chat, team_rename,
// self_assign, aim_assist, anon_mode. A change of order in schedule::ReadScheduleBody must be
// matched here and in updateSchedule.
void ScheduleRoutes::addSchedule(Request& req, Reply& reply) {
  auto b = validateScheduleBody(req, reply);
  if (!b) return;
  if (!db_) return unavailable(reply);
  // A new schedule is always switched on, whatever the body said.
  auto r = db_->Exec(req.ctx,
                     "INSERT INTO match_schedules (scheduled_date, scheduled_time, playlist_name, mode_label, "
                     "admin_chat, team_rename, self_assign, aim_assist, anon_mode, pre_apply_minutes, enabled) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
                     b->date, b->time, b->playlist, b->mode_label, b->flags[0], b->flags[1], b->flags[2], b->flags[3],
                     b->flags[4], b->pre_apply_minutes);
  if (!r) return internalError(reply, r.error());
  writeJSON(reply, 200, Map{{"success", true}});
}

// Replaces the whole schedule. The body is read without sight of the stored row, so a field left
// out takes its default and not its old value. The exception is enabled: a null parameter makes
// COALESCE keep what is stored.
void ScheduleRoutes::updateSchedule(Request& req, Reply& reply) {
  auto id = pathInt64(req, "schedule_id");
  if (!id) return badJSON(reply, kInvalidID);
  auto b = validateScheduleBody(req, reply);
  if (!b) return;
  if (!db_) return unavailable(reply);
  auto r = db_->Exec(req.ctx,
                     "UPDATE match_schedules SET scheduled_date = ?, scheduled_time = ?, playlist_name = ?, "
                     "mode_label = ?, admin_chat = ?, team_rename = ?, self_assign = ?, aim_assist = ?, "
                     "anon_mode = ?, pre_apply_minutes = ?, enabled = COALESCE(?, enabled) WHERE id = ?",
                     b->date, b->time, b->playlist, b->mode_label, b->flags[0], b->flags[1], b->flags[2], b->flags[3],
                     b->flags[4], b->pre_apply_minutes, b->enabled, *id);
  scheduleWasChanged(reply, r);
}

// The flip happens within a single statement, so two toggles at once cannot both start from the
// same old value. 1 becomes 0; 0 becomes 1, and so does a stray 7.
void ScheduleRoutes::toggleSchedule(Request& req, Reply& reply) {
  auto id = pathInt64(req, "schedule_id");
  if (!id) return badJSON(reply, kInvalidID);
  if (!db_) return unavailable(reply);
  auto r = db_->Exec(req.ctx,
                     "UPDATE match_schedules SET enabled = CASE WHEN enabled = 1 THEN 0 ELSE 1 END WHERE id = ?", *id);
  scheduleWasChanged(reply, r);
}

void ScheduleRoutes::deleteSchedule(Request& req, Reply& reply) {
  deleteRow(req, reply, "schedule_id", "DELETE FROM match_schedules WHERE id = ?");
}

void ScheduleRoutes::deleteScheduleMessage(Request& req, Reply& reply) {
  deleteRow(req, reply, "message_id", "DELETE FROM schedule_chat_messages WHERE id = ?");
}

void ScheduleRoutes::deleteRow(Request& req, Reply& reply, std::string_view name, std::string_view sql) {
  auto id = pathInt64(req, name);
  if (!id) return badJSON(reply, kInvalidID);
  if (!db_) return unavailable(reply);
  // Chat lines and action log rows go with their schedule; no row is no error.
  auto r = db_->Exec(req.ctx, sql, *id);
  // The row count is deliberately not looked at, so repeating a delete gives 200 again.
  if (!r) return internalError(reply, r.error());
  writeJSON(reply, 200, Map{{"success", true}});
}

void ScheduleRoutes::addScheduleMessages(Request& req, Reply& reply) {
  auto id = pathInt64(req, "schedule_id");
  if (!id) return badJSON(reply, kInvalidID);
  auto body = readJSONObject(req);
  if (!body) return badJSON(reply, body.error());
  auto chat = schedule::ReadChatBody(*body);
  if (!chat) return badJSON(reply, chat.error());
  if (!db_) return unavailable(reply);

  // Carries "no such schedule" out of the transaction. The callback returns success in that case,
  // having written nothing, so that st is left for database errors and the reply can be 404
  // instead of 500.
  bool found = true;
  auto st = db_->WithTx(req.ctx, [&](database::Tx& tx) -> base::Status {
    // The lookup shares the transaction with the inserts, so checking for the schedule and adding
    // its lines form one step.
    auto row = tx.QueryRow("SELECT 1 FROM match_schedules WHERE id = ?", *id);
    if (!row) {
      // ErrNoRows is the one error that means the schedule is missing; another error must fail the
      // transaction.
      if (!row.error().Is(database::ErrNoRows)) return base::Fail(row.error());
      found = false;
      return {};
    }
    for (const auto& line : chat->lines) {
      auto r = tx.Exec("INSERT INTO schedule_chat_messages (schedule_id, minutes_before, send_time, message) "
                       "VALUES (?, ?, ?, ?)",
                       *id, chat->minutes_before, chat->send_time, line);
      // Handing the failure to WithTx ends the loop and makes the body's lines stand or fall
      // together.
      if (!r) return base::Fail(r.error());
    }
    return {};
  });
  if (!st) return internalError(reply, st.error());
  if (!found) return notFound(reply);
  // Counts the lines left after the body was read: " first \n\n  second  " gives 2, as the blank
  // line is dropped.
  writeJSON(reply, 200, Map{{"success", true}, {"count", static_cast<int64_t>(chat->lines.size())}});
}

}  // namespace velmora::httpapi
