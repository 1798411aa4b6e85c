/*
 * Checks the grouping, JSON, CSV and id parsing on results built in memory, then the readers of
 * stored points against a database file in a temporary folder. Both halves build their results
 * with the same helper, so a player's total is all kill points unless a test changes it. The
 * database tests insert a match first, then players with points under its id, and only then call a
 * reader. The last test feeds loaded results back into the grouping, which ties the two halves
 * together.
 */
#include "points/standings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.h"
#include "database/database.h"
#include "points/match_points_store.h"
#include "tests/support/testsupport.h"

namespace velmora::points {
namespace {

using base::Value;

// The whole total goes into kill points, so sums of both can be checked against one number. The
// penalty is a fixed -1 and is not taken off the total; a summed penalty of -2 therefore means two
// results were added.
Result R(std::string hash, int64_t team, int64_t total, std::string teamName = "", std::string name = "") {
  Result r;
  r.NucleusHash = std::move(hash);
  // Reads the hash from r, because the parameter was moved from two lines above.
  r.Name = name.empty() ? "n-" + r.NucleusHash : std::move(name);
  r.TeamID = team;
  r.TeamName = std::move(teamName);
  r.TotalPoints = total;
  r.Breakdown.KillPoints = total;
  r.Penalties.Death = -1;
  r.Penalties.Total = -1;
  r.Stats.Kills = 1;
  return r;
}

// Teams 2 and 4 are one side, 3 and 5 the other (as in a team deathmatch).
int64_t Sides(int64_t t) { return t < 2 ? 0 : (t % 2 != 0 ? 2 : 1); }
// Shows game team n as n - 1, so 2 becomes 1 and 3 becomes 2, while 0 and 1 both fall to 0.
int64_t Plain(int64_t t) { return t < 2 ? 0 : t - 1; }

TEST(GroupTeams, SidesSumTheirTeamsAndKeepTheFirstPlayersTeam) {
  // Sides sends teams 4 and 2 to number 1 and teams 3 and 5 to number 2, so the totals are 50 + 30
  // = 80 and 40 + 20 = 60.
  std::vector<Result> rs = {R("a", 4, 50), R("b", 3, 40, "Bravo"), R("c", 2, 30, "Alpha"), R("d", 5, 20)};
  auto groups = GroupTeams(rs, Sides);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].DisplayTeamID, 1);
  // Team 4 and not the smaller 2, because player a comes first in the results.
  EXPECT_EQ(groups[0].DataTeamID, 4);
  EXPECT_EQ(groups[0].TeamName, "Team 1");  // the first player (team 4) has no name
  EXPECT_EQ(groups[0].TotalPoints, 80);
  EXPECT_EQ(groups[0].PlayerCount, 2);
  // Positions in rs, not team numbers: a is at 0 and c at 2.
  EXPECT_EQ(groups[0].Members, (std::vector<size_t>{0, 2}));
  EXPECT_EQ(groups[0].Breakdown.KillPoints, 80);
  EXPECT_EQ(groups[0].Penalties.Total, -2);
  EXPECT_EQ(groups[1].DisplayTeamID, 2);
  EXPECT_EQ(groups[1].DataTeamID, 3);
  EXPECT_EQ(groups[1].TeamName, "Bravo");
  EXPECT_EQ(groups[1].TotalPoints, 60);
}

TEST(GroupTeams, EqualTotalsBySmallerNumberAndTeamZeroUnnamed) {
  std::vector<Result> rs = {R("a", 4, 10), R("b", 3, 10), R("c", 0, 10), R("d", 1, 10)};
  auto groups = GroupTeams(rs, Plain);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].DisplayTeamID, 0);
  EXPECT_EQ(groups[0].TeamName, "");
  EXPECT_EQ(groups[0].PlayerCount, 2);  // teams 0 and 1 share display team 0
  EXPECT_EQ(groups[0].TotalPoints, 20);
  EXPECT_EQ(groups[1].DisplayTeamID, 2);  // 20 points beat 10; then the smaller number
  EXPECT_EQ(groups[1].DataTeamID, 3);
  EXPECT_EQ(groups[2].DisplayTeamID, 3);
  // The larger display number (3) comes first in the input, so the expected order can only come
  // from the tie rule and not from input order.
  std::vector<Result> tie = {R("a", 4, 10), R("b", 3, 10)};
  auto tied = GroupTeams(tie, Plain);
  EXPECT_EQ(tied[0].DisplayTeamID, 2);
  EXPECT_EQ(tied[1].DisplayTeamID, 3);
}

