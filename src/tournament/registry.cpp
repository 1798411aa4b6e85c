// The tournament registry: rows of `tournaments`, the single active tournament, the
// links of matches to tournaments, and the shared field checks.
#include <fmt/core.h>

#include "base/convert.h"
#include "base/json.h"
#include "base/strings.h"
#include "database/database.h"
#include "database/rowmaps.h"
#include "matchstate/session.h"
#include "tournament/internal.h"
#include "tournament/tournament.h"

namespace velmora::tournament {

namespace internal {

// A failure is passed on unchanged, so callers can still test it with Is. A query that matches no
// row gives an empty list here, which callers check for themselves.
base::Result<base::List> queryRows(const base::Context& ctx, database::DB& db, std::string_view sql,
                                   const database::Params& params) {
  auto got = database::QueryMaps(ctx, db, sql, params);
  if (got.error) return base::Fail(*got.error);
  return std::move(got.rows);
}

}  // namespace internal

using internal::queryRows;
using base::List;
using base::Map;
using base::Value;

// The body goes out as given; the `success` key comes from the caller and is not added here.
Answer Answer::Ok(Map body) { return Answer{.outcome = Outcome::Done, .body = Value(std::move(body))}; }

// For outcomes the client is meant to read: the text goes into the body and `failure` stays unset,
// which sets a refusal apart from Internal.
Answer Answer::Refuse(Outcome outcome, std::string text) {
  return Answer{.outcome = outcome, .body = Map{{"success", false}, {"error", std::move(text)}}};
}

// The outcome reads Done here too, so it alone does not prove success; `failure` has to be looked
// at as well.
Answer Answer::Internal(base::Error err) {
  return Answer{.outcome = Outcome::Done, .body = {}, .failure = std::move(err)};
}

namespace {

// Ends before any WHERE so that callers can append their own clauses, which must use the alias t.
// The match count is computed on each read, so linking or unlinking a match needs no counter
// update.
constexpr std::string_view kTournamentRowSQL =
    "SELECT t.id, t.name, t.description, t.custom_name, t.custom_notification_channel, "
    "t.point_settings, t.created_at, t.updated_at, t.is_active, t.status, "
    "(SELECT COUNT(*) FROM matches m WHERE m.tournament_id = t.id) AS match_count "
    "FROM tournaments t";

constexpr std::string_view kNotFound = "Tournament not found";

// The stored flag: true when it reads as a non-zero integer.
bool storedFlag(const Value& v) {
  // A value that cannot be read as an integer counts as false instead of failing the row.
  auto [n, ok] = base::interfaceInt64(v);
  return ok && n != 0;
}

// Separates a missing row, which is an ordinary answer, from a query that failed.
bool isNoRows(const base::Error& e) { return e.Is(database::ErrNoRows); }

}  // namespace

// ---- Shared functions ---------------------------------------------------------

void decodePointSettings(Map& row) {
  // Changes the row in place. A row without the column is left as it is, so the same function
  // serves tournaments and templates.
  if (auto it = row.find("point_settings"); it != row.end()) {
    // The empty object is the fallback: a column that is not text, or whose text is not valid
    // JSON, shows up as {} instead of failing the whole listing.
    Value decoded = Map{};
    if (it->second.IsText()) {
      auto parsed = base::ParseJSON(it->second.AsText(), base::NumberMode::Double);
      if (parsed) decoded = std::move(*parsed);
    }
    it->second = std::move(decoded);
  }
  // Template rows have no such column and skip this step.
  if (auto it = row.find("is_active"); it != row.end()) it->second = storedFlag(it->second);
}

void decodePointSettings(List& rows) {
  for (auto& r : rows)
    if (auto* m = r.IfMap()) decodePointSettings(*m);
}

// Returns the row already decoded: point_settings is a JSON value and is_active a boolean. A
// missing tournament comes back as ErrNoRows, which callers turn into NotFound.
base::Result<Map> loadTournament(const base::Context& ctx, database::DB& db, int64_t id) {
  auto rows = queryRows(ctx, db, std::string(kTournamentRowSQL) + " WHERE t.id = ?", {id});
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(database::ErrNoRows);
  // Moved out of the list, which is dropped on return; the emptiness check above must come first
  // because front() needs a row.
  Map row = std::move(rows->front().AsMap());
  decodePointSettings(row);
  return row;
}

// What gets stored is the encoding of the parsed settings, not the client's own text, so `text`
// and `settings` describe the same values.
base::Result<CanonicalSettings> tournamentSettings(const Value& value) {
  auto parsed = points::ParseSettings(value);
  if (!parsed) return base::Fail(parsed.error());
  CanonicalSettings out;
  // Must run before the move on the next line, which empties *parsed.
  out.text = points::EncodeSettings(*parsed);
  out.settings = std::move(*parsed);
  return out;
}

// For settings still held as column text; once decoded they pass the same check as settings from a
// request. The wrapped message tells a broken stored text from settings that fail that check.
base::Result<CanonicalSettings> storedSettings(std::string_view text) {
  auto doc = base::ParseJSON(text, base::NumberMode::Double);
  if (!doc) return base::Fail(base::Error::Wrap("decode tournament point settings", doc.error()));
  return tournamentSettings(*doc);
}

// Returns the trimmed name, which is what callers must store instead of the body's value. Null,
// numbers and other non-text values are refused, never converted.
base::Result<std::string> requiredName(const Value& value, std::string_view label) {
  const auto* text = value.IfText();
  if (!text) return base::Fail(fmt::format("{} name must be a string", label));
  std::string name = base::TrimSpace(*text);
  if (name.empty()) return base::Fail(fmt::format("{} name is required", label));
  // The limit applies after trimming and counts characters, not bytes: a name of three kanji
  // counts as 3 although it takes 9 bytes in UTF-8.
  if (base::RuneCount(name) > static_cast<size_t>(kMaxNameLength))
    return base::Fail(fmt::format("{} name must be at most {} characters", label, kMaxNameLength));
  return name;
}

// An absent key is left out of the result, while a null becomes an empty text, so an update can
// tell "leave alone" from "clear". For {"description": null, "custom_name": 7} the result has an
// empty description, custom_name as the number's text, and no entry for the channel. Booleans,
// lists and objects are refused. The result follows the order of `keys`, not of the body.
base::Result<std::vector<std::pair<std::string, std::string>>> optionalTexts(
    const Value& body, const std::vector<std::string_view>& keys) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto key : keys) {
    const Value* found = body.Find(key);
    if (!found) continue;
    const Value& v = *found;
    std::string text;
    switch (v.type()) {
      // `text` is still empty here, and the pair is added below all the same.
      case Value::Type::Null: break;
      case Value::Type::Text: text = base::TrimSpace(v.AsText()); break;
      case Value::Type::Number:
      case Value::Type::Int:
      case Value::Type::Uint:
      case Value::Type::Double: text = base::FormatValue(v); break;
      default: return base::Fail(fmt::format("{} must be a string", key));
    }
    out.emplace_back(std::string(key), std::move(text));
  }
  return out;
}

