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

base::Result<Map> tournamentFullDocument(const base::Context& ctx, database::DB& db,
                                         const matchstate::Session* recorder, int64_t id) {
  auto t = tournament::loadTournament(ctx, db, id);
  if (!t) return base::Fail(t.error());
  auto idRows = db.Query(ctx, "SELECT id FROM matches WHERE tournament_id=? ORDER BY start_timestamp", id);
  if (!idRows) return base::Fail(idRows.error());
  std::vector<int64_t> ids;
  for (const auto& row : *idRows) ids.push_back(row[0].AsInt());
  List entries;
  if (!ids.empty()) {
    auto doc = migration::Export(ctx, db, ids,
                                 [recorder](int64_t matchID) { return matchdata::protectsMatch(recorder, matchID); });
    if (!doc) return base::Fail(doc.error());
    entries.reserve(doc->Matches.size());
    for (const auto& e : doc->Matches) entries.push_back(migration::EntryValue(e));
  }
  auto enabled = db.QueryRow(
      ctx, "SELECT COALESCE((SELECT enabled FROM tournament_bounty_settings WHERE tournament_id=?),0)", id);
  if (!enabled) return base::Fail(enabled.error());
  auto targetRows =
      db.Query(ctx, "SELECT nucleus_hash FROM tournament_bounty_targets WHERE tournament_id=? ORDER BY created_at,id", id);
  if (!targetRows) return base::Fail(targetRows.error());
  List targets;
  for (const auto& row : *targetRows) targets.push_back(textOrEmpty(row[0]));
  Map info = std::move(*t);
  info.erase("id");
  info.erase("is_active");
  return Map{{"format", std::string(migration::kTournamentFormat)},
             {"version", migration::kVersion},
             {"exported_at", migration::ExportTime()},
             {"tournament", std::move(info)},
             {"bounty", Map{{"enabled", anyInt((*enabled)[0]) != 0}, {"target_hashes", std::move(targets)}}},
             {"matches", std::move(entries)}};
}

TournamentTransferRoutes::TournamentTransferRoutes(std::shared_ptr<database::DB> db,
                                                   std::shared_ptr<matchstate::Session> matches)
    : db_(std::move(db)), matches_(std::move(matches)) {}

void bindTournamentTransferRoutes(std::shared_ptr<database::DB> db, std::shared_ptr<matchstate::Session> matches,
                                  TournamentExtraHandlers& h) {
  auto routes = std::make_shared<TournamentTransferRoutes>(std::move(db), std::move(matches));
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
  auto doc = tournamentFullDocument(r.ctx, *db_, matches_.get(), *id);
  if (!doc) {
    if (doc.error().Is(database::ErrNoRows)) return fail(w, 404, "Tournament not found");
    return fail(w, 400, doc.error().Text());
  }
  w.Header().Set("Content-Disposition", fmt::format("attachment; filename=\"tournament_{}_full.json\"", *id));
  writeJSON(w, 200, *doc);
}

void TournamentTransferRoutes::saveTournamentFull(Request& r, Reply& w) {
  auto id = pathInt64(r, "tournament_id");
  if (!id) return fail(w, 400, tournament::kInvalidID);
  if (!db_) return internalError(w, base::Error("database is not initialized"));
  auto body = readJSONObject(r);
  if (!body) return badJSON(w, body.error());
  auto doc = tournamentFullDocument(r.ctx, *db_, matches_.get(), *id);
  if (!doc) return fail(w, 400, doc.error().Text());
  std::string text = base::WriteJSON(*doc, {.final_newline = true, .escape_html = false});
  auto saved = migration::WriteJSONNew(textOrEmpty(member(*body, "path")), text, w.Logger());
  if (!saved) return fail(w, 400, saved.error().Text());
  const auto& matches = member(*doc, "matches");
  writeJSON(w, 200,
            Map{{"success", true},
                {"path", *saved},
                {"match_count", static_cast<int64_t>(matches.IsList() ? matches.AsList().size() : 0)}});
}

void TournamentTransferRoutes::importTournament(Request& r, Reply& w) {
  if (!db_) return internalError(w, base::Error("database is not initialized"));
  auto body = readJSONObject(r, kDocumentParseFactor);
  if (!body && body.error().Is(ErrBodyBudget)) return fail(w, 503, body.error().Text());
  if (!body) return badJSON(w, body.error());
  const Value& format = member(*body, "format");
  if (!format.IsText() || format.AsText() != migration::kTournamentFormat)
    return fail(w, 400, "大会エクスポートファイルではありません");
  const Map* info = member(*body, "tournament").IfMap();
  if (!info) return fail(w, 400, "大会情報がありません");
  auto entries = migration::Extract(*body);
  if (!entries) return fail(w, 400, entries.error().Text());
  std::string name = textOrEmpty(member(*info, "name"));
  if (name.empty()) return fail(w, 400, "エクスポートデータに大会名がありません");
  auto settings = tournament::tournamentSettings(member(*info, "point_settings"));
  if (!settings) return fail(w, 400, settings.error().Text());
  const std::string status = textOrEmpty(member(*info, "status")) == "completed" ? "completed" : "draft";
  bool bountyOn = false;
  std::vector<std::string> targets;
  if (const Map* bounty = member(*body, "bounty").IfMap()) {
    const Value& enabled = member(*bounty, "enabled");
    bountyOn = enabled.IsBool() && enabled.AsBool();
    if (const List* hashes = member(*bounty, "target_hashes").IfList()) {
      std::set<std::string> seen;
      for (const auto& h : *hashes) {
        std::string hash = textOrEmpty(h);
        if (!hash.empty() && seen.insert(hash).second) targets.push_back(std::move(hash));
      }
    }
  }
  const std::string description = textOrEmpty(member(*info, "description"));
  const std::string customName = textOrEmpty(member(*info, "custom_name"));
  const std::string channel = textOrEmpty(member(*info, "custom_notification_channel"));
  const std::string createdAt = textOrEmpty(member(*info, "created_at"));
  auto create = [&](database::Tx& tx) -> base::Result<int64_t> {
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
  auto result = migration::ImportTournament(r.ctx, *db_, *entries, create);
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
