/*
 * Folds rows of several matches into one entry per display team or per player. aggregateMatches
 * runs two queries and hands their rows to aggregateTeamRows and aggregatePlayerRows, which sort
 * them into visiting order, add each to a Folded entry, turn the entries into maps and rank them.
 * selectedTeams reads its own rows and groups them in ordered maps instead. The first row visited
 * fixes an entry's identity, so visiting order is part of the result.
 */
#include "matchdata/aggregate.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include <fmt/core.h>

#include "database/database.h"
#include "database/rowmaps.h"
#include "matchdata/rows.h"
#include "matchstate/snapshot.h"

namespace velmora::matchdata {

using base::Value;
using detail::counter;
using detail::storedText;

namespace {

// One argument per id in the given order, matching the placeholders of the IN list.
std::vector<Value> idArgs(const std::vector<int64_t>& ids) {
  std::vector<Value> args;
  args.reserve(ids.size());
  for (int64_t id : ids) args.emplace_back(id);
  return args;
}

// The number depends on the playlist and map as well as the raw id, so it is worked out for each
// row: one raw id may map to different display teams in different matches.
int64_t displayTeam(const Value& row) {
  return matchstate::DisplayTeamID(counter(row["team_id"]), storedText(row["playlist_name"]),
                                   storedText(row["map_name"]));
}

// The rows in visiting order: ascending match id, then the second key (the raw team
// id or the nucleus hash). The keys are read once, not at every comparison.
template <typename Key>
std::vector<const Value*> visitOrder(const base::List& rows, Key secondKey) {
  using K = decltype(secondKey(rows.front()));
  // Holds pointers into rows, so the caller's list must outlive the result and stay unmodified. K
  // above comes from an unevaluated decltype; front() is never run, and an empty list is fine.
  std::vector<std::tuple<int64_t, K, const Value*>> keyed;
  keyed.reserve(rows.size());
  for (const Value& r : rows) keyed.emplace_back(counter(r["match_id"]), secondKey(r), &r);
  // Stable, so rows equal in both keys keep their input order, and with it the choice of the first
  // row.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
    return std::get<1>(a) < std::get<1>(b);
  });
  std::vector<const Value*> order;
  order.reserve(rows.size());
  for (const auto& k : keyed) order.push_back(std::get<2>(k));
  return order;
}

// One aggregated entry while the rows are folded: its fixed members, its counters
// (named by kTeamTotals or kPlayerTotals) and its sets.
struct Folded {
  // Set from the first row visited; finish adds the totals and the two set results.
  base::Map entry;
  // Parallel to the Counters table in use, index by index; empty until addRow sees the first row.
  std::vector<int64_t> totals;
  // Raw team ids met in any row; being a set, it gives "data_team_ids" ascending and without
  // repeats.
  std::set<int64_t> rawTeams;
  // Distinct match ids. If two raw teams of one match share a display team, both add to the totals
  // but the match counts once.
  std::set<int64_t> matches;
};

// Entry key and row key of each counter.
using Counters = std::vector<std::pair<const char*, const char*>>;
// "total_player_entries" sums players per match, so someone who played three matches for the team
// counts three times.
const Counters kTeamTotals = {{"total_player_entries", "player_count"},
                              {"total_damage", "total_damage"},
                              {"total_kills", "total_kills"},
                              {"total_knockdowns", "total_knockdowns"},
                              {"total_assists", "total_assists"},
                              {"total_deaths", "total_deaths"},
                              {"total_revives", "total_revives"}};
const Counters kPlayerTotals = {{"total_damage", "total_damage"},
                                {"total_kills", "total_kills"},
                                {"total_knockdowns", "total_knockdowns"},
                                {"total_assists", "total_assists"},
                                {"total_deaths", "total_deaths"}};

// The same Counters table must be passed for every row of an entry and later to finish, because
// totals are matched to names by index alone.
void addRow(Folded& f, const Value& row, const Counters& counters) {
  if (f.totals.empty()) f.totals.assign(counters.size(), 0);
  // Sums go through addSaturating, not a plain +, whose signed overflow would be undefined.
  for (size_t i = 0; i < counters.size(); ++i) matchstate::addSaturating(f.totals[i], counter(row[counters[i].second]));
  f.rawTeams.insert(counter(row["team_id"]));
  f.matches.insert(counter(row["match_id"]));
}