// ---- Routes ------------------------------------------------------------------------

namespace {

// The column assignments ("name = ?", ...) and their parameters of a partial update:
// the name, the optional texts and the point settings the body has, each checked in
// that order; the first failure's text, or "No changes provided" when none is there.
base::Result<std::pair<std::vector<std::string>, database::Params>> partialChange(
    const Value& body, std::string_view label, const std::vector<std::string_view>& textKeys) {
  // Both lists grow together, because the nth "?" takes the nth parameter. {"name": " Cup ",
  // "description": null} gives "name = ?" and "description = ?" with "Cup" and an empty text.
  std::vector<std::string> sets;
  database::Params params;
  // Tests presence, not value: an absent name leaves the column alone, but a null name is present
  // and is refused by requiredName.
  if (body.Find("name")) {
    auto name = requiredName(body["name"], label);
    if (!name) return base::Fail(name.error());
    sets.push_back("name = ?");
    params.push_back(*name);
  }
  auto texts = optionalTexts(body, textKeys);
  if (!texts) return base::Fail(texts.error());
  for (auto& [k, v] : *texts) {
    // The key becomes part of the SQL as a column name. It comes from textKeys, which the callers
    // fill with literals, so the body decides which columns are set but never how they are
    // spelled; its values are bound as parameters.
    sets.push_back(k + " = ?");
    params.push_back(v);
  }
  // The column is replaced as a whole with newly encoded settings; nothing is merged with the
  // stored ones.
  if (body.Find("point_settings")) {
    auto settings = tournamentSettings(body["point_settings"]);
    if (!settings) return base::Fail(settings.error());
    sets.push_back("point_settings = ?");
    params.emplace_back(settings->text);
  }
  // Has to be decided here, before updateTournament adds its updated_at assignment, after which
  // the list would never be empty.
  if (sets.empty()) return base::Fail("No changes provided");
  return std::pair{std::move(sets), std::move(params)};
}

}  // namespace