TEST(GroupTeams, JSONFormWithAndWithoutPlayers) {
  std::vector<Result> rs = {R("a", 2, 7, "Alpha")};
  auto groups = GroupTeams(rs, Plain);
  base::JsonWriter w;
  WriteTeamGroupJSON(w, groups[0], &rs);
  // Members are expected in key order. Here team_id carries the display number 1, while the game
  // team 2 is under data_team_id. The player part is built with EncodeResult, so this test does
  // not pin down the form of a single result.
  EXPECT_EQ(w.Finish(),
            "{\"breakdown\":{\"assist_points\":0,\"damage_points\":0,\"item_points\":0,\"kill_points\":7,"
            "\"knockdown_points\":0,\"placement_points\":0,\"respawn_points\":0,\"revive_points\":0,"
            "\"weapon_bonus_points\":0},\"data_team_id\":2,\"display_team_id\":1,\"penalties\":{\"death\":-1,"
            "\"early_quit\":0,\"knocked\":0,\"self_damage\":0,\"suicide\":0,\"team_damage\":0,\"total\":-1},"
            "\"player_count\":1,\"players\":[" +
                EncodeResult(rs[0]) + "],\"team_id\":1,\"team_name\":\"Alpha\",\"total_points\":7}");
  base::JsonWriter bare;
  WriteTeamGroupJSON(bare, groups[0], nullptr);
  // The text searched for does not occur in "player_count", which may still be present.
  EXPECT_EQ(bare.Finish().find("players\""), std::string::npos);
}

TEST(Standing, HeadlineFiguresBesideTheRecords) {
  Result r = R("h", 3, 12, "T");
  r.FinalPlacement = 2;
  r.Breakdown.PlacementPoints = 5;
  r.Stats.Assists = 2;
  r.Stats.Knockdowns = 3;
  r.Stats.Damage = 450;
  base::JsonWriter w;
  // Rank 4 differs from the final placement 2 on purpose: the rank is the argument, not something
  // read from the result.
  WriteStandingJSON(w, 4, r);
  auto v = base::ParseJSON(w.Finish(), base::NumberMode::Int64OrDouble);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["rank"].AsInt(), 4);
  EXPECT_EQ((*v)["kills"].AsInt(), 1);
  EXPECT_EQ((*v)["assists"].AsInt(), 2);
  EXPECT_EQ((*v)["knockdowns"].AsInt(), 3);
  EXPECT_EQ((*v)["damage"].AsInt(), 450);
  EXPECT_EQ((*v)["placement_points"].AsInt(), 5);
  EXPECT_EQ((*v)["final_placement"].AsInt(), 2);
  EXPECT_EQ((*v)["team_id"].AsInt(), 3);
  EXPECT_EQ((*v)["team_name"].AsText(), "T");
  EXPECT_EQ((*v)["total_points"].AsInt(), 12);
  // Damage is expected twice, once beside the rank and once inside the nested stats.
  EXPECT_EQ((*v)["stats"]["damage"].AsInt(), 450);
}

TEST(PointsCSV, NineteenColumnsAndGuardedNames) {
  EXPECT_EQ(PointsCSV({}, Plain), std::string(kPointsCSVHeader) + "\n");
  // A name starting with "=" gets a leading apostrophe, so a spreadsheet shows it as text instead
  // of running it as a formula.
  Result a = R("a", 2, 126, "", "=SUM(A1)");
  // These parts do not add up to the total of 126, so the sheet has to print the stored total
  // rather than a sum. Apart from two ones, the values differ, which shows up swapped columns; the
  // sheet's order is not the order used here.
  a.Breakdown = {.KillPoints = 100, .AssistPoints = 1, .KnockdownPoints = 25, .DamagePoints = 1, .RevivePoints = 2,
                 .RespawnPoints = 3, .ItemPoints = 4, .WeaponBonusPoints = 5, .PlacementPoints = 6};
  a.Penalties.Total = -7;
  a.Stats = {.Kills = 1, .Assists = 2, .Knockdowns = 3, .Damage = 150, .Deaths = 4};
  // The "+" counts as a formula start even after blanks, and the comma makes the field quoted,
  // with the apostrophe inside the quotes. The negative total must stay a bare -60, since only the
  // name is guarded.
  Result b = R("b", 0, -60, "", "  +x, y");
  Result c = R("c", 3, 0, "", "Plain");
  // The ranks are positions in the list: b with -60 stays second, ahead of c with 0, so the writer
  // must not sort.
  std::string csv = PointsCSV({a, b, c}, Plain);
  EXPECT_EQ(csv,
            "Rank,Name,Team,Total Points,Kill Points,Assist Points,Knockdown Points,Damage Points,Weapon Bonus,"
            "Item Points,Revive Points,Respawn Points,Placement Points,Penalties,Kills,Assists,Knockdowns,Damage,"
            "Deaths\n"
            "1,'=SUM(A1),Team 1,126,100,1,25,1,5,4,2,3,6,-7,1,2,3,150,4\n"
            "2,\"'  +x, y\",Team 0,-60,-60,0,0,0,0,0,0,0,0,-1,1,0,0,0,0\n"
            "3,Plain,Team 2,0,0,0,0,0,0,0,0,0,0,-1,1,0,0,0,0\n");
}

