// The per-match statistics views, the team statistics and the stored inventories.
#include <algorithm>
#include <map>
#include <set>

#include "base/json.h"
#include "database/database.h"
#include "matchdata/matches.h"
#include "matchdata/rows.h"
#include "matchstate/snapshot.h"

namespace velmora::matchdata {

using base::Value;
using detail::counter;
using detail::storedInt;

using detail::kPositionColumns;

// Builds the query in steps: a filter adds its condition and its argument together, so the
// placeholders and args stay in the same order. The left joins keep events whose attacker or
// victim has no match_players row; their names are then null.
base::Result<base::List> combatEvents(const base::Context& ctx, database::DB& db, int64_t matchID,
                                      std::string_view type, std::optional<int64_t> ringStage) {
  std::string sql = fmt::format(
      "SELECT ce.id, ce.event_type, ce.timestamp, ce.ring_stage, ce.attacker_nucleus_hash, "
      "ce.victim_nucleus_hash, ce.weapon AS weapon_name, ce.damage_amount AS damage, "
      "ce.awarded_to_nucleus_hash, {}, a.name AS attacker_name, v.name AS victim_name "
      "FROM combat_events ce "
      "LEFT JOIN match_players a ON a.match_id = ce.match_id AND a.nucleus_hash = ce.attacker_nucleus_hash "
      "LEFT JOIN match_players v ON v.match_id = ce.match_id AND v.nucleus_hash = ce.victim_nucleus_hash "
      "WHERE ce.match_id = ?",
      kPositionColumns);
  std::vector<Value> args{Value(matchID)};
  if (!type.empty()) {
    sql += " AND ce.event_type = ?";
    args.emplace_back(type);
  }
  // An optional is used so that ring stage 0 can be asked for; for the type, empty text means no
  // filter.
  if (ringStage) {
    sql += " AND ce.ring_stage = ?";
    args.emplace_back(*ringStage);
  }
  // The id settles the order of events that share a timestamp, so repeated calls agree.
  sql += " ORDER BY ce.timestamp, ce.id";
  return detail::rows(ctx, db, sql, args);
}

// Sums the stored rows per weapon name as written, without folding aliases. user_count is
// distinct, so a player with several rows for one weapon counts once.
base::Result<base::List> weaponTotals(const base::Context& ctx, database::DB& db, int64_t matchID) {
  return detail::rows(ctx, db,
                      "SELECT weapon AS weapon_name, SUM(damage_dealt) AS total_damage, SUM(kills) AS kills, "
                      "SUM(knocks) AS total_knocks, SUM(shots_fired) AS shots_fired, "
                      "COUNT(DISTINCT match_player_id) AS user_count "
                      "FROM weapon_stats WHERE match_id = ? GROUP BY weapon "
                      "ORDER BY total_damage DESC, weapon_name",
                      {Value(matchID)});
}

base::Result<base::List> ringStats(const base::Context& ctx, database::DB& db, int64_t matchID,
                                   std::string_view player) {
  std::string sql =
      "SELECT rs.ring_stage, SUM(rs.damage_dealt) AS damage_dealt, SUM(rs.damage_taken) AS damage_taken, "
      "SUM(rs.kills) AS kills, SUM(rs.knocks) AS knocks, SUM(rs.items_used) AS items_used, "
      "SUM(rs.abilities_used) AS abilities_used FROM ring_stage_stats rs ";
  std::vector<Value> args;
  // The join is added only for the player filter. Without it, rows that have no matching
  // match_players entry still count towards the totals.
  if (!player.empty()) sql += "JOIN match_players mp ON mp.id = rs.match_player_id ";
  sql += "WHERE rs.match_id = ?";
  // The join text holds no placeholder, so the match id is the first argument with or without a
  // player.
  args.emplace_back(matchID);
  if (!player.empty()) {
    sql += " AND mp.nucleus_hash = ?";
    args.emplace_back(player);
  }
  sql += " GROUP BY rs.ring_stage ORDER BY rs.ring_stage";
  return detail::rows(ctx, db, sql, args);
}

// Returns position samples oldest first, with the player's name and hash. The inner join leaves
// out samples that have no match_players row.
base::Result<base::List> positions(const base::Context& ctx, database::DB& db, int64_t matchID,
                                   std::string_view player, int64_t limit) {
  std::string sql =
      "SELECT ph.timestamp, ph.ring_stage, ph.pos_x, ph.pos_y, ph.pos_z, ph.angles_x, ph.angles_y, "
      "ph.angles_z, ph.current_health, ph.max_health, ph.shield_health, ph.shield_max_health, mp.name, "
      "mp.nucleus_hash FROM position_history ph JOIN match_players mp ON mp.id = ph.match_player_id "
      "WHERE ph.match_id = ?";
  std::vector<Value> args{Value(matchID)};
  if (!player.empty()) {
    sql += " AND mp.nucleus_hash = ?";
    args.emplace_back(player);
  }
  sql += " ORDER BY ph.timestamp, ph.id";
  // A limit of 0 or less adds no LIMIT and returns the whole history; a larger one is cut to
  // kPositionsMaxLimit. Since the order is ascending, a limit keeps the earliest samples, not the
  // latest.
  if (limit > 0) {
    sql += " LIMIT ?";
    args.emplace_back(std::min(limit, kPositionsMaxLimit));
  }
  return detail::rows(ctx, db, sql, args);
}

// Sums the quantities used per ring stage and item. Within a stage the most used item comes first,
// and the item name settles ties.
base::Result<base::List> itemUse(const base::Context& ctx, database::DB& db, int64_t matchID,
                                 std::string_view player) {
  std::string sql = "SELECT iu.ring_stage, iu.item, SUM(iu.quantity) AS total_used FROM item_usage iu ";
  // The match id can be bound before the join is decided, because the join text has no placeholder
  // of its own.
  std::vector<Value> args{Value(matchID)};
  if (!player.empty()) sql += "JOIN match_players mp ON mp.id = iu.match_player_id ";
  // Only 'use' rows count, so other kinds of item event do not raise total_used.
  sql += "WHERE iu.match_id = ? AND iu.event_type = 'use'";
  if (!player.empty()) {
    sql += " AND mp.nucleus_hash = ?";
    args.emplace_back(player);
  }
  sql += " GROUP BY iu.ring_stage, iu.item ORDER BY iu.ring_stage, total_used DESC, iu.item";
  return detail::rows(ctx, db, sql, args);
}

// Totals over the whole match, most used first, with the name settling ties. The limit goes to the
// query as given, without the cap that positions applies.
base::Result<base::List> topItems(const base::Context& ctx, database::DB& db, int64_t matchID, int64_t limit) {
  return detail::rows(ctx, db,
                      "SELECT item AS item_name, SUM(quantity) AS total_used, "
                      "COUNT(DISTINCT match_player_id) AS user_count FROM item_usage "
                      "WHERE match_id = ? AND event_type = 'use' GROUP BY item "
                      "ORDER BY total_used DESC, item_name LIMIT ?",
                      {Value(matchID), Value(limit)});
}

base::Result<base::List> kills(const base::Context& ctx, database::DB& db, int64_t matchID,
                               std::string_view player) {
  // The credited killer: the awarded player when one is stored, else the attacker.
  std::string sql = fmt::format(
      "WITH k AS (SELECT ce.*, CASE WHEN COALESCE(ce.awarded_to_nucleus_hash, '') <> '' "
      "THEN ce.awarded_to_nucleus_hash ELSE ce.attacker_nucleus_hash END AS killer "
      "FROM combat_events ce WHERE ce.match_id = ? AND ce.event_type = 'kill') "
      "SELECT ce.timestamp, ce.ring_stage, ce.killer AS attacker_nucleus_hash, ce.victim_nucleus_hash, "
      "ce.weapon AS weapon_name, {}, a.name AS attacker_name, v.name AS victim_name FROM k ce "
      "LEFT JOIN match_players a ON a.match_id = ce.match_id AND a.nucleus_hash = ce.killer "
      "LEFT JOIN match_players v ON v.match_id = ce.match_id AND v.nucleus_hash = ce.victim_nucleus_hash",
      kPositionColumns);
  // The match id belongs to the placeholder inside the WITH part, which stands ahead of the player
  // filter. The WITH part works out the killer once, so the name join, the filter and the result
  // use the same hash. It is aliased "ce" because kPositionColumns names its columns that way.
  std::vector<Value> args{Value(matchID)};
  if (!player.empty()) {
    // A player's list holds both the kills credited to them and their own deaths, so the hash is
    // bound twice. The match condition sits inside the WITH part, so this OR cannot let in rows of
    // other matches.
    sql += " WHERE ce.killer = ? OR ce.victim_nucleus_hash = ?";
    args.emplace_back(player);
    args.emplace_back(player);
  }
  sql += " ORDER BY ce.timestamp, ce.id";
  return detail::rows(ctx, db, sql, args);
}

// The target's name, team and character come from the history row itself and not from
// match_players, so they show what was stored with that view.
base::Result<base::List> observerViews(const base::Context& ctx, database::DB& db, int64_t matchID) {
  return detail::rows(ctx, db,
                      "SELECT observer_nucleus_hash, observer_name, target_nucleus_hash, target_name, "
                      "target_team_id, target_display_team_id, target_squad_index, target_character, timestamp "
                      "FROM observer_view_history WHERE match_id = ? ORDER BY timestamp, id",
                      {Value(matchID)});
}

// Lists the newest matches first, with the match id settling equal start times. The left join
// keeps matches without a player_combat_stats row, whose damage, kills and other counters are then
// null.
base::Result<base::List> playerHistory(const base::Context& ctx, database::DB& db, std::string_view nucleusHash,
                                       int64_t limit) {
  return detail::rows(
      ctx, db,
      "SELECT m.id AS match_id, m.match_uuid, m.map, m.playlist_name, m.start_timestamp, m.end_timestamp, "
      "mp.character, mp.team_id, mp.is_winner, pcs.total_damage_dealt, pcs.kills, pcs.deaths, pcs.knocks, "
      "pcs.assists FROM match_players mp JOIN matches m ON m.id = mp.match_id "
      "LEFT JOIN player_combat_stats pcs ON pcs.match_id = mp.match_id AND pcs.match_player_id = mp.id "
      "WHERE mp.nucleus_hash = ? ORDER BY m.start_timestamp DESC, m.id DESC LIMIT ?",
      {Value(nucleusHash), Value(limit)});
}

// ---- Team statistics ------------------------------------------------------------

namespace {

// These names serve both as column aliases in the teamStats query and as keys of its entries, so a
// new counter must be added in both places. Placement is not here because it is a minimum, not a
// sum.
constexpr const char* kTeamCounters[] = {"player_count", "total_damage",  "total_kills",  "total_knockdowns",
                                         "total_assists", "total_deaths", "total_revives"};

// The identity of the match the team rows belong to; two empty texts when missing.
base::Result<std::pair<std::string, std::string>> matchIdentity(const base::Context& ctx, database::DB& db,
                                                               int64_t matchID) {
  auto found = detail::rows(ctx, db,
                            "SELECT COALESCE(playlist_name, '') AS playlist_name, COALESCE(map, '') AS map "
                            "FROM matches WHERE id = ?",
                            {Value(matchID)});
  if (!found) return base::Fail(found.error());
  // An unknown match is not an error: teamStats goes on with two empty texts for the playlist and
  // the map.
  if (found->empty()) return std::pair<std::string, std::string>();
  const Value& row = found->front();
  return std::pair{detail::storedText(row["playlist_name"]), detail::storedText(row["map"])};
}

}  // namespace

// Works in two stages: the query groups the players by raw team, then the loop folds raw teams
// into display teams. The second stage is done here because the mapping comes from DisplayTeamID,
// which needs the playlist and the map and may give several raw teams one display team.
base::Result<base::List> teamStats(const base::Context& ctx, database::DB& db, int64_t matchID) {
  auto identity = matchIdentity(ctx, db, matchID);
  if (!identity) return base::Fail(identity.error());
  const auto& [playlist, map] = *identity;

  // Players without a stats row still count in player_count, and COALESCE turns missing sums into
  // 0. The CASE has no ELSE, so placements of 0 or less become null and MIN passes over them; a
  // team without a real placement gets null.
  auto teams = detail::rows(
      ctx, db,
      "SELECT mp.team_id, COALESCE(MAX(mp.team_name), '') AS team_name, COUNT(mp.id) AS player_count, "
      "COALESCE(SUM(pcs.total_damage_dealt), 0) AS total_damage, COALESCE(SUM(pcs.kills), 0) AS total_kills, "
      "COALESCE(SUM(pcs.knocks), 0) AS total_knockdowns, COALESCE(SUM(pcs.assists), 0) AS total_assists, "
      "COALESCE(SUM(pcs.deaths), 0) AS total_deaths, COALESCE(SUM(pcs.revives_given), 0) AS total_revives, "
      "MIN(CASE WHEN mp.final_placement > 0 THEN mp.final_placement END) AS placement "
      "FROM match_players mp "
      "LEFT JOIN player_combat_stats pcs ON pcs.match_id = mp.match_id AND pcs.match_player_id = mp.id "
      "WHERE mp.match_id = ? GROUP BY mp.team_id ORDER BY mp.team_id",
      {Value(matchID)});
  if (!teams) return base::Fail(teams.error());

  const std::string mode = matchstate::DetectMixtapeMode(playlist, map);
  // In these two modes several raw teams can share one display team, so no single stored team name
  // fits and the label is used instead.
  const bool twoTeams = mode == "tdm" || mode == "control";
  std::map<int64_t, base::Map> byDisplay;
  for (const Value& row : *teams) {
    const int64_t raw = counter(row["team_id"]);
    const int64_t display = matchstate::DisplayTeamID(raw, playlist, map);
    // Only the first raw team of a display team creates the entry; later ones add to it. The name
    // is therefore taken from that first row.
    auto [it, fresh] = byDisplay.try_emplace(display);
    base::Map& entry = it->second;
    if (fresh) {
      std::string name;
      if (display == 0) name = "Observer";
      else if (twoTeams) name = detail::teamLabel(display);
      else {
        name = detail::storedText(row["team_name"]);
        if (name.empty()) name = detail::teamLabel(display);
      }
      // data_team_id keeps the first raw team folded in, while data_team_ids collects them.
      // team_id is derived from the display number: 0 gives 1, 1 gives 2 and 3 gives 4. Placement
      // stays null until a positive one is found.
      entry = base::Map{{"team_name", name},
                        {"data_team_id", raw},
                        {"data_team_ids", base::List{}},
                        {"team_id", display < 1 ? int64_t{1} : display + 1},
                        {"display_team_id", display},
                        {"placement", nullptr}};
      // The counters need a starting 0 because the loop below reads the old value before adding to
      // it.
      for (const char* key : kTeamCounters) entry.insert_or_assign(key, int64_t{0});
    }
    entry["data_team_ids"].AsList().emplace_back(raw);
    for (const char* key : kTeamCounters) {
      // The sum is worked out in a plain integer and written back, since the entry holds Values.
      // Two raw teams with 5 and 7 kills give 0 + 5 + 7 = 12.
      int64_t sum = counter(entry[key]);
      matchstate::addSaturating(sum, counter(row[key]));
      entry[key] = sum;
    }
    auto placement = storedInt(row["placement"]);
    if (placement && *placement > 0) {
      auto current = storedInt(entry["placement"]);
      // Keeps the best, meaning lowest, placement: null followed by 5, 3 and 8 ends as 3.
      if (!current || *current > *placement) entry["placement"] = *placement;
    }
  }

  base::List out;
  out.reserve(byDisplay.size());
  for (auto& [display, entry] : byDisplay) out.emplace_back(std::move(entry));
  // Most kills, then most damage; entries equal in both keep display order here, which
  // callers must not rely on.
  std::stable_sort(out.begin(), out.end(), [](const Value& a, const Value& b) {
    int64_t ka = counter(a["total_kills"]), kb = counter(b["total_kills"]);
    if (ka != kb) return ka > kb;
    return counter(a["total_damage"]) > counter(b["total_damage"]);
  });
  return out;
}

// ---- Inventories ---------------------------------------------------------------

base::Result<base::List> inventories(const base::Context& ctx, database::DB& db, int64_t matchID) {
  // The left join keeps snapshots that have no match_players row, with an empty name. The hash
  // settles the order among equal names.
  auto list = detail::rows(ctx, db,
                           "SELECT pis.nucleus_hash, COALESCE(mp.name, '') AS name, pis.timestamp, "
                           "pis.inventory_json FROM player_inventory_snapshots pis "
                           "LEFT JOIN match_players mp ON mp.id = pis.match_player_id "
                           "WHERE pis.match_id = ? ORDER BY name, pis.nucleus_hash",
                           {Value(matchID)});
  if (!list) return list;
  for (Value& row : *list) {
    base::Map& m = row.AsMap();
    // The text is copied out before its key is erased, because it is parsed afterwards.
    std::string text = detail::storedText(m["inventory_json"]);
    m.erase("inventory_json");
    auto decoded = base::ParseJSON(text, base::NumberMode::Double);
    // Text that does not parse becomes an empty list, so one bad row does not fail the whole call
    // and "inventory" is present in every row.
    m.insert_or_assign("inventory", decoded ? std::move(*decoded) : Value(base::List{}));
  }
  return list;
}

}  // namespace velmora::matchdata