Answer listTournaments(const base::Context& ctx, const Services& s, std::string_view status) {
  std::string sql(kTournamentRowSQL);
  database::Params params;
  // A blank or missing status means no filter.
  std::string filter = base::TrimSpace(status);
  if (!filter.empty()) {
    sql += " WHERE t.status = ?";
    params.push_back(filter);
  }
  // The id settles the order of tournaments created at the same time, so the listing is stable
  // between calls.
  sql += " ORDER BY t.created_at DESC, t.id DESC";
  auto rows = queryRows(ctx, *s.db, sql, params);
  if (!rows) return Answer::Internal(rows.error());
  decodePointSettings(*rows);
  // Read before the rows are moved into the body.
  int64_t count = static_cast<int64_t>(rows->size());
  return Answer::Ok(Map{{"success", true}, {"count", count}, {"tournaments", std::move(*rows)}});
}

Answer createTournament(const base::Context& ctx, const Services& s, const Value& body) {
  auto name = requiredName(body["name"], "Tournament");
  if (!name) return Answer::Refuse(Outcome::Invalid, name.error().Text());
  auto texts = optionalTexts(body, {"description", "custom_name", "custom_notification_channel"});
  if (!texts) return Answer::Refuse(Outcome::Invalid, texts.error().Text());
  // Parsed even when the body has no settings, so ParseSettings decides what an absent value
  // means; partialChange skips the step in that case.
  auto settings = tournamentSettings(body["point_settings"]);
  if (!settings) return Answer::Refuse(Outcome::Invalid, settings.error().Text());
  // A key the body lacks leaves its variable empty, so the column gets an empty text and not NULL.
  std::string description, customName, channel;
  for (auto& [k, v] : *texts) {
    // The last branch takes whatever is neither of the first two keys, so a key added to the list
    // above needs a branch of its own here.
    if (k == "description") description = v;
    else if (k == "custom_name") customName = v;
    else channel = v;
  }
  // Neither is_active nor status is named, so the table's defaults apply; making a tournament the
  // active one is left to activateTournament.
  auto res = s.db->Exec(ctx,
                        "INSERT INTO tournaments (name, description, custom_name, "
                        "custom_notification_channel, point_settings) VALUES (?, ?, ?, ?, ?)",
                        *name, description, customName, channel, settings->text);
  if (!res) return Answer::Internal(res.error());
  return Answer::Ok(Map{{"success", true},
                        {"tournament_id", res->last_insert_id},
                        {"message", fmt::format("Tournament '{}' created successfully", *name)}});
}

Answer activeTournament(const base::Context& ctx, const Services& s) {
  // Should more than one row carry the flag, the one with the highest id is returned.
  auto rows = queryRows(ctx, *s.db, std::string(kTournamentRowSQL) + " WHERE t.is_active = 1 ORDER BY t.id DESC LIMIT 1");
  if (!rows) return Answer::Internal(rows.error());
  // Having no active tournament is a normal state: the answer is a success with active false and a
  // null tournament, not NotFound.
  if (rows->empty()) return Answer::Ok(Map{{"success", true}, {"active", false}, {"tournament", nullptr}});
  decodePointSettings(*rows);
  return Answer::Ok(Map{{"success", true}, {"active", true}, {"tournament", std::move(rows->front())}});
}

