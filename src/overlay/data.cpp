/*
 * Turns live points, snapshot and database results into JSON text. liveData asks the points feed
 * and hands the answer to liveDataJSON, which first sums player results into display teams and
 * then writes the match, teams, players and observer views. latestData picks one finished match,
 * aggregates its weapon and item rows in SQL and adds shares through overlayPercentage. hudData
 * gathers feeds, settings and observer into one HUDInput and leaves the writing to
 * writeHUDPayload. Failures return before the reply is begun, so a caller gets a complete document
 * or an error.
 */
#include "overlay/data.h"

#include <algorithm>

#include "base/convert.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "database/database.h"
#include "database/rowmaps.h"
#include "matchdata/matches.h"
#include "overlay/hub.h"
#include "overlay/hud.h"
#include "points/standings.h"

namespace velmora::overlay {

namespace {

// What the players of one live team row add up to.
struct TeamFigures {
  int64_t kills = 0;
  int64_t damage = 0;
  int64_t assists = 0;
  // Number of the team's players alive now, not a flag.
  int64_t alive = 0;
  // Best placement among the team's players; 0 means that none has one yet.
  int64_t placement = 0;
};

// Still carries the settings, so a page without a match to show can follow changes to them.
void writeInactive(base::JsonWriter& w, const Settings& s) {
  w.BeginObject();
  w.Key("success").Bool(true);
  w.Key("active").Bool(false);
  w.Key("settings");
  writeSettings(w, s);
  w.EndObject();
}

void writeObserverViews(base::JsonWriter& w, const matchstate::Snapshot& snap) {
  w.BeginArray();
  for (const auto& v : snap.ObserverViews) {
    w.BeginObject();
    w.Key("observer_hash").String(v.ObserverHash);
    w.Key("observer_name").String(v.ObserverName);
    w.Key("target_hash").String(v.TargetHash);
    w.Key("target_name").String(v.TargetName);
    w.Key("target_team_id").Int(v.TargetTeamID);
    w.Key("target_display_team_id").Int(v.TargetDisplayTeamID);
    w.Key("target_squad_index").Int(v.TargetSquadIndex);
    w.Key("target_character").String(v.TargetCharacter);
    w.Key("timestamp").Int(v.Timestamp);
    // The watched player's items, for the observer overlay's item grid.
    w.Key("inventory");
    writeInventorySlots(w, snap, v.TargetHash);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

double overlayPercentage(int64_t value, int64_t denominator) {
  if (denominator <= 0) return 0;
  // The 100.0 comes first so that the arithmetic is in doubles: 3 of 60 gives 5.0, where integer
  // division would give 0.
  return 100.0 * static_cast<double>(value) / static_cast<double>(denominator);
}

std::string liveDataJSON(const Settings& s, const matchstate::LivePoints& live, base::TimePoint now) {
  base::JsonWriter w;
  if (!live.Match) {
    writeInactive(w, s);
    return w.Finish();
  }
  const matchstate::Snapshot& snap = *live.Match;
  const std::vector<points::Result>& results = live.Results;
  // Maps a result's raw team id to its display team id. Grouping and the player loop below must
  // use the same mapping, or players would not find their team.
  points::DisplayTeamFunc display = live.DisplayTeam();
  std::vector<points::TeamGroup> teams = points::GroupTeams(results, display);

  std::map<int64_t, size_t> teamIndex;
  for (size_t i = 0; i < teams.size(); ++i) teamIndex.emplace(teams[i].DisplayTeamID, i);
  // Runs parallel to teams: figures[i] belongs to teams[i], so teams must not be reordered or
  // resized from here on.
  std::vector<TeamFigures> figures(teams.size());

  // Rows point into results, teams and kNoTeam instead of copying; these stay unchanged until the
  // players have been written.
  struct PlayerRow {
    const points::Result* result;
    int64_t displayTeam;
    const std::string* teamName;
    bool alive;
  };
  // Gives rows without a team group an empty name to point at, so teamName is never null.
  static const std::string kNoTeam;
  std::vector<PlayerRow> players;
  players.reserve(results.size());
  for (const auto& r : results) {
    int64_t team = display(r.TeamID);
    auto idx = teamIndex.find(team);
    auto p = snap.Players.find(r.NucleusHash);
    // Life state comes from the snapshot, matched by player hash; a result whose player is not in
    // the snapshot counts as not alive.
    bool alive = p != snap.Players.end() && p->second.Alive;
    players.push_back({&r, team, idx == teamIndex.end() ? &kNoTeam : &teams[idx->second].TeamName, alive});
    // A player whose display team has no group keeps a player row but adds to no team's figures.
    if (idx == teamIndex.end()) continue;
    TeamFigures& f = figures[idx->second];
    f.kills += r.Stats.Kills;
    f.damage += r.Stats.Damage;
    f.assists += r.Stats.Assists;
    if (alive) ++f.alive;
    // Keeps the lowest placement above 0. Results of 0, 5 and 3 leave 0, then 5, then 3; a later 0
    // changes nothing.
    if (r.FinalPlacement > 0 && (f.placement == 0 || f.placement > r.FinalPlacement)) f.placement = r.FinalPlacement;
  }
  int64_t aliveTeams = std::count_if(figures.begin(), figures.end(), [](const TeamFigures& f) { return f.alive > 0; });
  int64_t totalKills = 0, totalDamage = 0;
  // Match totals are summed over the snapshot's players rather than the results, so they need not
  // equal the sum of the team rows. Team 1 is left out here, as in the player count of latestData.
  for (const auto& [_, p] : snap.Players) {
    if (p.TeamID == 1) continue;
    totalKills += p.Kills;
    totalDamage += p.DamageDealt;
  }
  std::string mode = matchstate::DetectMixtapeMode(snap.PlaylistName, snap.Map);

  w.BeginObject();
  w.Key("success").Bool(true);
  w.Key("active").Bool(true);
  w.Key("settings");
  writeSettings(w, s);
  w.Key("match").BeginObject();
  w.Key("match_id").Int(snap.MatchID);
  w.Key("map_name").String(snap.Map);
  w.Key("raw_map_name").String(snap.Map);
  w.Key("playlist_name").String(snap.PlaylistName);
  w.Key("is_mixtape").Bool(!mode.empty());
  w.Key("mixtape_mode").String(mode);
  w.Key("ring_stage").Int(snap.RingStage);
  w.Key("game_state").String(snap.GameState);
  // Without a start timestamp the elapsed time is 0; subtracting 0 would report the whole Unix
  // time.
  w.Key("elapsed_seconds").Int(snap.StartTimestamp > 0 ? base::UnixSeconds(now) - snap.StartTimestamp : 0);
  // Counts the result rows before LivePlayerLimit is applied, so it can exceed the length of the
  // players array.
  w.Key("player_count").Int(static_cast<int64_t>(players.size()));
  w.Key("alive_team_count").Int(aliveTeams);
  w.Key("total_kills").Int(totalKills);
  w.Key("total_damage").Int(totalDamage);
  w.EndObject();

  // A team row is the points engine's team object with the row's figures added; its
  // members, like the engine's, come in key order.
  w.Key("teams").BeginArray();
  // A negative limit is raised to 0 before the cast, because -1 as size_t would be huge and let
  // every team through. With 20 teams, a limit of 5 gives 5 rows and -1 gives none.
  size_t teamRows = std::min(teams.size(), static_cast<size_t>(std::max<int64_t>(s.LiveTeamLimit, 0)));
  for (size_t i = 0; i < teamRows; ++i) {
    // The engine writes its object into a writer of its own, which is parsed back into a map so
    // that the figures can be added. A key set below replaces the engine's member of the same
    // name.
    base::JsonWriter g;
    points::WriteTeamGroupJSON(g, teams[i], &results);
    auto row = base::ParseJSON(g.Finish(), base::NumberMode::Int64OrDouble);
    // If the text does not parse to an object, the row starts empty and carries just the figures
    // added below.
    base::Map m = row && row->IsMap() ? std::move(row->AsMap()) : base::Map{};
    const TeamFigures& f = figures[i];
    m["rank"] = static_cast<int64_t>(i + 1);
    m["display_name"] = teams[i].TeamName;
    m["kills"] = f.kills;
    m["damage"] = f.damage;
    m["assists"] = f.assists;
    m["alive"] = f.alive;
    m["placement"] = f.placement;
    w.Write(m);
  }
  w.EndArray();

  w.Key("players").BeginArray();
  size_t playerRows = std::min(players.size(), static_cast<size_t>(std::max<int64_t>(s.LivePlayerLimit, 0)));
  for (size_t i = 0; i < playerRows; ++i) {
    const PlayerRow& p = players[i];
    w.BeginObject();
    points::WriteResultMembers(w, *p.result);
    // The rank is the position in live.Results; nothing is sorted here, so the order of the
    // results decides it.
    w.Key("rank").Int(static_cast<int64_t>(i + 1));
    w.Key("display_team_id").Int(p.displayTeam);
    w.Key("display_team_name").String(*p.teamName);
    w.Key("kills").Int(p.result->Stats.Kills);
    w.Key("damage_dealt").Int(p.result->Stats.Damage);
    w.Key("assists").Int(p.result->Stats.Assists);
    w.Key("is_alive").Bool(p.alive);
    w.EndObject();
  }
  w.EndArray();

  w.Key("observer_views");
  writeObserverViews(w, snap);
  w.EndObject();
  return w.Finish();
}

base::Result<std::string> liveData(const Feeds& feeds, const Settings& s, base::TimePoint now) {
  // Without a points feed, a default LivePoints holds no match and leads to the inactive form.
  if (!feeds.points) return liveDataJSON(s, matchstate::LivePoints{}, now);
  auto live = feeds.points();
  if (!live) return base::Fail(live.error());
  return liveDataJSON(s, *live, now);
}

base::Result<std::string> latestData(const base::Context& ctx, database::DB* db, const Settings& s) {
  base::JsonWriter w;
  // Writes into the shared writer w and finishes it, so it may be called only while w is still
  // untouched, and its result must be returned at once.
  auto empty = [&] {
    w.BeginObject();
    w.Key("match").Null();
    w.Key("success").Bool(true);
    w.Key("settings");
    writeSettings(w, s);
    w.Key("weapons").BeginArray().EndArray();
    w.Key("items").BeginArray().EndArray();
    w.EndObject();
    return w.Finish();
  };
  if (!db) return empty();
  // Matches without an end timestamp are skipped, so a match still running is not picked even if
  // it started last.
  auto latest = db->QueryRow(ctx, "SELECT id FROM matches WHERE end_timestamp IS NOT NULL ORDER BY start_timestamp DESC LIMIT 1");
  if (!latest) {
    // No finished match is a normal state and gives the empty form; other query errors go to the
    // caller.
    if (latest.error().Is(database::ErrNoRows)) return empty();
    return base::Fail(latest.error());
  }
  int64_t matchID = 0;
  if (auto st = latest->Scan(matchID); !st) return base::Fail(st.error());
  auto summary = matchdata::matchSummary(ctx, *db, matchID);
  if (!summary) return base::Fail(summary.error());

  // One row per weapon, with the highest damage first, so the limit cuts off the weakest. The user
  // count is of distinct match players, so several rows of one player count once.
  auto weapons = database::QueryMaps(
      ctx, *db,
      "SELECT weapon,SUM(damage_dealt) AS total_damage,SUM(kills) AS total_kills,COUNT(DISTINCT match_player_id) AS "
      "user_count FROM weapon_stats WHERE match_id=? GROUP BY weapon ORDER BY total_damage DESC LIMIT ?",
      {matchID, s.LatestWeaponLimit});
  if (!weapons.ok()) return base::Fail(*weapons.error);
  auto items = database::QueryMaps(
      ctx, *db,
      "SELECT item,SUM(quantity) AS total_used,COUNT(DISTINCT match_player_id) AS user_count FROM item_usage WHERE "
      "match_id=? AND event_type='use' GROUP BY item ORDER BY total_used DESC LIMIT ?",
      {matchID, s.LatestItemLimit});
  if (!items.ok()) return base::Fail(*items.error);
  // The denominators for the rates, taken over the whole match and not from the limited rows
  // above: a weapon's share stays the same whatever the row limit is. COALESCE turns the NULL sum
  // of a match without weapon rows into 0, for which overlayPercentage gives 0.
  auto totals = db->QueryRow(ctx,
                             "SELECT (SELECT COUNT(*) FROM match_players WHERE match_id=? AND team_id<>1),"
                             "COALESCE((SELECT SUM(damage_dealt) FROM weapon_stats WHERE match_id=?),0)",
                             matchID, matchID);
  if (!totals) return base::Fail(totals.error());
  int64_t playerCount = totals->size() > 0 ? base::anyInt((*totals)[0]) : 0;
  int64_t weaponDamage = totals->size() > 1 ? base::anyInt((*totals)[1]) : 0;

  // Adds to each row instead of renaming, so the SQL column names stay next to the added keys.
  // With 60 players, a weapon used by 15 gets a usage_rate of 25; 3000 of 12000 damage gives a
  // damage_rate of 25.
  for (auto& v : weapons.rows) {
    base::Map& row = v.AsMap();
    row["weapon_name"] = base::member(row, "weapon");
    row["kills"] = base::member(row, "total_kills");
    row["usage_rate"] = overlayPercentage(base::anyInt(base::member(row, "user_count")), playerCount);
    row["damage_rate"] = overlayPercentage(base::anyInt(base::member(row, "total_damage")), weaponDamage);
  }
  for (auto& v : items.rows) {
    base::Map& row = v.AsMap();
    row["item_name"] = base::member(row, "item");
    row["usage_rate"] = overlayPercentage(base::anyInt(base::member(row, "user_count")), playerCount);
  }
  w.BeginObject();
  w.Key("success").Bool(true);
  w.Key("settings");
  writeSettings(w, s);
  w.Key("match").Write(*summary);
  w.Key("weapons").Write(weapons.rows);
  w.Key("items").Write(items.rows);
  w.EndObject();
  return w.Finish();
}

base::Result<std::string> hudData(const base::Context& ctx, Hub& hub, const Feeds& feeds,
                                  const std::string& observerQuery, base::TimePoint now) {
  // One copy serves the whole reply, so a settings update in between cannot mix old and new
  // values.
  Settings s = hub.SettingsCopy();
  matchstate::LivePoints live;
  if (feeds.points) {
    auto got = feeds.points();
    if (!got) return base::Fail(got.error());
    live = std::move(*got);
  }
  // Points into live, so live must not be moved or reassigned after this. It is taken after the
  // move above for that reason.
  const matchstate::Snapshot* snap = live.Match ? &*live.Match : nullptr;
  HUDPriorPtr prior;
  if (feeds.prior) {
    // The prior feed is called even without a match and then gets a null snapshot.
    auto got = feeds.prior(ctx, snap);
    if (!got) return base::Fail(got.error());
    prior = std::move(*got);
  }
  // Holds raw pointers to the locals live, prior and s; it must not outlive this call.
  HUDInput in;
  in.snap = snap;
  in.results = &live.Results;
  in.prior = prior.get();
  in.observerHash = base::TrimSpace(observerQuery);
  // The request's observer wins; one that is blank after trimming falls back to the observer in
  // the settings.
  if (in.observerHash.empty()) in.observerHash = s.ObserverHash;
  in.settings = &s;
  in.now = now;
  if (snap) in.mapDisplay = hudMapName(ctx, feeds.db.get(), snap->Map);
  base::JsonWriter w;
  w.BeginObject();
  // Adds its members to the object opened here, which is why success can follow in the same
  // object.
  writeHUDPayload(w, in);
  w.Key("success").Bool(true);
  w.EndObject();
  return w.Finish();
}

}  // namespace velmora::overlay