// Needs at least one addRow per entry, or totals would be read out of range. The entries are moved
// out, so folded must not be used afterwards.
base::List finish(std::vector<Folded>& folded, const Counters& counters) {
  base::List out;
  out.reserve(folded.size());
  for (Folded& f : folded) {
    for (size_t i = 0; i < counters.size(); ++i) f.entry.insert_or_assign(counters[i].first, f.totals[i]);
    f.entry.insert_or_assign("data_team_ids", base::List(f.rawTeams.begin(), f.rawTeams.end()));
    f.entry.insert_or_assign("matches_played", static_cast<int64_t>(f.matches.size()));
    out.emplace_back(std::move(f.entry));
  }
  return out;
}

// Most kills first, then most damage; nullopt when both are equal.
std::optional<bool> byKillsThenDamage(const Value& a, const Value& b) {
  int64_t ka = counter(a["total_kills"]), kb = counter(b["total_kills"]);
  if (ka != kb) return ka > kb;
  int64_t da = counter(a["total_damage"]), db = counter(b["total_damage"]);
  if (da != db) return da > db;
  return std::nullopt;
}

}  // namespace

// Takes rows in any order, since visitOrder sorts them. Suppose match 3 with raw team 4 and match
// 2 with raw team 9 both map to display team 2: match 2 is visited first, so "data_team_id" is 9
// and "data_team_ids" is [4, 9].
base::List aggregateTeamRows(const base::List& rows) {
  std::vector<Folded> folded;
  std::unordered_map<int64_t, size_t> index;
  for (const Value* rp : visitOrder(rows, [](const Value& r) { return counter(r["team_id"]); })) {
    const Value& row = *rp;
    const int64_t display = displayTeam(row);
    // folded.size() is the position the new entry gets just below. An index is kept rather than a
    // pointer because folded may reallocate as it grows.
    auto [it, fresh] = index.try_emplace(display, folded.size());
    if (fresh) {
      std::string name = storedText(row["team_name"]);
      // Only the first row's name is considered; a later row with a name does not replace the
      // label.
      if (name.empty() && display > 0) name = detail::teamLabel(display);
      folded.emplace_back().entry = base::Map{{"data_team_id", counter(row["team_id"])},
                                              {"team_id", display},
                                              {"display_team_id", display},
                                              {"team_name", std::move(name)}};
    }
    addRow(folded[it->second], row, kTeamTotals);
  }
  base::List out = finish(folded, kTeamTotals);
  // Display numbers are unique among the entries, so this order has no ties and std::sort is
  // enough.
  std::sort(out.begin(), out.end(), [](const Value& a, const Value& b) {
    if (auto decided = byKillsThenDamage(a, b)) return *decided;
    return counter(a["display_team_id"]) < counter(b["display_team_id"]);
  });
  return out;
}

// Works like aggregateTeamRows but keyed by hash, so a player who changes teams stays one entry.
// The team fields then show the first match, while "data_team_ids" lists every raw team.
base::List aggregatePlayerRows(const base::List& rows) {
  std::vector<Folded> folded;
  std::unordered_map<std::string, size_t> index;
  for (const Value* rp : visitOrder(rows, [](const Value& r) { return storedText(r["nucleus_hash"]); })) {
    const Value& row = *rp;
    auto [it, fresh] = index.try_emplace(storedText(row["nucleus_hash"]), folded.size());
    if (fresh) {
      const int64_t display = displayTeam(row);
      // The name is also the first match's; a later rename is not picked up.
      folded.emplace_back().entry = base::Map{{"nucleus_hash", row["nucleus_hash"]},
                                              {"name", row["name"]},
                                              {"data_team_id", counter(row["team_id"])},
                                              {"team_id", display},
                                              {"display_team_id", display}};
    }
    addRow(folded[it->second], row, kPlayerTotals);
  }
  base::List out = finish(folded, kPlayerTotals);
  // Players equal in kills, damage and name come in no fixed order.
  std::sort(out.begin(), out.end(), [](const Value& a, const Value& b) {
    if (auto decided = byKillsThenDamage(a, b)) return *decided;
    return storedText(a["name"]) < storedText(b["name"]);
  });
  return out;
}

