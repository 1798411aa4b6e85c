// The match list, the match summary, the players of a match and the delete.
#include <fmt/core.h>

#include "base/json.h"
#include "base/timeutil.h"
#include "database/database.h"
#include "matchdata/matches.h"
#include "matchdata/rows.h"
#include "matchstate/session.h"

namespace velmora::matchdata {

using base::Value;
using detail::storedInt;

// The zone comes from the process at call time, so the same number reads differently per machine:
// 1767225600 gives "2026-01-01T09:00:00" nine hours ahead of UTC and "2026-01-01T00:00:00" in UTC.
// The text carries no offset, so code that needs an exact instant must keep using the stored
// number.
std::string localStartTime(int64_t unixSeconds) {
  return base::FormatTime(base::FromUnixSeconds(unixSeconds), "%Y-%m-%dT%H:%M:%S", base::Zone::Local);
}

// Limit and offset are bound as given, so keeping them in range is the caller's part. The duration
// here is plain SQL arithmetic: a null end gives null, but a stored end of 0 gives minus the
// start, where matchSummary gives null.
base::Result<base::List> listMatches(const base::Context& ctx, database::DB& db, const MatchListQuery& q) {
  // The player count and the ring events are sub-queries per listed match: the page
  // is cut by the start-time index first, so only its own matches are counted.
  std::string sql =
      "SELECT m.id, m.match_uuid, m.map AS map_name, m.playlist_name, m.start_timestamp, "
      "m.end_timestamp, m.end_state, m.created_at, "
      "(SELECT COUNT(*) FROM match_players mp WHERE mp.match_id = m.id) AS player_count, "
      "m.end_timestamp - m.start_timestamp AS duration_seconds, "
      "(SELECT COUNT(*) FROM ring_events re WHERE re.match_id = m.id) AS ring_event_count "
      "FROM matches m ";
  std::vector<Value> args;
  // The clause and its argument must be added together and before the paging part, because the
  // placeholders are positional: with a map the arguments are map, limit, offset, without one
  // limit, offset.
  if (!q.map.empty()) {
    sql += "WHERE m.map = ? ";
    args.emplace_back(q.map);
  }
  sql += "ORDER BY m.start_timestamp DESC LIMIT ? OFFSET ?";
  args.emplace_back(q.limit);
  args.emplace_back(q.offset);
  auto list = detail::rows(ctx, db, sql, args);
  if (!list) return list;
  for (Value& row : *list) {
    // A missing or non-integer start gives no value and 0 counts as no start. Both leave
    // "start_time" out of the row, where formatting 0 would show a date at the 1970 epoch.
    auto start = storedInt(row["start_timestamp"]);
    if (start && *start != 0) row.AsMap().insert_or_assign("start_time", localStartTime(*start));
  }
  return list;
}

// The match row is read first because it alone decides whether the match exists. The recording
// context is a second statement, and the flag and duration are then worked out in memory from the
// columns already read.
base::Result<base::Map> matchSummary(const base::Context& ctx, database::DB& db, int64_t matchID) {
  // Totals are sub-queries over the whole match, not a join: a player without a
  // statistics row adds nothing and no row counts twice.
  auto found = detail::rows(
      ctx, db,
      "SELECT m.id, m.match_uuid, m.map AS map_name, m.playlist_name, m.playlist_desc, m.datacenter, "
      "m.aim_assist_on, m.server_id, m.start_timestamp, m.end_timestamp, m.end_state, "
      "m.current_ring_stage, m.created_at, "
      "(SELECT COUNT(*) FROM match_players WHERE match_id = m.id) AS player_count, "
      "(SELECT COUNT(DISTINCT team_id) FROM match_players WHERE match_id = m.id) AS team_count, "
      "(SELECT COALESCE(SUM(total_damage_dealt), 0) FROM player_combat_stats WHERE match_id = m.id) "
      "AS total_damage, "
      "(SELECT COALESCE(SUM(kills), 0) FROM player_combat_stats WHERE match_id = m.id) AS total_kills, "
      "(SELECT COALESCE(SUM(knocks), 0) FROM player_combat_stats WHERE match_id = m.id) AS total_knocks, "
      "(SELECT COALESCE(SUM(assists), 0) FROM player_combat_stats WHERE match_id = m.id) AS total_assists "
      "FROM matches m WHERE m.id = ?",
      {Value(matchID)});
  if (!found) return base::Fail(found.error());
  if (found->empty()) return base::Fail(database::ErrNoRows);
  // Taking the row out of the list relies on the empty check above; from here on the summary owns
  // the values and the list is not read again.
  base::Map summary = std::move(found->front().AsMap());

  auto context = db.QueryRow(ctx, "SELECT context_json FROM match_recording_context WHERE match_id = ?", matchID);
  // A match without a context row is normal, so ErrNoRows is let through here. Returned as an
  // error it would tell the caller that the match itself does not exist. Other errors fail the
  // whole summary.
  if (!context && !context.error().Is(database::ErrNoRows)) return base::Fail(context.error());
  if (context) {
    std::string text;
    // Failing to read the column is a database error and ends the call, unlike text that was read
    // but does not parse.
    if (auto st = context->Scan(text); !st) return base::Fail(st.error());
    // The context is frozen at the match's setup and never changes; a text damaged
    // outside the program must not hide the match itself.
    if (auto decoded = base::ParseJSON(text, base::NumberMode::Double))
      summary.insert_or_assign("recording_context", std::move(*decoded));
  }

  // The stored number is replaced under its own key by a boolean, so it has to be read first. Null
  // and 0 both become false.
  auto aim = storedInt(summary["aim_assist_on"]);
  summary.insert_or_assign("aim_assist_on", aim.has_value() && *aim != 0);

  auto start = storedInt(summary["start_timestamp"]);
  auto end = storedInt(summary["end_timestamp"]);
  // Starts out as null and is inserted whatever happens, so the key is present even without a
  // usable time. 1767225600 to 1767227100 gives 1500; an end of 0 leaves null.
  Value duration;
  if (start && end && *start != 0 && *end != 0) duration = Value(*end - *start);
  summary.insert_or_assign("duration_seconds", std::move(duration));
  return summary;
}

namespace {
// The combat statistics of a player row, left-joined on the statistics' own key.
constexpr std::string_view kStatsJoin =
    "LEFT JOIN player_combat_stats pcs ON pcs.match_id = mp.match_id AND pcs.match_player_id = mp.id ";
}  // namespace

// The left join keeps players without a statistics row, and the final sort on the row id makes the
// order repeatable when team and damage are equal.
base::Result<base::List> matchPlayers(const base::Context& ctx, database::DB& db, int64_t matchID) {
  return detail::rows(
      ctx, db,
      fmt::format(
          "SELECT mp.id, mp.nucleus_hash, mp.name, mp.team_id, mp.team_name, mp.squad_index, "
          "mp.character AS character_name, mp.skin, mp.hardware_name, mp.is_winner, mp.final_placement, "
          "mp.connected_at, mp.disconnected_at, pcs.total_damage_dealt, pcs.total_damage_taken, pcs.kills, "
          "pcs.deaths, pcs.knocks AS knockdowns, pcs.times_knocked, pcs.assists, pcs.revives_given, "
          "pcs.revives_received, pcs.respawns_given, pcs.grenades_thrown, pcs.abilities_used "
          "FROM match_players mp {}"
          "WHERE mp.match_id = ? ORDER BY mp.team_id, pcs.total_damage_dealt DESC NULLS LAST, mp.id",
          kStatsJoin),
      {Value(matchID)});
}

// Callers have three outcomes to tell apart: an error when a statement fails, an empty optional
// when the match has no such player, and the filled map.
base::Result<std::optional<base::Map>> playerStats(const base::Context& ctx, database::DB& db, int64_t matchID,
                                                   std::string_view nucleusHash) {
  auto found = detail::rows(
      ctx, db,
      fmt::format(
          "SELECT mp.id, mp.id AS match_player_id, mp.match_id, mp.nucleus_hash, mp.name, mp.team_id, "
          "mp.team_name, mp.squad_index, mp.character, mp.skin, mp.hardware_name, mp.is_winner, "
          "mp.final_placement, pcs.total_damage_dealt, pcs.total_damage_taken, pcs.kills, pcs.deaths, "
          "pcs.knocks, pcs.times_knocked, pcs.assists, pcs.revives_given, pcs.revives_received, "
          "pcs.respawns_given, pcs.grenades_thrown, pcs.abilities_used "
          "FROM match_players mp {}WHERE mp.match_id = ? AND mp.nucleus_hash = ?",
          kStatsJoin),
      {Value(matchID), Value(nucleusHash)});
  if (!found) return base::Fail(found.error());
  if (found->empty()) return std::optional<base::Map>();
  base::Map player = std::move(found->front().AsMap());
  // Weapon rows hang on the player's row id, not on the hash, so the id comes from the row just
  // found. Equal damage falls back to the weapon name.
  auto weapons = detail::rows(ctx, db,
                              "SELECT weapon, damage_dealt, kills, knocks, shots_fired FROM weapon_stats "
                              "WHERE match_id = ? AND match_player_id = ? ORDER BY damage_dealt DESC, weapon",
                              {Value(matchID), player["id"]});
  // A failed weapon query fails the call, so an empty "weapons" list means that no rows are
  // stored.
  if (!weapons) return base::Fail(weapons.error());
  player.insert_or_assign("weapons", std::move(*weapons));
  return std::optional<base::Map>(std::move(player));
}

// The null test must stay first, since the last operand calls through the pointer. Ids of zero or
// below are turned away before the compare, whatever number the recorder reports.
bool protectsMatch(const matchstate::Session* recorder, int64_t matchID) {
  return recorder != nullptr && matchID > 0 && recorder->CurrentMatchID() == matchID;
}

base::Result<bool> deleteMatch(const base::Context& ctx, database::DB& db, int64_t matchID) {
  // Set inside the transaction but read after it succeeded, so a transaction that fails after the
  // statement ran is reported as an error and not as a completed delete.
  bool deleted = false;
  auto st = db.WithTx(ctx, [&](database::Tx& tx) -> base::Status {
    auto r = tx.Exec("DELETE FROM matches WHERE id = ?", matchID);
    if (!r) return base::Fail(r.error());
    deleted = r->rows_affected > 0;
    return {};
  });
  if (!st) return base::Fail(st.error());
  return deleted;
}

}  // namespace velmora::matchdata