Answer getTournament(const base::Context& ctx, const Services& s, int64_t id) {
  auto row = loadTournament(ctx, *s.db, id);
  if (!row) {
    // Only a missing row becomes NotFound; other failures stay internal.
    if (isNoRows(row.error())) return Answer::Refuse(Outcome::NotFound, std::string(kNotFound));
    return Answer::Internal(row.error());
  }
  return Answer::Ok(Map{{"success", true}, {"tournament", std::move(*row)}});
}

Answer updateTournament(const base::Context& ctx, const Services& s, int64_t id, const Value& body) {
  auto change = partialChange(body, "Tournament", {"description", "custom_name", "custom_notification_channel"});
  if (!change) return Answer::Refuse(Outcome::Invalid, change.error().Text());
  // These names refer into `change`, so what is appended below lands in the same lists.
  auto& [sets, params] = *change;
  // Has no placeholder and so needs no parameter.
  sets.push_back("updated_at = CURRENT_TIMESTAMP");
  // Goes last because the "?" of the WHERE is the last one. With only a name given, the statement
  // reads "SET name = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?" and takes the name, then the
  // id.
  params.push_back(id);
  std::string sql = "UPDATE tournaments SET " + base::JoinStrings(sets, ", ") + " WHERE id = ?";

  // Asked before the update, since the count decides how the update is run.
  auto shared = s.db->QueryRow(ctx, "SELECT COUNT(*) FROM tournament_shared_context WHERE tournament_id = ?", id);
  if (!shared) return Answer::Internal(shared.error());
  int64_t sharedCount = 0;
  if (auto st = shared->Scan(sharedCount); !st) return Answer::Internal(st.error());

  // Carries the row count out of the lambda, whose return value holds only success or failure.
  int64_t changed = 0;
  auto run = [&]() -> base::Status {
    auto res = s.db->Exec(ctx, sql, params);
    if (!res) return base::Fail(res.error());
    changed = res->rows_affected;
    return {};
  };
  // A tournament shared with other operators changes only between matches, never
  // while a match copies its settings at setup or is being saved.
  base::Status st = (sharedCount > 0 && s.recorder) ? s.recorder->WithIdle(run) : run();
  // Must come before the test of `changed`: after a failure it is still 0 and would be reported as
  // a missing tournament.
  if (!st) return Answer::Internal(st.error());
  if (changed == 0) return Answer::Refuse(Outcome::NotFound, std::string(kNotFound));
  return Answer::Ok(Map{{"success", true}, {"message", "Tournament updated successfully"}});
}

Answer deleteTournament(const base::Context& ctx, const Services& s, int64_t id) {
  // Without a recorder there is no match in progress to protect, and the deletion goes straight
  // ahead.
  if (s.recorder) {
    // An id of 0 means that no match is being recorded.
    if (int64_t current = s.recorder->CurrentMatchID(); current != 0) {
      // The current match blocks the deletion only if its row is linked to this tournament; a
      // match of another tournament, or of none, does not.
      auto held = s.db->QueryRow(ctx, "SELECT COUNT(*) FROM matches WHERE tournament_id = ? AND id = ?", id, current);
      if (!held) return Answer::Internal(held.error());
      int64_t n = 0;
      if (auto st = held->Scan(n); !st) return Answer::Internal(st.error());
      if (n > 0) return Answer::Refuse(Outcome::Conflict, "進行中のマッチが所属する大会は削除できません。");
    }
  }
  // Tells the caller why the transaction failed, since the failed status alone does not separate a
  // missing tournament from a database error.
  bool missing = false;
  auto st = s.db->WithTx(ctx, [&](database::Tx& tx) -> base::Status {
    // The matches outlive their tournament: only their link is cleared. This runs before the
    // DELETE so that no match points to a row that is gone, and in the same transaction so that
    // both happen or neither does.
    if (auto r = tx.Exec("UPDATE matches SET tournament_id = NULL WHERE tournament_id = ?", id); !r)
      return base::Fail(r.error());
    auto del = tx.Exec("DELETE FROM tournaments WHERE id = ?", id);
    if (!del) return base::Fail(del.error());
    if (del->rows_affected == 0) {
      missing = true;
      return base::Fail(std::string(kNotFound));  // rolls the unlinking back
    }
    return {};
  });
  // Tested before `st`, which is a failure in this case too.
  if (missing) return Answer::Refuse(Outcome::NotFound, std::string(kNotFound));
  if (!st) return Answer::Internal(st.error());
  return Answer::Ok(Map{{"success", true}, {"message", "Tournament deleted successfully"}});
}

