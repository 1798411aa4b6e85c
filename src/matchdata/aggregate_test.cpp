// Weapon name folding and the multi-match aggregation against the match fixture.
#include <gtest/gtest.h>

#include "base/json.h"
#include "database/database.h"
#include "database/rowmaps.h"
#include "matchdata/aggregate.h"
#include "matchdata/weapons.h"
#include "tests/support/match_fixture.h"
#include "tests/support/testsupport.h"

namespace velmora::matchdata {
namespace {

using base::Value;
using testing::J;
using F = testing::MatchFixtureIDs;

using Aggregates = testing::MatchFixtureTest;

// The folding runs inside the database: canonicalWeaponSQL supplies a CASE expression plus the
// values to bind to it, so a query can select or group by the folded name without rewriting stored
// rows.
TEST_F(Aggregates, CanonicalWeaponFoldsAliasesInTheDatabase) {
  const SQLExpr& expr = canonicalWeaponSQL();
  // Both calls return the same object by reference, so callers copy args before adding values of
  // their own, as the loop below does.
  EXPECT_EQ(&expr, &canonicalWeaponSQL());
  EXPECT_EQ(weaponAliases().size(), 36u);
  // Each alias adds one WHEN ? THEN ? pair, so 36 aliases bind 36 × 2 = 72 values.
  EXPECT_EQ(expr.args.size(), 72u);
  EXPECT_TRUE(expr.text.starts_with("CASE LOWER(TRIM(ws.weapon)) WHEN ? THEN ? WHEN ? THEN ?"));
  EXPECT_TRUE(expr.text.ends_with(" WHEN ? THEN ? ELSE ws.weapon END"));
  // Even positions hold the lower-case key and the following odd position its folded name, so
  // args[0] and args[1] form one pair and args[71] is the name of the last pair.
  EXPECT_EQ(Text(expr.args[0]), "\"eva-8オート\"");  // keys in byte order
  EXPECT_EQ(Text(expr.args[1]), "\"EVA-8\"");
  EXPECT_EQ(Text(expr.args[71]), "\"ウィングマン\"");

  // The expression compares the trimmed, lower-cased name, yet its ELSE branch returns the
  // untouched column. So "  MP_WEAPON_RSPN101 " folds to R-301, while " Mp_Weapon_Future ", which
  // no alias covers, keeps its blanks and capitals.
  struct Case {
    std::string stored, folded;
  } cases[] = {
      {"  MP_WEAPON_RSPN101 ", "R-301"},
      {"EVA-8オート", "EVA-8"},
      {"mp_weapon_shotgun", "EVA-8"},
      {"mp_weapon_auto_hemlok", "ヘムロック"},
      {"mp_weapon_autopistol_fusion", "RE-45"},
      {"R-301", "R-301"},
      {" Mp_Weapon_Future ", " Mp_Weapon_Future "},
  };
  for (const auto& c : cases) {
    // Placeholders bind in the order they appear in the text. The expression comes first, so its
    // 72 values lead and the stored name is appended as the 73rd. The inner query must be called
    // ws because the expression reads ws.weapon.
    std::vector<Value> args = expr.args;
    args.emplace_back(c.stored);
    auto got = database::QueryMaps(ctx_, *db_, "SELECT " + expr.text + " AS name FROM (SELECT ? AS weapon) ws", args);
    // ASSERT rather than EXPECT, since the next line reads row 0 and a failed query has no such
    // row.
    ASSERT_TRUE(got.ok()) << got.error->Text();
    EXPECT_EQ(Text(got.rows.at(0)["name"]), Text(Value(c.folded))) << c.stored;
  }

  // The arguments stand ahead of a later placeholder: totals of one match by folded name.
  std::vector<Value> args = expr.args;
  args.emplace_back(F::kOrdinary);
  // GROUP BY 1 points at the first selected column, so stored spellings of one weapon add up in
  // one row. Writing the expression a second time in the GROUP BY would need its 72 values bound
  // twice.
  auto totals = database::QueryMaps(ctx_, *db_,
                                    "SELECT " + expr.text + " AS weapon, SUM(ws.damage_dealt) AS damage "
                                    "FROM weapon_stats ws WHERE ws.match_id = ? GROUP BY 1 ORDER BY damage DESC",
                                    args);
  ASSERT_TRUE(totals.ok());
  // A weapon without an alias still gets its own row under the raw name. The keys print as damage,
  // then weapon, although the SELECT names them the other way round.
  EXPECT_EQ(Text(Value(totals.rows)),
            R"([{"damage":380,"weapon":"R-301"},{"damage":170,"weapon":"EVA-8"},)"
            R"({"damage":50,"weapon":"mp_weapon_new_gun"}])");
}

// Teams are grouped by display number, not raw number: raw 2 becomes 1, 3 becomes 2, 4 becomes 3,
// and raw 0 and 1 share 0, hence data_team_ids [0,1]. The expected rows run by falling damage:
// 600, 550, 5, 0.
TEST_F(Aggregates, TeamsAndPlayersOverOrdinaryMatches) {
  // Id 99 has no rows in the fixture. It adds nothing, so matches_played stays at 2 or below.
  auto got = aggregateMatches(ctx_, *db_, {F::kOrdinary, F::kOrdinaryLater, 99});
  ASSERT_TRUE(got) << got.error().Text();
  // Display team 2 keeps the first match's empty name; the observer side keeps its own.
  EXPECT_EQ(Text(Value(got->teams)), Text(J(R"([
    {"data_team_id":3,"team_id":2,"display_team_id":2,"team_name":"Team 2","total_player_entries":3,
     "total_damage":600,"total_kills":3,"total_knockdowns":2,"total_assists":1,"total_deaths":2,"total_revives":0,
     "data_team_ids":[3],"matches_played":2},
    {"data_team_id":2,"team_id":1,"display_team_id":1,"team_name":"Alpha","total_player_entries":4,
     "total_damage":550,"total_kills":2,"total_knockdowns":1,"total_assists":1,"total_deaths":1,"total_revives":3,
     "data_team_ids":[2],"matches_played":2},
    {"data_team_id":0,"team_id":0,"display_team_id":0,"team_name":"","total_player_entries":3,
     "total_damage":5,"total_kills":0,"total_knockdowns":0,"total_assists":0,"total_deaths":0,"total_revives":0,
     "data_team_ids":[0,1],"matches_played":2},
    {"data_team_id":4,"team_id":3,"display_team_id":3,"team_name":"Charlie","total_player_entries":1,
     "total_damage":0,"total_kills":0,"total_knockdowns":0,"total_assists":0,"total_deaths":0,"total_revives":0,
     "data_team_ids":[4],"matches_played":1}])")));

  // The observers never count as players; a1 played for raw teams 2 and 3.
  EXPECT_EQ(Column(got->players, "nucleus_hash"), R"(["a1","a2","b1","b2","d1","z1","a2x","c1"])");
  // A player is one entry per nucleus_hash even after changing sides. The team fields keep raw
  // team 2, shown as 1, while data_team_ids collects both raw teams and the damage of both matches
  // adds up to 700.
  EXPECT_EQ(Text(got->players.front()), Text(J(R"({"nucleus_hash":"a1","name":"Alpha One","data_team_id":2,
      "team_id":1,"display_team_id":1,"total_damage":700,"total_kills":3,"total_knockdowns":3,"total_assists":1,
      "total_deaths":0,"data_team_ids":[2,3],"matches_played":2})")));
  // The positions match the hash list above: z1 is sixth and has display team 0, c1 is last and
  // has 3.
  EXPECT_EQ(Column(got->players, "display_team_id"), "[1,1,2,2,1,0,1,3]");
}

// In a two-team match the raw teams alternate between two sides: 2 and 4 fold to display team 1, 3
// and 5 to display team 2.
TEST_F(Aggregates, TwoTeamModeFoldsRawTeams) {
  auto got = aggregateMatches(ctx_, *db_, {F::kTDM});
  ASSERT_TRUE(got);
  EXPECT_EQ(Column(got->teams, "display_team_id"), "[2,1]");
  EXPECT_EQ(Column(got->teams, "team_name"), R"(["Blue","Red"])");
  EXPECT_EQ(Column(got->teams, "data_team_ids"), "[[3,5],[2,4]]");
  EXPECT_EQ(Column(got->teams, "total_kills"), "[6,4]");
  EXPECT_EQ(Column(got->teams, "total_player_entries"), "[2,2]");
  EXPECT_EQ(Column(got->players, "display_team_id"), "[2,1,2,1]");

  // Ids without stored data give a successful result with empty lists, not an error.
  auto none = aggregateMatches(ctx_, *db_, {98, 99});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->teams.empty());
  EXPECT_TRUE(none->players.empty());
}

TEST_F(Aggregates, RowFoldersVisitByMatchThenTeamWhateverTheInputOrder) {
  // The later match comes first in the input; the earlier one still names the team.
  base::List rows = {
      J(R"({"match_id":8,"playlist_name":"","map_name":"","team_id":2,"team_name":"Named","player_count":3,
            "total_damage":10,"total_kills":1,"total_knockdowns":0,"total_assists":0,"total_deaths":0,
            "total_revives":0})", base::NumberMode::Int64OrDouble),
      J(R"({"match_id":7,"playlist_name":"","map_name":"","team_id":2,"team_name":"","player_count":3,
            "total_damage":20,"total_kills":1,"total_knockdowns":0,"total_assists":0,"total_deaths":0,
            "total_revives":0})", base::NumberMode::Int64OrDouble),
  };
  // Match 7 is visited before match 8 despite the input order. Its empty name already settles on
  // the fallback for raw team 2, "Team 1", so "Named" from match 8 does not replace it, while the
  // damage still sums to 20 + 10 = 30.
  base::List teams = aggregateTeamRows(rows);
  ASSERT_EQ(teams.size(), 1u);
  EXPECT_EQ(Text(teams[0]["team_name"]), "\"Team 1\"");
  EXPECT_EQ(Text(teams[0]["total_damage"]), "30");
  EXPECT_EQ(Text(teams[0]["matches_played"]), "2");

