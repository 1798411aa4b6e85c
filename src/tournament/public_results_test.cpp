// The public results document of a seeded tournament, compared byte for byte with the
// golden file testdata/public_results.json (VELMORA_UPDATE_GOLDEN=1 rewrites it), and
// the rules of its parts.
#include "tournament/public_results.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/json.h"
#include "base/timeutil.h"
#include "database/database.h"
#include "tests/support/testsupport.h"

namespace velmora::tournament {
namespace {

using base::List;
using base::Map;
using base::Value;

// Gives each test a new database in its own directory, a fixed clock and a fixed time zone, so
// that ids and times are the same in each run. The helpers write rows straight into the tables,
// and build takes a tournament through loading and building.
class PublicResultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Tokyo", 1);
    // Makes the C library read the TZ just set; the expected times are Tokyo times.
    tzset();
    // This instant is 20:26:40 UTC on 28 May 2026, so "updated_at" reads 05:26:40 on the 29th in
    // Tokyo.
    base::SetNowForTesting([] { return base::FromUnixSeconds(1780000000); });
    auto db = database::Open(ctx, (dir.path() / "match_data.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    // The local result hides the member of the same name, hence "this->".
    this->db = *db;
  }
  // The clock hook outlives the fixture object, so it is taken out again for the tests that
  // follow.
  void TearDown() override { base::SetNowForTesting(nullptr); }

  // Returns the new row id, which later rows refer to. A failed statement is reported and gives 0,
  // and the test carries on.
  int64_t insert(const std::string& sql, database::Params p) {
    auto r = db->Exec(ctx, sql, p);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().Text());
    return r ? r->last_insert_id : 0;
  }
  // The settings text is stored unchecked, so a test can also store broken JSON.
  int64_t tournament(const std::string& name, const std::string& custom, const std::string& settings) {
    return insert("INSERT INTO tournaments (name, custom_name, point_settings) VALUES (?, ?, ?)",
                  {name, custom, settings});
  }
  // An ended match lasts 900 seconds (start 1000 gives end 1900). With ended false the end time is
  // NULL, which keeps the match from counting.
  int64_t match(int64_t t, const std::string& uuid, const std::string& playlist, int64_t start, bool ended = true) {
    return insert("INSERT INTO matches (match_uuid, map, playlist_name, start_timestamp, end_timestamp, "
                  "tournament_id) VALUES (?, 'mp_rr_canyonlands_hu', ?, ?, ?, ?)",
                  {uuid, playlist, start, ended ? Value(start + 900) : Value(), t});
  }
  // Filled by position, so the order of the fields matters: {"aa", "Alice", 2, "Red", true, 1, 3,
  // 1, 2, 450, 0, 0} is a winner on team 2 in place 1 with 3 kills, 1 assist, 2 knocks, 450 damage
  // and no deaths. Placement 0 is stored as NULL.
  struct P {
    std::string hash, name;
    int64_t team;
    std::string teamName;
    bool winner;
    int64_t placement, kills, assists, knocks, damage, deaths, timesKnocked;
  };
  // The combat row needs the id of the player row, so the order is fixed. The id is returned for
  // use().
  int64_t player(int64_t m, const P& p) {
    int64_t id = insert(
        "INSERT INTO match_players (match_id, nucleus_hash, name, team_id, team_name, is_winner, final_placement) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {m, p.hash, p.name, p.team, p.teamName, p.winner ? 1 : 0, p.placement ? Value(p.placement) : Value()});
    insert("INSERT INTO player_combat_stats (match_id, match_player_id, kills, assists, knocks, total_damage_dealt, "
           "deaths, times_knocked) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
           {m, id, p.kills, p.assists, p.knocks, p.damage, p.deaths, p.timesKnocked});
    return id;
  }
  // Any type other than "use" makes a row that publicItemUsage must leave out.
  void use(int64_t m, int64_t mp, const std::string& item, int64_t quantity, const std::string& type = "use") {
    insert("INSERT INTO item_usage (match_id, match_player_id, timestamp, event_type, item, quantity) "
           "VALUES (?, ?, 1, ?, ?, ?)",
           {m, mp, type, item, quantity});
  }
  // Runs with the default candidate test and no score cache, so each call scores the matches anew.
  // On an error it reports a failure and returns an empty map.
  Map build(int64_t id) {
    auto t = loadPublicTournament(ctx, *db, id);
    EXPECT_TRUE(t) << t.error().Text();
    if (!t) return {};
    auto doc = buildPublicResults(ctx, *db, *t, nullptr);
    EXPECT_TRUE(doc) << doc.error().Text();
    return doc ? *doc : Map{};
  }

  // Declared before db and so destroyed after it: the database file lies in this directory.
  velmora::testing::TempDir dir;
  base::Context ctx = base::Context::Background();
  std::shared_ptr<database::DB> db;
};

// Searches maps and lists to any depth and stops at the first double.
bool holdsReal(const Value& v) {
  if (v.IsDouble()) return true;
  if (const auto* m = v.IfMap())
    for (const auto& [k, child] : *m)
      if (holdsReal(child)) return true;
  if (const auto* l = v.IfList())
    for (const auto& child : *l)
      if (holdsReal(child)) return true;
  return false;
}

// Prices one item with a plain number and the other with an object, the two forms publicItemPoint
// accepts.
constexpr const char* kSettings = R"({
  "basic_points": {"kill": 10, "assist": 5, "knockdown": 3, "damage_per_point": 200, "damage_multiplier": 0.5,
                   "revive": 2, "respawn": 4},
  "item_points": {"enabled": true, "items": {"Phoenix Kit": 5, "Shield Cell": {"points": 2}}},
  "placement_points": {"enabled": true, "points_by_placement": {"1": 12, "2": 9, "3": 4}},
  "limits": {"min_total_points": 0}
})";

