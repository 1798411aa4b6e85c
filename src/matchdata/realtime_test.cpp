/*
 * Checks the live match views on snapshots built by hand, so no recorder or database takes part.
 * Duos supplies a small match with three players, an observer, weapon counts and four combat
 * events, and most cases pass it to a payload function and compare the result. Results are
 * compared as JSON text, either whole or as one key gathered from a list of rows, so both the
 * values and the row order count.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "matchdata/realtime.h"
#include "tests/support/testsupport.h"

namespace velmora::matchdata {
namespace {

using base::Value;
using matchstate::CombatEvent;
using matchstate::Player;
using matchstate::Snapshot;

// Expected literals are passed through this same writer, so their line breaks and spacing do not
// affect a comparison.
std::string Text(const Value& v) { return base::WriteJSON(v); }
// Gathers one key from the rows in row order, so a single comparison checks both the values and
// the sorting.
std::string Column(const base::List& rows, std::string_view key) {
  base::List out;
  for (const Value& r : rows) out.push_back(r[key]);
  return Text(Value(out));
}

Player MakePlayer(std::string hash, std::string name, int64_t team, std::string teamName, bool alive, int64_t kills,
                  int64_t damage) {
  Player p;
  p.NucleusHash = std::move(hash);
  p.Name = std::move(name);
  p.TeamID = team;
  p.TeamName = std::move(teamName);
  p.Alive = alive;
  p.Kills = kills;
  p.DamageDealt = damage;
  return p;
}

// The raw teams 2, 4 and 1 come out as display teams 1, 3 and 0. Player p2 has no name and no team
// name, which exercises the fallbacks, and R-301 is held by two players so that the weapon totals
// have something to sum.
Snapshot Duos() {
  Snapshot s;
  s.MatchID = 12;
  s.MatchUUID = "uuid-12";
  s.Map = "mp_rr_canyonlands_hu";
  s.PlaylistName = "Custom Duos";
  s.GameState = "Playing";
  s.RingStage = 3;
  s.StartTimestamp = 1000;
  for (Player p : {MakePlayer("p1", "One", 2, "Alpha", true, 2, 300), MakePlayer("p2", "", 2, "", true, 0, 500),
                   MakePlayer("p3", "Three", 4, "", false, 0, 50), MakePlayer("obs", "Watcher", 1, "", true, 0, 0)})
    s.Players[p.NucleusHash] = p;
  s.Players["p1"].Weapons["R-301"] = {200, 1, 1, 40};
  s.Players["p2"].Weapons["R-301"] = {100, 0, 0, 10};
  s.Players["p2"].Weapons["Wingman"] = {300, 1, 0, 7};
  s.Players["p3"].Weapons["Alternator"] = {50, 0, 0, 30};
  auto event = [](std::string type, std::string attacker, std::string victim, std::string awarded) {
    CombatEvent e;
    e.Type = std::move(type);
    e.Timestamp = 1100;
    e.RingStage = 2;
    e.AttackerHash = std::move(attacker);
    e.VictimHash = std::move(victim);
    e.AwardedToHash = std::move(awarded);
    e.Weapon = "R-301";
    return e;
  };
  // The events share one timestamp, so only their place in this list says which is newest. The
  // first kill is credited to p2 although p1 attacked, and the last victim, "gone", is not among
  // the players.
  s.Combat = {event("damage", "p1", "p3", ""), event("kill", "p1", "p3", "p2"),
              event("squad_eliminated", "", "p3", ""), event("kill", "p2", "gone", "")};
  return s;
}

TEST(Realtime, StatsPayloadByDisplayTeam) {
  base::Map stats = realtimeStatsPayload(Duos(), 1100);
  // 1100 - 1000 = 100.
  EXPECT_EQ(Text(stats.at("elapsed_seconds")), "100");
  EXPECT_EQ(Text(stats.at("is_mixtape")), "false");
  EXPECT_EQ(Text(stats.at("mixtape_mode")), "\"\"");
  EXPECT_EQ(Text(stats.at("player_count")), "4");
  EXPECT_EQ(Text(stats.at("map")), Text(stats.at("map_name")));
  EXPECT_EQ(Text(stats.at("ring_stage")), "3");
  // Alpha leads with 2 kills and 300 + 500 = 800 damage. The other two teams have no kills, so
  // display number 0 comes before 3.
  EXPECT_EQ(Text(stats.at("teams")), Text(testing::J(R"([
    {"display_team_id":1,"team_id":1,"team_name":"Alpha","player_count":2,"alive":2,"kills":2,"damage":800},
    {"display_team_id":0,"team_id":0,"team_name":"Observer","player_count":1,"alive":1,"kills":0,"damage":0},
    {"display_team_id":3,"team_id":3,"team_name":"Team 3","player_count":1,"alive":0,"kills":0,"damage":50}])")));
  // Display team 0 comes first, then team 1 with p2 (500 damage) ahead of p1 (300), then team 3.
  EXPECT_EQ(Column(stats.at("players").AsList(), "nucleus_hash"), R"(["obs","p2","p1","p3"])");
  const Value& p1 = stats.at("players").AsList()[2];
  EXPECT_EQ(p1.AsMap().size(), 23u);
  EXPECT_EQ(Text(p1["weapon_stats"]),
            R"({"R-301":{"damage":200,"kills":1,"knockdowns":1,"shots_fired":40}})");

  Snapshot future = Duos();
  // A start after the current time would give 1100 - 5000 = -3900, which must show as 0.
  future.StartTimestamp = 5000;
  EXPECT_EQ(Text(realtimeStatsPayload(future, 1100).at("elapsed_seconds")), "0");
  // A start of 0 means no start is known; plain subtraction would give 1100 here.
  future.StartTimestamp = 0;
  EXPECT_EQ(Text(realtimeStatsPayload(future, 1100).at("elapsed_seconds")), "0");
}

TEST(Realtime, TeamDeathmatchHasTwoTeams) {
  Snapshot s;
  s.PlaylistName = "Mixtape TDM";
  for (int64_t team : {2, 3, 4, 5, 6, 7})
    s.Players["h" + std::to_string(team)] = MakePlayer("h" + std::to_string(team), "", team, "", true, team, 0);
  base::Map stats = realtimeStatsPayload(s, 0);
  EXPECT_EQ(Text(stats.at("mixtape_mode")), "\"tdm\"");
  EXPECT_EQ(Column(stats.at("teams").AsList(), "display_team_id"), "[2,1]");
  EXPECT_EQ(Column(stats.at("teams").AsList(), "player_count"), "[3,3]");
  // Kills equal the raw team number, so the total is 27. Teams 3, 5 and 7 give 15 and teams 2, 4
  // and 6 give 12, which puts display team 2 first.
  EXPECT_EQ(Column(stats.at("teams").AsList(), "kills"), "[15,12]");
}

TEST(Realtime, EventRowsNewestFirstWithCredit) {
  Snapshot s = Duos();
  base::List rows = realtimeEventRows(s, 20);
  EXPECT_EQ(Column(rows, "type"), R"(["kill","squad_eliminated","kill","damage"])");
  EXPECT_EQ(Column(rows, "attacker_hash"), R"(["p2","","p2","p1"])");
  // A nameless player and a victim that left show their hash.
  EXPECT_EQ(Column(rows, "attacker_name"), R"(["p2","","p2","One"])");
  EXPECT_EQ(Column(rows, "victim_name"), R"(["gone","Three","Three","Three"])");
  // The victim "gone" is no player and gets 0; p3 has raw team 4 and gets 3.
  EXPECT_EQ(Column(rows, "team_id"), "[0,3,3,3]");
  EXPECT_EQ(rows[0].AsMap().size(), 12u);
  EXPECT_EQ(Column(realtimeEventRows(s, 1), "type"), R"(["kill"])");
}

TEST(Realtime, WeaponRowsSummedAndOrdered) {
  // R-301 sums to 200 + 100 = 300 damage and ties with Wingman on damage and on kills, so the name
  // decides.
  EXPECT_EQ(Text(Value(realtimeWeaponRows(Duos()))), Text(testing::J(R"([
    {"weapon":"R-301","damage":300,"kills":1,"knockdowns":1,"shots_fired":50},
    {"weapon":"Wingman","damage":300,"kills":1,"knockdowns":0,"shots_fired":7},
    {"weapon":"Alternator","damage":50,"kills":0,"knockdowns":0,"shots_fired":30}])")));
  EXPECT_TRUE(realtimeWeaponRows(Snapshot{}).empty());
}

}  // namespace
}  // namespace velmora::matchdata
