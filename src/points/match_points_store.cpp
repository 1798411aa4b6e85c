/*
 * Scores a match that is already in the database and keeps its stored kill statistics and points
 * up to date. Reading comes first: loadMatchRows turns SQL rows into the lists that both the
 * scoring and the repair work on. The settings and the item filter stored with the match take
 * precedence over the caller's. In the saving path the repair has to run before the calculation,
 * because the calculation reads the kill totals that the repair rewrites. Errors travel up as
 * results, and each writing step runs in its own transaction.
 */
#include "points/match_points_store.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "base/json.h"
#include "base/numbers.h"
#include "database/database.h"

namespace velmora::points {

using base::Value;

namespace {

// Numbers of stored rows: NULL (and anything that is not a number) reads as 0.
int64_t num(const Value& v) {
  if (v.IsInt()) return v.AsInt();
  if (v.IsDouble()) return base::SaturateToInt64(v.AsDouble());
  return 0;
}
// NULL or non-text reads as the empty string, which credited() and recountKills() take to mean
// that no hash or weapon was recorded.
std::string str(const Value& v) { return v.IsText() ? v.AsText() : std::string(); }

}  // namespace

// Runs four queries in turn and gives up at the first failure, so a caller gets all four lists or
// an error, not a partly filled MatchRows.
base::Result<MatchRows> loadMatchRows(const base::Context& ctx, database::DB& db, int64_t matchID) {
  MatchRows out;
  // The LEFT JOINs keep a player who has no statistics row; the joined columns are then NULL and
  // num() turns them into 0. In SQL a NULL team_id also fails the "!= 1" test, so such a player is
  // left out as well.
  auto players = db.Query(
      ctx,
      "SELECT mp.id, mp.nucleus_hash, mp.name, mp.team_id, mp.team_name, mp.final_placement, "
      "mp.disconnected_at, m.end_timestamp, pcs.kills, pcs.deaths, pcs.knocks, "
      "pcs.times_knocked, pcs.assists, pcs.total_damage_dealt, pcs.revives_given, "
      "pcs.respawns_given "
      "FROM match_players mp "
      // The match id as well: the statistics row of a player is then found through
      // its (match, player) key instead of a scan of every match's rows.
      "LEFT JOIN player_combat_stats pcs ON pcs.match_id = mp.match_id AND pcs.match_player_id = mp.id "
      "LEFT JOIN matches m ON m.id = mp.match_id "
      "WHERE mp.match_id = ? AND mp.team_id != 1",
      matchID);
  if (!players) return base::Fail(players.error());
  // Columns are read by position, so the indexes must follow the SELECT list. A column added in
  // the middle shifts those after it.
  for (const auto& r : *players) {
    PlayerRow p;
    p.MatchPlayerID = num(r[0]);
    p.NucleusHash = str(r[1]);
    p.Name = str(r[2]);
    p.TeamID = num(r[3]);
    p.TeamName = str(r[4]);
    p.FinalPlacement = num(r[5]);
    p.DisconnectedAt = num(r[6]);
    p.EndTimestamp = num(r[7]);
    p.Kills = num(r[8]);
    p.Deaths = num(r[9]);
    p.Knockdowns = num(r[10]);
    p.TimesKnocked = num(r[11]);
    p.Assists = num(r[12]);
    p.Damage = num(r[13]);
    p.Revives = num(r[14]);
    p.Respawns = num(r[15]);
    out.Players.push_back(std::move(p));
  }
  // This query and the two below do not filter by team, so they can return rows of players who are
  // missing from out.Players.
  auto weapons = db.Query(
      ctx, "SELECT match_player_id, weapon, kills, knocks FROM weapon_stats WHERE match_id = ?",
      matchID);
  if (!weapons) return base::Fail(weapons.error());
  for (const auto& r : *weapons)
    out.Weapons.push_back(WeaponRow{num(r[0]), str(r[1]), num(r[2]), num(r[3])});
  auto items = db.Query(ctx,
                        "SELECT match_player_id, item, quantity FROM item_usage "
                        "WHERE match_id = ? AND event_type = 'use'",
                        matchID);
  if (!items) return base::Fail(items.error());
  for (const auto& r : *items) out.Items.push_back(ItemRow{num(r[0]), str(r[1]), num(r[2])});
  // There is no ORDER BY, so the events come in no promised order and users of out.Combat must
  // compare timestamps themselves.
  auto combat = db.Query(
      ctx,
      "SELECT event_type, ring_stage, attacker_nucleus_hash, victim_nucleus_hash, "
      "awarded_to_nucleus_hash, weapon, damage_amount, timestamp FROM combat_events "
      "WHERE match_id = ? AND event_type IN ('damage', 'kill', 'assist', 'knockdown', "
      "'squad_eliminated')",
      matchID);
  if (!combat) return base::Fail(combat.error());
  for (const auto& r : *combat) {
    CombatRow c;
    c.EventType = str(r[0]);
    c.RingStage = num(r[1]);
    c.AttackerHash = str(r[2]);
    c.VictimHash = str(r[3]);
    c.AwardedToHash = str(r[4]);
    c.Weapon = str(r[5]);
    c.Damage = num(r[6]);
    c.Timestamp = num(r[7]);
    out.Combat.push_back(std::move(c));
  }
  return out;
}

base::Result<Settings> RecordingPointSettings(const base::Context& ctx, database::DB& db,
                                              int64_t matchID, const Settings& fallback) {
  auto row = db.QueryRow(ctx, "SELECT point_settings FROM match_recording_context WHERE match_id = ?",
                         matchID);
  if (!row) {
    // Fallback is for a match without a recording row. Other database errors are passed on, since
    // scoring with the caller's settings would then hide the failure behind plausible points.
    if (row.error().Is(database::ErrNoRows)) return fallback;
    return base::Fail(row.error());
  }
  // Once the row exists its text decides: text that does not parse is an error and does not lead
  // back to fallback.
  auto doc = base::ParseJSON(str((*row)[0]), base::NumberMode::Double);
  if (!doc) return base::Fail(doc.error());
  return ParseSettings(*doc);
}

// Yields fallback when no candidates were recorded, an error when the recorded JSON has the wrong
// shape, and otherwise a lookup in the recorded names.
base::Result<itemfilter::CandidateFunc> RecordingItemFilter(const base::Context& ctx,
                                                            database::DB& db, int64_t matchID,
                                                            itemfilter::CandidateFunc fallback) {
  auto row = db.QueryRow(ctx, "SELECT context_json FROM match_recording_context WHERE match_id = ?",
                         matchID);
  if (!row) {
    if (row.error().Is(database::ErrNoRows)) return fallback;
    return base::Fail(row.error());
  }
  auto doc = base::ParseJSON(str((*row)[0]), base::NumberMode::Double);
  if (!doc) return base::Fail(doc.error());
  if (doc->IsNull()) return fallback;  // a "null" context holds no candidates
  if (!doc->IsMap())
    return base::Fail(base::Errorf("json: cannot read recording context of match {} as an object",
                                   matchID));
  const Value* cands = doc->Find("item_candidates");
  // An absent or null member means nothing was recorded and gives fallback. An empty object is
  // different: it gives a filter that refuses every name.
  if (!cands || cands->IsNull()) return fallback;
  if (!cands->IsMap())
    return base::Fail(base::Errorf("json: cannot read item_candidates of match {} as an object",
                                   matchID));
  // The returned function outlives this call, so it shares ownership of the map, and copies of it
  // use the same one. The transparent std::less<> lets find() take a string_view without building
  // a std::string.
  auto set = std::make_shared<std::map<std::string, bool, std::less<>>>();
  for (const auto& [name, v] : cands->AsMap()) {
    // A null value counts as false, so the name is refused just like one that is not in the map.
    if (v.IsNull()) {
      (*set)[name] = false;
      continue;
    }
    if (!v.IsBool())
      return base::Fail(base::Errorf("json: item_candidates of match {} must map names to booleans",
                                     matchID));
    (*set)[name] = v.AsBool();
  }
  // Exactly the stored names (not normalised); a name it does not hold is refused.
  return itemfilter::CandidateFunc([set](std::string_view name) {
    auto it = set->find(name);
    return it != set->end() && it->second;
  });
}

base::Result<std::vector<Result>> CalculateMatchWithSettingsAndItemFilter(
    const base::Context& ctx, database::DB& db, int64_t matchID,
    itemfilter::CandidateFunc candidate, const Settings& settings) {
  // Settings and filter fall back independently: a match with recorded settings but a "null"
  // context is scored with its own settings and the caller's candidates.
  auto s = RecordingPointSettings(ctx, db, matchID, settings);
  if (!s) return base::Fail(s.error());
  auto test = RecordingItemFilter(ctx, db, matchID, std::move(candidate));
  if (!test) return base::Fail(test.error());
  auto rows = loadMatchRows(ctx, db, matchID);
  if (!rows) return base::Fail(rows.error());
  // An unknown match id and a match that has only team 1 players both end here, since
  // loadMatchRows returns no players for either.
  if (rows->Players.empty()) return base::Fail(ErrMatchDataNotFound);
  return CalculateRowsChecked(rows->Players, rows->Weapons, rows->Items, rows->Combat, *s, *test);
}

namespace {

// Who each kill is credited to and when each squad was first eliminated, read from a
// stored match's rows; decides which kills came after the credited player's squad was
// out.
class KillCredits {
 public:
  // Teams must be filled in first, because the second loop finds the eliminated squad through the
  // team of the event's victim.
  explicit KillCredits(const MatchRows& rows) {
    for (const auto& p : rows.Players) teamOf_[p.NucleusHash] = p.TeamID;
    for (const auto& c : rows.Combat) {
      // A missing timestamp reads as 0 and is skipped; kept as the earliest time, it would make
      // the squad look eliminated from the start.
      if (c.EventType != "squad_eliminated" || c.Timestamp <= 0) continue;
      int64_t t = team(c.VictimHash);
      // Team 0 stands for a hash that is not among the players. Keeping it out of the map means an
      // unknown player is not matched to some other unknown player's elimination.
      if (t <= 0) continue;
      auto it = eliminatedAt_.find(t);
      // Keeps the earliest time per team: events at 30, 25 and 40 leave 25, whatever order they
      // arrive in.
      if (it == eliminatedAt_.end() || c.Timestamp < it->second) eliminatedAt_[t] = c.Timestamp;
    }
  }

