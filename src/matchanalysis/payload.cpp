/*
 * Builds the document in one pass of reads over a single database handle and returns at the first
 * failed read, so no caller receives a half-filled document. The match summary comes first,
 * because its start time is the zero point for the elapsed times of combat and ring events. Combat
 * rows are thinned before they get their elapsed times, while the count from before the thinning
 * is reported beside them. The bounty is looked up separately, and its absence leaves the key out
 * instead of storing an empty object. No state outlives a call apart from a constant label table.
 */
#include "matchanalysis/payload.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>

#include "base/convert.h"
#include "base/strings.h"
#include "database/database.h"
#include "database/rowmaps.h"
#include "matchdata/matches.h"
#include "tournament/bounty.h"

namespace velmora::matchanalysis {

using base::List;
using base::Map;
using base::Value;

namespace {

// The six totals of the document, in the order they are read.
struct Aggregate {
  // The document key that the resulting list is stored under.
  const char* key;
  // Takes the match id as its one parameter, since the build binds exactly one argument to each
  // statement.
  const char* sql;
};

// Each ORDER BY ends in the grouped columns, so ties have a fixed order and the LIMIT cuts the
// same rows on each run. The per-player totals group by the player's row id and not by name, so
// two players with the same name stay apart. The limit of "items_by_ring" counts rows over all
// stages together, and rows of the highest stages fall away first.
constexpr Aggregate kAggregates[] = {
    {"weapons",
     "SELECT weapon, SUM(damage_dealt) AS damage_dealt, SUM(kills) AS kills, SUM(knocks) AS knocks, "
     "SUM(shots_fired) AS shots_fired FROM weapon_stats WHERE match_id = ? "
     "GROUP BY weapon ORDER BY damage_dealt DESC, weapon LIMIT 20"},
    {"ring_stats",
     "SELECT ring_stage, SUM(damage_dealt) AS damage_dealt, SUM(damage_taken) AS damage_taken, "
     "SUM(kills) AS kills, SUM(knocks) AS knocks, SUM(items_used) AS items_used, "
     "SUM(abilities_used) AS abilities_used FROM ring_stage_stats WHERE match_id = ? "
     "GROUP BY ring_stage ORDER BY ring_stage"},
    {"top_items",
     "SELECT item, SUM(quantity) AS quantity, COUNT(*) AS usage_count FROM item_usage "
     "WHERE match_id = ? AND event_type = 'use' GROUP BY item "
     "ORDER BY quantity DESC, usage_count DESC, item LIMIT 20"},
    {"items_by_ring",
     "SELECT ring_stage, item, SUM(quantity) AS quantity, COUNT(*) AS usage_count FROM item_usage "
     "WHERE match_id = ? AND event_type = 'use' GROUP BY ring_stage, item "
     "ORDER BY ring_stage, quantity DESC, item LIMIT 80"},
    {"item_usage_by_player",
     "SELECT mp.name AS name, mp.team_id AS team_id, iu.item AS item, SUM(iu.quantity) AS quantity, "
     "COUNT(*) AS usage_count FROM item_usage iu JOIN match_players mp ON mp.id = iu.match_player_id "
     "WHERE iu.match_id = ? AND iu.event_type = 'use' GROUP BY iu.match_player_id, iu.item "
     "ORDER BY quantity DESC, iu.match_player_id, iu.item LIMIT 120"},
    {"ability_usage",
     "SELECT mp.name AS name, mp.team_id AS team_id, ae.linked_entity AS ability, COUNT(*) AS usage_count "
     "FROM ability_events ae JOIN match_players mp ON mp.id = ae.match_player_id "
     "WHERE ae.match_id = ? GROUP BY ae.match_player_id, ae.linked_entity "
     "ORDER BY usage_count DESC, ae.match_player_id, ae.linked_entity LIMIT 100"},
};

// LEFT JOINs keep an event whose attacker or victim is not among the match's players; the names
// are then null. A null event_type fails the != test, so such a row is dropped along with the
// damage rows. Rows with equal timestamps follow their id, and selectAnalysisEvents relies on this
// order because it samples by position.
constexpr const char* kCombatEventsSQL =
    "SELECT ce.event_type AS event_type, ce.timestamp AS timestamp, ce.ring_stage AS ring_stage, "
    "ce.weapon AS weapon, a.name AS attacker_name, a.team_name AS attacker_team, "
    "v.name AS victim_name, v.team_name AS victim_team FROM combat_events ce "
    "LEFT JOIN match_players a ON a.match_id = ce.match_id AND a.nucleus_hash = ce.attacker_nucleus_hash "
    "LEFT JOIN match_players v ON v.match_id = ce.match_id AND v.nucleus_hash = ce.victim_nucleus_hash "
    "WHERE ce.match_id = ? AND ce.event_type != 'damage' ORDER BY ce.timestamp, ce.id";

constexpr const char* kRingEventsSQL =
    "SELECT event_type, timestamp, stage, current_radius, end_radius, shrink_duration FROM ring_events "
    "WHERE match_id = ? ORDER BY timestamp, id";

// The targets joined with this match's players; a target who did not play keeps its
// hash with empty texts and team 0.
constexpr const char* kTargetColumns =
    "SELECT t.nucleus_hash AS nucleus_hash, COALESCE(mp.name, '') AS name, COALESCE(mp.team_id, 0) AS team_id, "
    "COALESCE(mp.team_name, '') AS team_name, COALESCE(mp.character, '') AS character ";

// Goes into the document as "scope", telling its reader that the list may be thinned and where
// damage is found. Keep the wording in step with kCombatEventsSQL and eventClass.
constexpr const char* kCombatScope =
    "eventsは試合全体のキル・部隊全滅・ダウン・リスポーン・蘇生・アシストの時系列です。"
    "件数が上限を超えた場合は重要度の低い種類から間引いています。"
    "ダメージはプレイヤー別・武器別・リング別の集計を参照してください。";

// Turns a query result that carries its error beside the rows into a Result, so callers have one
// thing to test. A query that matches nothing gives an empty list, not an error.
base::Result<List> rows(const base::Context& ctx, database::DB& db, std::string_view sql,
                        const std::vector<Value>& args) {
  auto q = database::QueryMaps(ctx, db, sql, args);
  if (!q.ok()) return base::Fail(*q.error);
  // The move is needed: a member of a local object is not moved implicitly on return, and the rows
  // would be copied.
  return std::move(q.rows);
}

// A counter read leniently: missing and non-numeric values count as 0.
int64_t counter(const Value& v) { return base::int64Value(v); }

// A stored value, 0 when null.
Value orZero(const Value& v) { return v.IsNull() ? Value(int64_t{0}) : v; }

// A lower number is kept first when events are thinned. Types not named here, and values that are
// not text, fall into 3. The result indexes the four-element array in selectAnalysisEvents, so a
// further class needs a larger array there.
int eventClass(const Value& type) {
  const std::string* t = type.IfText();
  if (!t) return 3;
  if (*t == "kill" || *t == "squad_eliminated") return 0;
  if (*t == "knockdown" || *t == "respawn") return 1;
  if (*t == "revive" || *t == "assist") return 2;
  return 3;
}

// Takes the list by value so that callers can move theirs in. The raw timestamp stays in each
// event beside the new key, and entries that are not maps pass through unchanged.
List withElapsed(List events, const Value& start) {
  for (Value& e : events) {
    if (Map* m = e.IfMap()) (*m)["elapsed_time"] = elapsedTime(base::member(*m, "timestamp"), start);
  }
  return events;
}

}  // namespace

// The lookup is case-sensitive and runs on the trimmed text, so " Ended " finds its label. A state
// without a label comes back as its own trimmed text, and null is handled like an empty text.
std::string endStateLabel(const Value& endState) {
  std::string s = base::TrimSpace(endState.IsNull() ? std::string() : base::textOrEmpty(endState));
  static const std::map<std::string, std::string, std::less<>> kLabels = {
      {"WinnerDetermined", "勝利チームが決定して終了"},
      {"Ended", "試合終了"},
      {"Abandoned", "試合中断"},
      {"Cancelled", "試合キャンセル"},
      {"Error", "エラーにより終了"},
      {"Unknown", "終了状態不明"},
      {"", "終了状態不明"},
  };
  auto it = kLabels.find(s);
  return it != kLabels.end() ? it->second : s;
}

std::string elapsedTime(const Value& timestamp, const Value& start) {
  int64_t t = counter(timestamp), s = counter(start);
  // Both are whole seconds of a recorded match; a difference that would overflow is
  // no real span, and reads as zero like any negative one.
  int64_t d = 0;
  // The overflow flag has to be tested first, because the builtin stores the wrapped difference in
  // d. INT64_MIN minus INT64_MAX wraps to 1 and would otherwise read as "00:01".
  if (__builtin_sub_overflow(t, s, &d) || d < 0) d = 0;
  // There is no hour field: 754 seconds give "12:34" and 6000 seconds give "100:00".
  return fmt::format("{:02}:{:02}", d / 60, d % 60);
}

List selectAnalysisEvents(const List& events, int64_t n) {
  if (n < 1) return {};
  // At or below the limit nothing is ranked, and the list is returned as it came.
  if (static_cast<int64_t>(events.size()) <= n) return events;
  // The classes hold positions in the input, not events, so that the recorded order can be
  // restored by sorting numbers.
  std::vector<size_t> classes[4];
  for (size_t i = 0; i < events.size(); ++i) classes[eventClass(events[i]["event_type"])].push_back(i);
  std::vector<size_t> chosen;
  int64_t budget = n;
  // Classes are served in rank order from one shared budget. With n = 180, 150 events of class 0
  // fit whole and leave 30 places for 200 events of class 1.
  for (const auto& cls : classes) {
    int64_t c = static_cast<int64_t>(cls.size());
    if (c <= budget) {
      chosen.insert(chosen.end(), cls.begin(), cls.end());
      budget -= c;
      continue;
    }
    // The first class that does not fit takes what is left, spread over its timeline.
    int64_t r = budget;
    // One place left takes the latest event of the class; the formula below would divide by r - 1
    // = 0.
    if (r == 1) {
      chosen.push_back(cls.back());
    } else if (r > 1) {
      // j = 0 gives the first event and j = r - 1 the last. With c = 10 and r = 4 the positions
      // are 0, 3, 6 and 9. Since c is greater than r here, the step is above 1 and no event is
      // picked twice.
      for (int64_t j = 0; j < r; ++j) chosen.push_back(cls[static_cast<size_t>(j * (c - 1) / (r - 1))]);
    }
    // The budget is used up, so lower classes get nothing.
    break;
  }
  // Sorting positions instead of timestamps keeps events of the same second in their recorded
  // order.
  std::sort(chosen.begin(), chosen.end());
  List out;
  out.reserve(chosen.size());
  for (size_t i : chosen) out.push_back(events[i]);
  return out;
}

// Keeps two outcomes apart: nullopt means that no bounty applies, an error means that this could
// not be determined. A match in a tournament follows that tournament's switch and targets alone;
// other matches use the settings file and their own target table.
base::Result<std::optional<Map>> analysisBounty(const base::Context& ctx, database::DB& db,
                                                const std::filesystem::path& configDir, int64_t matchID) {
  auto link = db.QueryRow(ctx, "SELECT tournament_id FROM matches WHERE id = ?", matchID);
  if (!link) return base::Fail(link.error());
  // A null tournament_id reads as 0 and leads to the match-level branch.
  int64_t tournamentID = counter((*link)[0]);
  Map bounty{{"enabled", true}};
  std::string targetsSQL;
  std::vector<Value> args;
  if (tournamentID > 0) {
    auto enabled = rows(ctx, db, "SELECT enabled FROM tournament_bounty_settings WHERE tournament_id = ?",
                        {Value(tournamentID)});
    if (!enabled) return base::Fail(enabled.error());
    // A tournament without a settings row counts as switched off. The match-level file is not
    // consulted as a fallback.
    if (enabled->empty() || counter((*enabled)[0]["enabled"]) == 0) return std::optional<Map>{};
    // The match id sits in the ON clause, not in WHERE, so targets who did not play stay in the
    // list. It is also the first placeholder, which fixes the order of args below.
    targetsSQL = std::string(kTargetColumns) +
                 "FROM tournament_bounty_targets t LEFT JOIN match_players mp "
                 "ON mp.match_id = ? AND mp.nucleus_hash = t.nucleus_hash "
                 "WHERE t.tournament_id = ? ORDER BY t.created_at, t.id";
    args = {Value(matchID), Value(tournamentID)};
    bounty["source"] = "tournament";
    bounty["tournament_id"] = tournamentID;
  } else {
    auto settings = tournament::loadBountySettings(configDir);
    if (!settings) return base::Fail(settings.error());
    // Stricter than the tournament switch: just a JSON true turns the bounty on, while "true" as
    // text or the number 1 counts as off.
    const bool* on = base::member(*settings, "enabled").IfBool();
    if (!on || !*on) return std::optional<Map>{};
    targetsSQL = std::string(kTargetColumns) +
                 "FROM match_bounty_targets t LEFT JOIN match_players mp "
                 "ON mp.match_id = t.match_id AND mp.nucleus_hash = t.nucleus_hash "
                 "WHERE t.match_id = ? ORDER BY t.created_at, t.id";
    args = {Value(matchID)};
    bounty["source"] = "match";
  }
  auto targets = rows(ctx, db, targetsSQL, args);
  if (!targets) return base::Fail(targets.error());
  bounty["targets"] = std::move(*targets);
  return std::optional<Map>(std::move(bounty));
}

base::Result<Map> buildAnalysisPayload(const base::Context& ctx, database::DB& db, const PayloadSources& sources,
                                       int64_t matchID) {
  // A match that does not exist ends the build here, before any other table is read.
  auto summary = matchdata::matchSummary(ctx, db, matchID);
  if (!summary) return base::Fail(summary.error());
  Map match = std::move(*summary);
  // The label is added beside the stored end_state, which stays in the summary.
  match["end_state_label"] = endStateLabel(base::member(match, "end_state"));

  auto players = matchdata::matchPlayers(ctx, db, matchID);
  if (!players) return base::Fail(players.error());
  List playerObjects;
  // Ordered by team id, which gives "teams" its order in the document.
  std::map<int64_t, Map> teams;
  for (const Value& row : *players) {
    // A missing team id reads as 0, so players without one are gathered in team 0.
    int64_t teamID = counter(row["team_id"]);
    bool winner = counter(row["is_winner"]) != 0;
    playerObjects.push_back(Map{
        {"name", row["name"]},
        {"team", row["team_name"]},
        {"team_id", teamID},
        {"character", row["character_name"]},
        {"is_winner", winner},
        {"final_placement", row["final_placement"]},
        {"kills", orZero(row["kills"])},
        {"assists", orZero(row["assists"])},
        {"knockdowns", orZero(row["knockdowns"])},
        {"damage_dealt", orZero(row["total_damage_dealt"])},
        {"damage_taken", orZero(row["total_damage_taken"])},
        {"deaths", orZero(row["deaths"])},
        {"revives", orZero(row["revives_given"])},
        {"respawns", orZero(row["respawns_given"])},
    });
    // Players are grouped in one pass. The first row of a team supplies its name and placement;
    // later rows add to the counters and to the list of names.
    auto [it, fresh] = teams.try_emplace(teamID);
    Map& team = it->second;
    if (fresh) {
      team = Map{{"team_id", teamID},
                 {"team_name", row["team_name"]},
                 {"final_placement", row["final_placement"]},
                 {"kills", int64_t{0}},
                 {"damage", int64_t{0}},
                 {"knockdowns", int64_t{0}},
                 {"players", List{}},
                 {"is_winner", false}};
    }
    // AsInt suits the running totals, which were seeded as integers above; the row's values may be
    // null and go through counter.
    team["kills"] = team["kills"].AsInt() + counter(row["kills"]);
    team["damage"] = team["damage"].AsInt() + counter(row["total_damage_dealt"]);
    team["knockdowns"] = team["knockdowns"].AsInt() + counter(row["knockdowns"]);
    team["players"].AsList().push_back(row["name"]);
    // One winning player marks the whole team, and no later row takes the mark back.
    if (winner) team["is_winner"] = true;
  }
  List teamObjects;
  for (auto& [id, team] : teams) teamObjects.push_back(std::move(team));

  Map doc;
  for (const Aggregate& a : kAggregates) {
    auto list = rows(ctx, db, a.sql, {Value(matchID)});
    if (!list) return base::Fail(list.error());
    doc[a.key] = std::move(*list);
  }

  // A copy of its own, independent of match, which is moved into the document further down.
  const Value start = base::member(match, "start_timestamp");
  auto combat = rows(ctx, db, kCombatEventsSQL, {Value(matchID)});
  if (!combat) return base::Fail(combat.error());
  // The full list in combat is not moved from, because its size is still needed for
  // "total_key_events".
  List selected = withElapsed(selectAnalysisEvents(*combat, sources.maxCombatEvents), start);
  auto ring = rows(ctx, db, kRingEventsSQL, {Value(matchID)});
  if (!ring) return base::Fail(ring.error());
  auto bounty = analysisBounty(ctx, db, sources.configDir, matchID);
  if (!bounty) return base::Fail(bounty.error());

  // Braced initialisers are evaluated from left to right, so the size is read before the list is
  // moved. Placing "events" ahead of "event_count" would count a moved-from list.
  doc["combat_summary"] = Map{{"event_count", static_cast<int64_t>(selected.size())},
                              {"total_key_events", static_cast<int64_t>(combat->size())},
                              {"events", std::move(selected)},
                              {"scope", kCombatScope}};
  doc["ring_closure_timeline"] = withElapsed(std::move(*ring), start);
  doc["match"] = std::move(match);
  doc["teams"] = std::move(teamObjects);
  doc["players"] = std::move(playerObjects);
  // The key is present just when a bounty applies; bountyActive in prompt.cpp reads it to choose
  // the wording.
  if (*bounty) doc["bounty"] = std::move(**bounty);
  return doc;
}

}  // namespace velmora::matchanalysis
