/*
 * Moves a whole tournament, with its bounty settings and matches, out to one JSON document and
 * back in. Both exports collect the tournament's parts first and then stream the document into a
 * writer; they differ in where the finished text goes, a download or a new file on disk. The
 * import checks the document and takes its fields out before it opens the way to the database,
 * then hands over a callback that creates the tournament row within the import's transaction.
 */
#include "httpapi/tournament_transfer.h"

#include <set>

#include <fmt/core.h>

#include "base/json.h"
#include "database/database.h"
#include "httpapi/helpers.h"
#include "matchdata/matches.h"
#include "matchstate/session.h"
#include "migration/transfer.h"
#include "tournament/tournament.h"

namespace velmora::httpapi {

using base::List;
using base::Map;
using base::Value;

namespace {

void fail(Reply& w, int status, std::string_view error) {
  writeJSON(w, status, Map{{"success", false}, {"error", std::string(error)}});
}

}  // namespace

namespace {

// The parts of a tournament document besides its matches: the tournament's row (its
// id and active flag left out), its bounty settings and the ids of its matches.
struct TournamentParts {
  Map info;
  Map bounty;
  std::vector<int64_t> ids;
};

// Gathers everything but the match contents. The first failed read ends it with that error, which
// callers can still test for a missing row.
base::Result<TournamentParts> tournamentParts(const base::Context& ctx, database::DB& db, int64_t id) {
  auto t = tournament::loadTournament(ctx, db, id);
  if (!t) return base::Fail(t.error());
  TournamentParts out;
  auto idRows = db.Query(ctx, "SELECT id FROM matches WHERE tournament_id=? ORDER BY start_timestamp", id);
  if (!idRows) return base::Fail(idRows.error());
  for (const auto& row : *idRows) out.ids.push_back(row[0].AsInt());
  // The COALESCE around the subquery yields a row even when the tournament has no bounty settings,
  // so that case reads as 0. A plain select would find no row, and the export would mistake this
  // for a missing tournament.
  auto enabled = db.QueryRow(
      ctx, "SELECT COALESCE((SELECT enabled FROM tournament_bounty_settings WHERE tournament_id=?),0)", id);
  if (!enabled) return base::Fail(enabled.error());
  // The id settles the order of targets with the same creation time, so repeated exports list them
  // alike.
  auto targetRows =
      db.Query(ctx, "SELECT nucleus_hash FROM tournament_bounty_targets WHERE tournament_id=? ORDER BY created_at,id", id);
  if (!targetRows) return base::Fail(targetRows.error());
  List targets;
  for (const auto& row : *targetRows) targets.push_back(textOrEmpty(row[0]));
  out.info = std::move(*t);
  // Both values belong to this database only: an import gets a new id and starts inactive.
  out.info.erase("id");
  out.info.erase("is_active");
  out.bounty = Map{{"enabled", anyInt((*enabled)[0]) != 0}, {"target_hashes", std::move(targets)}};
  return out;
}

// Captures the recorder as a bare pointer, so the function must not be kept beyond the recorder's
// life. Both uses here pass it straight into a call.
migration::ProtectsFunc protecting(const matchstate::Session* recorder) {
  return [recorder](int64_t matchID) { return matchdata::protectsMatch(recorder, matchID); };
}

}  // namespace

base::Result<Map> tournamentFullDocument(const base::Context& ctx, database::DB& db,
                                         const matchstate::Session* recorder, int64_t id) {
  auto parts = tournamentParts(ctx, db, id);
  if (!parts) return base::Fail(parts.error());
  List entries;
  // A tournament without matches skips the export call and gets an empty list.
  if (!parts->ids.empty()) {
    auto doc = migration::Export(ctx, db, parts->ids, protecting(recorder));
    if (!doc) return base::Fail(doc.error());
    entries.reserve(doc->Matches.size());
    for (const auto& e : doc->Matches) entries.push_back(migration::EntryValue(e));
  }
  return Map{{"format", std::string(migration::kTournamentFormat)},
             {"version", migration::kVersion},
             {"exported_at", migration::ExportTime()},
             {"tournament", std::move(parts->info)},
             {"bounty", std::move(parts->bounty)},
             {"matches", std::move(entries)}};
}

// Streams the same members as tournamentFullDocument and returns the number of matches written. On
// an error after the object was begun, the writer holds an unfinished document, so the caller must
// discard it; both routes release the text only after success.
base::Result<size_t> writeTournamentFullDocument(const base::Context& ctx, database::DB& db,
                                                 const matchstate::Session* recorder, int64_t id,
                                                 base::JsonWriter& w) {
  auto parts = tournamentParts(ctx, db, id);
  if (!parts) return base::Fail(parts.error());
  // Members in key order, as the document's map writes them.
  w.BeginObject();
  w.Key("bounty").Write(parts->bounty);
  w.Key("exported_at").String(migration::ExportTime());
  w.Key("format").String(migration::kTournamentFormat);
  w.Key("matches");
  size_t written = 0;
  if (parts->ids.empty()) {
    // The member is written even without matches, so the document has the same shape in either
    // case.
    w.BeginArray().EndArray();
  } else {
    auto n = migration::WriteMatches(ctx, db, parts->ids, protecting(recorder), w);
    if (!n) return base::Fail(n.error());
    written = *n;
  }
  w.Key("tournament").Write(parts->info);
  w.Key("version").Int(migration::kVersion);
  w.EndObject();
  return written;
}

TournamentTransferRoutes::TournamentTransferRoutes(std::shared_ptr<database::DB> db,
                                                   std::shared_ptr<matchstate::Session> matches)
    : db_(std::move(db)), matches_(std::move(matches)) {}

void bindTournamentTransferRoutes(std::shared_ptr<database::DB> db, std::shared_ptr<matchstate::Session> matches,
                                  TournamentExtraHandlers& h) {
  auto routes = std::make_shared<TournamentTransferRoutes>(std::move(db), std::move(matches));
  // Each handler made here holds a reference to the shared routes object, which therefore lives
  // until the last handler is gone.
  auto bind = [routes](void (TournamentTransferRoutes::*fn)(Request&, Reply&)) -> HandlerFunc {
    return [routes, fn](Request& req, Reply& reply) { ((*routes).*fn)(req, reply); };
  };
  h.exportTournamentFull = bind(&TournamentTransferRoutes::exportTournamentFull);
  h.saveTournamentFull = bind(&TournamentTransferRoutes::saveTournamentFull);
  h.importTournament = bind(&TournamentTransferRoutes::importTournament);
}

void TournamentTransferRoutes::exportTournamentFull(Request& r, Reply& w) {
  auto id = pathInt64(r, "tournament_id");
  if (!id) return fail(w, 400, tournament::kInvalidID);
  if (!db_) return internalError(w, base::Error("database is not initialized"));
  // Written while the rows are read: the document is never held as values.
  base::JsonWriter doc({.final_newline = true, .escape_html = true});
  auto written = writeTournamentFullDocument(r.ctx, *db_, matches_.get(), *id, doc);
  if (!written) {
    // Only a missing row becomes 404; other failures to build the document answer 400.
    if (written.error().Is(database::ErrNoRows)) return fail(w, 404, "Tournament not found");
    return fail(w, 400, written.error().Text());
  }
  // Headers and status wait until the document is complete, because a failure halfway could no
  // longer change a status already sent. Tournament 12 downloads as tournament_12_full.json.
  w.Header().Set("Content-Disposition", fmt::format("attachment; filename=\"tournament_{}_full.json\"", *id));
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  w.Write(doc.Release());
}

void TournamentTransferRoutes::saveTournamentFull(Request& r, Reply& w) {
  auto id = pathInt64(r, "tournament_id");
  if (!id) return fail(w, 400, tournament::kInvalidID);
  if (!db_) return internalError(w, base::Error("database is not initialized"));
  auto body = readJSONObject(r);
  if (!body) return badJSON(w, body.error());
  // HTML characters stay unescaped here, unlike in the download, so the two outputs can differ in
  // bytes for a name such as "A<B".
  base::JsonWriter doc({.final_newline = true, .escape_html = false});
  auto written = writeTournamentFullDocument(r.ctx, *db_, matches_.get(), *id, doc);
  if (!written) return fail(w, 400, written.error().Text());
  auto saved = migration::WriteJSONNew(textOrEmpty(member(*body, "path")), doc.Release(), w.Logger());
  if (!saved) return fail(w, 400, saved.error().Text());
  // Reports the path the write returned, not the one that was asked for.
  writeJSON(w, 200, Map{{"success", true}, {"path", *saved}, {"match_count", static_cast<int64_t>(*written)}});
}

void TournamentTransferRoutes::importTournament(Request& r, Reply& w) {
  if (!db_) return internalError(w, base::Error("database is not initialized"));
  // Read once by a streaming parser: every entry is checked, and kept packed, before
  // anything is written; then all are inserted in one transaction.
  auto text = jsonObjectBodyText(r);
  if (!text) return badJSON(w, text.error());
  auto checked = migration::CheckText(*text, bodyParseLimit(r, *text));
  if (!checked) return badJSON(w, checked.error(), kInvalidJSONBody);
  // body, and info below, point into checked, so checked must stay in place while they are used.
  const Map* body = &checked->Members;
  const Value& format = member(*body, "format");
  if (!format.IsText() || format.AsText() != migration::kTournamentFormat)
    return fail(w, 400, "大会エクスポートファイルではありません");
  const Map* info = member(*body, "tournament").IfMap();
  if (!info) return fail(w, 400, "大会情報がありません");
  // A fault found while parsing is held back until here, so that a file of another kind, or one
  // without tournament data, gets the more fitting message first.
  if (checked->Fault) return fail(w, 400, checked->Fault->Text());
  std::string name = textOrEmpty(member(*info, "name"));
  if (name.empty()) return fail(w, 400, "エクスポートデータに大会名がありません");
  // Invalid point settings are refused before anything is written; the insert stores the text that
  // this check returns.
  auto settings = tournament::tournamentSettings(member(*info, "point_settings"));
  if (!settings) return fail(w, 400, settings.error().Text());
  // Only "completed" is carried over. Every other status, or none, becomes a draft, and the row is
  // inserted with is_active 0.
  const std::string status = textOrEmpty(member(*info, "status")) == "completed" ? "completed" : "draft";
  bool bountyOn = false;
  std::vector<std::string> targets;
  if (const Map* bounty = member(*body, "bounty").IfMap()) {
    const Value& enabled = member(*bounty, "enabled");
    // Only a JSON true turns the bounty on; a number such as 1 leaves it off.
    bountyOn = enabled.IsBool() && enabled.AsBool();
    if (const List* hashes = member(*bounty, "target_hashes").IfList()) {
      std::set<std::string> seen;
      for (const auto& h : *hashes) {
        std::string hash = textOrEmpty(h);
        // Drops empty and repeated hashes but keeps the order of first appearance: "a", "", "b",
        // "a" becomes "a", "b".
        if (!hash.empty() && seen.insert(hash).second) targets.push_back(std::move(hash));
      }
    }
  }
  const std::string description = textOrEmpty(member(*info, "description"));
  const std::string customName = textOrEmpty(member(*info, "custom_name"));
  const std::string channel = textOrEmpty(member(*info, "custom_notification_channel"));
  const std::string createdAt = textOrEmpty(member(*info, "created_at"));
  // Returns the new row's id to the import. It captures the local values by reference, so it must
  // run before this handler returns.
  auto create = [&](database::Tx& tx) -> base::Result<int64_t> {
    // Without a creation time the column is left out, so it takes the table's default instead of
    // an empty text.
    base::Result<database::ExecResult> inserted =
        createdAt.empty()
            ? tx.Exec("INSERT INTO tournaments(name,description,custom_name,custom_notification_channel,"
                      "point_settings,status,is_active) VALUES(?,?,?,?,?,?,0)",
                      name, description, customName, channel, settings->text, status)
            : tx.Exec("INSERT INTO tournaments(name,description,custom_name,custom_notification_channel,"
                      "point_settings,status,is_active,created_at) VALUES(?,?,?,?,?,?,0,?)",
                      name, description, customName, channel, settings->text, status, createdAt);
    if (!inserted) return base::Fail(inserted.error());
    const int64_t tid = inserted->last_insert_id;
    // Targets are kept even when the bounty is off, with enabled stored as 0. With neither, no
    // settings row is written, and a later export reads that as off.
    if (bountyOn || !targets.empty()) {
      auto s = tx.Exec("INSERT INTO tournament_bounty_settings(tournament_id,enabled) VALUES(?,?)", tid,
                       int64_t{bountyOn ? 1 : 0});
      if (!s) return base::Fail(s.error());
      for (const auto& hash : targets) {
        auto t = tx.Exec("INSERT OR IGNORE INTO tournament_bounty_targets(tournament_id,nucleus_hash) VALUES(?,?)",
                         tid, hash);
        if (!t) return base::Fail(t.error());
      }
    }
    return tid;
  };
  auto result = migration::ImportTournamentText(r.ctx, *db_, *checked, create);
  // The document has passed its checks by now, so a failure here is reported as an internal error
  // and not as a bad request.
  if (!result) return internalError(w, result.error());
  writeJSON(w, 200,
            Map{{"success", true},
                {"message", fmt::format("大会「{}」をインポートしました", name)},
                {"tournament_id", result->tournamentID},
                {"tournament_name", name},
                {"imported_matches", result->imported},
                {"linked_matches", result->attached},
                {"skipped_matches", result->skipped}});
}

}  // namespace velmora::httpapi