TEST(ParseMatchIDs, Cases) {
  struct Case {
    std::string in;
    std::vector<int64_t> want;
    std::string err;
  };
  std::string hundred, hundredOne;
  for (int i = 1; i <= 101; ++i) {
    // Stops at 100 ids while the other list goes on to 101, giving one input on each side of the
    // limit.
    if (i <= 100) hundred += (i > 1 ? "," : "") + std::to_string(i);
    hundredOne += (i > 1 ? "," : "") + std::to_string(i);
  }
  // An empty err means the parse must succeed. The long number is one more than the greatest
  // int64_t. The run of 101 commas has only blank parts, yet must fail for its count, which shows
  // that the count is checked before any part is read.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"  ", {}, ""},
      {"1,2,2,3", {1, 2, 3}, ""},
      {" 3 , 1 ,3", {3, 1}, ""},
      {"+5", {5}, ""},
      {"0", {}, "invalid match ID"},
      {"-1", {}, "invalid match ID"},
      {"abc", {}, "invalid match ID"},
      {"1,,2", {}, "invalid match ID"},
      {"1.0", {}, "invalid match ID"},
      {"9223372036854775808", {}, "invalid match ID"},
      {hundredOne, {}, "too many match IDs"},
      {std::string(101, ','), {}, "too many match IDs"},
  };
  for (const auto& c : cases) {
    auto got = ParseMatchIDs(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), c.err) << c.in;
    }
  }
  auto all = ParseMatchIDs(hundred);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 100u);
}