// Makes this the single active tournament. If 4 is active and 7 is asked for, the answer is a
// conflict naming 4; with force, 4 goes back to draft and 7 becomes active.
Answer activateTournament(const base::Context& ctx, const Services& s, int64_t id, std::string_view rawBody) {
  // Stays false unless the body is a JSON object whose "force" is a real boolean: an empty body,
  // broken JSON or {"force": 1} does not force and is not an error.
  bool force = false;
  if (auto body = base::ParseJSON(rawBody, base::NumberMode::AsWritten); body && body->IsMap())
    if (const auto* f = body->Find("force"); f && f->IsBool()) force = f->AsBool();

  // Set inside the transaction and read after it, because each refusal also returns a failure to
  // roll back.
  enum class Refusal { None, NotFound, AlreadyActive } refusal = Refusal::None;
  std::string otherName;
  // The checks and both updates share one transaction, so a failure between the updates cannot
  // leave every tournament inactive.
  auto st = s.db->WithTx(ctx, [&](database::Tx& tx) -> base::Status {
    auto exists = tx.QueryRow("SELECT COUNT(*) FROM tournaments WHERE id = ?", id);
    if (!exists) return base::Fail(exists.error());
    int64_t n = 0;
    if (auto sc = exists->Scan(n); !sc) return sc;
    if (n == 0) {
      refusal = Refusal::NotFound;
      return base::Fail(std::string(kNotFound));
    }
    // Leaves out the tournament itself, so activating the one already active is no conflict and
    // simply runs the updates again.
    auto other = tx.QueryRow("SELECT id, name FROM tournaments WHERE is_active = 1 AND id != ? LIMIT 1", id);
    // A row means a conflict unless forced. No row is the usual case and arrives as ErrNoRows,
    // which the last branch lets through while passing on real errors.
    if (other) {
      int64_t otherID = 0;
      if (auto sc = other->Scan(otherID, otherName); !sc) return sc;
      if (!force) {
        refusal = Refusal::AlreadyActive;
        return base::Fail("already active");
      }
    } else if (!isNoRows(other.error())) {
      return base::Fail(other.error());
    }
    // Clears the flag wherever it is set, this tournament included, so it has to run before the
    // next update; the other way round it would undo the activation.
    if (auto r = tx.Exec("UPDATE tournaments SET is_active = 0, status = 'draft', updated_at = CURRENT_TIMESTAMP "
                         "WHERE is_active = 1");
        !r)
      return base::Fail(r.error());
    if (auto r = tx.Exec("UPDATE tournaments SET is_active = 1, status = 'active', updated_at = CURRENT_TIMESTAMP "
                         "WHERE id = ?",
                         id);
        !r)
      return base::Fail(r.error());
    return {};
  });
  // The refusals are answered before `st` is looked at, since `st` has failed for them as well.
  // They carry an error_code, which Refuse does not add, so the bodies are built here.
  if (refusal == Refusal::NotFound)
    return Answer{.outcome = Outcome::NotFound,
                  .body = Map{{"success", false}, {"error", std::string(kNotFound)}, {"error_code", "TOURNAMENT_NOT_FOUND"}}};
  if (refusal == Refusal::AlreadyActive)
    return Answer{.outcome = Outcome::Conflict,
                  .body = Map{{"success", false},
                              {"error", "既にアクティブな大会があります: " + otherName},
                              {"error_code", "ALREADY_ACTIVE"}}};
  if (!st) return Answer::Internal(st.error());
  return Answer::Ok(Map{{"success", true}, {"message", "Tournament activated successfully"}});
}

