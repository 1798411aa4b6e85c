// The save: one recorded match written into the database and scored, in one
// transaction that replaces every row of the match (so a retry, or a recovery after a
// save that did succeed, leaves exactly one copy).
#include <cmath>
#include <map>

#include "base/json.h"
#include "database/database.h"
#include "matchstate/live_points.h"
#include "matchstate/session.h"
#include "points/calculator.h"
#include "points/match_points_store.h"
#include "points/scoring.h"

namespace velmora::matchstate {

using base::Value;
using database::Tx;

namespace {

using PlayerIDs = std::map<std::string, int64_t>;

// Reduces an Exec result to success or its error. Each insert below can then be tested in an if
// and its failure returned at once, which ends the save at the first statement that fails.
base::Status ok(const base::Result<database::ExecResult>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

// NULL when the member is absent or null (or the object is), else floatValue.
Value nullableCoord(const Object& o, const char* key) {
  // An Object may be empty, as when an event carried no position. The column then gets NULL,
  // because a 0 would read as a real coordinate.
  if (!o) return Value();
  auto it = o->find(key);
  if (it == o->end() || it->second.IsNull()) return Value();
  return Value(floatValue(it->second));
}
// Always a number. SQLite stores a NaN as NULL, which the NOT NULL position columns
// refuse: one NaN coordinate from the game must not fail the whole save, so it is 0,
// as it reads back from the recovery file (where it is written as null).
double plainCoord(const Object& o, const char* key) {
  if (!o) return 0;
  auto it = o->find(key);
  // A missing member counts as 0 here, where nullableCoord would give NULL. A position of x = 3, y
  // = NaN and no z is stored as 3, 0, 0.
  double d = it == o->end() ? 0 : floatValue(it->second);
  return std::isnan(d) ? 0 : d;
}
// A figure that is absent, or that intValue does not accept, becomes NULL. Stored as 0 it could
// not be told from a player whose health had really run out.
Value nullableHealth(const Object& o, const char* key) {
  if (!o) return Value();
  auto it = o->find(key);
  if (it == o->end()) return Value();
  auto [n, okInt] = intValue(it->second);
  return okInt ? Value(n) : Value();
}

// Runs after the player rows are in, since ids maps each nucleus hash to its new match_players id.
// Combat, ring and observer rows carry hashes or no player at all, so they are written for unknown
// players too. Position and item rows need the id and are skipped without it.
base::Status persistEvents(Tx& tx, const Snapshot& s, const PlayerIDs& ids) {
  const int64_t m = s.MatchID;
  // Attacker and victim are stored by hash, so an event naming somebody who has no player row
  // still gets its own row.
  for (const CombatEvent& c : s.Combat) {
    if (auto st = ok(tx.Exec(
            "INSERT INTO combat_events (match_id, event_type, timestamp, ring_stage, "
            "attacker_nucleus_hash, victim_nucleus_hash, weapon, damage_amount, "
            "awarded_to_nucleus_hash, attacker_pos_x, attacker_pos_y, attacker_pos_z, "
            "victim_pos_x, victim_pos_y, victim_pos_z) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            database::Params{m, c.Type, c.Timestamp, c.RingStage, c.AttackerHash, c.VictimHash,
                             c.Weapon, c.Damage, c.AwardedToHash,
                             nullableCoord(c.AttackerPos, "x"), nullableCoord(c.AttackerPos, "y"),
                             nullableCoord(c.AttackerPos, "z"), nullableCoord(c.VictimPos, "x"),
                             nullableCoord(c.VictimPos, "y"), nullableCoord(c.VictimPos, "z")}));
        !st)
      return st;
  }
  for (const RingEvent& r : s.Rings) {
    if (auto st = ok(tx.Exec(
            "INSERT INTO ring_events (match_id, event_type, timestamp, stage, center_x, "
            "center_y, center_z, current_radius, end_radius, shrink_duration) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            database::Params{m, r.Type, r.Timestamp, r.Stage, nullableCoord(r.Center, "x"),
                             nullableCoord(r.Center, "y"), nullableCoord(r.Center, "z"),
                             r.CurrentRadius, r.EndRadius, r.ShrinkDuration}));
        !st)
      return st;
  }
  for (const PositionSample& p : s.Positions) {
    auto id = ids.find(p.NucleusHash);
    // The row must refer to a match_players id. A sample whose hash is not in Players is left out
    // and the save goes on.
    if (id == ids.end()) continue;
    if (auto st = ok(tx.Exec(
            "INSERT INTO position_history (match_id, match_player_id, timestamp, ring_stage, "
            "pos_x, pos_y, pos_z, angles_x, angles_y, angles_z, current_health, max_health, "
            "shield_health, shield_max_health) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            database::Params{m, id->second, p.Timestamp, p.RingStage, plainCoord(p.Position, "x"),
                             plainCoord(p.Position, "y"), plainCoord(p.Position, "z"),
                             nullableCoord(p.Angles, "x"), nullableCoord(p.Angles, "y"),
                             nullableCoord(p.Angles, "z"),
                             nullableHealth(p.Health, "current_health"),
                             nullableHealth(p.Health, "max_health"),
                             nullableHealth(p.Health, "shield_health"),
                             nullableHealth(p.Health, "shield_max_health")}));
        !st)
      return st;
  }
  for (const ObserverView& o : s.ObserverViews) {
    if (auto st = ok(tx.Exec(
            "INSERT INTO observer_view_history (match_id, observer_nucleus_hash, observer_name, "
            "target_nucleus_hash, target_name, target_team_id, target_display_team_id, "
            "target_squad_index, target_character, timestamp) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            m, o.ObserverHash, o.ObserverName, o.TargetHash, o.TargetName, o.TargetTeamID,
            o.TargetDisplayTeamID, o.TargetSquadIndex, o.TargetCharacter, o.Timestamp));
        !st)
      return st;
  }
  for (const auto& [hash, inv] : s.Inventories) {
    // Unlike a position, an inventory without a player row is kept, with a NULL match_player_id
    // and the hash to tell whose it is. One without a recorded time gets timestamp 0.
    auto id = ids.find(hash);
    auto t = s.InventoryTimes.find(hash);
    std::string json = base::WriteJSON(Value(sortedInventory(inv)));
    if (auto st = ok(tx.Exec(
            "INSERT OR REPLACE INTO player_inventory_snapshots (match_id, match_player_id, "
            "nucleus_hash, timestamp, inventory_json) VALUES (?, ?, ?, ?, ?)",
            database::Params{m, id == ids.end() ? Value() : Value(id->second), hash,
                             t == s.InventoryTimes.end() ? int64_t{0} : t->second, json}));
        !st)
      return st;
  }
  for (const ItemEvent& i : s.Items) {
    auto id = ids.find(i.NucleusHash);
    if (id == ids.end()) continue;
    // One list feeds two tables. These five types go to ability_events, which has no quantity
    // column, so the quantity of a "grenade" entry is not stored. Other types go to item_usage
    // together with their quantity.
    bool ability = i.Type == "ability" || i.Type == "tactical" || i.Type == "ultimate" ||
                   i.Type == "passive" || i.Type == "grenade";
    base::Result<database::ExecResult> r =
        ability ? tx.Exec("INSERT INTO ability_events (match_id, match_player_id, timestamp, "
                          "ring_stage, event_type, linked_entity) VALUES (?, ?, ?, ?, ?, ?)",
                          m, id->second, i.Timestamp, i.RingStage, i.Type, i.Item)
                : tx.Exec("INSERT INTO item_usage (match_id, match_player_id, timestamp, "
                          "ring_stage, event_type, item, quantity) VALUES (?, ?, ?, ?, ?, ?, ?)",
                          m, id->second, i.Timestamp, i.RingStage, i.Type, i.Item, i.Quantity);
    if (auto st = ok(r); !st) return st;
  }
  return {};
}