// The queries run one after the other, and an error in either ends the call without a partial
// result.
base::Result<Aggregation> aggregateMatches(const base::Context& ctx, database::DB& db,
                                           const std::vector<int64_t>& matchIDs) {
  // Both queries share this list and args, so each must contain the IN clause exactly once.
  const std::string in = database::Placeholders(static_cast<int64_t>(matchIDs.size()));
  const std::vector<Value> args = idArgs(matchIDs);
  // The LEFT JOIN keeps players without a statistics row: they count in player_count and add 0 to
  // the sums. MAX picks one name per group and skips NULL ones.
  auto teamRows = detail::rows(
      ctx, db,
      fmt::format(
          "SELECT mp.match_id, COALESCE(m.playlist_name, '') AS playlist_name, COALESCE(m.map, '') AS map_name, "
          "mp.team_id, COALESCE(MAX(mp.team_name), '') AS team_name, COUNT(mp.id) AS player_count, "
          "COALESCE(SUM(pcs.total_damage_dealt), 0) AS total_damage, COALESCE(SUM(pcs.kills), 0) AS total_kills, "
          "COALESCE(SUM(pcs.knocks), 0) AS total_knockdowns, COALESCE(SUM(pcs.assists), 0) AS total_assists, "
          "COALESCE(SUM(pcs.deaths), 0) AS total_deaths, COALESCE(SUM(pcs.revives_given), 0) AS total_revives "
          "FROM match_players mp JOIN matches m ON m.id = mp.match_id "
          "LEFT JOIN player_combat_stats pcs ON pcs.match_id = mp.match_id AND pcs.match_player_id = mp.id "
          "WHERE mp.match_id IN ({}) GROUP BY mp.match_id, mp.team_id ORDER BY mp.match_id, mp.team_id",
          in),
      args);
  if (!teamRows) return base::Fail(teamRows.error());
  auto playerRows = detail::rows(
      ctx, db,
      fmt::format(
          // A player has one row per match and at most one statistics row, so each
          // row is already one group of match, player and raw team.
          "SELECT mp.match_id, COALESCE(m.playlist_name, '') AS playlist_name, COALESCE(m.map, '') AS map_name, "
          "mp.nucleus_hash, mp.name, mp.team_id, "
          "COALESCE(pcs.total_damage_dealt, 0) AS total_damage, COALESCE(pcs.kills, 0) AS total_kills, "
          "COALESCE(pcs.knocks, 0) AS total_knockdowns, COALESCE(pcs.assists, 0) AS total_assists, "
          "COALESCE(pcs.deaths, 0) AS total_deaths "
          "FROM match_players mp JOIN matches m ON m.id = mp.match_id "
          "LEFT JOIN player_combat_stats pcs ON pcs.match_id = mp.match_id AND pcs.match_player_id = mp.id "
          "WHERE mp.match_id IN ({}) AND mp.team_id <> 1 ORDER BY mp.match_id, mp.nucleus_hash",
          in),
      args);
  if (!playerRows) return base::Fail(playerRows.error());
  return Aggregation{aggregateTeamRows(*teamRows), aggregatePlayerRows(*playerRows)};
}

// Reads one row per player and match. Teams are keyed by display number, so one team's members are
// gathered across all the matches.
base::Result<base::List> selectedTeams(const base::Context& ctx, database::DB& db,
                                       const std::vector<int64_t>& matchIDs) {
  auto found = detail::rows(
      ctx, db,
      fmt::format("SELECT mp.match_id, COALESCE(m.playlist_name, '') AS playlist_name, "
                  "COALESCE(m.map, '') AS map_name, mp.team_id, COALESCE(mp.team_name, '') AS team_name, "
                  "mp.name, COALESCE(mp.character, '') AS character "
                  "FROM match_players mp JOIN matches m ON m.id = mp.match_id "
                  "WHERE mp.match_id IN ({}) AND mp.team_id <> 1 ORDER BY mp.match_id, mp.team_id, mp.name",
                  database::Placeholders(static_cast<int64_t>(matchIDs.size()))),
      idArgs(matchIDs));
  if (!found) return base::Fail(found.error());

  struct Team {
    std::string name;
    std::set<int64_t> rawTeams;
    std::map<std::string, std::string> members;  // name -> character of its first row
  };
  // Ordered by display number, which gives the output order without a sort.
  std::map<int64_t, Team> teams;
  for (const Value& row : *found) {
    const int64_t display = displayTeam(row);
    auto [it, fresh] = teams.try_emplace(display);
    if (fresh) {
      // The query sorts by match, raw team and player name, so this is the name on the first such
      // row; an empty one gives the label.
      it->second.name = storedText(row["team_name"]);
      if (it->second.name.empty()) it->second.name = detail::teamLabel(display);
    }
    it->second.rawTeams.insert(counter(row["team_id"]));
    // try_emplace keeps the existing entry, so a player seen with another character in a later
    // match keeps the first one.
    it->second.members.try_emplace(storedText(row["name"]), storedText(row["character"]));
  }
  base::List out;
  for (auto& [display, team] : teams) {
    base::List members;
    for (auto& [name, character] : team.members)
      members.emplace_back(base::Map{{"name", name}, {"character", character}});
    out.emplace_back(base::Map{{"display_team_id", display},
                               {"team_name", team.name},
                               {"data_team_ids", base::List(team.rawTeams.begin(), team.rawTeams.end())},
                               {"members", std::move(members)}});
  }
  return out;
}

}  // namespace velmora::matchdata
