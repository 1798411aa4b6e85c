/*
 * Builds the movement reply of a match in three stages: SQL reads, shaping of the rows in memory,
 * and assembly in movementData. The first activity time of a player opens a stretch, death and
 * return events close and reopen it, and position samples outside the stretches are dropped.
 * Player statistics and the timeline are then worked out from the samples that remain. The shaping
 * relies on the time order that the reads ask for, and on start times above zero.
 */
#include "matchdata/movement.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/convert.h"
#include "base/strings.h"
#include "database/database.h"
#include "matchdata/matches.h"
#include "matchdata/rows.h"

namespace velmora::matchdata {

using base::List;
using base::Map;
using base::Value;

namespace {

// A hash that is not text counts as empty.
std::string hashOf(const Map& row, std::string_view key) { return detail::storedText(base::member(row, key)); }

// Takes only a value already held as an integer; a text such as "130" gives nullopt, and the
// callers skip that time rather than convert it.
std::optional<int64_t> integerOf(const Map& row, std::string_view key) {
  const Value& v = base::member(row, key);
  if (v.IsInt()) return v.AsInt();
  return std::nullopt;
}

Value mapValue(const ActivityStarts& starts) {
  Map m;
  for (const auto& [hash, t] : starts) m[hash] = t;
  return m;
}

Value mapValue(const ActiveIntervals& intervals) {
  Map m;
  for (const auto& [hash, list] : intervals) {
    List l;
    for (const auto& i : list) l.emplace_back(i.ToValue());
    m[hash] = std::move(l);
  }
  return m;
}

}  // namespace

// Each bound carries its own inclusive flag. A track from 100 to a kill at 150 contains both 100
// and 150; one reopened by a respawn at 200 starts after it, so 200 is out and 201 is in. Without
// an end only the start counts.
bool MovementActiveInterval::Contains(int64_t t) const {
  const bool afterStart = t > startTimestamp || (t == startTimestamp && startInclusive);
  const bool beforeEnd = !endTimestamp || t < *endTimestamp || (t == *endTimestamp && endInclusive);
  return afterStart && beforeEnd;
}

Map MovementActiveInterval::ToValue() const {
  return Map{{"start_timestamp", startTimestamp},
             {"start_inclusive", startInclusive},
             {"end_timestamp", endTimestamp ? Value(*endTimestamp) : Value()},
             {"end_inclusive", endInclusive}};
}

// ---- Reads ------------------------------------------------------------------------

base::Result<List> queryPositionRows(const base::Context& ctx, database::DB& db, int64_t matchID,
                                     std::string_view player) {
  std::string sql =
      "SELECT ph.timestamp, ph.ring_stage, ph.pos_x, ph.pos_y, ph.pos_z, ph.angles_x, ph.angles_y, ph.angles_z, "
      "ph.current_health, ph.max_health, ph.shield_health, ph.shield_max_health, mp.name, mp.nucleus_hash, "
      "mp.team_id, mp.team_name, mp.squad_index, mp.character AS character_name "
      "FROM position_history ph JOIN match_players mp ON mp.id = ph.match_player_id WHERE ph.match_id = ?";
  std::vector<Value> args{Value(matchID)};
  if (!player.empty()) {
    sql += " AND mp.nucleus_hash = ?";
    args.emplace_back(player);
  }
  // The time order matters later: movementTimeline may take the first kept row as the start. The
  // id settles samples with the same timestamp.
  sql += " ORDER BY ph.timestamp, ph.id";
  return detail::rows(ctx, db, sql, args);
}

base::Result<List> queryDamageRows(const base::Context& ctx, database::DB& db, int64_t matchID,
                                   std::string_view player) {
  // Both players need a row in this match, as the two inner joins drop other events; hits on
  // oneself and within a team are filtered out too. The braces take the shared position columns.
  std::string sql = fmt::format(
      "SELECT ce.id, ce.event_type, ce.timestamp, ce.attacker_nucleus_hash, ce.victim_nucleus_hash, "
      "ce.weapon AS weapon_name, COALESCE(ce.damage_amount, 0) AS damage, {}, a.name AS attacker_name, "
      "v.name AS victim_name FROM combat_events ce "
      "JOIN match_players a ON a.match_id = ce.match_id AND a.nucleus_hash = ce.attacker_nucleus_hash "
      "JOIN match_players v ON v.match_id = ce.match_id AND v.nucleus_hash = ce.victim_nucleus_hash "
      "WHERE ce.match_id = ? AND ce.event_type IN ('damage', 'knockdown') "
      "AND ce.attacker_nucleus_hash <> ce.victim_nucleus_hash AND a.team_id <> v.team_id",
      detail::kPositionColumns);
  std::vector<Value> args{Value(matchID)};
  if (!player.empty()) {
    // The player may stand on either side, and each question mark takes its own argument, hence
    // the hash goes in twice.
    sql += " AND (ce.attacker_nucleus_hash = ? OR ce.victim_nucleus_hash = ?)";
    args.emplace_back(player);
    args.emplace_back(player);
  }
  sql += " ORDER BY ce.timestamp, ce.id";
  return detail::rows(ctx, db, sql, args);
}

base::Result<List> queryMovementPlayers(const base::Context& ctx, database::DB& db, int64_t matchID) {
  // The left join keeps players without samples; counting ph.id then gives 0, where COUNT(*) would
  // give 1 for the row of nulls.
  return detail::rows(ctx, db,
                      "SELECT mp.nucleus_hash, mp.name, mp.team_id, mp.team_name, mp.squad_index, "
                      "mp.character AS character_name, mp.final_placement, mp.is_winner, "
                      "COUNT(ph.id) AS position_count, MIN(ph.timestamp) AS first_timestamp, "
                      "MAX(ph.timestamp) AS last_timestamp FROM match_players mp "
                      "LEFT JOIN position_history ph ON ph.match_player_id = mp.id AND ph.match_id = mp.match_id "
                      "WHERE mp.match_id = ? GROUP BY mp.id ORDER BY mp.team_id, mp.squad_index, mp.name",
                      {Value(matchID)});
}

base::Result<List> queryRingEventRows(const base::Context& ctx, database::DB& db, int64_t matchID) {
  return detail::rows(ctx, db,
                      "SELECT event_type, timestamp, stage, center_x, center_y, center_z, current_radius, "
                      "end_radius, shrink_duration FROM ring_events WHERE match_id = ? ORDER BY stage, timestamp, id",
                      {Value(matchID)});
}

base::Result<ActivityStarts> queryMovementActivityStarts(const base::Context& ctx, database::DB& db,
                                                         int64_t matchID) {
  // Three sources are merged and the earliest time per player wins. UNION ALL is enough because
  // repeats do not change a minimum, and ?1 names the one bound match id in all three places.
  auto got = detail::rows(
      ctx, db,
      "SELECT hash AS nucleus_hash, MIN(t) AS timestamp FROM ("
      "SELECT mp.nucleus_hash AS hash, iu.timestamp AS t FROM item_usage iu "
      "JOIN match_players mp ON mp.id = iu.match_player_id AND mp.match_id = iu.match_id "
      "WHERE iu.match_id = ?1 AND LOWER(iu.event_type) IN ('pickup', 'use') "
      "UNION ALL SELECT mp.nucleus_hash, ae.timestamp FROM ability_events ae "
      "JOIN match_players mp ON mp.id = ae.match_player_id AND mp.match_id = ae.match_id WHERE ae.match_id = ?1 "
      "UNION ALL SELECT mp.nucleus_hash, ce.timestamp FROM combat_events ce "
      "JOIN match_players mp ON mp.match_id = ce.match_id AND mp.nucleus_hash = ce.attacker_nucleus_hash "
      "WHERE ce.match_id = ?1 AND COALESCE(ce.attacker_nucleus_hash, '') <> '' "
      "AND LOWER(ce.event_type) IN ('damage', 'knockdown', 'kill')) GROUP BY hash",
      {Value(matchID)});
  if (!got) return base::Fail(got.error());
  ActivityStarts starts;
  for (const Value& row : *got) {
    const Map& m = row.AsMap();
    std::string hash = hashOf(m, "nucleus_hash");
    auto t = integerOf(m, "timestamp");
    // A player left out here gets no stretch, so later all of that player's samples are dropped.
    // Requiring a time above 0 also lets the shaping code use 0 for "not set".
    if (!hash.empty() && t && *t > 0) starts[std::move(hash)] = *t;
  }
  return starts;
}

// Walks the events once, closing the victim's last stretch or adding one after it. With a start at
// 100, a kill at 150, a respawn at 200 and a revive at 210, the result is 100 to 150 with both
// ends in, then an open stretch after 200; the revive finds it open and changes nothing.
ActiveIntervals buildActiveIntervals(const ActivityStarts& starts, const List& lifeEvents) {
  ActiveIntervals out;
  for (const auto& [hash, start] : starts) out[hash].push_back({start, true, std::nullopt, false});
  for (const Value& row : lifeEvents) {
    const Map& m = row.AsMap();
    auto t = integerOf(m, "timestamp");
    auto it = out.find(hashOf(m, "victim_nucleus_hash"));
    // Events before the first activity are ignored, one in the same second is not. The end check
    // has to come before it->first is read; the lookup in starts cannot miss, because the keys of
    // out come from there.
    if (!t || it == out.end() || *t < starts.find(it->first)->second) continue;
    const std::string type = base::ToLower(detail::storedText(base::member(m, "event_type")));
    auto& list = it->second;
    MovementActiveInterval& last = list.back();
    if (type == "kill" || type == "squad_eliminated") {
      // The first death closes the stretch and fixes whether its last second counts; a later one,
      // even in the same second, changes nothing.
      if (!last.endTimestamp) {
        last.endTimestamp = *t;
        last.endInclusive = type == "kill";
      }
    } else if (type == "revive" || type == "respawn") {
      // A return counts only after a death. push_back may reallocate the list, so last must not be
      // used after it.
      if (last.endTimestamp) list.push_back({*t, false, std::nullopt, false});
    }
  }
  return out;
}

base::Result<ActiveIntervals> queryMovementActiveIntervals(const base::Context& ctx, database::DB& db,
                                                           int64_t matchID, const ActivityStarts& starts) {
  auto events = detail::rows(ctx, db,
                             "SELECT event_type, timestamp, victim_nucleus_hash FROM combat_events "
                             "WHERE match_id = ? AND LOWER(event_type) IN ('kill', 'squad_eliminated', 'revive', "
                             "'respawn') AND COALESCE(victim_nucleus_hash, '') <> '' ORDER BY timestamp, id",
                             {Value(matchID)});
  if (!events) return base::Fail(events.error());
  return buildActiveIntervals(starts, *events);
}

// ---- Shaping ------------------------------------------------------------------------

List filterMovementPositionsByActivity(List positions, const ActiveIntervals& intervals) {
  List kept;
  for (Value& row : positions) {
    Map& m = row.AsMap();
    auto t = integerOf(m, "timestamp");
    auto it = intervals.find(hashOf(m, "nucleus_hash"));
    if (!t || it == intervals.end()) continue;
    for (size_t i = 0; i < it->second.size(); ++i) {
      if (!it->second[i].Contains(*t)) continue;
      // m refers into row, so the index must be written before the row is moved away.
      m["movement_segment"] = static_cast<int64_t>(i);
      kept.emplace_back(std::move(row));
      break;
    }
  }
  return kept;
}

// Gathers count, first and last time per hash from the kept samples, then writes them to the
// player rows. Players without kept samples get a count of 0 and null times, which replaces what
// the query counted over all samples.
void applyMovementActivityStats(List& players, const List& kept, const ActivityStarts& starts) {
  struct Stats {
    int64_t count = 0, first = 0, last = 0;
  };
  std::map<std::string, Stats, std::less<>> stats;
  for (const Value& row : kept) {
    const Map& m = row.AsMap();
    std::string hash = hashOf(m, "nucleus_hash");
    auto t = integerOf(m, "timestamp");
    if (hash.empty() || !t) continue;
    Stats& s = stats[hash];
    ++s.count;
    // 0 means that no time is stored yet; kept samples lie at or after a start above 0, so it
    // cannot be a real time.
    if (s.first == 0 || *t < s.first) s.first = *t;
    s.last = std::max(s.last, *t);
  }
  for (Value& row : players) {
    if (!row.IsMap()) continue;
    Map& m = row.AsMap();
    const std::string hash = hashOf(m, "nucleus_hash");
    auto start = starts.find(hash);
    m["activity_start_timestamp"] = start == starts.end() ? Value() : Value(start->second);
    auto s = stats.find(hash);
    const int64_t count = s == stats.end() ? 0 : s->second.count;
    m["position_count"] = count;
    m["first_timestamp"] = count > 0 ? Value(s->second.first) : Value();
    m["last_timestamp"] = count > 0 ? Value(s->second.last) : Value();
  }
}

// Start and end fall back separately. The start is the earliest activity, else the first kept time
// above 0, else that of the summary; the end is the latest kept time, else that of the summary. A
// start of 100 and a last sample at 460 give 360 seconds.
Map movementTimeline(const Map& summary, const List& kept, const ActivityStarts& starts) {
  int64_t start = 0, end = 0;
  for (const auto& [hash, t] : starts)
    if (t > 0 && (start == 0 || t < start)) start = t;
  if (start == 0) {
    for (const Value& row : kept) {
      auto t = integerOf(row.AsMap(), "timestamp");
      if (t && *t > 0) {
        start = *t;
        break;
      }
    }
  }
  for (const Value& row : kept)
    if (auto t = integerOf(row.AsMap(), "timestamp"); t && *t > 0) end = std::max(end, *t);
  if (start == 0) start = integerOf(summary, "start_timestamp").value_or(0);
  if (end == 0) end = integerOf(summary, "end_timestamp").value_or(0);
  // Without kept samples the summary's end may lie before the start; raising it keeps the duration
  // from going negative.
  end = std::max(end, start);
  return Map{{"start_timestamp", start}, {"end_timestamp", end}, {"duration_seconds", end - start}};
}

// ---- The reply ------------------------------------------------------------------------

base::Result<Map> movementData(const base::Context& ctx, database::DB& db, const MapFolder& folder,
                               int64_t matchID, std::string_view player) {
  auto summary = matchSummary(ctx, db, matchID);
  if (!summary) return base::Fail(summary.error());

  // Every read runs, even after an earlier one failed; their errors are joined.
  std::vector<base::Error> errors;
  auto take = [&errors](auto&& result, std::string_view what) {
    std::decay_t<decltype(*result)> value{};
    if (result) value = std::move(*result);
    else errors.push_back(base::Error::Wrap(fmt::format("movement {}", what), result.error()));
    return value;
  };
  List positions = take(queryPositionRows(ctx, db, matchID, player), "positions");
  // The qualifier is needed: inside its own initialiser, the name kills already means the local
  // list.
  List kills = take(matchdata::kills(ctx, db, matchID, player), "kills");
  List damage = take(queryDamageRows(ctx, db, matchID, player), "damage events");
  List players = take(queryMovementPlayers(ctx, db, matchID), "players");
  ActivityStarts starts = take(queryMovementActivityStarts(ctx, db, matchID), "activity starts");
  ActiveIntervals intervals = take(queryMovementActiveIntervals(ctx, db, matchID, starts), "active intervals");
  List rings = take(queryRingEventRows(ctx, db, matchID), "ring events");
  if (!errors.empty()) return base::Fail(base::Error::Join(errors));

  // The starts and stretches were read for the whole match, so they are cut down to the wanted
  // player before the timeline is taken from them. The player list stays whole; the others get a
  // null start and a count of 0.
  if (const std::string wanted = base::TrimSpace(player); !wanted.empty()) {
    ActivityStarts oneStart;
    ActiveIntervals oneList;
    if (auto s = starts.find(wanted); s != starts.end()) {
      oneStart.emplace(s->first, s->second);
      if (auto i = intervals.find(wanted); i != intervals.end()) oneList.emplace(i->first, i->second);
    }
    starts = std::move(oneStart);
    intervals = std::move(oneList);
  }

  List kept = filterMovementPositionsByActivity(std::move(positions), intervals);
  applyMovementActivityStats(players, kept, starts);
  Map timeline = movementTimeline(*summary, kept, starts);

  const Value& mapName = base::member(*summary, "map_name");
  // Copied, because mapName refers into the summary, which is moved into the reply below.
  const std::string name = mapName.IsText() ? mapName.AsText() : "";
  auto resolved = resolveMapMapping(ctx, &db, folder, name);
  if (resolved.error) return base::Fail(*resolved.error);
  const std::string& image = resolved.mapping.image();
  const Value imageValue = image.empty() ? Value() : Value(image);

  return Map{{"success", true},
             {"match", std::move(*summary)},
             {"map_name", name},
             {"players", std::move(players)},
             {"positions", std::move(kept)},
             {"kills", std::move(kills)},
             {"damage_events", std::move(damage)},
             {"ring_events", std::move(rings)},
             {"timeline", std::move(timeline)},
             {"movement_start_rule", std::string(kMovementStartRule)},
             {"activity_start_timestamps", mapValue(starts)},
             {"movement_active_intervals", mapValue(intervals)},
             {"map_image", imageValue},
             {"mapped_image", imageValue},
             {"affine", affineValue(resolved.mapping.affine)}};
}

}  // namespace velmora::matchdata