// Stored points in a real database file.
class StoredPoints : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can dereference db_
  // without checking it.
  void SetUp() override {
    auto db = database::Open(ctx, (dir / "match_data.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
  }

  // Returns the new row's id for use with scored. The uuid is made from the start time, so each
  // match in a test gets its own start.
  int64_t match(int64_t start, std::string playlist = "Custom Trios") {
    auto r = db_->Exec(ctx,
                       "INSERT INTO matches (match_uuid, map, playlist_name, start_timestamp, end_timestamp) "
                       "VALUES (?, 'mp_rr_x', ?, ?, ?)",
                       "u-" + std::to_string(start), playlist, start, start + 100);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and do not compile
    // in a function returning int64_t.
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->last_insert_id : 0;
  }
  // A player with stored points.
  void scored(int64_t m, const std::string& hash, int64_t team, int64_t total, std::string teamName = "",
              int64_t kills = 1, int64_t damage = 100) {
    // The player row goes in first, because its new id is needed as MatchPlayerID below.
    auto p = db_->Exec(ctx,
                       "INSERT INTO match_players (match_id, nucleus_hash, name, team_id, team_name) "
                       "VALUES (?, ?, ?, ?, ?)",
                       m, hash, "n-" + hash, team,
                       teamName.empty() ? Value() : Value(teamName));
    ASSERT_TRUE(p) << p.error().Text();
    // No team name is set on the result, so a name read back later can only come from the
    // match_players row.
    Result r = R(hash, team, total);
    r.MatchPlayerID = p->last_insert_id;
    r.Stats.Kills = kills;
    r.Stats.Damage = damage;
    auto st = db_->WithTx(ctx, [&](database::Tx& tx) { return insertResult(tx, m, r); });
    ASSERT_TRUE(st) << st.error().Text();
  }

  base::Context ctx = base::Context::Background();
  velmora::testing::TempDir dir;
  // Declared last so that it is destroyed first, letting go of the database before the folder that
  // holds its file.
  std::shared_ptr<database::DB> db_;
};

TEST_F(StoredPoints, AggregatesPerPlayerAndPerStoredTeam) {
  int64_t m1 = match(1000), m2 = match(2000), m3 = match(3000);
  scored(m1, "a", 2, 100, "Alpha", 2, 300);
  scored(m1, "b", 3, 40, "Bravo");
  scored(m2, "a", 4, 10, "Zulu", 1, 50);
  scored(m2, "c", 2, 70, "Alpha");
  (void)m3;  // requested but without points

  auto players = AggregatePlayerPoints(ctx, *db_, {m1, m2, m3});
  ASSERT_TRUE(players) << players.error().Text();
  ASSERT_EQ(players->size(), 3u);
  const Value& a = (*players)[0];
  EXPECT_EQ(a["nucleus_hash"].AsText(), "a");
  EXPECT_EQ(a["name"].AsText(), "n-a");
  EXPECT_EQ(a["team_id"].AsInt(), 4);  // the greatest stored team
  // Player a has 100 in the first match and 10 in the second.
  EXPECT_EQ(a["total_points"].AsInt(), 110);
  EXPECT_EQ(a["kill_points"].AsInt(), 110);
  EXPECT_EQ(a["total_penalty"].AsInt(), -2);
  EXPECT_EQ(a["kills"].AsInt(), 3);
  EXPECT_EQ(a["damage"].AsInt(), 350);
  // Hash, name and team, the total, nine part sums, the penalty and five counts: 3 + 1 + 9 + 1 + 5
  // = 19.
  EXPECT_EQ(a.AsMap().size(), 19u);
  EXPECT_EQ((*players)[1]["nucleus_hash"].AsText(), "c");
  EXPECT_EQ((*players)[2]["nucleus_hash"].AsText(), "b");

  auto teams = AggregateTeamPoints(ctx, *db_, {m1, m2});
  ASSERT_TRUE(teams) << teams.error().Text();
  ASSERT_EQ(teams->size(), 3u);
  const Value& t2 = (*teams)[0];  // team 2 of both matches: a in m1 and c in m2
  EXPECT_EQ(t2["team_id"].AsInt(), 2);
  EXPECT_EQ(t2["team_name"].AsText(), "Alpha");
  EXPECT_EQ(t2["player_count"].AsInt(), 2);
  // Players are summed under the team they had in each match: 100 from a and 70 from c. The 10
  // that a scored for team 4 counts there instead.
  EXPECT_EQ(t2["total_points"].AsInt(), 170);
  EXPECT_EQ(t2["total_kills"].AsInt(), 3);
  EXPECT_EQ(t2["total_damage"].AsInt(), 400);
  // Four leading members, four part sums, then penalty, kills and damage.
  EXPECT_EQ(t2.AsMap().size(), 11u);

  // A match without points is no error; it gives an empty list.
  auto none = AggregatePlayerPoints(ctx, *db_, {m3});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(StoredPoints, DefaultChoiceIsTheTenHighestMatchIDsWithPoints) {
  auto empty = PointsMatchIDs(ctx, *db_, "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  std::vector<int64_t> withPoints;
  // Eleven matches get points, one more than the default takes, and the twelfth gets none.
  for (int i = 0; i < 12; ++i) {
    int64_t m = match(100 + i);
    if (i == 11) break;  // the newest match has no points
    scored(m, "p", 2, i);
    withPoints.push_back(m);
  }
  auto ids = PointsMatchIDs(ctx, *db_, " ");
  ASSERT_TRUE(ids);
  // The ten latest of the eleven, newest first; only the very first match is left out.
  std::vector<int64_t> want(withPoints.rbegin(), withPoints.rbegin() + 10);
  EXPECT_EQ(*ids, want);
  auto asked = PointsMatchIDs(ctx, *db_, "7,3");
  ASSERT_TRUE(asked);
  // Requested ids keep the order asked for and are not sorted from the highest.
  EXPECT_EQ(*asked, (std::vector<int64_t>{7, 3}));
  EXPECT_FALSE(PointsMatchIDs(ctx, *db_, "x"));
}

TEST_F(StoredPoints, MatchListLatestFirstWithLocalStartTime) {
  velmora::testing::ScopedEnv tz("TZ", "Asia/Tokyo");
  // Makes the C library read the changed TZ, so local times are worked out for Tokyo.
  tzset();
  int64_t old = match(1741943100);  // 2025-03-14 09:05 UTC = 18:05 in Tokyo
  int64_t newer = match(1741943100 + 86400);
  match(1741943100 + 2 * 86400);  // no points: not listed
  scored(old, "a", 2, 10);
  scored(old, "b", 3, 5);
  scored(newer, "a", 2, 1);
  auto list = MatchesWithPoints(ctx, *db_, 50);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["id"].AsInt(), newer);
  const Value& row = (*list)[1];
  EXPECT_EQ(row["id"].AsInt(), old);
  EXPECT_EQ(row["match_uuid"].AsText(), "u-1741943100");
  EXPECT_EQ(row["map_name"].AsText(), "mp_rr_x");
  EXPECT_EQ(row["playlist_name"].AsText(), "Custom Trios");
  EXPECT_EQ(row["player_count"].AsInt(), 2);
  // 10 + 5 from the two players of this match.
  EXPECT_EQ(row["total_points"].AsInt(), 15);
  EXPECT_EQ(row["start_time"].AsText(), "2025-03-14 18:05");
  // Two matches qualify, so the single row shows that the limit is applied.
  auto one = MatchesWithPoints(ctx, *db_, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

TEST_F(StoredPoints, SavedPointsOfOneMatchWithTheirTeams) {
  int64_t m = match(500, "Team Deathmatch");
  scored(m, "low", 3, 5, "Bravo");
  scored(m, "high", 2, 50);
  scored(m, "mid", 4, 20, "Delta");
  // An id with no stored rows must succeed with empty lists.
  auto none = LoadSavedPoints(ctx, *db_, m + 1);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Players.empty());

  // A figure stored as NULL stays null in the player object and counts 0 in the team.
  ASSERT_TRUE(db_->Exec(ctx, "UPDATE match_player_points SET kill_points = NULL WHERE nucleus_hash = 'mid'"));
  auto saved = LoadSavedPoints(ctx, *db_, m);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->PlaylistName, "Team Deathmatch");
  EXPECT_EQ(saved->MapName, "mp_rr_x");
  ASSERT_EQ(saved->Players.size(), 3u);
  const Value& high = saved->Players[0];
  EXPECT_EQ(base::WriteJSON(high),
            "{\"breakdown\":{\"assist_points\":0,\"damage_points\":0,\"item_points\":0,\"kill_points\":50,"
            "\"knockdown_points\":0,\"placement_points\":0,\"respawn_points\":0,\"revive_points\":0,"
            "\"weapon_bonus_points\":0},\"data_team_id\":2,\"name\":\"n-high\",\"nucleus_hash\":\"high\","
            "\"penalties\":{\"death\":-1,\"early_quit\":0,\"knocked\":0,\"self_damage\":0,\"suicide\":0,"
            "\"team_damage\":0,\"total\":-1},\"stats\":{\"assists\":0,\"damage\":100,\"deaths\":0,\"kills\":1,"
            "\"knockdowns\":0,\"respawns\":0,\"revives\":0,\"times_knocked\":0},\"team_id\":2,\"team_name\":\"\","
            "\"total_points\":50}");
  // Index 1 is "mid": its total of 20 lies between 50 and 5, whatever the insertion order.
  EXPECT_TRUE(saved->Players[1]["breakdown"]["kill_points"].IsNull());
  // Players and Results share their order, so the same index means the same player in both.
  EXPECT_EQ(saved->Results[1].Breakdown.KillPoints, 0);

  // Teams 2 and 4 share one side of a team deathmatch.
  auto teams = GroupTeams(saved->Results, Sides);
  ASSERT_EQ(teams.size(), 2u);
  EXPECT_EQ(teams[0].DisplayTeamID, 1);
  // The loaded rows come highest total first, so "high" of team 2 leads its side. It has no team
  // name, hence "Team 1" below although "mid" has one.
  EXPECT_EQ(teams[0].DataTeamID, 2);
  EXPECT_EQ(teams[0].TeamName, "Team 1");
  // 50 + 20 from the stored totals. The cleared kill points lower only the part sum, which is 50 +
  // 0.
  EXPECT_EQ(teams[0].TotalPoints, 70);
  EXPECT_EQ(teams[0].Breakdown.KillPoints, 50);
  EXPECT_EQ(teams[1].TeamName, "Bravo");
}

}  // namespace
}  // namespace velmora::points
