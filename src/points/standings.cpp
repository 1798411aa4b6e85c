/*
 * Turns scored match results into team standings, JSON and CSV, and reads stored points back from
 * the database. For a match in memory, GroupTeams folds player results into teams that keep
 * indexes into the result list, and WriteTeamGroupJSON needs that same list to print the members.
 * For stored matches, PointsMatchIDs settles which IDs to use and the aggregate queries sum over
 * them. LoadSavedPoints rebuilds the results of one match together with a loose copy of each row.
 * The functions keep no state between calls.
 */
#include "points/standings.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "base/convert.h"
#include "base/csv.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "database/database.h"
#include "database/rowmaps.h"

namespace velmora::points {

using base::JsonWriter;
using base::Value;

namespace {

// Team sums stop at the int64 limits instead of wrapping.
void add(int64_t& sum, int64_t v) {
  // The builtin stores the wrapped sum even when it reports overflow, so the next line must
  // replace it. Overflow needs two operands of the same sign, so the sign of v tells which limit
  // was passed: the maximum plus 1 wraps to the minimum and is then set back to the maximum.
  if (__builtin_add_overflow(sum, v, &sum))
    sum = v > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Each part stops at the limits by itself, and GroupTeams sums the total separately, so after such
// a stop the parts need not add up to the total. A new part must be added here to reach the team
// figures.
void addBreakdown(Breakdown& to, const Breakdown& b) {
  add(to.KillPoints, b.KillPoints);
  add(to.AssistPoints, b.AssistPoints);
  add(to.KnockdownPoints, b.KnockdownPoints);
  add(to.DamagePoints, b.DamagePoints);
  add(to.RevivePoints, b.RevivePoints);
  add(to.RespawnPoints, b.RespawnPoints);
  add(to.ItemPoints, b.ItemPoints);
  add(to.WeaponBonusPoints, b.WeaponBonusPoints);
  add(to.PlacementPoints, b.PlacementPoints);
}

// Total is summed from the players' totals, not worked out again from the six penalties.
void addPenalties(Penalties& to, const Penalties& p) {
  add(to.Death, p.Death);
  add(to.Knocked, p.Knocked);
  add(to.EarlyQuit, p.EarlyQuit);
  add(to.SelfDamage, p.SelfDamage);
  add(to.TeamDamage, p.TeamDamage);
  add(to.Suicide, p.Suicide);
  add(to.Total, p.Total);
}

// The nine parts and seven penalties as JSON objects with their keys in byte order,
// as every map-shaped reply writes them.
void writeBreakdownMap(JsonWriter& w, const Breakdown& b) {
  // The byte order of the keys comes from the order of these calls, so a new key must go in at its
  // sorted place.
  w.BeginObject();
  w.Key("assist_points").Int(b.AssistPoints);
  w.Key("damage_points").Int(b.DamagePoints);
  w.Key("item_points").Int(b.ItemPoints);
  w.Key("kill_points").Int(b.KillPoints);
  w.Key("knockdown_points").Int(b.KnockdownPoints);
  w.Key("placement_points").Int(b.PlacementPoints);
  w.Key("respawn_points").Int(b.RespawnPoints);
  w.Key("revive_points").Int(b.RevivePoints);
  w.Key("weapon_bonus_points").Int(b.WeaponBonusPoints);
  w.EndObject();
}

void writePenaltiesMap(JsonWriter& w, const Penalties& p) {
  w.BeginObject();
  w.Key("death").Int(p.Death);
  w.Key("early_quit").Int(p.EarlyQuit);
  w.Key("knocked").Int(p.Knocked);
  w.Key("self_damage").Int(p.SelfDamage);
  w.Key("suicide").Int(p.Suicide);
  w.Key("team_damage").Int(p.TeamDamage);
  w.Key("total").Int(p.Total);
  w.EndObject();
}

// A stored figure as an integer; NULL and anything unreadable count 0.
int64_t figure(const Value& v) {
  auto [n, ok] = base::interfaceInt64(v);
  return ok ? n : 0;
}

// NULL and values of other types become an empty string, so a caller that must tell them apart
// needs the raw value.
std::string text(const Value& v) { return v.IsText() ? v.AsText() : std::string(); }

base::Result<base::List> rowMaps(const base::Context& ctx, database::DB& db, std::string_view sql,
                                 const database::Params& params) {
  auto q = database::QueryMaps(ctx, db, sql, params);
  if (!q.ok()) return base::Fail(*q.error);
  // q.rows is a member, not a local variable, so without std::move the return would copy the whole
  // list.
  return std::move(q.rows);
}

database::Params idParams(const std::vector<int64_t>& ids) {
  database::Params p;
  p.reserve(ids.size());
  for (int64_t id : ids) p.emplace_back(id);
  return p;
}

}  // namespace

// Groups by the number that display returns, so raw team IDs that map to one display number share
// a group; DataTeamID and the name then come from the first result met. If IDs 2 and 3 both
// display as 1, one group holds the players of both, with DataTeamID 2 if that came first.
std::vector<TeamGroup> GroupTeams(const std::vector<Result>& results, const DisplayTeamFunc& display) {
  std::vector<TeamGroup> groups;
  std::map<int64_t, size_t> byDisplay;
  for (size_t i = 0; i < results.size(); ++i) {
    const Result& r = results[i];
    int64_t d = display(r.TeamID);
    // groups.size() is the index that a new group will get from the push_back below. An index
    // stays valid when the vector grows, where a pointer or reference would not.
    auto [it, fresh] = byDisplay.try_emplace(d, groups.size());
    if (fresh) {
      TeamGroup g;
      g.DisplayTeamID = d;
      g.DataTeamID = r.TeamID;
      // The made-up name is used only for a positive display number; otherwise an empty name stays
      // empty. Later results do not change the name.
      g.TeamName = r.TeamName.empty() && d > 0 ? fmt::format("Team {}", d) : r.TeamName;
      groups.push_back(std::move(g));
    }
    TeamGroup& g = groups[it->second];
    add(g.TotalPoints, r.TotalPoints);
    g.PlayerCount += 1;
    g.Members.push_back(i);
    addBreakdown(g.Breakdown, r.Breakdown);
    addPenalties(g.Penalties, r.Penalties);
  }
  // Sorting makes the indexes in byDisplay stale, so it has to follow the loop. Members refer to
  // results and are not affected. Display numbers are unique among groups, so ties are fully
  // decided: totals 50, 70, 50 for teams 3, 2, 1 give the order 2, 1, 3.
  std::stable_sort(groups.begin(), groups.end(), [](const TeamGroup& a, const TeamGroup& b) {
    if (a.TotalPoints != b.TotalPoints) return a.TotalPoints > b.TotalPoints;
    return a.DisplayTeamID < b.DisplayTeamID;
  });
  return groups;
}

// players must be the list that GroupTeams received, in the same order, because Members holds
// positions in it. A null pointer leaves out the "players" member.
void WriteTeamGroupJSON(JsonWriter& w, const TeamGroup& g, const std::vector<Result>* players) {
  w.BeginObject();
  w.Key("breakdown");
  writeBreakdownMap(w, g.Breakdown);
  w.Key("data_team_id").Int(g.DataTeamID);
  w.Key("display_team_id").Int(g.DisplayTeamID);
  w.Key("penalties");
  writePenaltiesMap(w, g.Penalties);
  w.Key("player_count").Int(g.PlayerCount);
  if (players) {
    w.Key("players").BeginArray();
    for (size_t i : g.Members) WriteResultJSON(w, (*players)[i]);
    w.EndArray();
  }
  w.Key("team_id").Int(g.DisplayTeamID);
  w.Key("team_name").String(g.TeamName);
  w.Key("total_points").Int(g.TotalPoints);
  w.EndObject();
}

// The rank is taken from the caller and not checked against the points. team_id is the raw TeamID
// here, not a display number.
void WriteStandingJSON(JsonWriter& w, int64_t rank, const Result& r) {
  w.BeginObject();
  w.Key("assists").Int(r.Stats.Assists);
  w.Key("breakdown");
  WriteBreakdownJSON(w, r.Breakdown);
  w.Key("damage").Int(r.Stats.Damage);
  w.Key("final_placement").Int(r.FinalPlacement);
  w.Key("kills").Int(r.Stats.Kills);
  w.Key("knockdowns").Int(r.Stats.Knockdowns);
  w.Key("name").String(r.Name);
  w.Key("nucleus_hash").String(r.NucleusHash);
  w.Key("penalties");
  WritePenaltiesJSON(w, r.Penalties);
  w.Key("placement_points").Int(r.Breakdown.PlacementPoints);
  w.Key("rank").Int(rank);
  w.Key("stats");
  WriteStatsJSON(w, r.Stats);
  w.Key("team_id").Int(r.TeamID);
  w.Key("team_name").String(r.TeamName);
  w.Key("total_points").Int(r.TotalPoints);
  w.EndObject();
}

// Ranks are the positions in results, counted from 1, so the caller must pass them already sorted;
// equal totals still get different ranks. The 19 fields of a row must stay in step with the
// columns of kPointsCSVHeader.
std::string PointsCSV(const std::vector<Result>& results, const DisplayTeamFunc& display) {
  base::CSVWriter w;
  w.RecordOf(base::Split(kPointsCSVHeader, ","));
  int64_t rank = 0;
  for (const Result& r : results) {
    const Breakdown& b = r.Breakdown;
    const Stats& s = r.Stats;
    auto n = [](int64_t v) { return std::to_string(v); };
    w.RecordOf(std::vector<std::string>{
        n(++rank), base::SafeCSV(r.Name), fmt::format("Team {}", display(r.TeamID)), n(r.TotalPoints),
        n(b.KillPoints), n(b.AssistPoints), n(b.KnockdownPoints), n(b.DamagePoints), n(b.WeaponBonusPoints),
        n(b.ItemPoints), n(b.RevivePoints), n(b.RespawnPoints), n(b.PlacementPoints), n(r.Penalties.Total),
        n(s.Kills), n(s.Assists), n(s.Knockdowns), n(s.Damage), n(s.Deaths)});
  }
  return w.Take();
}

// ---- Stored points ----------------------------------------------------------

base::Result<std::vector<int64_t>> ParseMatchIDs(std::string_view text) {
  // Blank text is not an error: it gives an empty list, which PointsMatchIDs takes as a request
  // for its default matches.
  std::string list = base::TrimSpace(text);
  std::vector<int64_t> ids;
  if (list.empty()) return ids;
  std::vector<std::string> parts = base::Split(list, ",");
  // Counts the parts before duplicates are dropped, so repeated IDs also use up the allowance.
  if (parts.size() > kMaxRequestedMatchIDs) return base::Fail("too many match IDs");
  std::set<int64_t> seen;
  for (const std::string& part : parts) {
    auto id = base::ParseInt64(base::TrimSpace(part));
    if (!id || *id < 1) return base::Fail("invalid match ID");
    // The set filters repeats while the vector keeps the order of first appearance: "3, 1,3" gives
    // 3, 1.
    if (seen.insert(*id).second) ids.push_back(*id);
  }
  return ids;
}

base::Result<std::vector<int64_t>> PointsMatchIDs(const base::Context& ctx, database::DB& db,
                                                  std::string_view requested) {
  auto ids = ParseMatchIDs(requested);
  // Returns a parse error or a non-empty request as it is. Past this line ids holds a valid empty
  // list, which the query then fills.
  if (!ids || !ids->empty()) return ids;
  auto rows = db.Query(ctx, "SELECT DISTINCT match_id FROM match_player_points ORDER BY match_id DESC LIMIT ?",
                       kDefaultAggregateMatches);
  if (!rows) return base::Fail(rows.error());
  for (const auto& r : *rows) ids->push_back(figure(r[0]));
  return ids;
}

// Sums a player's rows over the given matches: 30 points in one and 45 in another give one row
// with 75. Name and team can differ between matches, so MAX settles on one value for each. The
// inner join drops points rows that have no match_players row.
base::Result<base::List> AggregatePlayerPoints(const base::Context& ctx, database::DB& db,
                                               const std::vector<int64_t>& matchIDs) {
  return rowMaps(ctx, db,
                 "SELECT mpp.nucleus_hash AS nucleus_hash, MAX(mp.name) AS name, MAX(mpp.team_id) AS team_id, "
                 "SUM(mpp.total_points) AS total_points, SUM(mpp.kill_points) AS kill_points, "
                 "SUM(mpp.assist_points) AS assist_points, SUM(mpp.knockdown_points) AS knockdown_points, "
                 "SUM(mpp.damage_points) AS damage_points, SUM(mpp.revive_points) AS revive_points, "
                 "SUM(mpp.respawn_points) AS respawn_points, SUM(mpp.item_points) AS item_points, "
                 "SUM(mpp.weapon_bonus_points) AS weapon_bonus_points, "
                 "SUM(mpp.placement_points) AS placement_points, SUM(mpp.total_penalty) AS total_penalty, "
                 "SUM(mpp.kills) AS kills, SUM(mpp.assists) AS assists, SUM(mpp.knockdowns) AS knockdowns, "
                 "SUM(mpp.damage_dealt) AS damage, SUM(mpp.deaths) AS deaths "
                 "FROM match_player_points mpp JOIN match_players mp ON mp.id = mpp.match_player_id "
                 "WHERE mpp.match_id IN (" +
                     database::Placeholders(static_cast<int64_t>(matchIDs.size())) +
                     ") GROUP BY mpp.nucleus_hash ORDER BY total_points DESC",
                 idParams(matchIDs));
}

// Groups by the raw team_id across matches, so the same number in two matches counts as one team.
// A player who appears in both is counted once.
base::Result<base::List> AggregateTeamPoints(const base::Context& ctx, database::DB& db,
                                             const std::vector<int64_t>& matchIDs) {
  return rowMaps(ctx, db,
                 "SELECT mpp.team_id AS team_id, MAX(mp.team_name) AS team_name, "
                 "COUNT(DISTINCT mpp.nucleus_hash) AS player_count, SUM(mpp.total_points) AS total_points, "
                 "SUM(mpp.kill_points) AS kill_points, SUM(mpp.assist_points) AS assist_points, "
                 "SUM(mpp.knockdown_points) AS knockdown_points, SUM(mpp.damage_points) AS damage_points, "
                 "SUM(mpp.total_penalty) AS total_penalty, SUM(mpp.kills) AS total_kills, "
                 "SUM(mpp.damage_dealt) AS total_damage "
                 "FROM match_player_points mpp JOIN match_players mp ON mp.id = mpp.match_player_id "
                 "WHERE mpp.match_id IN (" +
                     database::Placeholders(static_cast<int64_t>(matchIDs.size())) +
                     ") GROUP BY mpp.team_id ORDER BY total_points DESC",
                 idParams(matchIDs));
}

// The inner join leaves out matches without stored points.
base::Result<base::List> MatchesWithPoints(const base::Context& ctx, database::DB& db, int64_t limit) {
  auto rows = rowMaps(ctx, db,
                      "SELECT m.id AS id, m.match_uuid AS match_uuid, m.map AS map_name, "
                      "m.playlist_name AS playlist_name, m.start_timestamp AS start_timestamp, "
                      "m.end_timestamp AS end_timestamp, COUNT(DISTINCT mpp.nucleus_hash) AS player_count, "
                      "SUM(mpp.total_points) AS total_points "
                      "FROM matches m JOIN match_player_points mpp ON mpp.match_id = m.id "
                      "GROUP BY m.id ORDER BY m.start_timestamp DESC LIMIT ?",
                      {Value(limit)});
  if (!rows) return rows;
  for (Value& row : *rows) {
    // A timestamp that cannot be read as an integer leaves the row without start_time instead of
    // failing the whole list.
    auto [secs, ok] = base::interfaceInt64(row["start_timestamp"]);
    if (ok)
      row.AsMap().insert_or_assign("start_time",
                                   base::FormatTime(base::FromUnixSeconds(secs), "%Y-%m-%d %H:%M", base::Zone::Local));
  }
  return rows;
}

// Fills two parallel lists: Players[i] and Results[i] come from the same row. The left join keeps
// points whose match_players row is gone, with empty names. A match without points returns an
// empty value before its playlist and map are looked up.
base::Result<SavedMatchPoints> LoadSavedPoints(const base::Context& ctx, database::DB& db, int64_t matchID) {
  auto rows = db.Query(ctx,
                       "SELECT mpp.nucleus_hash, COALESCE(mp.name, ''), mpp.team_id, COALESCE(mp.team_name, ''), "
                       "mpp.total_points, mpp.kill_points, mpp.assist_points, mpp.knockdown_points, "
                       "mpp.damage_points, mpp.revive_points, mpp.respawn_points, mpp.item_points, "
                       "mpp.weapon_bonus_points, mpp.placement_points, mpp.death_penalty, mpp.knocked_penalty, "
                       "mpp.early_quit_penalty, mpp.self_damage_penalty, mpp.team_damage_penalty, "
                       "mpp.suicide_penalty, mpp.total_penalty, mpp.kills, mpp.assists, mpp.knockdowns, "
                       "mpp.damage_dealt, mpp.deaths, mpp.times_knocked, mpp.revives, mpp.respawns, "
                       "mpp.match_player_id "
                       "FROM match_player_points mpp LEFT JOIN match_players mp ON mp.id = mpp.match_player_id "
                       "WHERE mpp.match_id = ? ORDER BY mpp.total_points DESC",
                       matchID);
  if (!rows) return base::Fail(rows.error());
  SavedMatchPoints out;
  if (rows->empty()) return out;
  // Column positions of the query above.
  enum : size_t { kHash, kName, kTeam, kTeamName, kTotal, kParts, kPenalties = kParts + 9, kStats = kPenalties + 7,
                  // Counted out, kParts is 5, kPenalties 14, kStats 21 and kPlayerID 29, the last
                  // column. A column added to the SELECT shifts the ones after it, so these
                  // offsets must change with it.
                  kPlayerID = kStats + 8 };
  // The order of the keys must match both the selected columns and the pointer array in the loop
  // below; the same holds for the next two tables.
  static const char* const kPartKeys[] = {"kill_points",   "assist_points",  "knockdown_points",
                                          "damage_points", "revive_points",  "respawn_points",
                                          "item_points",   "weapon_bonus_points", "placement_points"};
  static const char* const kPenaltyKeys[] = {"death",       "knocked", "early_quit", "self_damage",
                                             "team_damage", "suicide", "total"};
  static const char* const kStatKeys[] = {"kills",  "assists",       "knockdowns", "damage",
                                          "deaths", "times_knocked", "revives",    "respawns"};
  for (const database::Row& r : *rows) {
    Result res;
    res.MatchPlayerID = figure(r[kPlayerID]);
    res.NucleusHash = text(r[kHash]);
    res.Name = text(r[kName]);
    res.TeamID = figure(r[kTeam]);
    res.TeamName = text(r[kTeamName]);
    res.TotalPoints = figure(r[kTotal]);
    Breakdown& b = res.Breakdown;
    Penalties& p = res.Penalties;
    Stats& s = res.Stats;
    // The pointers lead into res, so res may be moved into out.Results only after the loops have
    // written through them.
    int64_t* parts[] = {&b.KillPoints,   &b.AssistPoints, &b.KnockdownPoints,   &b.DamagePoints,   &b.RevivePoints,
                        &b.RespawnPoints, &b.ItemPoints,  &b.WeaponBonusPoints, &b.PlacementPoints};
    int64_t* penalties[] = {&p.Death, &p.Knocked, &p.EarlyQuit, &p.SelfDamage, &p.TeamDamage, &p.Suicide, &p.Total};
    int64_t* stats[] = {&s.Kills, &s.Assists, &s.Knockdowns, &s.Damage, &s.Deaths, &s.TimesKnocked, &s.Revives,
                        &s.Respawns};
    // The stored object keeps each column as stored (NULL stays null); the result
    // reads NULL as 0.
    base::Map partMap, penaltyMap, statMap;
    // The bound is the length of both arrays and the distance from kParts to kPenalties. For i =
    // 3, column 8 goes to the key "damage_points" and to DamagePoints.
    for (size_t i = 0; i < 9; ++i) {
      partMap.emplace(kPartKeys[i], r[kParts + i]);
      *parts[i] = figure(r[kParts + i]);
    }
    for (size_t i = 0; i < 7; ++i) {
      penaltyMap.emplace(kPenaltyKeys[i], r[kPenalties + i]);
      *penalties[i] = figure(r[kPenalties + i]);
    }
    for (size_t i = 0; i < 8; ++i) {
      statMap.emplace(kStatKeys[i], r[kStats + i]);
      *stats[i] = figure(r[kStats + i]);
    }
    base::Map player;
    player.insert_or_assign("nucleus_hash", r[kHash]);
    player.insert_or_assign("name", r[kName]);
    player.insert_or_assign("team_id", r[kTeam]);
    // Both team keys carry the stored ID; no display mapping is applied here.
    player.insert_or_assign("data_team_id", r[kTeam]);
    player.insert_or_assign("team_name", r[kTeamName]);
    player.insert_or_assign("total_points", r[kTotal]);
    player.insert_or_assign("breakdown", std::move(partMap));
    player.insert_or_assign("penalties", std::move(penaltyMap));
    player.insert_or_assign("stats", std::move(statMap));
    out.Players.emplace_back(std::move(player));
    out.Results.push_back(std::move(res));
  }
  // A missing matches row is tolerated: the players are returned with empty playlist and map
  // names. Other database errors discard the loaded rows and fail the call.
  auto match = db.QueryRow(ctx, "SELECT COALESCE(playlist_name, ''), COALESCE(map, '') FROM matches WHERE id = ?",
                           matchID);
  if (match) {
    out.PlaylistName = text((*match)[0]);
    out.MapName = text((*match)[1]);
  } else if (!match.error().Is(database::ErrNoRows)) {
    return base::Fail(match.error());
  }
  return out;
}

}  // namespace velmora::points