// Scores the match from the snapshot in memory and inserts the results one by one, so some may
// already be in the table when a later one fails; persist deals with that. Errors are passed on
// unchanged because persist tests them for ErrInvalidScoringData.
base::Status persistPoints(Tx& tx, const Snapshot& s, const PlayerIDs& ids,
                           const itemfilter::CandidateFunc& candidate,
                           const points::Settings& settings) {
  points::MatchRows rows = ScoringRows(s, ids, /*live=*/false);
  auto results =
      points::CalculateRowsChecked(rows.Players, rows.Weapons, rows.Items, rows.Combat, settings, candidate);
  if (!results) return base::Fail(results.error());
  for (const points::Result& r : *results)
    if (auto st = points::insertResult(tx, s.MatchID, r); !st) return st;
  return {};
}

}  // namespace

// Called by finalizeLocked and by Recover, with a snapshot that must not change until it returns.
// Hooks, settings and item filter are fetched before the transaction opens, so a failure there
// leaves the database rows as they were. The callback may run more than once, which is why it
// starts with the deletes and keeps its own state in locals.
base::Status Session::persist(const base::Context& ctx, const Snapshot& s) const {
  // createMatchRow sets MatchID from the inserted row, so 0 means that there is no row to fill.
  // The uuid is needed as well: the row is looked up by it below.
  if (s.MatchID == 0 || s.MatchUUID.empty()) return base::Fail("invalid match snapshot");
  if (!db_) return base::Fail(database::ErrClosed);
  std::shared_ptr<points::Calculator> calc;
  itemfilter::CandidateFunc attached;
  {
    // The lock covers just the two copies. It has to be released before EffectivePointSettings,
    // which locks mu_ again through PointCalculator; a thread may not lock a std::shared_mutex it
    // already holds.
    std::shared_lock r(mu_);
    calc = pointCalculator_;
    attached = itemCandidate_;
  }
  // Stays empty when no calculator is attached. The match is then saved without points.
  std::optional<points::Settings> settings;
  if (calc) {
    auto eff = EffectivePointSettings(ctx, &s);
    if (!eff) return base::Fail(eff.error());
    settings = std::move(*eff);
  }
  auto candidate = points::RecordingItemFilter(ctx, *db_, s.MatchID, attached);
  if (!candidate) return base::Fail(candidate.error());

  return db_->WithTxRetry(ctx, timings_.saveBusyWait, [&](Tx& tx) -> base::Status {
    auto idRow = tx.QueryRow("SELECT id FROM matches WHERE match_uuid = ?", s.MatchUUID);
    if (!idRow) return base::Fail(idRow.error());  // no row: unchanged, recovery relies on it
    int64_t id = 0;
    if (auto st = idRow->Scan(id); !st) return st;
    // The statements below go by s.MatchID. If the uuid now belongs to row 9 while the snapshot
    // says 7, they would replace the rows of a different match.
    if (id != s.MatchID) return base::Fail("match identity changed before finalization");

    // The tables that hold a match_player_id are emptied before match_players, so no row is left
    // pointing at a deleted player. A table that the save starts to fill must be added here too,
    // or a second save would double its rows. The names come from this fixed list, as SQL cannot
    // bind a table name as a parameter.
    for (const char* table :
         {"match_player_points", "player_inventory_snapshots", "item_usage", "ability_events",
          "position_history", "weapon_stats", "ring_stage_stats", "player_combat_stats",
          "combat_events", "ring_events", "observer_view_history", "match_players"}) {
      if (auto st = ok(tx.Exec(fmt::format("DELETE FROM {} WHERE match_id = ?", table), s.MatchID));
          !st)
        return st;
    }
    // Set in the same transaction as the rows. abandonFailedMatch marks a match as failed only
    // while end_timestamp is NULL, so a match that was saved keeps its real end state.
    if (auto st = ok(tx.Exec("UPDATE matches SET end_timestamp = ?, end_state = ?, "
                             "current_ring_stage = ? WHERE id = ? AND match_uuid = ?",
                             s.EndTimestamp, s.EndState, s.RingStage, s.MatchID, s.MatchUUID));
        !st)
      return st;

    // Local to the callback on purpose: a repeated run inserts the players again under new ids,
    // and ids from the earlier run would point at rows that were rolled back.
    PlayerIDs ids;
    for (const auto& [hash, p] : s.Players) {  // std::map: ascending byte order
      bool winner = std::find(s.Winners.begin(), s.Winners.end(), hash) != s.Winners.end();
      auto ins = tx.Exec(
          "INSERT INTO match_players (match_id, nucleus_hash, name, team_id, team_name, "
          "squad_index, character, skin, hardware_name, is_winner, final_placement, "
          "connected_at, disconnected_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          s.MatchID, hash, p.Name, p.TeamID, p.TeamName, p.SquadIndex, p.Character, p.Skin,
          p.HardwareName, winner, p.FinalPlacement, p.ConnectedAt, p.DisconnectedAt);
      if (!ins) return base::Fail(ins.error());
      int64_t pid = ins->last_insert_id;
      // This id ties the stats below to the player, and through the map also the events and points
      // written after the loop.
      ids[hash] = pid;
      if (auto st = ok(tx.Exec(
              "INSERT INTO player_combat_stats (match_id, match_player_id, total_damage_dealt, "
              "total_damage_taken, kills, deaths, knocks, times_knocked, assists, revives_given, "
              "revives_received, respawns_given, grenades_thrown, abilities_used) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              s.MatchID, pid, p.DamageDealt, p.DamageTaken, p.Kills, p.Deaths, p.Knockdowns,
              p.TimesKnocked, p.Assists, p.RevivesGiven, p.RevivesReceived, p.RespawnsGiven,
              p.GrenadesThrown, p.AbilitiesUsed));
          !st)
        return st;
      for (const auto& [weapon, w] : p.Weapons) {
        // An entry without a weapon name gets no row. The player's totals are separate figures,
        // already stored above, and do not change.
        if (weapon.empty()) continue;
        if (auto st = ok(tx.Exec("INSERT INTO weapon_stats (match_id, match_player_id, weapon, "
                                 "damage_dealt, kills, knocks, shots_fired) "
                                 "VALUES (?, ?, ?, ?, ?, ?, ?)",
                                 s.MatchID, pid, weapon, w.Damage, w.Kills, w.Knockdowns,
                                 w.ShotsFired));
            !st)
          return st;
      }
      for (const auto& [stage, r] : p.Rings) {
        if (auto st = ok(tx.Exec("INSERT INTO ring_stage_stats (match_id, match_player_id, "
                                 "ring_stage, damage_dealt, damage_taken, kills, knocks, "
                                 "items_used, abilities_used) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                 s.MatchID, pid, stage, r.DamageDealt, r.DamageTaken, r.Kills,
                                 r.Knockdowns, r.ItemsUsed, r.AbilitiesUsed));
            !st)
          return st;
      }
    }
    // Has to follow the loop: with ids only partly filled, samples and items of the players still
    // to come would be skipped as unknown.
    if (auto st = persistEvents(tx, s, ids); !st) return st;
    if (!settings) return {};
    auto st = persistPoints(tx, s, ids, *candidate, *settings);
    // Success returns here, and so does an error of another kind, which fails the whole save. Only
    // ErrInvalidScoringData goes on to the lines below.
    if (st || !st.error().Is(points::ErrInvalidScoringData)) return st;
    // Scoring refuses the same figures on every retry; keeping the recorded rows
    // without points beats losing the whole match. The points can be calculated again
    // once the figures are corrected.
    logger_->Error("match points could not be calculated",
                   {{"match_id", s.MatchID}, {"error", st.error()}});
    // Results inserted before the failure are removed, so the match has either all its points or
    // none. Returning success afterwards lets the transaction commit the recorded rows.
    if (auto del = ok(tx.Exec("DELETE FROM match_player_points WHERE match_id = ?", s.MatchID)); !del)
      return del;
    return {};
  });
}

}  // namespace velmora::matchstate