namespace {

// Writes flag and status in one statement so that they cannot drift apart. The earlier status is
// not checked, so any tournament can be moved to the given state, and repeating the call succeeds
// again.
Answer setTournamentStatus(const base::Context& ctx, const Services& s, int64_t id, int isActive,
                           std::string_view status, std::string_view message) {
  auto res = s.db->Exec(ctx, "UPDATE tournaments SET is_active = ?, status = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                        isActive, status, id);
  if (!res) return Answer::Internal(res.error());
  if (res->rows_affected == 0) return Answer::Refuse(Outcome::NotFound, std::string(kNotFound));
  return Answer::Ok(Map{{"success", true}, {"message", std::string(message)}});
}

}  // namespace

// Goes back to draft from any status, so this also reopens a completed tournament.
Answer deactivateTournament(const base::Context& ctx, const Services& s, int64_t id) {
  return setTournamentStatus(ctx, s, id, 0, "draft", "Tournament deactivated successfully");
}

// Clears the active flag as well; completing the active tournament therefore ends its activation
// without a separate call.
Answer completeTournament(const base::Context& ctx, const Services& s, int64_t id) {
  return setTournamentStatus(ctx, s, id, 0, "completed", "Tournament marked as completed");
}

// The tournament itself is not looked up: an unknown id gives a success with count 0 and an empty
// list.
Answer tournamentMatches(const base::Context& ctx, const Services& s, int64_t id) {
  auto rows = queryRows(ctx, *s.db,
                        "SELECT m.*, (SELECT COUNT(*) FROM match_players p WHERE p.match_id = m.id) AS player_count "
                        "FROM matches m WHERE m.tournament_id = ? ORDER BY m.start_timestamp ASC",
                        {id});
  if (!rows) return Answer::Internal(rows.error());
  int64_t count = static_cast<int64_t>(rows->size());
  return Answer::Ok(Map{{"success", true}, {"count", count}, {"matches", std::move(*rows)}});
}

namespace {

// True while the recorder holds this match. Without a recorder no match is held, and links can be
// changed freely.
bool isHeldMatch(const Services& s, int64_t matchID) {
  return s.recorder && s.recorder->CurrentMatchID() == matchID;
}

}  // namespace

// A match in progress keeps the tournament link it has until it is no longer the current one.
Answer addTournamentMatch(const base::Context& ctx, const Services& s, int64_t id, int64_t matchID) {
  if (isHeldMatch(s, matchID)) return Answer::Refuse(Outcome::Conflict, "進行中のマッチは大会へ付け替えできません。");
  // The condition accepts a match without a tournament or one already in this tournament, so
  // repeating the call succeeds. A match linked elsewhere is not taken over; it has to be removed
  // there first.
  auto res = s.db->Exec(ctx,
                        "UPDATE matches SET tournament_id = ? WHERE id = ? AND (tournament_id IS NULL OR tournament_id = ?)",
                        id, matchID, id);
  if (!res) return Answer::Internal(res.error());
  // Zero rows covers both an unknown match and one held by another tournament, hence the double
  // wording.
  if (res->rows_affected == 0) return Answer::Refuse(Outcome::Conflict, "Match not found or already belongs to another tournament");
  return Answer::Ok(Map{{"success", true}, {"message", "Match added to tournament"}});
}

Answer removeTournamentMatch(const base::Context& ctx, const Services& s, int64_t id, int64_t matchID) {
  if (isHeldMatch(s, matchID)) return Answer::Refuse(Outcome::Conflict, "進行中のマッチは大会から外せません。");
  // Both ids must fit, so a wrong tournament id cannot unlink a match from the tournament it
  // really belongs to.
  auto res = s.db->Exec(ctx, "UPDATE matches SET tournament_id = NULL WHERE id = ? AND tournament_id = ?", matchID, id);
  if (!res) return Answer::Internal(res.error());
  if (res->rows_affected == 0) return Answer::Refuse(Outcome::NotFound, "Match not found in tournament");
  return Answer::Ok(Map{{"success", true}, {"message", "Match removed from tournament"}});
}

// ---- Point templates ------------------------------------------------------------

namespace {

constexpr std::string_view kTemplateNotFound = "Template not found";
// Has no table alias, unlike the tournament query, so the clauses appended to it use bare column
// names.
constexpr std::string_view kTemplateRowSQL =
    "SELECT id, name, description, point_settings, created_at FROM point_templates";

}  // namespace

Answer listPointTemplates(const base::Context& ctx, const Services& s) {
  // Newest first, with the id deciding between equal creation times.
  auto rows = queryRows(ctx, *s.db, std::string(kTemplateRowSQL) + " ORDER BY created_at DESC, id DESC");
  if (!rows) return Answer::Internal(rows.error());
  decodePointSettings(*rows);
  int64_t count = static_cast<int64_t>(rows->size());
  return Answer::Ok(Map{{"success", true}, {"count", count}, {"templates", std::move(*rows)}});
}

// Name and settings pass the same checks as a tournament's, so a template holds settings in the
// same encoded form.
Answer createPointTemplate(const base::Context& ctx, const Services& s, const Value& body) {
  auto name = requiredName(body["name"], "Template");
  if (!name) return Answer::Refuse(Outcome::Invalid, name.error().Text());
  auto settings = tournamentSettings(body["point_settings"]);
  if (!settings) return Answer::Refuse(Outcome::Invalid, settings.error().Text());
  std::string description = base::textOrEmpty(body["description"]);
  auto res = s.db->Exec(ctx, "INSERT INTO point_templates (name, description, point_settings) VALUES (?, ?, ?)",
                        *name, description, settings->text);
  if (!res) return Answer::Internal(res.error());
  return Answer::Ok(Map{{"success", true},
                        {"template_id", res->last_insert_id},
                        {"message", fmt::format("Template '{}' created successfully", *name)}});
}

Answer getPointTemplate(const base::Context& ctx, const Services& s, int64_t id) {
  auto rows = queryRows(ctx, *s.db, std::string(kTemplateRowSQL) + " WHERE id = ?", {id});
  if (!rows) return Answer::Internal(rows.error());
  if (rows->empty()) return Answer::Refuse(Outcome::NotFound, std::string(kTemplateNotFound));
  // Needs the row to exist, so it follows the check for an empty result.
  decodePointSettings(*rows);
  return Answer::Ok(Map{{"success", true}, {"template", std::move(rows->front())}});
}

// Shares partialChange with tournaments but adds no updated_at. At least one assignment is certain
// here, so the SET list is never empty.
Answer updatePointTemplate(const base::Context& ctx, const Services& s, int64_t id, const Value& body) {
  auto change = partialChange(body, "Template", {"description"});
  if (!change) return Answer::Refuse(Outcome::Invalid, change.error().Text());
  auto& [sets, params] = *change;
  // Last, to match the "?" after WHERE id.
  params.push_back(id);
  auto res = s.db->Exec(ctx, "UPDATE point_templates SET " + base::JoinStrings(sets, ", ") + " WHERE id = ?", params);
  if (!res) return Answer::Internal(res.error());
  if (res->rows_affected == 0) return Answer::Refuse(Outcome::NotFound, std::string(kTemplateNotFound));
  return Answer::Ok(Map{{"success", true}, {"message", "Template updated successfully"}});
}

// Only the template's row goes. Tournaments keep their settings in a column of their own, so their
// scoring is not affected.
Answer deletePointTemplate(const base::Context& ctx, const Services& s, int64_t id) {
  auto res = s.db->Exec(ctx, "DELETE FROM point_templates WHERE id = ?", id);
  if (!res) return Answer::Internal(res.error());
  if (res->rows_affected == 0) return Answer::Refuse(Outcome::NotFound, std::string(kTemplateNotFound));
  return Answer::Ok(Map{{"success", true}, {"message", "Template deleted successfully"}});
}

}  // namespace velmora::tournament
