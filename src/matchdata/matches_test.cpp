// The readers of recorded matches against a real SQLite file holding the match
// fixture (tests/support/match_fixture.h).
#include <gtest/gtest.h>

#include <ctime>

#include "base/json.h"
#include "database/database.h"
#include "matchdata/matches.h"
#include "tests/support/match_fixture.h"
#include "tests/support/testsupport.h"

namespace velmora::matchdata {
namespace {

using base::Value;
using testing::J;
using F = testing::MatchFixtureIDs;

using MatchReaders = testing::MatchFixtureTest;

// The expected order follows start times, not ids: match 5 started before match 1, and match 6 has
// a start of 0 and so comes last.
TEST_F(MatchReaders, ListPagesNewestFirstAndFiltersByMap) {
  // Paging is checked by position in that order: offset 1 with limit 2 skips match 4 and gives 3
  // and 2, while offset 6 lies just past the six matches and gives an empty list, not an error.
  // The map cases leave the limit at its default.
  struct Case {
    MatchListQuery q;
    std::string ids;
  } cases[] = {
      {{}, "[4,3,2,1,5,6]"},
      {{.limit = 2, .offset = 1, .map = ""}, "[3,2]"},
      {{.limit = 1, .offset = 0, .map = ""}, "[4]"},
      {{.limit = 50, .offset = 6, .map = ""}, "[]"},
      {{.map = "mp_rr_canyonlands_hu"}, "[2,1,5,6]"},
      {{.map = "mp_rr_nowhere"}, "[]"},
  };
  // Column reduces the result to one key as JSON text, so order and content are compared in a
  // single string.
  for (const auto& c : cases) EXPECT_EQ(Column(listMatches(ctx_, *db_, c.q), "id"), c.ids) << c.q.map;
}

TEST_F(MatchReaders, ListEntriesCarryCountsDurationsAndLocalStart) {
  // POSIX zone strings count the offset westward, so "JST-9" is nine hours ahead of UTC. Midnight
  // UTC at 1767225600 must therefore read as 09:00.
  testing::ScopedEnv tz("TZ", "JST-9");
  // The C library takes over a changed TZ when tzset runs, so this has to come before the list is
  // read.
  tzset();
  auto list = listMatches(ctx_, *db_, {});
  ASSERT_TRUE(list) << list.error().Text();
  // A fatal check, because the lines below index up to the sixth entry.
  ASSERT_EQ(list->size(), 6u);
  // Match 1: players with the observer and the team-0 player, two ring events.
  EXPECT_EQ(Text((*list)[3]),
            Text(J(R"({"id":1,"match_uuid":"uuid-1","map_name":"mp_rr_canyonlands_hu","playlist_name":"Custom Trios",
                      "start_timestamp":1767225600,"end_timestamp":1767227100,"end_state":"Resolution",
                      "created_at":"2026-01-01T00:30:00Z","player_count":7,"duration_seconds":1500,
                      "ring_event_count":2,"start_time":"2026-01-01T09:00:00"})")));
  // No end: null duration; end 0: minus the start; start 0: no local start time.
  EXPECT_EQ(Text((*list)[0]["duration_seconds"]), "null");
  // Counting over no rows gives 0, not null, so a match without players still has a number here.
  EXPECT_EQ(Text((*list)[0]["player_count"]), "0");
  // The end of 0 is subtracted like any other number in the list; the summary test expects null
  // for the same match.
  EXPECT_EQ(Text((*list)[4]["duration_seconds"]), "-1767100000");
  // The key must be absent, not present with null, hence the pointer check.
  EXPECT_EQ((*list)[5].Find("start_time"), nullptr);
  // With a start of 0 the duration is still computed: an end of 100 minus 0.
  EXPECT_EQ(Text((*list)[5]["duration_seconds"]), "100");
  // The order matters: tzset reads TZ as it stands at the call, so the variable is removed first
  // and later tests do not inherit the Japanese zone.
  unsetenv("TZ");
  tzset();
}

TEST_F(MatchReaders, SummaryTotalsContextAndDuration) {
  auto s = matchSummary(ctx_, *db_, F::kOrdinary);
  ASSERT_TRUE(s) << s.error().Text();
  // The totals can be checked against the team test: 450, 200, 5 and 0 damage make 655, so the
  // observer side is counted. The five teams are the raw ids 0 to 4, although 0 and 1 fold into
  // one display team there.
  EXPECT_EQ(Text(*s), Text(J(R"({"id":1,"match_uuid":"uuid-1","map_name":"mp_rr_canyonlands_hu",
      "playlist_name":"Custom Trios","playlist_desc":"Trios","datacenter":"tokyo","aim_assist_on":false,
      "server_id":"srv-1","start_timestamp":1767225600,"end_timestamp":1767227100,"end_state":"Resolution",
      "current_ring_stage":5,"created_at":"2026-01-01T00:30:00Z","player_count":7,"team_count":5,
      "total_damage":655,"total_kills":3,"total_knocks":1,"total_assists":1,
      "recording_context":{"custom_name":"Cup","operator":"op","revision":3},"duration_seconds":1500})")));

  // These cases cover what the full comparison above cannot: a null flag, zero counts and sums for
  // a match without players, and start or end times of 0.
  struct Case {
    int64_t id;
    std::string key, want;
  } cases[] = {
      {F::kOrdinaryLater, "aim_assist_on", "false"},  // stored NULL
      {F::kNoEnd, "aim_assist_on", "true"},
      {F::kNoEnd, "duration_seconds", "null"},
      {F::kNoEnd, "player_count", "0"},
      {F::kNoEnd, "team_count", "0"},
      {F::kNoEnd, "total_damage", "0"},
      {F::kNoEnd, "total_assists", "0"},
      {F::kZeroEnd, "duration_seconds", "null"},
      {F::kZeroStart, "duration_seconds", "null"},
      {F::kOrdinaryLater, "player_count", "4"},
  };
  for (const auto& c : cases) {
    auto got = matchSummary(ctx_, *db_, c.id);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(Text((*got)[c.key]), c.want) << c.id << " " << c.key;
  }
  // A damaged context leaves the key out; a match without one has no key either.
  EXPECT_EQ(matchSummary(ctx_, *db_, F::kOrdinaryLater)->count("recording_context"), 0u);
  // Counting the key tells a missing entry from one holding null.
  EXPECT_EQ(matchSummary(ctx_, *db_, F::kTDM)->count("recording_context"), 0u);

  // An unknown id is an error for the summary, while the row readers give an empty list for the
  // same id.
  auto missing = matchSummary(ctx_, *db_, 99);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(database::ErrNoRows));
}

TEST_F(MatchReaders, PlayersByTeamThenDamageWithNullStatistics) {
  auto players = matchPlayers(ctx_, *db_, F::kOrdinary);
  // Teams ascend from 0 to 4. Within team 3, player 105 comes before 104 although its id is
  // higher, which shows that damage is sorted ahead of the row id.
  EXPECT_EQ(Column(players, "id"), "[107,101,102,103,105,104,106]");
  // The last player has no statistics row. All twelve statistics must stay null and not turn into
  // 0, so that a reader can tell "not recorded" from "none".
  const Value& c1 = players->back();
  EXPECT_EQ(Text(c1), Text(J(R"({"id":106,"nucleus_hash":"c1","name":"Charlie One","team_id":4,
      "team_name":"Charlie","squad_index":0,"character_name":"gibraltar","skin":"Default","hardware_name":"PC",
      "is_winner":0,"final_placement":3,"connected_at":1767225500,"disconnected_at":0,
      "total_damage_dealt":null,"total_damage_taken":null,"kills":null,"deaths":null,"knockdowns":null,
      "times_knocked":null,"assists":null,"revives_given":null,"revives_received":null,"respawns_given":null,
      "grenades_thrown":null,"abilities_used":null})")));
  // Index 2 is player 102, whose knocks appear here as "knockdowns"; playerStats gives the same
  // number under "knocks".
  EXPECT_EQ(Text((*players)[2]["knockdowns"]), "1");
  EXPECT_EQ(Text(Value(*matchPlayers(ctx_, *db_, 99))), "[]");
}

TEST_F(MatchReaders, PlayerStatsWithWeapons) {
  auto a1 = playerStats(ctx_, *db_, F::kOrdinary, "a1");
  // Both layers are tested: the call succeeded, and it found a player.
  ASSERT_TRUE(a1 && *a1);
  const base::Map& p = **a1;
  // The row id is given under two names, and both must stay equal for callers that use either one.
  EXPECT_EQ(Text(p.at("id")), "102");
  EXPECT_EQ(Text(p.at("match_player_id")), "102");
  EXPECT_EQ(Text(p.at("character")), "\"bangalore\"");
  EXPECT_EQ(Text(p.at("knocks")), "1");
  EXPECT_EQ(Text(p.at("weapons")), Text(J(R"([
      {"weapon":"mp_weapon_rspn101","damage_dealt":200,"kills":1,"knocks":1,"shots_fired":40},
      {"weapon":"mp_weapon_shotgun","damage_dealt":100,"kills":0,"knocks":0,"shots_fired":5}])")));

  // A player without statistics or weapons is still found: the numbers are null and the weapon
  // list is empty, not missing.
  auto c1 = playerStats(ctx_, *db_, F::kOrdinary, "c1");
  ASSERT_TRUE(c1 && *c1);
  EXPECT_EQ(Text((**c1).at("weapons")), "[]");
  EXPECT_EQ(Text((**c1).at("kills")), "null");

  // Two ways to find nobody: an unknown hash in a stored match, and a hash known from other
  // matches but not in this one. Neither is an error, so the result holds an empty optional.
  for (auto [match, hash] : {std::pair{F::kOrdinary, "nobody"}, std::pair{F::kTDM, "a1"}}) {
    auto none = playerStats(ctx_, *db_, match, hash);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << hash;
  }
}

TEST_F(MatchReaders, RowViewsFilterOrderAndLimit) {
  const int64_t m = F::kOrdinary;
  // In the ring filter -1 is a real stage and std::nullopt means no filter, so the two must not be
  // merged. Weapon names are grouped as stored: the padded upper-case name keeps its own row
  // beside "mp_weapon_rspn101". The kill filter looks at the credited killer or the victim, so
  // "a1" finds none while "a2" finds the kill of b1.
  struct Case {
    std::string name;
    // The queries run while the array is being built, before the loop compares anything, so a new
    // case must not depend on the outcome of an earlier one.
    base::Result<base::List> rows;
    // Item order differs by reader. Syringe and Shield Cell are both used 3 times: itemUse sorts
    // by ring stage first and puts Syringe in front, while topItems ignores stages and starts with
    // Shield Cell. Syringe's 3 uses come from two players, and a2 accounts for 1 of them.
    std::string key, want;
  } cases[] = {
      {"combat", combatEvents(ctx_, *db_, m, "", std::nullopt), "id", "[1001,1002,1003,1004,1005,1006]"},
      {"combat kill", combatEvents(ctx_, *db_, m, "kill", std::nullopt), "id", "[1003,1006]"},
      {"combat unknown type", combatEvents(ctx_, *db_, m, "teleport", std::nullopt), "id", "[]"},
      {"combat ring -1", combatEvents(ctx_, *db_, m, "", -1), "id", "[1005]"},
      {"combat damage ring 1", combatEvents(ctx_, *db_, m, "damage", 1), "id", "[1001]"},
      {"combat names", combatEvents(ctx_, *db_, m, "damage", std::nullopt), "attacker_name",
       R"(["Alpha One",null])"},
      {"weapons", weaponTotals(ctx_, *db_, m), "weapon_name",
       R"(["mp_weapon_rspn101"," MP_WEAPON_RSPN101 ","mp_weapon_shotgun","R-301","EVA-8オート","mp_weapon_new_gun"])"},
      {"weapon damage", weaponTotals(ctx_, *db_, m), "total_damage", "[200,100,100,80,70,50]"},
      {"ring stages", ringStats(ctx_, *db_, m, ""), "damage_dealt", "[280,100]"},
      {"ring stages of b1", ringStats(ctx_, *db_, m, "b1"), "ring_stage", "[1]"},
      {"ring stages of nobody", ringStats(ctx_, *db_, m, "nobody"), "ring_stage", "[]"},
      {"positions", positions(ctx_, *db_, m, "", 0), "pos_x", "[11,13,10,12]"},
      {"positions limited", positions(ctx_, *db_, m, "", 2), "name", R"(["Alpha Two","Bravo One"])"},
      {"positions of a1", positions(ctx_, *db_, m, "a1", 0), "timestamp", "[1767225660,1767225680]"},
      {"items", itemUse(ctx_, *db_, m, ""), "item", R"(["Syringe","Shield Cell","Phoenix Kit"])"},
      {"items used", itemUse(ctx_, *db_, m, ""), "total_used", "[3,3,1]"},
      {"items of a2", itemUse(ctx_, *db_, m, "a2"), "total_used", "[1,3]"},
      {"top items", topItems(ctx_, *db_, m, 5), "item_name", R"(["Shield Cell","Syringe","Phoenix Kit"])"},
      {"top item users", topItems(ctx_, *db_, m, 5), "user_count", "[1,2,1]"},
      {"one top item", topItems(ctx_, *db_, m, 1), "item_name", R"(["Shield Cell"])"},
      {"kills credited", kills(ctx_, *db_, m, ""), "attacker_nucleus_hash", R"(["a2","b2"])"},
      {"killer names", kills(ctx_, *db_, m, ""), "attacker_name", R"(["Alpha Two","Bravo Two"])"},
      {"kills of uncredited attacker", kills(ctx_, *db_, m, "a1"), "victim_nucleus_hash", "[]"},
      {"kills of a2", kills(ctx_, *db_, m, "a2"), "victim_nucleus_hash", R"(["b1"])"},
      {"kills of victim c1", kills(ctx_, *db_, m, "c1"), "attacker_nucleus_hash", R"(["b2"])"},
      {"observer views", observerViews(ctx_, *db_, m), "target_nucleus_hash", R"(["a1","b1","a2"])"},
      {"history", playerHistory(ctx_, *db_, "a1", 20), "match_id", "[2,1]"},
      {"history kills", playerHistory(ctx_, *db_, "a1", 20), "kills", "[2,1]"},
      {"history limited", playerHistory(ctx_, *db_, "a1", 1), "team_id", "[3]"},
      {"no such match", combatEvents(ctx_, *db_, 99, "", std::nullopt), "id", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Column(c.rows, c.key), c.want) << c.name;

  // One kill is compared in full to pin the key set: the credited player fills the attacker
  // fields, and neither the row id nor a separate awarded hash is given. The fractional positions
  // must come through unrounded.
  auto kill = kills(ctx_, *db_, m, "a2");
  ASSERT_TRUE(kill);
  EXPECT_EQ(Text(Value(*kill)), Text(J(R"([{"timestamp":1767225720,"ring_stage":1,"attacker_nucleus_hash":"a2",
      "victim_nucleus_hash":"b1","weapon_name":"mp_weapon_rspn101","attacker_pos_x":1.5,"attacker_pos_y":2.5,
      "attacker_pos_z":3.5,"victim_pos_x":4.5,"victim_pos_y":5.5,"victim_pos_z":6.5,"attacker_name":"Alpha Two",
      "victim_name":"Bravo One"}])")));
}

TEST_F(MatchReaders, TeamStatsFoldByDisplayTeam) {
  // Observer and Charlie both have 0 kills, so the 5 damage decides that Observer comes first. Raw
  // teams 0 and 1 merge into display team 0; raw team 3 is display team 2, has "team_id" 3 and
  // gets the number as its name.
  EXPECT_EQ(Text(teamStats(ctx_, *db_, F::kOrdinary)), Text(J(R"([
    {"team_name":"Alpha","data_team_id":2,"data_team_ids":[2],"team_id":2,"display_team_id":1,"placement":1,
     "player_count":2,"total_damage":450,"total_kills":2,"total_knockdowns":1,"total_assists":1,"total_deaths":0,
     "total_revives":1},
    {"team_name":"Team 2","data_team_id":3,"data_team_ids":[3],"team_id":3,"display_team_id":2,"placement":2,
     "player_count":2,"total_damage":200,"total_kills":1,"total_knockdowns":0,"total_assists":0,"total_deaths":2,
     "total_revives":0},
    {"team_name":"Observer","data_team_id":0,"data_team_ids":[0,1],"team_id":1,"display_team_id":0,
     "placement":null,"player_count":2,"total_damage":5,"total_kills":0,"total_knockdowns":0,"total_assists":0,
     "total_deaths":0,"total_revives":0},
    {"team_name":"Charlie","data_team_id":4,"data_team_ids":[4],"team_id":4,"display_team_id":3,"placement":3,
     "player_count":1,"total_damage":0,"total_kills":0,"total_knockdowns":0,"total_assists":0,"total_deaths":0,
     "total_revives":0}])")));

  // Team deathmatch: odd raw teams are display team 2, even ones display team 1,
  // named by number whatever their stored names.
  auto tdm = teamStats(ctx_, *db_, F::kTDM);
  // Sorted by kills, 6 before 4, so display team 2 leads.
  EXPECT_EQ(Column(tdm, "team_name"), R"(["Team 2","Team 1"])");
  // The display number plus 1, which is why the teams named 2 and 1 have the ids 3 and 2.
  EXPECT_EQ(Column(tdm, "team_id"), "[3,2]");
  // Four raw teams fold into two, and each list keeps its raw ids in ascending order.
  EXPECT_EQ(Column(tdm, "data_team_ids"), "[[3,5],[2,4]]");
  EXPECT_EQ(Column(tdm, "total_kills"), "[6,4]");
  EXPECT_EQ(Column(tdm, "placement"), "[null,null]");

  EXPECT_EQ(Text(teamStats(ctx_, *db_, 99)), "[]");
}

TEST_F(MatchReaders, InventoriesDecodeAndSurviveDamage) {
  // Names decide the order, not times: the unlinked hash has an empty name and sorts first, and
  // Alpha One comes before Bravo One despite the later timestamp. An entry without a readable
  // inventory stays in the list with an empty array.
  EXPECT_EQ(Text(inventories(ctx_, *db_, F::kOrdinary)), Text(J(R"([
    {"nucleus_hash":"stranger","name":"","timestamp":1767225600,"inventory":[]},
    {"nucleus_hash":"a1","name":"Alpha One","timestamp":1767225870,"inventory":[{"item":"Syringe","quantity":2}]},
    {"nucleus_hash":"b1","name":"Bravo One","timestamp":1767225700,"inventory":[]}])")));
}

TEST_F(MatchReaders, DeleteClearsEveryTableOfTheMatchOnly) {
  // These tables are emptied through the schema's cascades, since deleteMatch itself names just
  // the matches table. A new table with rows per match belongs in this list, or its cleanup goes
  // unchecked.
  const char* tables[] = {"match_recording_context", "match_players",      "player_combat_stats",
                          "combat_events",           "weapon_stats",       "item_usage",
                          "position_history",        "ring_events",        "ability_events",
                          "observer_view_history",   "player_inventory_snapshots", "ring_stage_stats",
                          "match_player_points",     "match_ai_analyses",  "match_bounty_targets"};
  // Table and column names cannot be bound as parameters, so they are joined into the text from
  // the literals in this test; the id is bound.
  auto count = [&](const std::string& table, int64_t match) {
    std::string column = table == "matches" ? "id" : "match_id";
    auto row = db_->QueryRow(ctx_, "SELECT COUNT(*) FROM " + table + " WHERE " + column + " = ?", match);
    EXPECT_TRUE(row) << table;
    // Starts at -1 so that a failed query cannot pass for an empty table in the comparisons with
    // 0.
    int64_t n = -1;
    // EXPECT does not stop the lambda, so the row needs its own guard before it is used. ASSERT is
    // no option here, because it needs a function that returns void.
    if (row) {
      EXPECT_TRUE(row->Scan(n));
    }
    return n;
  };
  std::map<std::string, int64_t> otherBefore;
  for (const char* t : tables) {
    // Without this check a table that was empty from the start would pass the zero test after the
    // delete and prove nothing.
    EXPECT_GT(count(t, F::kOrdinary), 0) << t << " has no row to delete in the fixture";
    // The second match is counted before the delete, so that a cascade reaching too far shows up
    // as a changed number.
    otherBefore[t] = count(t, F::kOrdinaryLater);
  }

  auto first = deleteMatch(ctx_, *db_, F::kOrdinary);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(*first);
  EXPECT_EQ(count("matches", F::kOrdinary), 0);
  for (const char* t : tables) {
    EXPECT_EQ(count(t, F::kOrdinary), 0) << t;
    // Compared with the earlier count and not with a fixed number, so the fixture may grow without
    // a change here.
    EXPECT_EQ(count(t, F::kOrdinaryLater), otherBefore[t]) << t;
  }
  // The send history is outside the cascade: its row must outlive the match it refers to.
  EXPECT_EQ(count("match_report_send_history", F::kOrdinary), 1);
  EXPECT_FALSE(matchSummary(ctx_, *db_, F::kOrdinary));

  // Deleting the same id again succeeds and reports false, so a repeated request is not a database
  // error.
  auto second = deleteMatch(ctx_, *db_, F::kOrdinary);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

}  // namespace
}  // namespace velmora::matchdata