// Each seeded match stands for one rule of the document. Four of the tournament's matches end up
// in it: the first three and the one without teams.
TEST_F(PublicResultsTest, DocumentOfASeededTournamentMatchesTheGoldenFile) {
  // The name holds the three characters that must be escaped, and the custom name has outer spaces
  // that must survive.
  int64_t t = tournament("Spring <Cup> & Co", " lobby 1 ", kSettings);
  // Match 1: two teams; a player without a nucleus hash, one without a name.
  int64_t m1 = match(t, " cup-1 ", "Custom Trios", 1000);
  int64_t a1 = player(m1, {"aa", "Alice", 2, "Red", true, 1, 3, 1, 2, 450, 0, 0});
  player(m1, {"bb", "", 2, "Red", true, 1, 0, 2, 0, 120, 1, 1});
  player(m1, {"", "Nohash", 3, "  ", false, 2, 1, 0, 1, 800, 1, 1});
  int64_t d1 = player(m1, {"dd", "Dora", 3, "Blue", false, 2, 0, 0, 0, 0, 1, 2});
  // Team 1 is dropped by the build, so the watcher must not show up in the teams or the players.
  player(m1, {"obs", "Watcher", 1, "", false, 0, 0, 0, 0, 0, 0, 0});
  // Alice ends with 4 items used: 1 Phoenix Kit and 2 + 1 Shield Cells. The 5 picked up don't
  // count.
  use(m1, a1, "Phoenix Kit", 1);
  use(m1, a1, "Shield Cell", 2);
  use(m1, a1, "Shield Cell", 1);
  use(m1, a1, "Shield Cell", 5, "pickup");
  // An item without a price in kSettings still shows up among the uses.
  use(m1, d1, "Syringe", 1);
  // Match 2: frozen recording settings (kills are worth 100), new team names, a team
  // slot nobody had before.
  int64_t m2 = match(t, "cup-2", "Custom Trios", 2000);
  insert("INSERT INTO match_recording_context (match_id, context_json, point_settings) VALUES (?, '{}', ?)",
         {m2, R"({"basic_points": {"kill": 100}})"});
  // Same hash under a new name and team: the match entry shows the new ones, while the player
  // total keeps those of match 1.
  player(m2, {"aa", "Alice Renamed", 4, "Green", false, 3, 1, 0, 0, 0, 1, 0});
  player(m2, {"dd", "Dora", 3, "Azure", true, 1, 2, 0, 0, 300, 0, 0});
  // Match 3: a team deathmatch: every team is "Team 1" or "Team 2".
  int64_t m3 = match(t, "cup-3", "TDM Custom", 3000);
  player(m3, {"aa", "Alice", 2, "Red", true, 0, 5, 0, 0, 1000, 2, 0});
  player(m3, {"dd", "Dora", 4, "Blue", true, 0, 4, 0, 0, 1000, 3, 0});
  // This hash had no name in match 1, so "Bob" appears in this match only and not in the totals.
  player(m3, {"bb", "Bob", 3, "Blue", false, 0, 1, 0, 0, 100, 5, 0});
  // Not counted: no winner, no end, another tournament; skipped: only an observer.
  int64_t none = match(t, "cup-x", "Custom Trios", 4000);
  player(none, {"aa", "Alice", 2, "Red", false, 1, 9, 0, 0, 0, 0, 0});
  int64_t open = match(t, "cup-open", "Custom Trios", 5000, false);
  player(open, {"aa", "Alice", 2, "Red", true, 1, 9, 0, 0, 0, 0, 0});
  int64_t other = tournament("Other", "", "{}");
  // Starts before all the others, so it would come first if the query didn't filter by tournament.
  int64_t elsewhere = match(other, "cup-other", "Custom Trios", 500);
  player(elsewhere, {"aa", "Alice", 2, "Red", true, 1, 9, 0, 0, 0, 0, 0});
  int64_t watchers = match(t, "cup-watch", "Custom Trios", 6000);
  // The match passes the query, as it has an end and a winner, and is dropped only when scoring
  // finds no player data for it.
  player(watchers, {"obs", "Watcher", 1, "", true, 1, 0, 0, 0, 0, 0, 0});
  // Counted, but its only player is on team 0: an entry without teams or players.
  int64_t teamless = match(t, "cup-teamless", "Custom Trios", 7000);
  // Unlike the observer's match, this one does get scored; its player is left out afterwards, so
  // the empty entry stays.
  player(teamless, {"zero", "Zero", 0, "", true, 1, 0, 0, 0, 0, 0, 0});

  Map doc = build(t);
  std::string got = base::WriteJSON(doc);
  std::filesystem::path golden = std::filesystem::path(VELMORA_TESTDATA_DIR) / "public_results.json";
  // With the variable set, the file is rewritten first and the comparison below then reads the new
  // text, so only the rules spelled out after it can still fail.
  if (const char* u = std::getenv("VELMORA_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    velmora::testing::WriteFileOrDie(golden, got);
  }
  EXPECT_EQ(got, velmora::testing::ReadFileOrEmpty(golden));

  // The rules the golden file rests on, spelled out.
  EXPECT_EQ(doc["match_count"], Value(int64_t{4}));
  // Matches are in order of start time, so the last entry is the teamless one, started at 7000.
  EXPECT_EQ(base::WriteJSON(doc["matches"].AsList().back()["teams"]), "[]");
  EXPECT_EQ(doc["custom_name"], Value(" lobby 1 "));
  EXPECT_EQ(doc["updated_at"], Value("2026-05-29T05:26:40"));
  // The doubled backslashes stand for single ones: the JSON text must hold the six characters of
  // each escape.
  EXPECT_NE(got.find("Spring \\u003cCup\\u003e \\u0026 Co"), std::string::npos);
  // This mode keeps whole numbers as integers, so a double found afterwards was really written as
  // one. Double mode would turn every number into a double and prove nothing.
  auto reread = base::ParseJSON(got, base::NumberMode::Int64OrDouble);
  ASSERT_TRUE(reread);
  EXPECT_FALSE(holdsReal(*reread)) << "every number is an integer";
  for (const auto& mv : doc["matches"].AsList()) {
    for (const auto& pv : mv.AsMap().at("players").AsList()) {
      const Map& p = pv.AsMap();
      // The adjustment line is part of the sum, so the rule holds for players whose total was
      // limited too.
      int64_t sum = 0;
      for (auto side : {"positive", "negative"})
        for (const auto& line : p.at("point_lines").AsMap().at(side).AsList()) sum += line.AsMap().at("points").AsInt();
      EXPECT_EQ(sum, p.at("total_points").AsInt()) << base::WriteJSON(pv);
    }
  }
}

TEST_F(PublicResultsTest, TournamentWithoutCountedMatchesAndLoadErrors) {
  // Both names are blank, so the top-level "custom_name" is empty, while the "tournament" object
  // still shows the two spaces as stored. The id is 1 because the database is new.
  int64_t t = tournament("  ", "", "{}");
  Map doc = build(t);
  EXPECT_EQ(base::WriteJSON(doc),
            R"({"custom_name":"","match_count":0,"matches":[],"totals":{"players":[],"teams":[]},)"
            R"("tournament":{"custom_name":"","id":1,"name":"  "},"updated_at":"2026-05-29T05:26:40"})");

  auto missing = loadPublicTournament(ctx, *db, 99);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(database::ErrNoRows));
  // Three failures, three kinds of error: no row, text that isn't JSON, and JSON with a value of
  // the wrong type. The last must name the setting instead of carrying the prefix for unreadable
  // JSON.
  int64_t broken = tournament("Broken", "", "{not json");
  auto notJSON = loadPublicTournament(ctx, *db, broken);
  ASSERT_FALSE(notJSON);
  EXPECT_TRUE(notJSON.error().Text().starts_with("大会ポイント設定の読み込みに失敗しました: ")) << notJSON.error().Text();
  int64_t invalid = tournament("Invalid", "", R"({"basic_points": {"kill": "many"}})");
  auto bad = loadPublicTournament(ctx, *db, invalid);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("point_settings"), std::string::npos) << bad.error().Text();
}

