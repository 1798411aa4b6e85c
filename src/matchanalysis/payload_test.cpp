// The analysis input document of recorded matches: the whole document of a fixed
// fixture match against its golden file testdata/match1_document.json
// (VELMORA_UPDATE_GOLDEN=1 rewrites it), and the rules behind it one by one: event
// thinning, elapsed times, end-state labels, teams and the bounty's sources.
#include "matchanalysis/payload.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.h"
#include "database/database.h"
#include "matchanalysis/prompt.h"
#include "tests/support/match_fixture.h"

namespace velmora::matchanalysis {
namespace {

using base::List;
using base::Map;
using base::Value;
using testing::MatchFixtureIDs;

// Build reads the bounty settings from the test's own folder. That folder starts without a
// settings file, so the match-level bounty is off until a test writes one.
class PayloadTest : public testing::MatchFixtureTest {
 protected:
  base::Result<Map> Build(int64_t id, int64_t maxEvents = kDefaultMaxCombatEvents) {
    return buildAnalysisPayload(ctx_, *db_, PayloadSources{dir_.path(), maxEvents}, id);
  }
  // A failed ASSERT leaves just this helper, not the test that called it. The test is marked as
  // failed but runs on, so later failures may follow from this one.
  void Exec(const std::string& sql) {
    auto r = db_->Exec(ctx_, sql);
    ASSERT_TRUE(r) << r.error().Text();
  }
};

// Compares the whole document as text, so a change of key, order or number in any part shows up
// here. The checks after it name the rules behind single parts, which makes a failure easier to
// place.
TEST_F(PayloadTest, DocumentOfRecordedMatchMatchesGoldenFile) {
  // Without this file the bounty would be missing from the document and from the golden file.
  testing::WriteFileOrDie(dir_.path() / "match_bounty_settings.json", R"({"enabled": true})");
  // Has to run before Build, which reads the row. The id in the SQL must stay the one kOrdinary
  // stands for.
  Exec("UPDATE matches SET end_state = 'WinnerDetermined' WHERE id = 1");
  auto doc = Build(MatchFixtureIDs::kOrdinary);
  ASSERT_TRUE(doc) << doc.error().Text();
  std::string got = base::WriteJSON(Value(*doc), {.indent = true, .final_newline = true});
  std::filesystem::path golden = std::filesystem::path(VELMORA_TESTDATA_DIR) / "match1_document.json";
  // In update mode the file is written just before it is compared, so that comparison cannot catch
  // a change. The explicit checks below still can.
  if (const char* u = std::getenv("VELMORA_UPDATE_GOLDEN"); u && std::string(u) == "1")
    testing::WriteFileOrDie(golden, got);
  EXPECT_EQ(got, testing::ReadFileOrEmpty(golden));

  // What the golden file rests on, spelled out.
  EXPECT_EQ(Text((*doc)["match"]["end_state_label"]), R"("勝利チームが決定して終了")");
  // Teams by id; the unnamed team 3 keeps its first player's empty name.
  EXPECT_EQ(Column((*doc)["teams"].AsList(), "team_id"), "[0,1,2,3,4]");
  // Index 2 is team 2 because the ids run from 0 without a gap. The counters are sums over both
  // players, and the names keep the order of the player rows.
  EXPECT_EQ(Text((*doc)["teams"].AsList()[2]),
            R"({"damage":450,"final_placement":1,"is_winner":true,"kills":2,"knockdowns":1,)"
            R"("players":["Alpha One","Alpha Two"],"team_id":2,"team_name":"Alpha"})");
  // Charlie One has no statistics row: counters 0.
  EXPECT_EQ(Text((*doc)["players"].AsList().back()),
            R"({"assists":0,"character":"gibraltar","damage_dealt":0,"damage_taken":0,"deaths":0,)"
            R"("final_placement":3,"is_winner":false,"kills":0,"knockdowns":0,"name":"Charlie One",)"
            R"("respawns":0,"revives":0,"team":"Charlie","team_id":4})");
  // Damage events never enter the timeline; a kill by someone who is no player names nobody.
  EXPECT_EQ(Text((*doc)["combat_summary"]["total_key_events"]), "4");
  // 110, 120, 120 and 200 seconds after the start. The two events at 02:00 share a timestamp and
  // are ordered by row id.
  EXPECT_EQ(Column((*doc)["combat_summary"]["events"].AsList(), "elapsed_time"),
            R"(["01:50","02:00","02:00","03:20"])");
  // "use" rows only, summed over players; equal quantities: more uses first.
  EXPECT_EQ(Text((*doc)["top_items"]),
            R"([{"item":"Syringe","quantity":3,"usage_count":2},{"item":"Shield Cell","quantity":3,"usage_count":1},)"
            R"({"item":"Phoenix Kit","quantity":1,"usage_count":1}])");
  // The target is stored as a hash alone; name, team and character come from the join with the
  // match's players.
  EXPECT_EQ(Text((*doc)["bounty"]),
            R"({"enabled":true,"source":"match","targets":[{"character":"bangalore","name":"Alpha One",)"
            R"("nucleus_hash":"a1","team_id":2,"team_name":"Alpha"}]})");
}

// Queries without rows must still leave their keys in the document as empty lists, so a reader
// need not tell a missing key from an empty one.
TEST_F(PayloadTest, MatchWithoutStatisticsGivesEmptyLists) {
  auto doc = Build(MatchFixtureIDs::kNoEnd);
  ASSERT_TRUE(doc) << doc.error().Text();
  for (const char* key : {"teams", "players", "weapons", "ring_stats", "top_items", "items_by_ring",
                          "item_usage_by_player", "ability_usage", "ring_closure_timeline"})
    EXPECT_EQ(Text((*doc)[key]), "[]") << key;
  EXPECT_EQ(Text((*doc)["combat_summary"]["event_count"]), "0");
  EXPECT_EQ(Text((*doc)["combat_summary"]["total_key_events"]), "0");
  EXPECT_EQ(Text((*doc)["match"]["end_state_label"]), R"("終了状態不明")");
  // The folder holds no settings file, so the key itself is absent rather than null.
  EXPECT_EQ(doc->count("bounty"), 0u);
}

// The error must keep its identity on the way out of the build, so that a caller can tell an
// unknown match from a failed read.
TEST_F(PayloadTest, MissingMatchIsNoRowsError) {
  auto doc = Build(999);
  ASSERT_FALSE(doc);
  EXPECT_TRUE(doc.error().Is(database::ErrNoRows));
}

// A missing settings file means that the bounty is off, but one that cannot be parsed must not be
// taken for that. It stops the build although everything else could be read.
TEST_F(PayloadTest, DamagedBountySettingsStopTheBuild) {
  testing::WriteFileOrDie(dir_.path() / "match_bounty_settings.json", "{broken");
  auto doc = Build(MatchFixtureIDs::kOrdinary);
  ASSERT_FALSE(doc);
  // Just the prefix is compared, because the text after it depends on the parser.
  EXPECT_TRUE(doc.error().Text().starts_with("賞金首設定の読み込みに失敗しました: ")) << doc.error().Text();
}

// Walks both branches of analysisBounty and each way in which they end without a bounty. Expected
// values are compact JSON, whose keys appear in alphabetical order.
TEST_F(PayloadTest, BountySources) {
  struct Case {
    const char* name;
    const char* settingsFile;  // match-level settings, nullptr: none
    const char* sql;           // run before the build
    const char* want;          // the bounty object, "" for none
  };
  // The tournament cases that expect nothing have the match-level file switched on, which proves
  // that there is no fallback. In the targets case 'gone' is inserted first but created a second
  // later, so the expected order can come just from created_at.
  const Case cases[] = {
      {"match-level off by default", nullptr, "", ""},
      {"enabled as text counts as off", R"({"enabled": "true"})", "", ""},
      {"enabled as 1 counts as off", R"({"enabled": 1})", "", ""},
      {"tournament without settings row has none, whatever the match setting",
       R"({"enabled": true})",
       "INSERT INTO tournaments (id, name, point_settings) VALUES (9, 'Cup', '{}'); UPDATE matches SET tournament_id = 9 WHERE id = 1;",
       ""},
      {"tournament switched off", R"({"enabled": true})",
       "INSERT INTO tournaments (id, name, point_settings) VALUES (9, 'Cup', '{}'); UPDATE matches SET tournament_id = 9 WHERE id = 1;"
       "INSERT INTO tournament_bounty_settings (tournament_id, enabled) VALUES (9, 0);",
       ""},
      {"tournament targets in created order, an absent one with empty texts", nullptr,
       "INSERT INTO tournaments (id, name, point_settings) VALUES (9, 'Cup', '{}'); UPDATE matches SET tournament_id = 9 WHERE id = 1;"
       "INSERT INTO tournament_bounty_settings (tournament_id, enabled) VALUES (9, 1);"
       "INSERT INTO tournament_bounty_targets (tournament_id, nucleus_hash, created_at) VALUES "
       "(9, 'gone', '2026-01-01 00:00:02'), (9, 'b1', '2026-01-01 00:00:01');",
       R"({"enabled":true,"source":"tournament","targets":[{"character":"lifeline","name":"Bravo One",)"
       R"("nucleus_hash":"b1","team_id":3,"team_name":""},{"character":"","name":"","nucleus_hash":"gone",)"
       R"("team_id":0,"team_name":""}],"tournament_id":9})"},
      {"no tournament uses the match-level settings", R"({"enabled": true})",
       "UPDATE matches SET tournament_id = NULL WHERE id = 1;",
       R"({"enabled":true,"source":"match","targets":[{"character":"bangalore","name":"Alpha One",)"
       R"("nucleus_hash":"a1","team_id":2,"team_name":"Alpha"}]})"},
  };
  // Each case changes rows, so it gets a fresh database in a folder of its own. The folder is
  // declared before the database and therefore outlives it, as locals are destroyed in reverse
  // order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto db = testing::OpenMatchFixture(dir.path() / "m.db");
    ASSERT_TRUE(db) << db.error().Text();
    if (c.settingsFile) testing::WriteFileOrDie(dir.path() / "match_bounty_settings.json", c.settingsFile);
    // An empty statement text means that the fixture is used as it is.
    if (*c.sql) {
      auto r = (*db)->Exec(ctx_, c.sql);
      ASSERT_TRUE(r) << r.error().Text();
    }
    auto bounty = analysisBounty(ctx_, **db, dir.path(), MatchFixtureIDs::kOrdinary);
    ASSERT_TRUE(bounty) << bounty.error().Text();
    EXPECT_EQ(*bounty ? Text(Value(**bounty)) : "", c.want);
  }
}

TEST(ElapsedTime, MinutesAndSecondsSinceStart) {
  struct Case {
    Value t, start;
    const char* want;
  };
  // Covers equal times, a span of 754 seconds, more than 99 minutes without an hour field, and a
  // negative span. The last case overflows the subtraction and must end at zero, not at a wrapped
  // value.
  const Case cases[] = {
      {int64_t{1000}, int64_t{1000}, "00:00"},
      {int64_t{1754}, int64_t{1000}, "12:34"},
      {int64_t{7000}, int64_t{1000}, "100:00"},
      {int64_t{997}, int64_t{1000}, "00:00"},  // before the recorded start
      {int64_t{65}, Value(), "01:05"},         // no start counts as 0
      {"125", int64_t{0}, "02:05"},            // read leniently
      {INT64_MIN, INT64_MAX, "00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(elapsedTime(c.t, c.start), c.want) << base::WriteJSON(c.t);
}

TEST(EndStateLabel, KnownStatesAndPassThrough) {
  // The last two entries pin the pass-through: a known state in the wrong case is not matched, and
  // an unknown one is returned as it stands.
  const std::pair<Value, std::string> cases[] = {
      {"WinnerDetermined", "勝利チームが決定して終了"},
      {" Ended ", "試合終了"},
      {"Abandoned", "試合中断"},
      {"Cancelled", "試合キャンセル"},
      {"Error", "エラーにより終了"},
      {"Unknown", "終了状態不明"},
      {"", "終了状態不明"},
      {Value(), "終了状態不明"},
      {"winnerdetermined", "winnerdetermined"},
      {"Interrupted", "Interrupted"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(endStateLabel(in), want) << base::WriteJSON(in);
}

// Events of the given types at ascending timestamps; each remembers its position.
List Events(const std::vector<std::pair<std::string, int>>& runs) {
  List out;
  // The size is read before the new event is appended, so the timestamp equals the event's index.
  // Two kills followed by three assists get 0 to 4, with the assists at 2, 3 and 4.
  for (const auto& [type, count] : runs)
    for (int i = 0; i < count; ++i)
      out.push_back(Map{{"event_type", type}, {"timestamp", static_cast<int64_t>(out.size())}});
  return out;
}

// Gives back the places that the events had in the list made by Events, which lets a case state
// its result as plain indices.
std::vector<int64_t> Positions(const List& events) {
  std::vector<int64_t> out;
  for (const Value& e : events) out.push_back(e["timestamp"].AsInt());
  return out;
}

// The large list mixes the classes on purpose: knockdowns come before kills and respawns after
// them. A selection that forgot to restore the recorded order would fail the sorted check.
TEST(SelectAnalysisEvents, ThinsByClassKeepingOrder) {
  // 150 kills and eliminations, 200 knockdowns and respawns, 150 others; limit 180.
  List many = Events({{"knockdown", 100}, {"kill", 100}, {"revive", 50}, {"respawn", 100},
                      {"squad_eliminated", 50}, {"assist", 50}, {"banner", 50}});
  ASSERT_EQ(many.size(), 500u);
  List picked = selectAnalysisEvents(many, 180);
  ASSERT_EQ(picked.size(), 180u);
  std::vector<int64_t> pos = Positions(picked);
  EXPECT_TRUE(std::is_sorted(pos.begin(), pos.end()));
  int kills = 0, downs = 0, others = 0;
  for (const Value& e : picked) {
    const std::string& t = e["event_type"].AsText();
    if (t == "kill" || t == "squad_eliminated") {
      ++kills;
    } else if (t == "knockdown" || t == "respawn") {
      ++downs;
    } else {
      ++others;
    }
  }
  // All 150 events of the first class fit into 180, the 30 places left go to the second class, and
  // nothing remains for the others.
  EXPECT_EQ(kills, 150);
  EXPECT_EQ(downs, 30);
  EXPECT_EQ(others, 0);
  // The first and the last knockdown or respawn are among them.
  EXPECT_EQ(pos.front(), 0);
  // Respawns fill positions 250 to 349, so 349 is the last member of the second class and has to
  // be the final sample.
  EXPECT_NE(std::find(pos.begin(), pos.end(), int64_t{349}), pos.end());

  struct Case {
    const char* name;
    List events;
    int64_t n;
    std::vector<int64_t> want;
  };
  // "fits whole" sits exactly at the limit and keeps even unclassified types. In the last case
  // three kills leave one place, which goes to the later revive at 6, while the two unclassified
  // events at 0 and 1 are dropped although they come first.
  const Case cases[] = {
      {"limit below 1", Events({{"kill", 3}}), 0, {}},
      {"fits whole", Events({{"damage_x", 2}, {"kill", 1}}), 3, {0, 1, 2}},
      {"budget of one takes the latest", Events({{"kill", 2}, {"assist", 3}}), 3, {0, 1, 4}},
      {"spread evenly with both ends", Events({{"knockdown", 10}}), 4, {0, 3, 6, 9}},
      {"later classes get nothing", Events({{"other", 2}, {"kill", 3}, {"revive", 2}}), 4, {2, 3, 4, 6}},
  };
  for (const Case& c : cases) EXPECT_EQ(Positions(selectAnalysisEvents(c.events, c.n)), c.want) << c.name;
}

}  // namespace
}  // namespace velmora::matchanalysis