  base::List players = aggregatePlayerRows({
      J(R"({"match_id":8,"playlist_name":"","map_name":"","nucleus_hash":"p","name":"Later","team_id":5,
            "total_damage":1,"total_kills":0,"total_knockdowns":0,"total_assists":0,"total_deaths":0})",
        base::NumberMode::Int64OrDouble),
      J(R"({"match_id":7,"playlist_name":"","map_name":"","nucleus_hash":"p","name":"Earlier","team_id":4,
            "total_damage":1,"total_kills":0,"total_knockdowns":0,"total_assists":0,"total_deaths":0})",
        base::NumberMode::Int64OrDouble),
  });
  ASSERT_EQ(players.size(), 1u);
  EXPECT_EQ(Text(players[0]["name"]), "\"Earlier\"");
  // The team comes from match 7, where raw team 4 is shown as 3. With blank playlist and map the
  // two-team folding does not apply; there raw 4 would give 1.
  EXPECT_EQ(Text(players[0]["team_id"]), "3");
  EXPECT_EQ(Text(players[0]["data_team_ids"]), "[4,5]");
}

// Members are listed per display team, so Alpha One, who changed sides, appears under both 1 and
// 2. Unlike aggregateMatches, the teams run by display number, raw team 1 is left out of team 0,
// and that team's empty name becomes "Team 0".
TEST_F(Aggregates, SelectedTeamsWithMembers) {
  auto got = selectedTeams(ctx_, *db_, {F::kOrdinary, F::kOrdinaryLater});
  ASSERT_TRUE(got) << got.error().Text();
  // Two players named "Alpha Two" in display team 1 are one member with the first
  // character seen.
  EXPECT_EQ(Text(Value(*got)), Text(J(R"([
    {"display_team_id":0,"team_name":"Team 0","data_team_ids":[0],"members":[{"name":"Zero Team","character":""}]},
    {"display_team_id":1,"team_name":"Alpha","data_team_ids":[2],"members":[
      {"name":"Alpha One","character":"bangalore"},{"name":"Alpha Two","character":"wraith"},
      {"name":"Delta One","character":"octane"}]},
    {"display_team_id":2,"team_name":"Team 2","data_team_ids":[3],"members":[
      {"name":"Alpha One","character":"bangalore"},{"name":"Bravo One","character":"lifeline"},
      {"name":"Bravo Two","character":""}]},
    {"display_team_id":3,"team_name":"Charlie","data_team_ids":[4],"members":[
      {"name":"Charlie One","character":"gibraltar"}]}])")));
  // An empty selection is a valid request and yields an empty list.
  auto none = selectedTeams(ctx_, *db_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace velmora::matchdata