// Sets the result by hand instead of scoring it, so the total can be made to differ from its parts
// at will.
TEST(PublicPointLines, LinesAlwaysAddUpToTheTotal) {
  points::Settings s;
  s.Basic.Kill = 10;
  // The two values show how FormatG writes very large and small rates: 1e+06 and 0.0001.
  s.Basic.DamagePerPoint = 1000000;
  s.Basic.DamageMultiplier = 0.0001;
  // "Odd" has a price that is neither a number nor an object, so its term must read "x 0pt".
  s.ItemPoints.Items = Map{{"Kit", 7}, {"Cell", Map{{"points", 2}}}, {"Odd", "x"}};
  points::Result r;
  r.Stats.Kills = 2;
  r.Stats.Damage = 1500;
  r.Stats.Deaths = 1;
  r.Breakdown.KillPoints = 20;
  r.Breakdown.DamagePoints = 1;
  // Matches the terms of the first case: 2 x 7 for Kit, 1 x 2 for Cell and 0 for Odd. The second
  // case has no uses and so shows the general text for the same 16 points.
  r.Breakdown.ItemPoints = 16;
  r.Penalties.Death = -50;
  struct Case {
    const char* what;
    int64_t total;
    std::map<std::string, int64_t> uses;
    const char* want;
  };
  // The lines add up to 20 + 1 + 16 + 3 - 50 = -10 in both cases. A total of -20 therefore needs
  // -10 more on the negative side, and a total of 0 needs 10 on the positive side.
  const Case cases[] = {
      {"capped total below the lines", -20, {{"Kit", 2}, {"Cell", 1}, {"Odd", 1}},
       R"({"negative":[{"formula":"1D","label":"デス","points":-50},)"
       R"({"formula":"ポイント制限適用後の差分","label":"上限・最低保証調整","points":-10}],)"
       R"("positive":[{"formula":"2K x 10pt","label":"キル","points":20},)"
       R"({"formula":"1500DMG / 1e+06 x 0.0001","label":"ダメージ","points":1},)"
       R"({"formula":"Cell 1回 x 2pt + Kit 2回 x 7pt + Odd 1回 x 0pt","label":"アイテム使用","points":16},)"
       R"({"formula":"-位","label":"順位","points":3}]})"},
      {"guaranteed minimum above the lines", 0, {},
       R"({"negative":[{"formula":"1D","label":"デス","points":-50}],)"
       R"("positive":[{"formula":"2K x 10pt","label":"キル","points":20},)"
       R"({"formula":"1500DMG / 1e+06 x 0.0001","label":"ダメージ","points":1},)"
       R"({"formula":"アイテム使用ポイント","label":"アイテム使用","points":16},)"
       R"({"formula":"-位","label":"順位","points":3},)"
       R"({"formula":"ポイント制限適用後の差分","label":"上限・最低保証調整","points":10}]})"},
  };
  // Completes the -10 the cases are built on, so it must be set before the loop. The placement
  // itself is still 0, which gives "-位".
  r.Breakdown.PlacementPoints = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    r.TotalPoints = c.total;
    EXPECT_EQ(base::WriteJSON(publicPointLines(c.uses, r, s)), c.want);
  }
  // With a known place the same line shows the number instead of the dash.
  r.FinalPlacement = 12;
  r.TotalPoints = -6;
  EXPECT_NE(base::WriteJSON(publicPointLines({}, r, s)).find(R"("formula":"12位")"), std::string::npos);
}