  // The awarded hash wins over the attacker's when both are present, so the kill counts for the
  // player it was awarded to.
  static std::string credited(const CombatRow& c) { return c.AwardedToHash.empty() ? c.AttackerHash : c.AwardedToHash; }

  // Does not look at the event type, so callers must pass kill events. A kill without a credited
  // player, or one where the credited player is the victim, is not late; nor is one whose squad
  // has no recorded elimination.
  bool postElimination(const CombatRow& c) const {
    std::string who = credited(c);
    if (who.empty() || who == c.VictimHash) return false;
    auto it = eliminatedAt_.find(team(who));
    return it != eliminatedAt_.end() && killAfterSquadEliminated(c.Timestamp, it->second);
  }

 private:
  // Gives 0 for an unknown hash, which includes team 1 players because loadMatchRows leaves them
  // out.
  int64_t team(const std::string& h) const {
    auto it = teamOf_.find(h);
    return it == teamOf_.end() ? int64_t{0} : it->second;
  }

  std::map<std::string, int64_t> teamOf_;
  // Team id to its earliest elimination timestamp; both are above 0.
  std::map<int64_t, int64_t> eliminatedAt_;
};

// The kills a player keeps: in all, per weapon and per ring stage.
struct KillRecount {
  // Equals the sum over rings. The sum over weapons can be smaller, because a kill without a
  // weapon name is counted here and in its ring stage but not there.
  int64_t kills = 0;
  std::map<std::string, int64_t> weapons;
  std::map<int64_t, int64_t> rings;
};

// The kills that count, recounted for each of the affected players (every affected
// player has an entry, with zeros when nothing counts).
std::map<std::string, KillRecount> recountKills(const MatchRows& rows, const KillCredits& credits,
                                                const std::set<std::string>& affected) {
  std::map<std::string, KillRecount> recount;
  // The lookup alone creates the zero entry. A player whose kills were all late needs it, so that
  // the stored numbers are overwritten with 0.
  for (const std::string& who : affected) recount[who];
  for (const auto& c : rows.Combat) {
    if (c.EventType != "kill") continue;
    std::string who = KillCredits::credited(c);
    if (!affected.contains(who)) continue;
    // Self-kills and late kills are dropped. With kills at 10, 20 and 40 and the squad out at 30,
    // the credited player keeps 2.
    if (who == c.VictimHash || credits.postElimination(c)) continue;
    KillRecount& r = recount[who];
    r.kills += 1;
    if (!c.Weapon.empty()) r.weapons[c.Weapon] += 1;
    r.rings[c.RingStage] += 1;
  }
  return recount;
}

base::Status execStatus(const base::Result<database::ExecResult>& res) {
  if (!res) return base::Fail(res.error());
  return {};
}

// Writes one player's recount over the stored kills: the player's total, then per
// weapon and per ring stage alike (clear the kills, then write the recount).
base::Status writeRecount(database::Tx& tx, int64_t matchID, int64_t matchPlayerID, const KillRecount& r) {
  // The upsert creates the statistics row if the player has none and otherwise changes just the
  // kills column, leaving deaths, damage and the rest alone.
  if (auto s = execStatus(tx.Exec("INSERT INTO player_combat_stats (match_id, match_player_id, kills) "
                                  "VALUES (?, ?, ?) ON CONFLICT(match_id, match_player_id) "
                                  "DO UPDATE SET kills = excluded.kills",
                                  matchID, matchPlayerID, r.kills));
      !s)
    return s;
  // Table and column names cannot be bound as parameters, so they are formatted into the SQL; pass
  // fixed names only, as the two calls below do. The counts parameter is generic because the maps
  // are keyed by text or by number.
  auto rewrite = [&](const char* table, const char* key, const auto& counts) -> base::Status {
    // Zeroing comes first because a weapon or stage that lost its last kill is absent from counts
    // and would keep its old number. Rows are not deleted, as they hold other figures such as
    // knocks.
    if (auto s = execStatus(tx.Exec(fmt::format("UPDATE {} SET kills = 0 WHERE match_id = ? AND "
                                                "match_player_id = ?",
                                                table),
                                    matchID, matchPlayerID));
        !s)
      return s;
    for (const auto& [k, n] : counts)
      if (auto s = execStatus(tx.Exec(
              fmt::format("INSERT INTO {0} (match_id, match_player_id, {1}, kills) VALUES (?, ?, ?, ?) "
                          "ON CONFLICT(match_id, match_player_id, {1}) DO UPDATE SET kills = excluded.kills",
                          table, key),
              matchID, matchPlayerID, k, n));
          !s)
        return s;
    return {};
  };
  if (auto s = rewrite("weapon_stats", "weapon", r.weapons); !s) return s;
  return rewrite("ring_stage_stats", "ring_stage", r.rings);
}

}  // namespace

// Recounts from combat_events, which stay unchanged, instead of subtracting from the stored
// totals. A second run therefore finds the same late kills, writes the same numbers and returns
// the same pair.
base::Result<std::pair<int64_t, int64_t>> RepairPostEliminationKillStats(const base::Context& ctx,
                                                                         database::DB& db,
                                                                         int64_t matchID) {
  auto rows = loadMatchRows(ctx, db, matchID);
  if (!rows) return base::Fail(rows.error());
  KillCredits credits(*rows);
  int64_t found = 0;
  std::set<std::string> affected;
  for (const auto& c : rows->Combat) {
    if (c.EventType != "kill" || !credits.postElimination(c)) continue;
    ++found;
    affected.insert(KillCredits::credited(c));
  }
  // Without a late kill no transaction is opened and the stored statistics stay as they are, even
  // if they differ from the events.
  if (found == 0) return std::pair<int64_t, int64_t>{0, 0};

  std::map<std::string, KillRecount> recount = recountKills(*rows, credits, affected);
  std::map<std::string, int64_t> playerID;
  for (const auto& p : rows->Players) playerID[p.NucleusHash] = p.MatchPlayerID;
  int64_t repaired = 0;
  auto st = db.WithTx(ctx, [&](database::Tx& tx) -> base::Status {
    // Starts the count afresh each time the callback runs.
    repaired = 0;
    for (const std::string& who : affected) {
      auto id = playerID.find(who);
      if (id == playerID.end()) continue;
      // Counts players, while found counts kills: two late kills credited to one player give {2,
      // 1}.
      ++repaired;
      if (auto s = writeRecount(tx, matchID, id->second, recount[who]); !s) return s;
    }
    return {};
  });
  if (!st) return base::Fail(st.error());
  return std::pair<int64_t, int64_t>{found, repaired};
}

// A plain INSERT that does not replace an existing row, so the caller deletes the match's old rows
// first. The 29 columns, placeholders and arguments must stay in the same order, since values are
// bound by position.
base::Status insertResult(database::Tx& tx, int64_t matchID, const Result& r) {
  auto res = tx.Exec(
      "INSERT INTO match_player_points (match_id, match_player_id, nucleus_hash, team_id, "
      "total_points, kill_points, assist_points, knockdown_points, damage_points, "
      "revive_points, respawn_points, item_points, weapon_bonus_points, placement_points, "
      "death_penalty, knocked_penalty, early_quit_penalty, self_damage_penalty, "
      "team_damage_penalty, suicide_penalty, total_penalty, kills, assists, knockdowns, "
      "damage_dealt, deaths, times_knocked, revives, respawns) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?)",
      matchID, r.MatchPlayerID, r.NucleusHash, r.TeamID, r.TotalPoints, r.Breakdown.KillPoints,
      r.Breakdown.AssistPoints, r.Breakdown.KnockdownPoints, r.Breakdown.DamagePoints,
      r.Breakdown.RevivePoints, r.Breakdown.RespawnPoints, r.Breakdown.ItemPoints,
      r.Breakdown.WeaponBonusPoints, r.Breakdown.PlacementPoints, r.Penalties.Death,
      r.Penalties.Knocked, r.Penalties.EarlyQuit, r.Penalties.SelfDamage, r.Penalties.TeamDamage,
      r.Penalties.Suicide, r.Penalties.Total, r.Stats.Kills, r.Stats.Assists, r.Stats.Knockdowns,
      r.Stats.Damage, r.Stats.Deaths, r.Stats.TimesKnocked, r.Stats.Revives, r.Stats.Respawns);
  if (!res) return base::Fail(res.error());
  return {};
}

std::pair<std::vector<Result>, base::Status> CalculateAndSaveMatchWithSettingsAndItemFilter(
    const base::Context& ctx, database::DB& db, int64_t matchID,
    itemfilter::CandidateFunc candidate, const Settings& settings) {
  // Commits in its own transaction, so repaired statistics remain even when the calculation or the
  // save below fails.
  if (auto r = RepairPostEliminationKillStats(ctx, db, matchID); !r) return {{}, base::Fail(r.error())};
  auto results = CalculateMatchWithSettingsAndItemFilter(ctx, db, matchID, std::move(candidate), settings);
  // Returning here, for example for a match without scorable players, leaves previously stored
  // points untouched.
  if (!results) return {{}, base::Fail(results.error())};
  auto st = db.WithTx(ctx, [&](database::Tx& tx) -> base::Status {
    // Deleting by match also removes rows of players who no longer appear in the results. It
    // shares a transaction with the inserts so that old and new rows are swapped together.
    auto del = tx.Exec("DELETE FROM match_player_points WHERE match_id = ?", matchID);
    if (!del) return base::Fail(del.error());
    for (const Result& r : *results)
      if (auto s = insertResult(tx, matchID, r); !s) return s;
    return {};
  });
  return {std::move(*results), st};
}

}  // namespace velmora::points
