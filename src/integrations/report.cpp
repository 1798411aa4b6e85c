/*
 * Assembles report documents from the database and delivers them. One match is read by several
 * queries into a document with match, teams and players; the tournament document repeats that
 * build for its matches, and the settings then shape each result in place. The automatic send runs
 * the whole chain: read the settings, wait, build, shape, post with retries, and record the
 * outcome in a history table that can be listed later. Shaping has to follow building, because the
 * builder includes stored points whatever the settings say. The database is the one place where
 * results persist between calls.
 */
#include "integrations/report.h"

#include <algorithm>
#include <map>

#include "base/convert.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "database/database.h"
#include "database/rowmaps.h"
#include "matchdata/matches.h"
#include "tournament/tournament.h"

namespace velmora::integrations {

using namespace std::chrono_literals;
using base::List;
using base::Map;
using base::Value;

namespace {

// Binds the id as the single parameter and turns a query error into a failed Result. A query that
// matches nothing succeeds with an empty list, so callers that need a row must test for that
// themselves.
base::Result<List> rows(const base::Context& ctx, database::DB& db, std::string_view sql, int64_t id) {
  auto q = database::QueryMaps(ctx, db, sql, {Value(id)});
  if (!q.ok()) return base::Fail(*q.error);
  return std::move(q.rows);
}

// Running totals of one team, filled while the players are walked. A placement of 0 means that no
// player has given one yet, and players holds nucleus hashes as text, not whole player documents.
struct Team {
  int64_t id = 0;
  Value name;
  int64_t placement = 0;
  bool winner = false;
  int64_t kills = 0, damage = 0, knockdowns = 0, assists = 0;
  List players;
};

// Negative spans become zero and long ones are cut to hi: with a limit of 3600s, 7200s gives 3600s
// and -5s gives 0s. hi must not be negative, as std::clamp needs ordered bounds.
base::Duration clampSpan(base::Duration d, base::Duration hi) { return std::clamp(d, base::Duration::zero(), hi); }

}  // namespace

base::Result<Map> buildMatchReportPayload(const base::Context& ctx, database::DB& db, int64_t matchID) {
  auto summary = matchdata::matchSummary(ctx, db, matchID);
  if (!summary) return base::Fail(summary.error());
  Map match = std::move(*summary);
  // These keys are added beside the summary's own ones, so map_name and current_ring_stage stay in
  // the document along with map and final_ring_stage.
  match["match_id"] = matchID;
  match["map"] = base::member(match, "map_name");
  match["final_ring_stage"] = base::member(match, "current_ring_stage");

  auto players = matchdata::matchPlayers(ctx, db, matchID);
  if (!players) return base::Fail(players.error());
  auto pointRows = rows(ctx, db, "SELECT * FROM match_player_points WHERE match_id = ?", matchID);
  if (!pointRows) return base::Fail(pointRows.error());
  // Indexed by match_player_id so the player loop can join in memory instead of querying per
  // player. If a player has several rows, the last one read replaces the others.
  std::map<int64_t, Map> points;
  for (auto& r : *pointRows) points[base::int64Value(base::member(r.AsMap(), "match_player_id"))] = r.AsMap();

  auto weaponRows = rows(ctx, db,
                         "SELECT match_player_id, weapon, damage_dealt, kills, knocks FROM weapon_stats "
                         "WHERE match_id = ?",
                         matchID);
  if (!weaponRows) return base::Fail(weaponRows.error());
  std::map<int64_t, Map> weapons;
  for (const auto& r : *weaponRows) {
    const Map& m = r.AsMap();
    // Two levels: player id, then weapon name. A second row for the same player and weapon
    // overwrites the first instead of adding to it, and the knocks column is published as
    // knockdowns.
    weapons[base::int64Value(base::member(m, "match_player_id"))][base::textOrEmpty(base::member(m, "weapon"))] =
        Map{{"damage", base::int64Value(base::member(m, "damage_dealt"))},
            {"kills", base::int64Value(base::member(m, "kills"))},
            {"knockdowns", base::int64Value(base::member(m, "knocks"))}};
  }
  // Quantities are summed in SQL, and just 'use' events count: uses of 2 and 1 with a pickup of 5
  // give 3.
  auto itemRows = rows(ctx, db,
                       "SELECT match_player_id, item, SUM(quantity) AS total FROM item_usage "
                       "WHERE match_id = ? AND event_type = 'use' GROUP BY match_player_id, item",
                       matchID);
  if (!itemRows) return base::Fail(itemRows.error());
  std::map<int64_t, Map> items;
  for (const auto& r : *itemRows) {
    const Map& m = r.AsMap();
    items[base::int64Value(base::member(m, "match_player_id"))][base::textOrEmpty(base::member(m, "item"))] =
        base::int64Value(base::member(m, "total"));
  }

  List outPlayers;
  std::vector<Team> teams;
  for (const auto& p : *players) {
    const Map& row = p.AsMap();
    int64_t team = base::int64Value(base::member(row, "team_id"));
    // Skipping here keeps these rows out of the player list and the team list alike, because teams
    // are created further down in this same loop.
    if (team <= 1) continue;  // the observer side
    int64_t id = base::int64Value(base::member(row, "id"));
    // Reads a column of the current row. It captures row by reference, so it is meant for this
    // iteration alone.
    auto stat = [&](std::string_view col) { return base::int64Value(base::member(row, col)); };
    Map stats{{"kills", stat("kills")},
              {"deaths", stat("deaths")},
              {"knockdowns", stat("knockdowns")},
              {"times_knocked", stat("times_knocked")},
              {"assists", stat("assists")},
              {"revives_given", stat("revives_given")},
              {"revives_received", stat("revives_received")},
              {"respawns_given", stat("respawns_given")},
              {"grenades_thrown", stat("grenades_thrown")},
              {"abilities_used", stat("abilities_used")},
              {"damage_dealt", stat("total_damage_dealt")},
              {"damage_taken", stat("total_damage_taken")}};
    bool winner = stat("is_winner") != 0;
    // A player without weapon or item rows still gets those keys, holding empty objects, so
    // readers need not test for them.
    Map player{{"nucleus_hash", base::member(row, "nucleus_hash")},
               {"name", base::member(row, "name")},
               {"team_id", team},
               {"team_name", base::member(row, "team_name")},
               {"character", base::member(row, "character_name")},
               {"is_winner", winner},
               {"stats", stats},
               {"weapons", weapons.contains(id) ? weapons[id] : Map{}},
               {"items", items.contains(id) ? items[id] : Map{}}};
    // Unlike weapons and items, points is left out entirely when the player has no stored row.
    if (auto it = points.find(id); it != points.end()) player["points"] = it->second;
    outPlayers.push_back(std::move(player));

    auto t = std::find_if(teams.begin(), teams.end(), [&](const Team& x) { return x.id == team; });
    // The first player of a team creates its entry and supplies the team name. The iterator is
    // taken again after push_back, since growing the vector can invalidate the old one.
    if (t == teams.end()) {
      teams.push_back(Team{team, base::member(row, "team_name")});
      t = teams.end() - 1;
    }
    int64_t placement = stat("final_placement");
    // The team takes the lowest positive placement among its players: 2 and 4 give 2. Zero is
    // skipped, otherwise an unplaced player would pull the whole team down to 0.
    if (placement > 0 && (t->placement == 0 || placement < t->placement)) t->placement = placement;
    // One winning player is enough to mark the team as the winner.
    t->winner = t->winner || winner;
    t->kills += stat("kills");
    t->damage += stat("total_damage_dealt");
    t->knockdowns += stat("knockdowns");
    t->assists += stat("assists");
    t->players.push_back(base::textOrEmpty(base::member(row, "nucleus_hash")));
  }
  // Unplaced teams go last; without the first test their 0 would sort ahead of first place. Team
  // ids are unique in this list, so the final comparison makes the order fully determined:
  // placements 3:1, 2:2, 5:0, 4:0 come out as 3, 2, 4, 5.
  std::sort(teams.begin(), teams.end(), [](const Team& a, const Team& b) {
    if ((a.placement == 0) != (b.placement == 0)) return a.placement != 0;
    if (a.placement != b.placement) return a.placement < b.placement;
    return a.id < b.id;
  });
  List outTeams;
  for (auto& t : teams) {
    outTeams.push_back(Map{{"team_id", t.id},
                           {"team_name", t.name},
                           {"placement", t.placement},
                           {"is_winner", t.winner},
                           {"total_kills", t.kills},
                           {"total_damage", t.damage},
                           {"total_knockdowns", t.knockdowns},
                           {"total_assists", t.assists},
                           {"players", std::move(t.players)}});
  }
  return Map{{"match", std::move(match)}, {"teams", std::move(outTeams)}, {"players", std::move(outPlayers)}};
}

// Edits the document in place and serves both single matches and the outer tournament document.
// The latter has no players key, so the loop below is skipped for it.
void applyMatchReportSettings(Map& doc, const Map& settings) {
  // Removing the old value first means that a repeated call with a blank league id clears what an
  // earlier call had set.
  doc.erase("league_id");
  if (std::string league = base::textOrEmpty(base::member(settings, "league_id")); !league.empty())
    doc["league_id"] = league;
  // Points are kept when the setting is absent, because the default is true.
  if (base::booleanDefault(base::member(settings, "include_points"), true)) return;
  doc.erase("points");
  if (auto it = doc.find("players"); it != doc.end() && it->second.IsList()) {
    for (auto& p : it->second.AsList())
      if (Map* m = p.IfMap()) m->erase("points");
  }
}

// The tournament is loaded first, so an unknown id fails before any match is read. One match that
// cannot be built fails the whole document; no partial list is returned.
base::Result<Map> tournamentReportPayload(const base::Context& ctx, database::DB& db, int64_t tournamentID,
                                          const Map& settings) {
  auto t = tournament::loadTournament(ctx, db, tournamentID);
  if (!t) return base::Fail(t.error());
  auto ids = rows(ctx, db, "SELECT id FROM matches WHERE tournament_id = ? ORDER BY start_timestamp", tournamentID);
  if (!ids) return base::Fail(ids.error());
  // A query without results is a success, so the empty case is turned into the no-rows error by
  // hand.
  if (ids->empty()) return base::Fail(base::Error(database::ErrNoRows));
  List matches;
  for (const auto& r : *ids) {
    auto doc = buildMatchReportPayload(ctx, db, base::int64Value(base::member(r.AsMap(), "id")));
    if (!doc) return base::Fail(doc.error());
    applyMatchReportSettings(*doc, settings);
    matches.push_back(std::move(*doc));
  }
  Map out{{"tournament", std::move(*t)}, {"matches", std::move(matches)}};
  // The matches were shaped one by one above; this call puts the league id on the outer document
  // as well.
  applyMatchReportSettings(out, settings);
  return out;
}

// A number is returned without checking that such a match exists, so "-7" yields -7 and the later
// read has to report the absence. Text that fails to parse as a decimal for whatever reason goes
// to the UUID lookup.
base::Result<int64_t> resolveMatchID(const base::Context& ctx, database::DB& db, std::string_view text) {
  if (auto [n, st] = base::ParseDecimal(text); st == base::DecimalStatus::Ok) return n;
  auto row = db.QueryRow(ctx, "SELECT id FROM matches WHERE match_uuid = ?", std::string(text));
  if (!row) return base::Fail(row.error());
  int64_t id = 0;
  if (auto st = row->Scan(id); !st) return base::Fail(st.error());
  return id;
}

// Both results are discarded so that a failed history write cannot change the outcome of a send. A
// status of 0 stands for a send that got no HTTP status, such as a failed build.
void recordReportHistory(const base::Context& ctx, database::DB& db, int64_t matchID, bool success, int status,
                         const Value& reply, bool prune) {
  (void)db.Exec(ctx,
                "INSERT INTO match_report_send_history (timestamp, match_id, success, status_code, response_json) "
                "VALUES (?, ?, ?, ?, ?)",
                base::UnixSeconds(base::Now()), matchID, success ? 1 : 0, status, base::WriteJSON(reply));
  // Pruning runs after the insert, so the new row counts among the 100. Age is judged by id, not
  // by timestamp: with 106 rows the six lowest ids are deleted.
  if (prune)
    (void)db.Exec(ctx,
                  "DELETE FROM match_report_send_history WHERE id NOT IN "
                  "(SELECT id FROM match_report_send_history ORDER BY id DESC LIMIT 100)");
}

base::Result<List> reportHistory(const base::Context& ctx, database::DB& db) {
  auto q = database::QueryMaps(ctx, db,
                               "SELECT timestamp, match_id, success, status_code, response_json "
                               "FROM match_report_send_history ORDER BY id DESC LIMIT 50");
  if (!q.ok()) return base::Fail(*q.error);
  List out;
  for (const auto& r : q.rows) {
    const Map& m = r.AsMap();
    // One unreadable reply text must not fail the whole list, so a parse error becomes a null
    // response in that entry.
    auto parsed = base::ParseJSON(base::textOrEmpty(base::member(m, "response_json")), base::NumberMode::Double);
    out.push_back(Map{{"timestamp", base::member(m, "timestamp")},
                      {"match_id", base::member(m, "match_id")},
                      {"success", base::int64Value(base::member(m, "success")) != 0},
                      {"status_code", base::member(m, "status_code")},
                      {"response", parsed ? std::move(*parsed) : Value()}});
  }
  return out;
}

// Settings are fetched once, before the delay, so changes made while it waits do not affect this
// send. Once the build starts, the outcome is one history row, unless a retry pause is
// interrupted.
void sendAutomaticMatchReport(const ReportSender& s, int64_t matchID) {
  Map settings = s.settings();
  const Value& enabled = base::member(settings, "enabled");
  // Enabled has to be a real boolean true; the text "true" counts as off. Neither this exit nor a
  // blank base URL writes history.
  if (!(enabled.IsBool() && enabled.AsBool()) || base::textOrEmpty(base::member(settings, "api_base_url")).empty())
    return;
  // The delay is capped at one hour. A false result from wait means the background work is
  // stopping, so the send ends without a row.
  if (!s.wait(clampSpan(base::durationValue(base::member(settings, "delay_seconds")), 3600s))) return;
  if (!s.db) return;

  base::Map doc;
  {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), s.buildLimit);
    auto built = buildMatchReportPayload(ctx, *s.db, matchID);
    cancel.Cancel();
    if (!built) {
      // The row is written with a background context because the build context has been cancelled
      // and may also have run out of time. No post is attempted after a failed build.
      recordReportHistory(base::Context::Background(), *s.db, matchID, false, 0,
                          Map{{"error", built.error().Text()}}, true);
      return;
    }
    doc = std::move(*built);
  }
  applyMatchReportSettings(doc, settings);
  // The first attempt comes on top of the retries. The default of 2 gives 3 attempts, 0 gives 1,
  // and 25 is bounded to 10 and gives 11.
  int64_t attempts = 1 + base::boundedAnyInt(base::member(settings, "retry_count"), 2, 0, 10);
  base::Duration pause = clampSpan(base::durationValue(base::member(settings, "retry_delay_seconds")), 600s);
  ExternalReply last;
  Value payload(std::move(doc));
  for (int64_t i = 0; i < attempts; ++i) {
    // A fresh time limit for each attempt, so a slow one does not eat into the time of the next.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), s.attemptLimit);
    last = s.post(ctx, settings, "/match-report", payload);
    cancel.Cancel();
    if (last.ok()) {
      recordReportHistory(base::Context::Background(), *s.db, matchID, true, last.status, Value(last.body()), true);
      return;
    }
    // A 4xx refuses the request itself, and a retry would post the identical payload, so the loop
    // ends. Other failures, including status 0, are retried.
    if (last.status >= 400 && last.status <= 499) break;
    // There is no pause after the last attempt. Being stopped during a pause returns without
    // recording the failed attempts so far.
    if (i + 1 < attempts && !s.wait(pause)) return;
  }
  // Just the last reply is recorded, not one per attempt. When the service returned no object, the
  // error text is wrapped so the row still says what happened.
  Value reply = last.object ? Value(*last.object) : Value(Map{{"error", last.error ? last.error->Text() : ""}});
  recordReportHistory(base::Context::Background(), *s.db, matchID, false, last.status, reply, true);
}

}  // namespace velmora::integrations