TEST(PublicResultsParts, TeamNamesItemPointsAndOrders) {
  EXPECT_EQ(publicTeamName("Red", 3, "Custom Trios", "mp_rr_canyonlands_hu"), "Red");
  EXPECT_EQ(publicTeamName(" \t", 3, "Custom Trios", "mp_rr_canyonlands_hu"), "Team 3");
  EXPECT_EQ(publicTeamName("Red", 1, "TDM", "mp_rr_canyonlands_hu"), "Team 1");
  EXPECT_EQ(publicTeamName("Red", 2, "Control Custom", "x"), "Team 2");
  EXPECT_EQ(publicItemPoint(Value(int64_t{4})), 4);
  // The fraction is cut off, not rounded.
  EXPECT_EQ(publicItemPoint(Value(4.9)), 4);
  EXPECT_EQ(publicItemPoint(Value(Map{{"points", 3}})), 3);
  EXPECT_EQ(publicItemPoint(Value()), 0);
  EXPECT_EQ(publicItemPoint(Value("5")), 0);

  // Team 3 leads on points. Team 1 falls last on damage, 4 against 5. Teams 2 and 4 are level in
  // everything, so the lower number goes first although it was listed second.
  List teams{Map{{"display_team_id", 4}, {"total_points", 10}, {"kills", 1}, {"damage", 5}},
             Map{{"display_team_id", 2}, {"total_points", 10}, {"kills", 1}, {"damage", 5}},
             Map{{"display_team_id", 1}, {"total_points", 10}, {"kills", 1}, {"damage", 4}},
             Map{{"display_team_id", 3}, {"total_points", 11}, {"kills", 0}, {"damage", 0}}};
  sortPublicTeams(teams);
  std::vector<int64_t> order;
  for (const auto& v : teams) order.push_back(v.AsMap().at("display_team_id").AsInt());
  EXPECT_EQ(order, (std::vector<int64_t>{3, 2, 4, 1}));

  // "z" leads with 2 kills. "y" has 9 kills outside "stats", which must be ignored, and comes
  // second on damage alone. The last two differ only by name: compared untrimmed, the leading
  // space would put " b" before "a ".
  List players{Map{{"name", " b"}, {"total_points", 5}, {"stats", Map{{"kills", 1}, {"damage", 0}}}},
               Map{{"name", "a "}, {"total_points", 5}, {"stats", Map{{"kills", 1}, {"damage", 0}}}},
               Map{{"name", "z"}, {"total_points", 5}, {"stats", Map{{"kills", 2}, {"damage", 0}}}},
               Map{{"name", "y"}, {"total_points", 5}, {"kills", 9}, {"stats", Map{{"kills", 1}, {"damage", 1}}}}};
  sortPublicPlayers(players);
  std::vector<std::string> names;
  for (const auto& v : players) names.push_back(v.AsMap().at("name").AsText());
  EXPECT_EQ(names, (std::vector<std::string>{"z", "y", "a ", " b"}));
}

}  // namespace
}  // namespace velmora::tournament
