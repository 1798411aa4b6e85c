/*
 * Answers the routes for recorded matches and for the match being recorded, and binds the rest of
 * its table to handlers supplied from outside. A request for a recorded match passes an id check,
 * a database check and a matchdata reader before the rows become JSON; rowView holds that path for
 * the plain row lists. matchID, database and bodyIDs write the error reply themselves when they
 * fail, so callers return without writing another. The live views work from one snapshot of the
 * session and answer inactive or empty when there is none. The registered handlers hold a pointer
 * to this object, so it must outlive their use by the router.
 */
#include "httpapi/matchdata.h"

#include <algorithm>

#include "base/strings.h"
#include "base/timeutil.h"
#include "database/database.h"
#include "httpapi/helpers.h"
#include "liveapi/server.h"
#include "matchdata/aggregate.h"
#include "matchdata/matches.h"
#include "matchdata/matchids.h"
#include "matchdata/realtime.h"
#include "matchstate/session.h"
#include "store/store.h"
#include "web/router.h"

namespace velmora::httpapi {

using base::List;
using base::Map;
using base::Value;

namespace {

constexpr std::string_view kInvalidMatchID = "Invalid match ID";
constexpr std::string_view kMatchNotFound = "Match not found";

// For refusals with a fixed text and a chosen status; errors that come from the readers go through
// internalError or badJSON instead.
void fail(Reply& w, int status, std::string_view error) {
  writeJSON(w, status, Map{{"success", false}, {"error", std::string(error)}});
}

}  // namespace

// The count is the number of rows in this reply, not a total: a list limited to 10 rows never
// reports more than 10, however many are stored. The key names the field that holds the rows.
void respondRows(Reply& w, const base::Result<List>& rows, std::string_view key) {
  if (!rows) return internalError(w, rows.error());
  writeJSON(w, 200,
            Map{{"success", true}, {"count", static_cast<int64_t>(rows->size())}, {std::string(key), *rows}});
}

// The live API server is a plain pointer that this object does not own, so it must outlive the
// group. The other services are shared and kept alive here.
MatchDataRoutes::MatchDataRoutes(std::shared_ptr<database::DB> db, std::shared_ptr<matchstate::Session> matches,
                                 std::shared_ptr<store::Store> store, liveapi::Server* liveAPI, Delegates delegates)
    : db_(std::move(db)),
      matches_(std::move(matches)),
      store_(std::move(store)),
      liveAPI_(liveAPI),
      delegates_(std::move(delegates)) {}

base::Status MatchDataRoutes::Register(web::Router& mux) {
  // Turns a member function into a handler by capturing this object's address, so moving or
  // destroying the object would leave the registered routes dangling.
  auto bind = [this](void (MatchDataRoutes::*h)(Request&, Reply&)) -> HandlerFunc {
    return [this, h](Request& r, Reply& w) { (this->*h)(r, w); };
  };
  // Each delegate goes through standIn, so an empty one still gives its route a handler. The
  // second argument names the path id to be checked first; routes keyed by a map name pass none,
  // as that name is text and not a number.
  const Delegates& d = delegates_;
  const std::pair<const char*, HandlerFunc> routes[] = {
      {"GET /api/matches", bind(&MatchDataRoutes::getMatches)},
      {"GET /api/matches/current", bind(&MatchDataRoutes::getCurrentMatch)},
      {"POST /api/matches/aggregate", bind(&MatchDataRoutes::aggregateMatches)},
      {"POST /api/matches/selected-teams", bind(&MatchDataRoutes::selectedMatchTeams)},
      {"GET /api/matches/export-full", standIn(d.exportMatches)},
      {"POST /api/matches/export-full/save", standIn(d.exportMatchesSave)},
      {"POST /api/matches/import", standIn(d.importMatches)},
      {"GET /api/match-bounty/settings", standIn(d.getBountySettings)},
      {"PUT /api/match-bounty/settings", standIn(d.updateBountySettings)},
      {"POST /api/match-bounty/settings", standIn(d.updateBountySettings)},
      {"GET /api/matches/{match_id}", bind(&MatchDataRoutes::getMatchDetails)},
      {"DELETE /api/matches/{match_id}", bind(&MatchDataRoutes::deleteMatch)},
      {"GET /api/matches/{match_id}/bounty", standIn(d.getMatchBounty, "match_id")},
      {"PUT /api/matches/{match_id}/bounty", standIn(d.updateMatchBounty, "match_id")},
      {"GET /api/matches/{match_id}/players", bind(&MatchDataRoutes::getMatchPlayers)},
      {"GET /api/matches/{match_id}/players/{nucleus_hash}", bind(&MatchDataRoutes::getPlayerStats)},
      {"GET /api/matches/{match_id}/combat", bind(&MatchDataRoutes::getCombatEvents)},
      {"GET /api/matches/{match_id}/weapons", bind(&MatchDataRoutes::getWeaponStats)},
      {"GET /api/matches/{match_id}/ring-stats", bind(&MatchDataRoutes::getRingStats)},
      {"GET /api/matches/{match_id}/positions", bind(&MatchDataRoutes::getPositions)},
      {"GET /api/matches/{match_id}/items", bind(&MatchDataRoutes::getItems)},
      {"GET /api/matches/{match_id}/items-top", bind(&MatchDataRoutes::getTopItems)},
      {"GET /api/matches/{match_id}/team-stats", bind(&MatchDataRoutes::getTeamStats)},
      {"GET /api/matches/{match_id}/kills", bind(&MatchDataRoutes::getKills)},
      {"GET /api/matches/{match_id}/movement-data", standIn(d.getMovementData, "match_id")},
      {"GET /api/matches/{match_id}/observer-views", bind(&MatchDataRoutes::getObserverViews)},
      {"GET /api/matches/{match_id}/inventories", bind(&MatchDataRoutes::getInventories)},
      {"GET /api/players/{nucleus_hash}/history", bind(&MatchDataRoutes::getPlayerHistory)},
      {"GET /api/realtime/stats", bind(&MatchDataRoutes::getRealtimeStats)},
      {"GET /api/realtime/events", bind(&MatchDataRoutes::getRealtimeEvents)},
      {"GET /api/realtime/debug", bind(&MatchDataRoutes::getRealtimeDebug)},
      {"GET /api/realtime/weapons", bind(&MatchDataRoutes::getRealtimeWeapons)},
      {"GET /api/map-mappings", standIn(d.getMapMappings)},
      {"POST /api/map-mappings", standIn(d.saveMapMapping)},
      {"DELETE /api/map-mappings/{game_map_name}", standIn(d.deleteMapMapping)},
      {"POST /api/map-mappings/{game_map_name}/reset", standIn(d.resetMapMapping)},
      {"GET /api/map-images", standIn(d.getMapImages)},
      {"GET /api/map-names", standIn(d.getMapNames)},
      {"GET /api/map-calibration/{game_map_name}", standIn(d.getMapCalibration)},
      {"POST /api/map-calibration/{game_map_name}", standIn(d.saveMapCalibration)},
      {"GET /api/match-schedules", standIn(d.getSchedules)},
      {"POST /api/match-schedules", standIn(d.addSchedule)},
      {"PUT /api/match-schedules/{schedule_id}", standIn(d.updateSchedule, "schedule_id")},
      {"DELETE /api/match-schedules/{schedule_id}", standIn(d.deleteSchedule, "schedule_id")},
      {"PUT /api/match-schedules/{schedule_id}/toggle", standIn(d.toggleSchedule, "schedule_id")},
      {"POST /api/match-schedules/{schedule_id}/chat-messages", standIn(d.addScheduleMessages, "schedule_id")},
      {"DELETE /api/schedule-chat-messages/{message_id}", standIn(d.deleteScheduleMessage, "message_id")},
  };
  // Adding or dropping a row without changing this number stops the build, which guards against a
  // route lost by accident.
  static_assert(std::size(routes) == 47);
  // Stops at the first pattern the router refuses and returns its error; the routes registered
  // before it are not taken back here.
  for (const auto& [pattern, handler] : routes)
    if (auto st = mux.Handle(pattern, handler); !st) return st;
  return {};
}

// ---- Shared steps -------------------------------------------------------------------

std::optional<int64_t> MatchDataRoutes::matchID(Request& r, Reply& w) const {
  // An empty result means that the 400 has been written, so the caller must not answer again.
  auto id = pathInt64(r, "match_id");
  if (!id) fail(w, 400, kInvalidMatchID);
  return id;
}

// The pointer is borrowed from the shared one this object holds. Null means that the internal
// error has been written.
database::DB* MatchDataRoutes::database(Reply& w) const {
  if (!db_) internalError(w, base::Error("database is not initialized"));
  return db_.get();
}

// Can be defined here and not in the header because its uses are all in this file. The reader is
// called with the database and the id, and must return a result holding a list. The id comes
// first: a malformed id answers 400 even without a database.
template <typename Read>
void MatchDataRoutes::rowView(Request& r, Reply& w, std::string_view key, Read read) {
  auto id = matchID(r, w);
  if (!id) return;
  database::DB* db = database(w);
  if (!db) return;
  respondRows(w, read(*db, *id), key);
}

// ---- Match list and one match ---------------------------------------------------------

void MatchDataRoutes::getMatches(Request& r, Reply& w) {
  database::DB* db = database(w);
  if (!db) return;
  matchdata::MatchListQuery q;
  // The arguments after the name are the default, the lowest and the highest value.
  q.limit = boundedQueryInt(r, "limit", matchdata::kListDefaultLimit, 1, matchdata::kListMaxLimit);
  q.offset = boundedQueryInt(r, "offset", 0, 0, matchdata::kListMaxOffset);
  // Trimmed so that a filter made of blanks alone is the same as an empty one.
  q.map = base::TrimSpace(r.QueryValue("map"));
  respondRows(w, matchdata::listMatches(r.ctx, *db, q), "matches");
}

void MatchDataRoutes::getCurrentMatch(Request& r, Reply& w) {
  // An id of 0 stands for no current match, and a missing session is treated alike. This is
  // answered before the database is asked for, so the idle reply works without one.
  const int64_t current = matches_ ? matches_->CurrentMatchID() : 0;
  if (current == 0) return writeJSON(w, 200, Map{{"success", true}, {"active", false}, {"match", nullptr}});
  database::DB* db = database(w);
  if (!db) return;
  // The match row exists from the setup; its players once the match is saved.
  auto summary = matchdata::matchSummary(r.ctx, *db, current);
  // Unlike the details route, a missing row is not a 404 here: the session has named this match,
  // so a failed read is an internal error.
  if (!summary) return internalError(w, summary.error());
  auto players = matchdata::matchPlayers(r.ctx, *db, current);
  if (!players) return internalError(w, players.error());
  writeJSON(w, 200,
            Map{{"success", true}, {"active", true}, {"match", std::move(*summary)}, {"players", std::move(*players)}});
}

void MatchDataRoutes::getMatchDetails(Request& r, Reply& w) {
  auto id = matchID(r, w);
  if (!id) return;
  database::DB* db = database(w);
  if (!db) return;
  auto summary = matchdata::matchSummary(r.ctx, *db, *id);
  // Must come before the general check below, which would otherwise turn an unknown match into an
  // internal error.
  if (!summary && summary.error().Is(database::ErrNoRows)) return fail(w, 404, kMatchNotFound);
  if (!summary) return internalError(w, summary.error());
  writeJSON(w, 200, Map{{"success", true}, {"match", std::move(*summary)}});
}

void MatchDataRoutes::deleteMatch(Request& r, Reply& w) {
  auto id = matchID(r, w);
  if (!id) return;
  // Checked before the database is touched, so the protected match is refused with 409 and none of
  // its rows are removed.
  if (matchdata::protectsMatch(matches_.get(), *id)) return fail(w, 409, "Active match cannot be deleted");
  database::DB* db = database(w);
  if (!db) return;
  // The result has two layers: an error means that the delete failed, while false means that there
  // was nothing to delete and becomes a 404.
  auto deleted = matchdata::deleteMatch(r.ctx, *db, *id);
  if (!deleted) return internalError(w, deleted.error());
  if (!*deleted) return fail(w, 404, kMatchNotFound);
  // Called only after a delete that removed something. It runs within the request, before the
  // reply, so a slow callback delays the client.
  if (delegates_.matchDeleted) delegates_.matchDeleted(*id);
  writeJSON(w, 200, Map{{"success", true}});
}

// ---- Per-match views ------------------------------------------------------------------

void MatchDataRoutes::getMatchPlayers(Request& r, Reply& w) {
  // The lambda refers to the request by reference, which works because rowView calls it before
  // returning. The other views in this section rely on the same.
  rowView(r, w, "players", [&](database::DB& db, int64_t id) { return matchdata::matchPlayers(r.ctx, db, id); });
}

void MatchDataRoutes::getPlayerStats(Request& r, Reply& w) {
  auto id = matchID(r, w);
  if (!id) return;
  database::DB* db = database(w);
  if (!db) return;
  // The outer layer carries a read error and the inner one an absent player, hence the two checks
  // and the double dereference below.
  auto player = matchdata::playerStats(r.ctx, *db, *id, r.PathValue("nucleus_hash"));
  if (!player) return internalError(w, player.error());
  if (!*player) return fail(w, 404, "Player not found in match");
  writeJSON(w, 200, Map{{"success", true}, {"player", std::move(**player)}});
}

void MatchDataRoutes::getCombatEvents(Request& r, Reply& w) {
  auto id = matchID(r, w);
  if (!id) return;
  // Stays empty when the query has no ring, which keeps "not given" apart from ring 0: "ring=0"
  // passes on a 0, no parameter passes on nothing.
  std::optional<int64_t> ring;
  if (std::string text = r.QueryValue("ring"); !text.empty()) {
    auto [n, status] = base::ParseDecimal(text);
    // Text that does not parse is refused, not ignored; otherwise a mistyped ring would return
    // events as though no ring had been asked for.
    if (status != base::DecimalStatus::Ok) return fail(w, 400, kInvalidMatchID);
    ring = n;
  }
  database::DB* db = database(w);
  if (!db) return;
  respondRows(w, matchdata::combatEvents(r.ctx, *db, *id, r.QueryValue("type"), ring), "events");
}

void MatchDataRoutes::getWeaponStats(Request& r, Reply& w) {
  rowView(r, w, "weapons", [&](database::DB& db, int64_t id) { return matchdata::weaponTotals(r.ctx, db, id); });
}

void MatchDataRoutes::getRingStats(Request& r, Reply& w) {
  rowView(r, w, "ring_stages", [&](database::DB& db, int64_t id) {
    // The player comes from the query and is empty when not given; the reader receives it as it
    // is.
    return matchdata::ringStats(r.ctx, db, id, r.QueryValue("player"));
  });
}

void MatchDataRoutes::getPositions(Request& r, Reply& w) {
  // Default and minimum are both 0, whereas the other limits in this file start at 1. It is read
  // before rowView so that the lambda can capture the number.
  const int64_t limit = boundedQueryInt(r, "limit", 0, 0, matchdata::kPositionsMaxLimit);
  rowView(r, w, "positions", [&](database::DB& db, int64_t id) {
    return matchdata::positions(r.ctx, db, id, r.QueryValue("player"), limit);
  });
}

void MatchDataRoutes::getItems(Request& r, Reply& w) {
  rowView(r, w, "items", [&](database::DB& db, int64_t id) {
    return matchdata::itemUse(r.ctx, db, id, r.QueryValue("player"));
  });
}

void MatchDataRoutes::getTopItems(Request& r, Reply& w) {
  // Five items when no limit is given, and at least 1 and at most 100 otherwise.
  const int64_t limit = boundedQueryInt(r, "limit", 5, 1, 100);
  rowView(r, w, "items", [&](database::DB& db, int64_t id) { return matchdata::topItems(r.ctx, db, id, limit); });
}

void MatchDataRoutes::getTeamStats(Request& r, Reply& w) {
  rowView(r, w, "teams", [&](database::DB& db, int64_t id) { return matchdata::teamStats(r.ctx, db, id); });
}

void MatchDataRoutes::getKills(Request& r, Reply& w) {
  rowView(r, w, "kills", [&](database::DB& db, int64_t id) {
    return matchdata::kills(r.ctx, db, id, r.QueryValue("player"));
  });
}

void MatchDataRoutes::getObserverViews(Request& r, Reply& w) {
  rowView(r, w, "observer_views",
          [&](database::DB& db, int64_t id) { return matchdata::observerViews(r.ctx, db, id); });
}

void MatchDataRoutes::getInventories(Request& r, Reply& w) {
  rowView(r, w, "inventories", [&](database::DB& db, int64_t id) { return matchdata::inventories(r.ctx, db, id); });
}

void MatchDataRoutes::getPlayerHistory(Request& r, Reply& w) {
  // The path holds a player and no match id, so rowView does not fit and the database check is
  // made directly.
  database::DB* db = database(w);
  if (!db) return;
  const int64_t limit = boundedQueryInt(r, "limit", 20, 1, 1000);
  // The rows are the player's matches, so they are answered under "matches" and not under a player
  // key.
  respondRows(w, matchdata::playerHistory(r.ctx, *db, r.PathValue("nucleus_hash"), limit), "matches");
}

// ---- Several matches ------------------------------------------------------------------

namespace {

// The ids of the body's "match_ids", or nullopt after answering 400.
std::optional<std::vector<int64_t>> bodyIDs(Request& r, Reply& w) {
  // Two steps can fail: reading the body as a JSON object, and taking the ids from it. An empty id
  // list is not a failure here, because the two callers treat it differently.
  auto body = readJSONObject(r);
  if (!body) {
    badJSON(w, body.error());
    return std::nullopt;
  }
  auto ids = matchdata::bodyMatchIDs(*body);
  if (!ids) {
    badJSON(w, ids.error());
    return std::nullopt;
  }
  return std::move(*ids);
}

}  // namespace

void MatchDataRoutes::aggregateMatches(Request& r, Reply& w) {
  auto ids = bodyIDs(r, w);
  if (!ids) return;
  // There is nothing to add up without ids, so an empty list is refused here, before the database
  // is needed.
  if (ids->empty()) return fail(w, 400, "No match IDs provided");
  database::DB* db = database(w);
  if (!db) return;
  auto got = matchdata::aggregateMatches(r.ctx, *db, *ids);
  if (!got) return internalError(w, got.error());
  // The count and the echoed ids both come from the list parsed from the body, not from the rows
  // that were found.
  writeJSON(w, 200,
            Map{{"success", true},
                {"match_count", static_cast<int64_t>(ids->size())},
                {"match_ids", List(ids->begin(), ids->end())},
                {"teams", std::move(got->teams)},
                {"players", std::move(got->players)}});
}

void MatchDataRoutes::selectedMatchTeams(Request& r, Reply& w) {
  auto ids = bodyIDs(r, w);
  if (!ids) return;
  // Selecting nothing is a normal state for this route: it answers success with no teams and does
  // not need the database.
  if (ids->empty()) return writeJSON(w, 200, Map{{"success", true}, {"teams", List{}}});
  database::DB* db = database(w);
  if (!db) return;
  auto teams = matchdata::selectedTeams(r.ctx, *db, *ids);
  if (!teams) return internalError(w, teams.error());
  writeJSON(w, 200, Map{{"success", true}, {"teams", std::move(*teams)}});
}

// ---- The match being recorded ---------------------------------------------------------
// These replies carry no "success" and are always 200.

void MatchDataRoutes::getRealtimeStats(Request&, Reply& w) {
  // Taken once, so that the figures of one reply belong to the same moment even while the match
  // goes on. A missing session and a session without a match both give no snapshot.
  auto snapshot = matches_ ? matches_->LiveSnapshot() : std::nullopt;
  if (!snapshot) return writeJSON(w, 200, Map{{"active", false}});
  // The current time is passed in as Unix seconds, so the payload is computed from its arguments
  // and does not read the clock here.
  writeJSON(w, 200, matchdata::realtimeStatsPayload(*snapshot, base::UnixSeconds(base::Now())));
}

void MatchDataRoutes::getRealtimeEvents(Request& r, Reply& w) {
  const int64_t limit = boundedQueryInt(r, "limit", 20, 1, 1000);
  auto snapshot = matches_ ? matches_->LiveSnapshot() : std::nullopt;
  // No match gives an empty list, so a client that polls can handle both cases alike.
  writeJSON(w, 200, Map{{"events", snapshot ? matchdata::realtimeEventRows(*snapshot, limit) : List{}}});
}

void MatchDataRoutes::getRealtimeDebug(Request&, Reply& w) {
  List keys;
  // Lists the names of the stored entries only, without their values.
  if (store_)
    for (const auto& entry : store_->Snapshot()) keys.emplace_back(entry.first);  // byte order
  // Each missing service has a neutral answer: the inactive lifecycle, no keys, or 0 connections.
  // The route therefore works with none of them present.
  writeJSON(w, 200,
            Map{{"lifecycle", matches_ ? matches_->Lifecycle() : std::string(matchstate::kLifecycleInactive)},
                {"data_store_keys", std::move(keys)},
                {"websocket_count", static_cast<int64_t>(liveAPI_ ? liveAPI_->ConnectedCount() : 0)}});
}

void MatchDataRoutes::getRealtimeWeapons(Request&, Reply& w) {
  auto snapshot = matches_ ? matches_->LiveSnapshot() : std::nullopt;
  // As with the events, the field is present even when no match is held, as an empty list.
  writeJSON(w, 200, Map{{"weapons", snapshot ? matchdata::realtimeWeaponRows(*snapshot) : List{}}});
}

}  // namespace velmora::httpapi
