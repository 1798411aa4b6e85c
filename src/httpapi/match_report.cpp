/*
 * Builds report documents from stored matches, then returns them as a preview or posts them to the
 * external service; it also serves the report settings and the send history. The preview and send
 * handlers take a settings snapshot, have the document shaped by it and, when sending, pass the
 * same snapshot to the external call. matchDocument and tournamentID write the error reply
 * themselves when they return nothing, so their callers must return at once. The single-match send
 * records its outcome in the history before it answers.
 */
#include "httpapi/match_report.h"

#include "database/database.h"
#include "httpapi/helpers.h"
#include "integrations/manager.h"

namespace velmora::httpapi {

using base::List;
using base::Map;
using base::Value;
using integrations::ExternalReply;

namespace {

// Anything other than a list under the key counts as 0, so a preview can be built from a document
// that lacks the section.
int64_t listSize(const Map& m, std::string_view key) {
  const List* l = member(m, key).IfList();
  return l ? static_cast<int64_t>(l->size()) : 0;
}

// The path's tournament id, or none after answering (a database is needed too).
std::optional<int64_t> tournamentID(Request& req, Reply& reply, const database::DB* db) {
  // The id is checked before the database, so a malformed id answers 400 even when there is no
  // database.
  auto id = pathInt64(req, "tournament_id");
  if (!id) {
    writeJSON(reply, 400, Map{{"success", false}, {"error", "Invalid match ID"}});
    return std::nullopt;
  }
  if (!db) {
    internalError(reply, base::Error("database unavailable"));
    return std::nullopt;
  }
  return id;
}

}  // namespace

MatchReportRoutes::MatchReportRoutes(integrations::IntegrationManager& manager, std::shared_ptr<database::DB> db,
                                     base::LoggerPtr logger)
    : manager_(manager), db_(std::move(db)), logger_(std::move(logger)) {}

void MatchReportRoutes::getReportSettings(Request&, Reply& reply) {
  // The reply to the client takes snapshot(true); the handlers that build or send a document take
  // snapshot(false).
  writeJSON(reply, 200, Map{{"success", true}, {"settings", manager_.report().snapshot(true)}});
}

void MatchReportRoutes::updateReportSettings(Request& req, Reply& reply) {
  auto body = readJSONObject(req);
  if (!body) return badJSON(reply, body.error());
  // Settings that the update refuses are answered in the same way as a body that cannot be read.
  if (auto st = manager_.report().update(*body); !st) return badJSON(reply, st.error());
  writeJSON(reply, 200, Map{{"success", true}, {"message", "Settings updated"}});
}

void MatchReportRoutes::reportHistory(Request& req, Reply& reply) {
  if (!db_) return internalError(reply, base::Error("database unavailable"));
  auto rows = integrations::reportHistory(req.ctx, *db_);
  if (!rows) return internalError(reply, rows.error());
  writeJSON(reply, 200, Map{{"success", true}, {"history", std::move(*rows)}});
}

// Resolves the path's text to an id, reads the document and shapes it. The settings come from the
// caller, so that a send can use one snapshot for both the document and the call.
std::optional<Map> MatchReportRoutes::matchDocument(Request& req, Reply& reply, const Map& settings) {
  if (!db_) {
    internalError(reply, base::Error("database unavailable"));
    return std::nullopt;
  }
  auto id = integrations::resolveMatchID(req.ctx, *db_, req.PathValue("match_id"));
  if (!id) {
    writeJSON(reply, 404, Map{{"success", false}, {"error", "Match not found"}});
    return std::nullopt;
  }
  auto doc = integrations::buildMatchReportPayload(req.ctx, *db_, *id);
  if (!doc) {
    internalError(reply, doc.error());
    return std::nullopt;
  }
  // Changes the finished document in place, so previews and test sends show the same shaping.
  integrations::applyMatchReportSettings(*doc, settings);
  // The move is needed because the document sits inside the result; a plain return would copy it.
  return std::move(*doc);
}

void MatchReportRoutes::previewMatchReport(Request& req, Reply& reply) {
  auto doc = matchDocument(req, reply, manager_.report().snapshot(false));
  if (!doc) return;
  writeJSON(reply, 200, Map{{"success", true}, {"payload", std::move(*doc)}});
}

void MatchReportRoutes::testMatchReport(Request& req, Reply& reply) {
  // Taken once: a settings update that arrives between shaping and sending cannot mix two
  // versions.
  Map settings = manager_.report().snapshot(false);
  auto doc = matchDocument(req, reply, settings);
  if (!doc) return;
  // The call gets a copy of the document, which is still read below for the id and the preview.
  ExternalReply r = manager_.externalCallWithKeyPolicy(req.ctx, settings, "POST", "/match-report", false, Value(*doc));
  // matchDocument does not hand back the id it resolved, so the id is read from the document.
  int64_t matchID = int64Value(member(member(*doc, "match").AsMap(), "match_id"));
  // Comes before the outcome is checked, so that failed sends enter the history too. A reply
  // without an object is recorded as null. The database is present here, since matchDocument
  // returned a document.
  integrations::recordReportHistory(req.ctx, *db_, matchID, r.ok(), r.status,
                                    r.object ? Value(*r.object) : Value(), false);
  if (!r.ok()) return externalError(reply, r.status, *r.error);
  const Map& match = member(*doc, "match").AsMap();
  writeJSON(reply, 200,
            Map{{"success", true},
                {"status_code", r.status},
                {"response", r.body()},
                {"payload_preview",
                 Map{{"match", match}, {"team_count", listSize(*doc, "teams")}, {"player_count", listSize(*doc, "players")}}}});
}

void MatchReportRoutes::previewTournamentReport(Request& req, Reply& reply) {
  auto id = tournamentID(req, reply, db_.get());
  if (!id) return;
  // tournamentID has already answered if the database is null, so it can be dereferenced here.
  auto doc = integrations::tournamentReportPayload(req.ctx, *db_, *id, manager_.report().snapshot(false));
  if (!doc) {
    // No rows means that the tournament has no matches, which is a 404; other errors are internal.
    if (doc.error().Is(database::ErrNoRows)) {
      writeJSON(reply, 404, Map{{"success", false}, {"error", "Tournament has no matches"}});
      return;
    }
    return internalError(reply, doc.error());
  }
  writeJSON(reply, 200, Map{{"success", true}, {"payload", std::move(*doc)}});
}

void MatchReportRoutes::sendTournamentReport(Request& req, Reply& reply) {
  auto id = tournamentID(req, reply, db_.get());
  if (!id) return;
  Map settings = manager_.report().snapshot(false);
  auto doc = integrations::tournamentReportPayload(req.ctx, *db_, *id, settings);
  if (!doc) {
    writeJSON(reply, 404, Map{{"success", false}, {"error", doc.error().Text()}});
    return;
  }
  // The number of matches in the document that is sent, not a figure from the service's reply.
  int64_t count = listSize(*doc, "matches");
  ExternalReply r =
      manager_.externalCallWithKeyPolicy(req.ctx, settings, "POST", "/match-report/bulk", false, Value(*doc));
  if (!r.ok()) {
    // A 4xx from the service is passed through and everything else becomes 502: 422 stays 422,
    // while 503 or 302 answers 502. The "status_code" field keeps the service's own number.
    int code = r.status >= 400 && r.status <= 499 ? r.status : 502;
    writeJSON(reply, code,
              Map{{"success", false},
                  {"error", r.error->Text()},
                  {"status_code", r.status},
                  {"response", r.object ? Value(*r.object) : Value()}});
    return;
  }
  writeJSON(reply, 200, Map{{"success", true}, {"status_code", r.status}, {"response", r.body()}, {"match_count", count}});
}

}  // namespace velmora::httpapi
