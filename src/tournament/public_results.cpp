/*
 * Scores each counted match of a tournament and folds the results upward in one pass: scored
 * players become entries, entries are summed into the teams of their match and into the player
 * totals, and match teams are summed into the team totals. The tournament and its settings are
 * loaded first and handed to the build. Totals are found by their position in a list, so those
 * lists keep insertion order until the last match is done; only then are they sorted and ranked.
 * Sums are widened to 128 bits and clamped, so huge stored values saturate instead of wrapping.
 */
#include "tournament/public_results.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include "base/convert.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "database/database.h"
#include "matchstate/snapshot.h"
#include "points/match_points_store.h"
#include "tournament/internal.h"
#include "tournament/tournament.h"
#include "points/score_cache.h"

namespace velmora::tournament {

using base::List;
using base::Map;
using base::Value;

namespace {

// The counted matches with what their entries show.
constexpr std::string_view kPublicMatchesSQL =
    "SELECT m.id, m.match_uuid, COALESCE(m.map, '') AS map, COALESCE(m.playlist_name, '') AS playlist_name, "
    "m.start_timestamp, m.end_timestamp FROM matches m "
    "WHERE m.tournament_id = ? AND m.end_timestamp IS NOT NULL "
    "AND EXISTS (SELECT 1 FROM match_players w WHERE w.match_id = m.id AND w.is_winner = 1) "
    "ORDER BY m.start_timestamp, m.id";

// zeroSums and addPublicTotals both walk this list. A new key that lives in an entry's "stats"
// object must also be named in the fromStats test of addPublicTotals, or it is looked up at the
// top level of the entry.
const std::vector<std::string_view> kSummedKeys = {"total_points", "kills", "assists", "damage", "items_used"};

// Callers widen to __int128 before they add, so the sum itself can't overflow before it gets here.
// The largest int64 plus 1 comes back as the largest int64.
int64_t clampedSum(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}


// A counter of an entry: from its "stats" object when it has one.
int64_t counter(const Map& m, std::string_view key) {
  // "stats" wins over a member of the same name beside it: an entry with "kills" 9 and "stats"
  // {"kills": 1} counts as 1. Teams and totals have no "stats", so their sums are read directly.
  if (auto it = m.find("stats"); it != m.end() && it->second.IsMap()) return base::intMember(it->second.AsMap(), key);
  return base::intMember(m, key);
}


// A name of nothing but whitespace counts as no name when a team or the document needs a title.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Overwrites what is there, so it belongs on a map just made; on a running total it would wipe the
// sums.
void zeroSums(Map& e) {
  for (auto key : kSummedKeys) e[std::string(key)] = int64_t{0};
}

// Appends id to the list unless present.
void addUnique(List& list, int64_t id) {
  // The ids keep their order of first appearance, which is the order the document shows.
  for (const auto& v : list)
    if (v.IsInt() && v.AsInt() == id) return;
  list.push_back(id);
}

// publicPointLines reads "points" back from these lines to work out the adjustment line, so the
// key has to stay the same in both places.
Map pointLine(std::string label, std::string formula, int64_t points) {
  return Map{{"label", std::move(label)}, {"formula", std::move(formula)}, {"points", points}};
}

}  // namespace

base::Result<PublicTournament> loadPublicTournament(const base::Context& ctx, database::DB& db, int64_t id) {
  // A NULL custom name is read as "", which the build treats as not set and replaces with the
  // tournament's name.
  auto row = db.QueryRow(ctx, "SELECT id,name,COALESCE(custom_name,''),point_settings FROM tournaments WHERE id=?",
                         {id});
  if (!row) return base::Fail(row.error());
  PublicTournament t;
  std::string settingsText;
  if (auto st = row->Scan(t.ID, t.Name, t.CustomName, settingsText); !st) return base::Fail(st.error());
  auto doc = base::ParseJSON(settingsText, base::NumberMode::Double);
  // Only unreadable JSON gets this prefix. An error of the validator below is passed on as it is,
  // so the two cases can be told apart by their text.
  if (!doc) return base::Fail(base::Error::Wrap("大会ポイント設定の読み込みに失敗しました", doc.error()));
  auto settings = tournamentSettings(*doc);
  if (!settings) return base::Fail(settings.error());
  t.Settings = std::move(settings->settings);
  return t;
}

// Usage rows name only a match_players row, so the join is what leads to the hash. Grouping by
// hash merges the uses of a player who has several rows in the match.
base::Result<PublicItemUses> publicItemUsage(const base::Context& ctx, database::DB& db, int64_t matchID) {
  auto rows = internal::queryRows(
      ctx, db,
      "SELECT mp.nucleus_hash AS nucleus_hash, iu.item AS item, COALESCE(SUM(iu.quantity), 0) AS uses "
      "FROM item_usage iu JOIN match_players mp ON mp.id = iu.match_player_id "
      "WHERE iu.match_id = ? AND iu.event_type = 'use' AND mp.nucleus_hash != '' "
      "GROUP BY mp.nucleus_hash, iu.item",
      {matchID});
  if (!rows) return base::Fail(rows.error());
  PublicItemUses out;
  for (const auto& v : *rows) {
    const Map& r = v.AsMap();
    // The first use of a hash or item creates its map or a zero count, so no separate insert is
    // needed.
    out[base::textMember(r, "nucleus_hash")][base::textMember(r, "item")] += base::intMember(r, "uses");
  }
  return out;
}

// Serves the formula text only; the points of the item line come from the scorer. A number is cut
// to a whole one (4.9 gives 4), and text such as "5" gives 0 because it is not parsed.
int64_t publicItemPoint(const Value& entry) {
  if (const auto* m = entry.IfMap()) return base::int64Value(base::member(*m, "points"));
  switch (entry.type()) {
    case Value::Type::Int:
    case Value::Type::Uint:
    case Value::Type::Double:
    case Value::Type::Number: return base::int64Value(entry);
    default: return 0;
  }
}

List sortedPublicItems(const std::map<std::string, int64_t>& uses) {
  List out;
  out.reserve(uses.size());
  for (const auto& [item, count] : uses) {
    // The reference is good only until the next emplace_back, so it is filled within the same
    // round.
    Map& e = out.emplace_back(Map{}).AsMap();
    e.emplace("item", item);
    e.emplace("count", count);
  }
  return out;
}

std::string publicTeamName(std::string_view stored, int64_t displayTeam, std::string_view playlist,
                           std::string_view map) {
  std::string mode = matchstate::DetectMixtapeMode(playlist, map);
  // The mode is tested along with the name because in these modes stored names are ignored even
  // when present: "Red" on display team 1 in TDM becomes "Team 1". Elsewhere a stored name is
  // returned untrimmed.
  if (mode == "tdm" || mode == "control" || blank(stored)) return fmt::format("Team {}", displayTeam);
  return std::string(stored);
}

// Writes one line for each part that is not zero, then compares the sum of the lines with the
// scorer's total and puts any difference in a closing line. With lines of 20, 1, 16, 3 and -50 the
// sum is -10: a total of -20 adds a line of -10 to the negative side, a total of 0 adds one of 10
// to the positive side.
Map publicPointLines(const std::map<std::string, int64_t>& uses, const points::Result& r,
                     const points::Settings& settings) {
  const points::Breakdown& b = r.Breakdown;
  const points::Penalties& p = r.Penalties;
  const points::Stats& s = r.Stats;
  const points::BasicSettings& basic = settings.Basic;
  List positive, negative;
  // The caller picks the side, not the sign of the points. The formula is a callable so that its
  // text is built only for lines that are kept.
  auto add = [](List& to, int64_t points, const char* label, std::function<std::string()> formula) {
    if (points != 0) to.push_back(pointLine(label, formula(), points));
  };
  add(positive, b.KillPoints, "キル", [&] { return fmt::format("{}K x {}pt", s.Kills, basic.Kill); });
  add(positive, b.AssistPoints, "アシスト", [&] { return fmt::format("{}A x {}pt", s.Assists, basic.Assist); });
  add(positive, b.KnockdownPoints, "ノック",
      [&] { return fmt::format("{}回 x {}pt", s.Knockdowns, basic.Knockdown); });
  // FormatG writes short forms, so 1000000 damage per point appears as 1e+06.
  add(positive, b.DamagePoints, "ダメージ", [&] {
    return fmt::format("{}DMG / {} x {}", s.Damage, base::FormatG(basic.DamagePerPoint),
                       base::FormatG(basic.DamageMultiplier));
  });
  add(positive, b.RevivePoints, "蘇生", [&] { return fmt::format("{}回 x {}pt", s.Revives, basic.Revive); });
  add(positive, b.RespawnPoints, "リスポーン", [&] { return fmt::format("{}回 x {}pt", s.Respawns, basic.Respawn); });
  add(positive, b.ItemPoints, "アイテム使用", [&] {
    // Item points can be present without any known uses, for instance for a player without a
    // nucleus hash; then a general text stands in for the terms.
    if (uses.empty()) return std::string("アイテム使用ポイント");
    std::vector<std::string> terms;
    for (const auto& [item, count] : uses) {
      // The price comes from the settings passed in, so these must be the ones the match was
      // scored with, or the terms won't explain the points.
      int64_t each = publicItemPoint(base::member(settings.ItemPoints.Items, item));
      terms.push_back(fmt::format("{} {}回 x {}pt", item, count, each));
    }
    return base::JoinStrings(terms, " + ");
  });
  add(positive, b.WeaponBonusPoints, "武器ボーナス", [] { return std::string("武器別ボーナス合計"); });
  add(positive, b.PlacementPoints, "順位", [&] {
    // Placement 0 means no known place and is shown as "-位".
    return r.FinalPlacement == 0 ? std::string("-位") : fmt::format("{}位", r.FinalPlacement);
  });
  // Penalties arrive as negative numbers, such as -50 for deaths, and are added without a change
  // of sign.
  add(negative, p.Death, "デス", [&] { return fmt::format("{}D", s.Deaths); });
  add(negative, p.Knocked, "被ノック", [&] { return fmt::format("{}回", s.TimesKnocked); });
  add(negative, p.EarlyQuit, "途中退出", [] { return std::string("マッチ終了前に退出"); });
  add(negative, p.SelfDamage, "自傷", [] { return std::string("自分へのダメージ"); });
  add(negative, p.TeamDamage, "味方ダメージ", [] { return std::string("同チームへのダメージ"); });
  add(negative, p.Suicide, "自滅", [] { return std::string("自滅キル"); });

  // Summed in 128 bits, so a row of extreme values can't overflow before it is compared with the
  // total.
  __int128 sum = 0;
  for (const List* list : {&positive, &negative})
    for (const auto& line : *list) sum += base::intMember(line.AsMap(), "points");
  // The scorer's total is taken as right. Limits and minimums act on the total and not on the
  // single parts, so the lines alone may miss it.
  __int128 diff = static_cast<__int128>(r.TotalPoints) - sum;
  if (diff != 0) {
    Map line = pointLine("上限・最低保証調整", "ポイント制限適用後の差分", clampedSum(diff));
    (diff < 0 ? negative : positive).push_back(std::move(line));
  }
  return Map{{"positive", std::move(positive)}, {"negative", std::move(negative)}};
}

// Works for both levels: a player entry keeps its three counters in "stats", while a match team
// holds plain sums.
void addPublicTotals(Map& target, const Map& source, bool countMatch) {
  for (auto key : kSummedKeys) {
    bool fromStats = key == "kills" || key == "assists" || key == "damage";
    int64_t add = fromStats ? counter(source, key) : base::intMember(source, key);
    // Clamped after each addition, so a total that has reached the limit stays there while further
    // positive values come in.
    target[std::string(key)] = clampedSum(static_cast<__int128>(base::intMember(target, key)) + add);
  }
  // A team inside a match entry has no match count; only the tournament totals pass true.
  if (countMatch) target["match_count"] = base::intMember(target, "match_count") + 1;
}

void sortPublicTeams(List& teams) {
  std::stable_sort(teams.begin(), teams.end(), [](const Value& av, const Value& bv) {
    const Map& a = av.AsMap();
    const Map& b = bv.AsMap();
    // The first key that differs decides. Display numbers are unique within one list here, so the
    // last comparison settles every tie and the order doesn't depend on the input.
    for (auto key : {"total_points", "kills", "damage"}) {
      int64_t x = base::intMember(a, key), y = base::intMember(b, key);
      if (x != y) return x > y;
    }
    return base::intMember(a, "display_team_id") < base::intMember(b, "display_team_id");
  });
}

void sortPublicPlayers(List& players) {
  std::stable_sort(players.begin(), players.end(), [](const Value& av, const Value& bv) {
    const Map& a = av.AsMap();
    const Map& b = bv.AsMap();
    if (int64_t x = base::intMember(a, "total_points"), y = base::intMember(b, "total_points"); x != y) return x > y;
    for (auto key : {"kills", "damage"}) {
      // counter lets one order serve match entries, with their "stats", and the flat player
      // totals.
      int64_t x = counter(a, key), y = counter(b, key);
      if (x != y) return x > y;
    }
    // Names are compared without outer spaces, so " b" comes after "a ". Players equal in
    // everything keep their earlier order, thanks to the stable sort.
    return base::TrimSpace(base::textMember(a, "name")) < base::TrimSpace(base::textMember(b, "name"));
  });
}

base::Result<Map> buildPublicResults(const base::Context& ctx, database::DB& db, const PublicTournament& t,
                                     const itemfilter::CandidateFunc& candidate, points::ScoreCache* scores) {
  auto matches = internal::queryRows(ctx, db, kPublicMatchesSQL, {t.ID});
  if (!matches) return base::Fail(matches.error());

  // Totals in order of first appearance, found by display team number or player key.
  List teamTotals, playerTotals;
  // These hold positions rather than pointers because push_back may move the elements. Sorting the
  // lists makes the positions wrong, so it has to wait until after the loop.
  std::unordered_map<int64_t, size_t> teamIndex;
  std::unordered_map<std::string, size_t> playerIndex;
  List matchEntries;

  for (const auto& mv : *matches) {
    const Map& row = mv.AsMap();
    int64_t matchID = base::intMember(row, "id");
    std::string playlist = base::textMember(row, "playlist_name");
    std::string map = base::textMember(row, "map");

    // Settings frozen with the match take the place of the tournament's. The same result goes to
    // the scorer and to publicPointLines, so the formulas show the rates that produced the points.
    auto settings = points::RecordingPointSettings(ctx, db, matchID, t.Settings);
    if (!settings) return base::Fail(settings.error());
    auto results = points::CalculateStoredMatch(scores, ctx, db, matchID, candidate, *settings);
    if (!results) {
      // A match without player data is passed over before anything is added, so it leaves no gap
      // in the match numbers and isn't in the match count.
      if (results.error().Is(points::ErrMatchDataNotFound)) continue;
      return base::Fail(results.error());
    }
    auto uses = publicItemUsage(ctx, db, matchID);
    if (!uses) return base::Fail(uses.error());

    List players;
    List teams;  // match team entries in order of creation
    std::unordered_map<int64_t, size_t> matchTeamIndex;
    // A shared empty map lets "mine" be a reference in both cases, without a copy.
    static const std::map<std::string, int64_t> kNoUses;
    for (const points::Result& r : *results) {
      // Results on team 0 or 1, such as observers, are left out. A match where this drops everyone
      // still gets an entry, with empty lists.
      if (r.TeamID <= 1) continue;
      int64_t display = matchstate::DisplayTeamID(r.TeamID, playlist, map);
      // Without a hash a player can't be followed from match to match, so the row id makes a key
      // of its own and each such row becomes a separate player total.
      std::string key = r.NucleusHash.empty() ? fmt::format("match-player-{}", r.MatchPlayerID) : r.NucleusHash;
      std::string teamName = publicTeamName(r.TeamName, display, playlist, map);
      // The made-up key finds nothing here, as publicItemUsage leaves out empty hashes.
      auto found = uses->find(key);
      const std::map<std::string, int64_t>& mine = found == uses->end() ? kNoUses : found->second;
      __int128 used = 0;
      for (const auto& [item, count] : mine) used += count;

      // Carries three team numbers: data_team_id as stored, display_team_id as shown, and team_id,
      // which is the display number plus 1 (display 3 gives 4).
      Map entry{
          {"nucleus_hash", key},
          {"name", r.Name.empty() ? std::string("Unknown") : r.Name},
          {"team_id", display + 1},
          {"data_team_id", r.TeamID},
          {"display_team_id", display},
          {"team_name", teamName},
          {"total_points", r.TotalPoints},
          {"stats", Map{{"kills", r.Stats.Kills},
                        {"assists", r.Stats.Assists},
                        {"damage", r.Stats.Damage},
                        {"deaths", r.Stats.Deaths},
                        {"knockdowns", r.Stats.Knockdowns}}},
          {"items_used", clampedSum(used)},
          {"item_breakdown", sortedPublicItems(mine)},
          {"breakdown", Map{{"kill_points", r.Breakdown.KillPoints},
                            {"assist_points", r.Breakdown.AssistPoints},
                            {"knockdown_points", r.Breakdown.KnockdownPoints},
                            {"damage_points", r.Breakdown.DamagePoints},
                            {"revive_points", r.Breakdown.RevivePoints},
                            {"respawn_points", r.Breakdown.RespawnPoints},
                            {"item_points", r.Breakdown.ItemPoints},
                            {"weapon_bonus_points", r.Breakdown.WeaponBonusPoints},
                            {"placement_points", r.Breakdown.PlacementPoints}}},
          {"penalties", Map{{"death", r.Penalties.Death},
                            {"knocked", r.Penalties.Knocked},
                            {"early_quit", r.Penalties.EarlyQuit},
                            {"self_damage", r.Penalties.SelfDamage},
                            {"team_damage", r.Penalties.TeamDamage},
                            {"suicide", r.Penalties.Suicide},
                            {"total", r.Penalties.Total}}},
          {"point_lines", publicPointLines(mine, r, *settings)},
      };
      // Copied, not moved: the entry is still needed for its team and for both sums.
      players.push_back(entry);

      // Teams are keyed by display number, so several stored teams can meet in one; data_team_ids
      // collects them. The list size is read before the push and is therefore the new team's
      // position.
      auto [ti, freshTeam] = matchTeamIndex.try_emplace(display, teams.size());
      if (freshTeam) {
        Map team{{"team_id", display + 1},      {"data_team_id", r.TeamID}, {"data_team_ids", List{}},
                 {"display_team_id", display}, {"team_name", teamName},    {"players", List{}}};
        zeroSums(team);
        teams.push_back(std::move(team));
      }
      // Taken only after the possible push_back, which could have moved the teams.
      Map& team = teams[ti->second].AsMap();
      addUnique(team["data_team_ids"].AsList(), r.TeamID);
      addPublicTotals(team, entry, false);
      team["players"].AsList().push_back(entry);

      // The name and team of a total come from the first match the player appears in. Someone who
      // plays later under another name or in another team keeps the first ones.
      auto [pi, freshPlayer] = playerIndex.try_emplace(key, playerTotals.size());
      if (freshPlayer) {
        Map total{{"nucleus_hash", key},
                  {"name", entry["name"]},
                  {"team_id", display + 1},
                  {"data_team_id", r.TeamID},
                  {"display_team_id", display},
                  {"team_name", teamName},
                  {"match_count", int64_t{0}}};
        zeroSums(total);
        playerTotals.push_back(std::move(total));
      }
      addPublicTotals(playerTotals[pi->second].AsMap(), entry, true);
    }

    // Ranks are positions after this sort, so they run without gaps and teams level on points
    // still get different ranks. The positions in matchTeamIndex no longer hold from here on.
    sortPublicTeams(teams);
    for (size_t i = 0; i < teams.size(); ++i) {
      Map& team = teams[i].AsMap();
      team["rank"] = static_cast<int64_t>(i + 1);
      sortPublicPlayers(team["players"].AsList());
      int64_t display = base::intMember(team, "display_team_id");
      // Joined across matches by display number alone; the team name stays that of the first match
      // with this number, even if other players hold the slot later.
      auto [ti, fresh] = teamIndex.try_emplace(display, teamTotals.size());
      if (fresh) {
        Map total{{"team_id", team["team_id"]},
                  {"display_team_id", display},
                  {"team_name", team["team_name"]},
                  {"data_team_ids", List{}},
                  {"match_count", int64_t{0}}};
        zeroSums(total);
        teamTotals.push_back(std::move(total));
      }
      Map& total = teamTotals[ti->second].AsMap();
      for (const auto& id : team["data_team_ids"].AsList()) addUnique(total["data_team_ids"].AsList(), id.AsInt());
      // The match team is already summed, so it is added once and counts as one match however many
      // players it had.
      addPublicTotals(total, team, true);
    }

    sortPublicPlayers(players);
    // The number is taken from the entries kept so far, so it runs 1, 2, 3 even when matches were
    // passed over. The lists are moved away here, which is why all sorting comes before.
    matchEntries.push_back(Map{{"match_number", static_cast<int64_t>(matchEntries.size() + 1)},
                               {"match_id", matchID},
                               {"match_uuid", base::TrimSpace(base::textMember(row, "match_uuid"))},
                               {"map", base::TrimSpace(map)},
                               {"playlist_name", base::TrimSpace(playlist)},
                               {"start_timestamp", base::intMember(row, "start_timestamp")},
                               {"end_timestamp", base::intMember(row, "end_timestamp")},
                               {"teams", std::move(teams)},
                               {"players", std::move(players)}});
  }

  sortPublicTeams(teamTotals);
  for (size_t i = 0; i < teamTotals.size(); ++i) teamTotals[i].AsMap()["rank"] = static_cast<int64_t>(i + 1);
  sortPublicPlayers(playerTotals);
  for (size_t i = 0; i < playerTotals.size(); ++i) playerTotals[i].AsMap()["rank"] = static_cast<int64_t>(i + 1);

  // The custom name is preferred, then the tournament's name, then "". Blank ones are passed over,
  // but the one chosen keeps its outer spaces.
  std::string target = !blank(t.CustomName) ? t.CustomName : !blank(t.Name) ? t.Name : std::string();
  // Read before the list is moved into the document.
  int64_t count = static_cast<int64_t>(matchEntries.size());
  // "updated_at" is the time of the build and carries no zone, so a reader has to know the zone of
  // the server.
  return Map{{"custom_name", std::move(target)},
             {"tournament", Map{{"id", t.ID}, {"name", t.Name}, {"custom_name", t.CustomName}}},
             {"updated_at", base::FormatTime(base::Now(), "%Y-%m-%dT%H:%M:%S")},
             {"match_count", count},
             {"matches", std::move(matchEntries)},
             {"totals", Map{{"teams", std::move(teamTotals)}, {"players", std::move(playerTotals)}}}};
}

}  // namespace velmora::tournament
