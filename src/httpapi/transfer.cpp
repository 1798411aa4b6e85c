#include "httpapi/transfer.h"

#include <fmt/core.h>

#include "database/database.h"
#include "httpapi/helpers.h"
#include "matchdata/matches.h"
#include "matchdata/matchids.h"
#include "matchstate/session.h"
#include "migration/transfer.h"

namespace velmora::httpapi {

using base::Map;

namespace {

constexpr std::string_view kBadQueryIDs = "match_ids は数値のカンマ区切りで指定してください";
constexpr std::string_view kBadBodyIDs = "match_ids は数値のリストで指定してください";
constexpr std::string_view kBadJSON = "JSONの読み込みに失敗しました";

void fail(Reply& w, int status, std::string_view error) {
  writeJSON(w, status, Map{{"success", false}, {"error", std::string(error)}});
}

}  // namespace

MatchTransferRoutes::MatchTransferRoutes(std::shared_ptr<database::DB> db, std::shared_ptr<matchstate::Session> matches)
    : db_(std::move(db)), matches_(std::move(matches)) {}

namespace {

migration::ProtectsFunc Protects(const std::shared_ptr<matchstate::Session>& matches) {
  return [recorder = matches.get()](int64_t id) { return matchdata::protectsMatch(recorder, id); };
}

}  // namespace

void bindMatchTransferRoutes(std::shared_ptr<database::DB> db, std::shared_ptr<matchstate::Session> matches,
                             MatchDataRoutes::Delegates& d) {
  auto routes = std::make_shared<MatchTransferRoutes>(std::move(db), std::move(matches));
  auto bind = [routes](void (MatchTransferRoutes::*fn)(Request&, Reply&)) -> HandlerFunc {
    return [routes, fn](Request& req, Reply& reply) { ((*routes).*fn)(req, reply); };
  };
  d.exportMatches = bind(&MatchTransferRoutes::exportMatches);
  d.exportMatchesSave = bind(&MatchTransferRoutes::exportMatchesSave);
  d.importMatches = bind(&MatchTransferRoutes::importMatches);
}

void MatchTransferRoutes::exportMatches(Request& r, Reply& w) {
  if (!db_) return internalError(w, base::Error("database is not initialized"));
  auto ids = matchdata::queryMatchIDs(r.QueryValue("match_ids"));
  if (!ids) return fail(w, 400, kBadQueryIDs);
  // Written while the rows are read: the document is never held as values.
  base::JsonWriter doc({.final_newline = true, .escape_html = true});
  auto written = migration::WriteDocument(r.ctx, *db_, *ids, Protects(matches_), doc);
  if (!written) {
    const std::string& text = written.error().Text();
    return fail(w, text == migration::kNoMatchFound ? 404 : 400, text);
  }
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Content-Disposition", fmt::format("attachment; filename=\"matches_export_{}.json\"", *written));
  w.WriteHeader(200);
  w.Write(doc.Release());
}

void MatchTransferRoutes::exportMatchesSave(Request& r, Reply& w) {
  if (!db_) return internalError(w, base::Error("database is not initialized"));
  auto body = readJSONObject(r);
  if (!body) return badJSON(w, body.error(), kBadJSON);
  std::string path = textOrEmpty(member(*body, "path"));
  auto ids = matchdata::bodyMatchIDs(*body);
  if (!ids) return fail(w, 400, kBadBodyIDs);
  base::JsonWriter doc({.final_newline = true, .escape_html = false});
  auto written = migration::WriteDocument(r.ctx, *db_, *ids, Protects(matches_), doc);
  if (!written) return fail(w, 400, written.error().Text());
  auto saved = migration::WriteJSONNew(path, doc.Release(), w.Logger());
  if (!saved) return fail(w, 400, saved.error().Text());
  writeJSON(w, 200, Map{{"success", true}, {"path", *saved}, {"match_count", static_cast<int64_t>(*written)}});
}

void MatchTransferRoutes::importMatches(Request& r, Reply& w) {
  if (!db_) return internalError(w, base::Error("database is not initialized"));
  // Read once by a streaming parser: every entry is checked, and kept packed, before
  // anything is written; then all are inserted in one transaction.
  auto body = jsonObjectBodyText(r);
  if (!body) return fail(w, 400, kBadJSON);
  auto checked = migration::CheckText(*body, bodyParseLimit(r, *body));
  if (!checked) return badJSON(w, checked.error(), kBadJSON);
  if (checked->Fault) return fail(w, 400, checked->Fault->Text());
  auto result = migration::ImportText(r.ctx, *db_, *checked);
  if (!result) return internalError(w, result.error());
  writeJSON(w, 200,
            Map{{"success", true},
                {"message", fmt::format("マッチを{}件インポートしました", result->imported)},
                {"imported_matches", result->imported},
                {"skipped_matches", result->skipped}});
}

}  // namespace velmora::httpapi
