/*
 * Feeds hand-built event maps to a Snapshot and checks the counters, event lists and JSON text
 * that come out. The accumulation cases start from fresh(), build their player entities with P(),
 * send events in game order and then read the public fields directly. Order matters within a case:
 * the ring stage, team eliminations, knockdown weapons and held inventories left by one event
 * decide how later ones are filed. Damage cases pass made-up clock times, so burst merging does
 * not depend on how fast the test runs. The JSON cases encode, parse and decode, and so also pin
 * which members are written as null, as an empty object or not at all.
 */
#include "matchstate/snapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "base/json.h"

namespace velmora::matchstate {
namespace {

using base::List;
using base::Map;
using base::Number;
using base::Value;
using namespace std::chrono_literals;

// A player entity as the game sends it.
Value P(std::string hash, int64_t team = 2, Map extra = {}) {
  // The extras go in first, so the hash and team arguments win over the same keys in them. An
  // empty hash leaves the key out altogether, which is how the cases below build an entity that
  // names no player.
  Map m = extra;
  if (!hash.empty()) m["nucleusHash"] = hash;
  m["teamId"] = team;
  return Value(m);
}
Value Pos(double x, double y, double z) { return Map{{"x", x}, {"y", y}, {"z", z}}; }

TEST(Coercion, IntValueTable) {
  struct Case {
    Value v;
    int64_t want;
    // Tells a real zero from an unreadable value: "09" gives 0 with true, "abc" gives 0 with
    // false.
    bool ok;
  };
  // Doubles are cut towards zero (-3.9 gives -3), but NaN and 1e300 give the int64 minimum with
  // the flag still true, so the flag does not catch them. Text is read up to the first foreign
  // character ("12abc" is 12) with 0x, 0b and leading-zero octal prefixes: "017" is 1*8+7 = 15,
  // and "09" stops at the 9 and keeps 0. An underscore must have a digit after it and a digit or a
  // prefix before it, so "12_abc" fails where "12abc" passes. A Number must be plain integer text.
  const Case cases[] = {
      {Value(int64_t{42}), 42, true},
      {Value(7.9), 7, true},
      {Value(-3.9), -3, true},
      {Value(1e300), std::numeric_limits<int64_t>::min(), true},
      {Value(std::nan("")), std::numeric_limits<int64_t>::min(), true},
      {Value(uint64_t{9223372036854775807ull}), 9223372036854775807ll, true},
      {Value(uint64_t{9223372036854775808ull}), 0, false},
      {Value(" 42 "), 42, true},
      {Value("12abc"), 12, true},
      {Value("0x1F"), 31, true},
      {Value("-0b101"), -5, true},
      {Value("017"), 15, true},
      {Value("1_000"), 1000, true},
      {Value("0_7"), 7, true},
      {Value("0x_1F"), 31, true},
      {Value("12_"), 0, false},
      {Value("12_abc"), 0, false},
      {Value("1__2"), 0, false},
      {Value("_12"), 0, false},
      {Value("0x"), 0, false},
      {Value("0b2"), 0, false},
      {Value("09"), 0, true},
      {Value("-9223372036854775808"), std::numeric_limits<int64_t>::min(), true},
      {Value("9223372036854775808"), 0, false},
      {Value("abc"), 0, false},
      {Value("99999999999999999999"), 0, false},
      {Value(Number{"123"}), 123, true},
      {Value(Number{"1.5"}), 0, false},
      {Value(Number{"1e3"}), 0, false},
      {Value(true), 0, false},
      {Value(), 0, false},
      {Value(Map{}), 0, false},
  };
  for (const auto& c : cases) {
    auto [n, ok] = intValue(c.v);
    EXPECT_EQ(n, c.want) << base::WriteJSON(c.v);
    EXPECT_EQ(ok, c.ok) << base::WriteJSON(c.v);
  }
  EXPECT_EQ(intValue(nullptr), std::make_pair(int64_t{0}, false));
}

TEST(Coercion, FloatValueTable) {
  EXPECT_EQ(floatValue(Value(int64_t{3})), 3.0);
  EXPECT_EQ(floatValue(Value(2.5)), 2.5);
  // Text is not read as a float, although intValue reads numbers out of strings; the same digits
  // held in a Number are read.
  EXPECT_EQ(floatValue(Value("1.5")), 0);
  EXPECT_EQ(floatValue(Value(Number{"1.25"})), 1.25);
  EXPECT_EQ(floatValue(Value(Number{"x"})), 0);
  // A Number too large for a double becomes infinity, not 0, so a caller that needs a finite value
  // has to check for it.
  EXPECT_TRUE(std::isinf(floatValue(Value(Number{"-1e999"}))));
  // An unsigned value reads as 0 here, while intValue accepts it up to the int64 maximum.
  EXPECT_EQ(floatValue(Value(uint64_t{5})), 0);
  EXPECT_EQ(floatValue(nullptr), 0);
}

TEST(Family, DetectAndDisplay) {
  EXPECT_EQ(DetectMixtapeMode("Mixtape Control", "x"), "control");
  // A mixtape playlist that names no mode falls back to "tdm"; the row above shows that a named
  // mode takes precedence over this fallback.
  EXPECT_EQ(DetectMixtapeMode("mixtape rotation", "x"), "tdm");
  // The map name alone can decide the family when the playlist name says nothing.
  EXPECT_EQ(DetectMixtapeMode("custom", "mp_rr_freedm_arena"), "tdm");
  EXPECT_EQ(DetectMixtapeMode("TEAM DEATHMATCH", ""), "tdm");
  EXPECT_EQ(DetectMixtapeMode("ガンゲーム", ""), "gunrun");
  EXPECT_EQ(DetectMixtapeMode("Battle Royale", "mp_rr_desertlands"), "");
  // Team numbers 0 and 1 show as 0 in each family, so they must not be taken for a playing team.
  // From 2 upwards the shown number is one less: 2 gives 1 and 21 gives 20.
  for (const char* pl : {"", "tdm", "control", "gunrun"}) {
    EXPECT_EQ(DisplayTeamID(0, pl, ""), 0);
    EXPECT_EQ(DisplayTeamID(1, pl, ""), 0);
  }
  EXPECT_EQ(DisplayTeamID(2, "br", ""), 1);
  EXPECT_EQ(DisplayTeamID(21, "br", ""), 20);
  EXPECT_EQ(DisplayTeamID(2, "tdm", ""), 1);
  EXPECT_EQ(DisplayTeamID(3, "control", ""), 2);
  EXPECT_EQ(DisplayTeamID(3, "gunrun", ""), 2);
}

TEST(Helpers, SortedInventoryAndEnvironment) {
  // The zero count of "c" is dropped, and "a" comes out before "b" whatever the order they were
  // given in.
  EXPECT_EQ(Value(sortedInventory({{"b", 2}, {"a", 1}, {"c", 0}})),
            Value(List{Map{{"item", "a"}, {"quantity", 1}}, Map{{"item", "b"}, {"quantity", 2}}}));
  EXPECT_TRUE(sortedInventory({}).empty());
  // Surrounding blanks and letter case are ignored.
  EXPECT_TRUE(isEnvironmentalWeapon("  Bleed Out "));
  EXPECT_TRUE(isEnvironmentalWeapon("リング"));
  // The plain English word is not on the list, although its Japanese counterpart above is.
  EXPECT_FALSE(isEnvironmentalWeapon("ring"));
}

TEST(TeamElimination, NoteAndRebuild) {
  Snapshot s;
  s.noteTeamElimination(3, 100);
  // The earliest time wins: 90 replaces 100, and the later 120 changes nothing. Team 1 and a time
  // of 0 are refused, so team 3 is the sole entry left.
  s.noteTeamElimination(3, 90);
  s.noteTeamElimination(3, 120);
  s.noteTeamElimination(1, 50);
  s.noteTeamElimination(4, 0);
  EXPECT_EQ(s.TeamEliminatedAt, (std::map<int64_t, int64_t>{{3, 90}}));

  // With nothing noted, the time is rebuilt from the combat list: the entry's victim "a" leads to
  // team 5 through Players, and 77 is returned and also stored. Without the player record the
  // entry could not be tied to a team.
  Snapshot r;
  r.Players["a"].TeamID = 5;
  CombatEvent elimination;
  elimination.Type = "squad_eliminated";
  elimination.Timestamp = 77;
  elimination.VictimHash = "a";
  r.Combat.push_back(elimination);
  EXPECT_EQ(r.teamEliminationTime(5), 77);
  EXPECT_EQ(r.TeamEliminatedAt[5], 77);

  Snapshot m;
  m.PlaylistName = "tdm";
  m.noteTeamElimination(3, 100);
  EXPECT_TRUE(m.TeamEliminatedAt.empty());
  // Even an entry put in by hand reads as 0 in this family, so a leftover time cannot cancel kills
  // there.
  m.TeamEliminatedAt[3] = 5;
  EXPECT_EQ(m.teamEliminationTime(3), 0);
}

// --- Accumulation rules -----------------------------------------------------

Snapshot fresh() {
  Snapshot s;
  s.MatchID = 1;
  s.MatchUUID = "u";
  s.GameState = "setup";
  return s;
}

TEST(Accumulate, UpdatePlayerRefreshesQualifiedFields) {
  Snapshot s = fresh();
  EXPECT_EQ(s.updatePlayer(Map{{"name", "x"}}, 5), nullptr);
  // A new record starts alive even though the entity reports zero health. The event time of 0
  // leaves ConnectedAt unset, so the next event, at 10, fills it and the one at 20 no longer moves
  // it.
  Player* p = s.updatePlayer(Map{{"nucleusHash", "a"}, {"name", "Al"}, {"teamId", 3},
                                 {"currentHealth", 0}, {"character", ""}},
                             0);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->Alive);
  EXPECT_EQ(p->ConnectedAt, 0);
  // An empty name and an unreadable team id keep the values already held, so a sparse entity
  // cannot wipe a full record. The squad index 2.7 is cut to 2.
  p = s.updatePlayer(Map{{"nucleusHash", "a"}, {"name", ""}, {"teamId", "x"}, {"squadIndex", 2.7}}, 10);
  EXPECT_EQ(p->Name, "Al");
  EXPECT_EQ(p->TeamID, 3);
  EXPECT_EQ(p->SquadIndex, 2);
  EXPECT_EQ(p->ConnectedAt, 10);
  s.updatePlayer(Map{{"nucleusHash", "a"}}, 20);
  EXPECT_EQ(s.Players["a"].ConnectedAt, 10);
}

TEST(Accumulate, DamageMergeTable) {
  auto dmg = [](std::string a, std::string v, int64_t amount, std::string w, int64_t ta = 2,
                int64_t tv = 3) {
    return Map{{"attacker", P(a, ta)}, {"victim", P(v, tv)}, {"damageInflicted", amount},
               {"weapon", w}};
  };
  // Kept away from the zero time point, which LastDamageAt uses for "no damage yet".
  auto t0 = base::Clock::time_point{} + 1000s;
  struct Case {
    const char* name;
    Map second;
    int64_t secondTime;
    base::Clock::duration gap;
    size_t wantEntries;
  };
  // Two hits become one entry when attacker, victim, weapon and event second agree and the clock
  // gap is short: 100 ms merges, 300 ms does not. Each row but the first breaks one of these
  // conditions.
  const Case cases[] = {
      {"merge 100ms", dmg("a", "b", 5, "R-301"), 100, 100ms, 1},
      {"apart 300ms", dmg("a", "b", 5, "R-301"), 100, 300ms, 2},
      {"next second", dmg("a", "b", 5, "R-301"), 101, 100ms, 2},
      {"other weapon", dmg("a", "b", 5, "Flatline"), 100, 100ms, 2},
      {"other attacker", dmg("c", "b", 5, "R-301"), 100, 100ms, 2},
  };
  for (const auto& c : cases) {
    Snapshot s = fresh();
    s.recordDamageAt(dmg("a", "b", 10, "R-301"), 100, t0);
    s.recordDamageAt(c.second, c.secondTime, t0 + c.gap);
    EXPECT_EQ(s.Combat.size(), c.wantEntries) << c.name;
    if (c.wantEntries == 1) {
      EXPECT_EQ(s.Combat[0].Damage, 15) << c.name;
    }
    // Merging affects just the combat list; the victim's counter is 10 + 5 = 15 in both outcomes.
    EXPECT_EQ(s.Players["b"].DamageTaken, 15) << c.name;
  }
  // Another attacker's hit in between prevents the merge.
  Snapshot s = fresh();
  s.recordDamageAt(dmg("a", "b", 10, "R-301"), 100, t0);
  s.recordDamageAt(dmg("c", "b", 1, "R-301"), 100, t0 + 10ms);
  // Matches the first hit in attacker, victim, weapon and second, only 20 ms later, yet still
  // opens a third entry because the latest one belongs to "c".
  s.recordDamageAt(dmg("a", "b", 10, "R-301"), 100, t0 + 20ms);
  EXPECT_EQ(s.Combat.size(), 3u);
}

TEST(Accumulate, DamageCountersSelfTeamZero) {
  auto t0 = base::Clock::time_point{} + 1000s;
  Snapshot s = fresh();
  // A hit of zero leaves no trace: no combat entry, and the last damage time stays unset.
  s.recordDamageAt(Map{{"attacker", P("a")}, {"victim", P("b")}, {"damageInflicted", 0}}, 5, t0);
  EXPECT_TRUE(s.Combat.empty());
  EXPECT_EQ(s.LastDamageAt, base::Clock::time_point{});

  // Self-inflicted damage is listed and moves LastDamageAt, but creates no player record and so
  // counts for nobody.
  s.recordDamageAt(Map{{"attacker", P("a")}, {"victim", P("a")}, {"damageInflicted", 7}}, 5, t0);
  ASSERT_EQ(s.Combat.size(), 1u);
  EXPECT_EQ(s.Combat[0].AttackerHash, "a");
  EXPECT_EQ(s.Combat[0].VictimHash, "a");
  EXPECT_TRUE(s.Players.empty());
  EXPECT_EQ(s.LastDamageAt, t0);

  Snapshot t = fresh();
  // Squadmates: the victim's damage taken grows to 20 + 20 = 40 while the attacker is credited
  // with nothing. The two hits stay separate entries although they are 10 ms apart and otherwise
  // alike.
  Map team{{"attacker", P("a", 5)}, {"victim", P("b", 5)}, {"damageInflicted", 20}, {"weapon", "W"}};
  t.recordDamageAt(team, 5, t0);
  t.recordDamageAt(team, 5, t0 + 10ms);
  EXPECT_EQ(t.Combat.size(), 2u);
  EXPECT_EQ(t.Players["a"].DamageDealt, 0);
  EXPECT_EQ(t.Players["b"].DamageTaken, 40);

  // Sharing team number 1 does not make two players squadmates, so here the attacker is credited
  // in full. The counters land under ring 0 because no ring event has come yet.
  Snapshot one = fresh();
  one.recordDamageAt(Map{{"attacker", P("a", 1)}, {"victim", P("b", 1)}, {"damageInflicted", 20},
                         {"weapon", "W"}},
                     5, t0);
  EXPECT_EQ(one.Players["a"].DamageDealt, 20);
  EXPECT_EQ(one.Players["a"].Weapons["W"].Damage, 20);
  EXPECT_EQ(one.Players["a"].Rings[0].DamageDealt, 20);
  EXPECT_EQ(one.Players["b"].Rings[0].DamageTaken, 20);
}

TEST(Accumulate, KillAttributionCases) {
  // Bleed-out kill after a knockdown credits the knockdown weapon.
  Snapshot s = fresh();
  s.recordDown(Map{{"attacker", P("a")}, {"victim", P("b", 3)}, {"weapon", "R-99"}}, 10);
  // A knockdown by the ring with no attacker still raises TimesKnocked to 2, but must not replace
  // the remembered R-99; otherwise the kill below would be credited to the ring.
  s.recordDown(Map{{"attacker", P("")}, {"victim", P("b", 3)}, {"weapon", "リング"}}, 11);
  EXPECT_EQ(s.KnockdownWeapons["b"], "R-99");
  // "Bleed Out" is swapped for the remembered weapon in both the combat entry and the killer's
  // weapon record. The memory is then cleared, so it cannot leak into the victim's next death.
  s.recordKill(Map{{"attacker", P("a")}, {"victim", P("b", 3)}, {"weapon", "Bleed Out"}}, 12);
  EXPECT_EQ(s.Combat.back().Weapon, "R-99");
  EXPECT_EQ(s.Players["a"].Weapons["R-99"].Kills, 1);
  EXPECT_EQ(s.Players["a"].Weapons["R-99"].Knockdowns, 1);
  EXPECT_EQ(s.Players["b"].TimesKnocked, 2);
  EXPECT_FALSE(s.Players["b"].Alive);
  EXPECT_FALSE(s.Players["b"].Downed);
  EXPECT_FALSE(s.KnockdownWeapons.contains("b"));

  // awardedTo wins; the entry keeps the attacker and the awarded position.
  Snapshot g = fresh();
  g.recordKill(Map{{"attacker", P("a", 2, {{"pos", Pos(1, 1, 1)}})}, {"victim", P("b", 3)},
                   {"awardedTo", P("c", 2, {{"pos", Pos(9, 9, 9)}})}, {"weapon", "W"}},
               20);
  EXPECT_EQ(g.Players["c"].Kills, 1);
  // The attacker gets no player record when the kill is awarded to someone else.
  EXPECT_FALSE(g.Players.contains("a"));
  EXPECT_EQ(g.Combat[0].AttackerHash, "a");
  EXPECT_EQ(g.Combat[0].AwardedToHash, "c");
  EXPECT_EQ(Value(*g.Combat[0].AttackerPos), Pos(9, 9, 9));

  // Self kill, and a kill with no killer: only the death.
  Snapshot self = fresh();
  self.recordKill(Map{{"attacker", P("b")}, {"victim", P("b")}}, 5);
  self.recordKill(Map{{"victim", P("c")}}, 6);
  EXPECT_EQ(self.Players["b"].Kills, 0);
  EXPECT_EQ(self.Players["b"].Deaths, 1);
  EXPECT_EQ(self.Players["c"].Deaths, 1);

  // A kill after the killer's squad was eliminated counts nothing for the killer.
  for (int64_t at : {100, 99}) {
    Snapshot e = fresh();
    e.recordSquadEliminated(Map{{"placement", 5}, {"players", List{P("a", 4)}}}, 99);
    e.recordKill(Map{{"attacker", P("a", 4)}, {"victim", P("b", 3)}, {"weapon", "W"}}, at);
    int64_t want = at == 99 ? 1 : 0;
    EXPECT_EQ(e.Players["a"].Kills, want) << at;
    EXPECT_EQ(e.Players["a"].Weapons["W"].Kills, want) << at;
    EXPECT_EQ(e.Players["b"].Deaths, 1);
    EXPECT_EQ(e.Combat.back().Type, "kill");
  }
}

TEST(Accumulate, MixtapeKillKeepsAliveAndResetsInventory) {
  Snapshot s = fresh();
  s.PlaylistName = "Mixtape TDM";
  s.StartingInventory = {{"R-99", 1}};
  // The first pickup starts from the starting inventory, so "b" holds one R-99 and two Shield
  // Cells before the kill takes the cells away again.
  s.recordInventory("rtech.liveapi.InventoryPickUp",
                    Map{{"player", P("b", 3)}, {"item", "Shield Cell"}, {"quantity", 2}}, 5);
  s.recordKill(Map{{"attacker", P("a")}, {"victim", P("b", 3)}}, 10);
  // Death does not clear Alive in this family, and the squad elimination further down records no
  // team time.
  EXPECT_TRUE(s.Players["b"].Alive);
  EXPECT_EQ(s.Inventories["b"], (Inventory{{"R-99", 1}}));
  EXPECT_EQ(s.InventoryTimes["b"], 10);
  s.recordSquadEliminated(Map{{"placement", 2}, {"players", List{P("b", 3)}}}, 11);
  EXPECT_TRUE(s.TeamEliminatedAt.empty());
}

TEST(Accumulate, AssistReviveRespawn) {
  Snapshot s = fresh();
  s.StartingInventory = {{"P2020", 1}};
  s.recordAssist(Map{{"assistant", P("a")}, {"victim", P("v")}}, 3);
  EXPECT_EQ(s.Players["a"].Assists, 1);
  EXPECT_FALSE(s.Players.contains("v"));
  // An assist has no positions at all, so the pointer is null. The revive below stores an empty
  // object when the event gives no position. The difference shows in the JSON, where the first is
  // null.
  EXPECT_EQ(s.Combat.back().AttackerPos, nullptr);
  EXPECT_EQ(s.Combat.back().Type, "assist");

  // Puts "b" down first, so that the revive has a flag to clear.
  s.recordDown(Map{{"attacker", P("x")}, {"victim", P("b")}}, 4);
  s.recordRevive(Map{{"player", P("a")}, {"revived", P("b")}}, 5);
  EXPECT_EQ(s.Players["a"].RevivesGiven, 1);
  EXPECT_EQ(s.Players["b"].RevivesReceived, 1);
  EXPECT_FALSE(s.Players["b"].Downed);
  ASSERT_NE(s.Combat.back().AttackerPos, nullptr);
  EXPECT_TRUE(s.Combat.back().AttackerPos->empty());

  // The stray 3 is not an entity and is skipped without ending the list, so "d" after it is still
  // handled: three respawn entries from four elements. Each respawned player gets the starting
  // inventory, stamped with the event time.
  s.recordRespawn(Map{{"player", P("a")},
                      {"respawnedTeammates", List{P("b"), P("c"), Value(3), P("d")}}},
                  6);
  EXPECT_EQ(s.Players["a"].RespawnsGiven, 1);
  int respawns = 0;
  for (const auto& c : s.Combat)
    if (c.Type == "respawn") {
      ++respawns;
      EXPECT_EQ(c.Weapon, "respawn_beacon");
      EXPECT_EQ(c.AttackerHash, "a");
    }
  EXPECT_EQ(respawns, 3);
  EXPECT_EQ(s.Inventories["d"], (Inventory{{"P2020", 1}}));
  EXPECT_EQ(s.InventoryTimes["c"], 6);
}

TEST(Accumulate, SquadEliminated) {
  Snapshot s = fresh();
  // Without a player list the elimination still leaves one entry, with an empty victim. The next
  // event adds two more and skips the entity without a hash, which makes three.
  s.recordSquadEliminated(Map{{"placement", 3}}, 50);
  ASSERT_EQ(s.Combat.size(), 1u);
  EXPECT_EQ(s.Combat[0].VictimHash, "");
  s.recordSquadEliminated(Map{{"placement", 3}, {"players", List{P("a", 4), P("b", 4), P("")}}}, 60);
  EXPECT_EQ(s.Combat.size(), 3u);
  EXPECT_EQ(s.Players["a"].FinalPlacement, 3);
  EXPECT_FALSE(s.Players["b"].Alive);
  EXPECT_EQ(s.TeamEliminatedAt[4], 60);
}

TEST(Accumulate, RingStagesFileLaterCounters) {
  Snapshot s = fresh();
  s.recordRing("rtech.liveapi.RingStartClosing",
               Map{{"stage", 2}, {"center", Pos(1, 2, 3)}, {"currentRadius", 100.5},
                   {"endRadius", int64_t{50}}, {"shrinkDuration", 30.0}},
               40);
  s.recordRing("rtech.liveapi.RingFinishedClosing", Map{{"stage", 3}, {"center", "x"}}, 70);
  // The finished event carries stage 3 but does not move the current stage; its own entry keeps
  // the 3. The ability at the end is therefore filed under ring 2.
  EXPECT_EQ(s.RingStage, 2);
  ASSERT_EQ(s.Rings.size(), 2u);
  EXPECT_EQ(s.Rings[0].Type, "start_closing");
  EXPECT_EQ(s.Rings[0].EndRadius, 50.0);
  EXPECT_EQ(s.Rings[1].Type, "finished_closing");
  EXPECT_EQ(s.Rings[1].Stage, 3);
  // A centre that is not an object is stored as an empty object, not as null, so this dereference
  // is valid.
  EXPECT_TRUE(s.Rings[1].Center->empty());
  s.recordAbility(Map{{"player", P("a")}, {"linkedEntity", "Tactical"}}, 71);
  EXPECT_EQ(s.Players["a"].Rings[2].AbilitiesUsed, 1);
}

TEST(Accumulate, InventoryTable) {
  Snapshot s = fresh();
  s.StartingInventory = {{"Med Kit", 2}};
  auto inv = [&](const char* type, Map extra) {
    extra["player"] = P("a");
    s.recordInventory(type, extra, 9);
  };
  // The first touch seeds the inventory with the starting Med Kits. The name is trimmed and the
  // missing quantity counts as one.
  inv("rtech.liveapi.InventoryPickUp", {{"item", " Syringe "}});
  EXPECT_EQ(s.Inventories["a"], (Inventory{{"Med Kit", 2}, {"Syringe", 1}}));
  // Dropping 3 of 2 removes the item instead of leaving -1, while the item log keeps the 3 the
  // game sent.
  inv("rtech.liveapi.InventoryDrop", {{"item", "Med Kit"}, {"quantity", 3}});
  EXPECT_EQ(s.Inventories["a"], (Inventory{{"Syringe", 1}}));
  // A negative quantity counts as one, so the single Syringe is used up (1 - 1 = 0) and its key
  // disappears.
  inv("rtech.liveapi.InventoryUse", {{"item", "Syringe"}, {"quantity", -4}});
  EXPECT_TRUE(s.Inventories["a"].empty());
  EXPECT_EQ(s.Players["a"].Rings[0].ItemsUsed, 1);
  // Using an item that is not held creates no entry for it.
  inv("rtech.liveapi.InventoryUse", {{"item", "Ghost"}});
  EXPECT_TRUE(s.Inventories["a"].empty());
  // An item without a name is still logged, which makes five log entries for five calls. The event
  // without a player further down adds none.
  inv("rtech.liveapi.InventoryPickUp", {{"item", ""}});
  ASSERT_EQ(s.Items.size(), 5u);
  EXPECT_EQ(s.Items[0].Item, "Syringe");
  EXPECT_EQ(s.Items[1].Type, "drop");
  EXPECT_EQ(s.Items[1].Quantity, 3);
  EXPECT_EQ(s.Items[2].Type, "use");
  EXPECT_EQ(s.Items[4].Item, "");
  EXPECT_EQ(s.InventoryTimes["a"], 9);
  s.recordInventory("rtech.liveapi.InventoryPickUp", Map{{"item", "x"}}, 9);
  EXPECT_EQ(s.Items.size(), 5u);
}

TEST(Accumulate, AbilityKinds) {
  Snapshot s = fresh();
  for (const char* l : {"Ultimate Ability", "ultimate thing", "My Tactical", "Passive", ""})
    s.recordAbility(Map{{"player", P("a")}, {"linkedEntity", l}}, 1);
  std::vector<std::string> kinds;
  for (const auto& i : s.Items) kinds.push_back(i.Type);
  // "ultimate thing" files as plain "ability", so that word in lower case at the start is not
  // enough; an empty name gets the same fallback. The total of 5 counts each event whatever its
  // kind.
  EXPECT_EQ(kinds, (std::vector<std::string>{"ultimate", "ability", "tactical", "passive", "ability"}));
  EXPECT_EQ(s.Players["a"].AbilitiesUsed, 5);
  // Abilities must not touch inventories, not even to seed one from the starting loadout.
  EXPECT_TRUE(s.Inventories.empty());
}

TEST(Accumulate, GrenadeRecognition) {
  Snapshot s = fresh();
  s.recordInventory("rtech.liveapi.InventoryPickUp",
                    Map{{"player", P("a")}, {"item", "FRAG Grenade (Level 2)"}, {"quantity", 2}}, 1);
  // The throw takes one from the stack of 2 under the full item name, level suffix included, so
  // both events must spell it alike.
  s.recordGrenade(Map{{"player", P("a")}, {"linkedEntity", "FRAG Grenade (Level 2)"}}, 2);
  EXPECT_EQ(s.Players["a"].GrenadesThrown, 1);
  EXPECT_EQ(s.Items.back().Type, "grenade");
  EXPECT_EQ(s.Items.back().Item, "FRAG Grenade (Level 2)");
  EXPECT_EQ(s.Inventories["a"]["FRAG Grenade (Level 2)"], 1);
  s.recordGrenade(Map{{"player", P("b")}, {"linkedEntity", "アークスター"}}, 3);
  EXPECT_EQ(s.Players["b"].GrenadesThrown, 1);
  // An entity that is not a known grenade is ignored before the player is even recorded.
  s.recordGrenade(Map{{"player", P("c")}, {"linkedEntity", "Smoke"}}, 3);
  EXPECT_FALSE(s.Players.contains("c"));
}

TEST(Accumulate, ObserverSwitch) {
  Snapshot s = fresh();
  s.PlaylistName = "Control";
  s.recordObserver(Map{{"observer", P("obs", 1, {{"name", "Cam"}})},
                       {"target", P("t", 3, {{"name", "T"}, {"character", "Wraith"}})}},
                   30);
  ASSERT_EQ(s.ObserverViews.size(), 1u);
  const ObserverView& v = s.ObserverViews[0];
  EXPECT_EQ(v.ObserverHash, "obs");
  EXPECT_EQ(v.ObserverName, "Cam");
  EXPECT_EQ(v.TargetTeamID, 3);
  // Team 3 in a Control match is shown as 2; the raw number is kept beside it.
  EXPECT_EQ(v.TargetDisplayTeamID, 2);
  EXPECT_EQ(v.TargetCharacter, "Wraith");
  // The observer is not a participant and must stay out of Players.
  EXPECT_FALSE(s.Players.contains("obs"));
  // A view needs a target with a hash, so this one is not stored.
  s.recordObserver(Map{{"observer", P("obs")}, {"target", P("")}}, 31);
  EXPECT_EQ(s.ObserverViews.size(), 1u);
}

TEST(Accumulate, StartingLoadout) {
  Snapshot s = fresh();
  // Quantities of the same item add up across sections: 1 + 2 = 3. The element that is not an
  // object, the zero quantity and the empty name are skipped.
  s.loadStartingInventory(Map{
      {"weapons", List{Map{{"item", "R-99"}, {"quantity", 1}}, Value(5)}},
      {"equipment", List{Map{{"item", "R-99"}, {"quantity", 2}}, Map{{"item", "x"}, {"quantity", 0}},
                         Map{{"item", ""}, {"quantity", 3}}}}});
  EXPECT_EQ(s.StartingInventory, (Inventory{{"R-99", 3}}));
}

TEST(LiveCopy, IsDeepAndDropsSamples) {
  Snapshot s = fresh();
  s.updatePlayer(P("a"), 1);
  s.Players["a"].Weapons["W"].Kills = 1;
  s.Positions.emplace_back().NucleusHash = "a";
  s.LastPositionAt["a"] = base::Clock::now();
  s.LastDamageAt = base::Clock::now();
  Snapshot c = s.liveCopy();
  EXPECT_TRUE(c.Positions.empty());
  EXPECT_TRUE(c.LastPositionAt.empty());
  EXPECT_EQ(c.LastDamageAt, base::Clock::time_point{});
  // Writes to the copy, including its nested weapon map, must not reach the original, since a
  // reader uses the copy without the recorder's lock.
  c.Players["a"].Kills = 9;
  c.Players["a"].Weapons["W"].Kills = 9;
  EXPECT_EQ(s.Players["a"].Kills, 0);
  EXPECT_EQ(s.Players["a"].Weapons["W"].Kills, 1);
}

TEST(SnapshotJSON, RoundTrip) {
  Snapshot s = fresh();
  s.TournamentID = 4;
  s.Map = "mp_rr";
  s.StartingInventory = {{"R-99", 1}};
  auto t0 = base::Clock::time_point{} + 10s;
  s.recordDamageAt(Map{{"attacker", P("a", 2, {{"pos", Pos(1.5, 2, 3)}})}, {"victim", P("b", 3)},
                       {"damageInflicted", 12}, {"weapon", "W"}},
                   5, t0);
  s.recordAssist(Map{{"assistant", P("a")}, {"victim", P("b")}}, 6);
  s.recordSquadEliminated(Map{{"placement", 4}, {"players", List{P("b", 3)}}}, 7);
  s.recordInventory("rtech.liveapi.InventoryPickUp", Map{{"player", P("a")}, {"item", "x"}}, 8);
  s.recordRing("rtech.liveapi.RingStartClosing", Map{{"stage", 1}, {"currentRadius", 0.25}}, 9);
  // Covers both an empty object and an object holding a null member; the two must survive the trip
  // unchanged.
  s.Positions.push_back(PositionSample{"a", 5, 0, MakeObject(Map{{"x", 1.0}}), MakeObject(),
                                       MakeObject(Map{{"current_health", Value()}})});
  std::string text = EncodeSnapshotJSON(s);
  auto parsed = base::ParseJSON(text, base::NumberMode::Int64OrDouble);
  ASSERT_TRUE(parsed);
  auto back = DecodeSnapshot(*parsed);
  ASSERT_TRUE(back) << back.error().Text();
  // Comparing the text covers the event lists too, whose types have no equality operator. Players
  // and elimination times are compared directly below.
  EXPECT_EQ(EncodeSnapshotJSON(*back), text);
  EXPECT_EQ(back->Players, s.Players);
  EXPECT_EQ(back->TeamEliminatedAt, s.TeamEliminatedAt);
  // Entry 1 is the assist. Its missing position must come back as null, not as an empty object.
  EXPECT_EQ(back->Combat[1].AttackerPos, nullptr);

  // A zero tournament id and an empty elimination map are left out, an empty event list is written
  // as null, and an empty inventory map as {}.
  Snapshot empty = fresh();
  std::string et = EncodeSnapshotJSON(empty);
  EXPECT_EQ(et.find("tournament_id"), std::string::npos);
  EXPECT_EQ(et.find("team_eliminated_at"), std::string::npos);
  EXPECT_NE(et.find("\"combat\":null"), std::string::npos);
  EXPECT_NE(et.find("\"inventories\":{}"), std::string::npos);
}

TEST(SnapshotJSON, WrongTypesFail) {
  auto v = base::ParseJSON(R"({"match_id":"x"})", base::NumberMode::Int64OrDouble);
  EXPECT_FALSE(DecodeSnapshot(*v));
  // The decoder does not apply the lenient coercions: "1" is refused as a count, even inside a
  // player, where intValue would read 1.
  v = base::ParseJSON(R"({"players":{"a":{"kills":"1"}}})", base::NumberMode::Int64OrDouble);
  EXPECT_FALSE(DecodeSnapshot(*v));
  // A null inventory is accepted and keeps its key, and a player without members decodes with
  // empty maps.
  v = base::ParseJSON(R"({"match_id":3,"inventories":{"a":null},"players":{"a":{}}})",
                      base::NumberMode::Int64OrDouble);
  auto s = DecodeSnapshot(*v);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Inventories.contains("a"));
  EXPECT_TRUE(s->Players["a"].Weapons.empty());
}

}  // namespace
}  // namespace velmora::matchstate

namespace velmora::matchstate {
namespace {

TEST(Accumulate, AbsurdAmountsStopAtTheLimit) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  Snapshot s = fresh();
  // The hits lie a second apart both in event time and on the clock, so they stay two entries and
  // the sums are made in the player counters.
  for (int64_t i = 0; i < 2; ++i)
    s.recordDamageAt(Map{{"damageInflicted", max}, {"attacker", P("a", 2)}, {"victim", P("b", 3)},
                         {"weapon", "W"}},
                     10 + i, base::Clock::time_point{} + std::chrono::seconds(1 + i));
  EXPECT_EQ(s.Players["a"].DamageDealt, max);
  EXPECT_EQ(s.Players["a"].Weapons["W"].Damage, max);
  EXPECT_EQ(s.Players["a"].Rings[0].DamageDealt, max);
  EXPECT_EQ(s.Players["b"].DamageTaken, max);

  // A merged burst stops at the limit too.
  for (int i = 0; i < 2; ++i)
    s.recordDamageAt(Map{{"damageInflicted", max}, {"attacker", P("c", 4)}, {"victim", P("b", 3)}},
                     20, base::Clock::time_point{} + std::chrono::seconds(5) +
                             std::chrono::milliseconds(10 * i));
  // These two hits share the event second and lie 10 ms apart, so they form one entry, the third
  // in the list; its own sum must stop at the limit as well.
  EXPECT_EQ(s.Combat.back().Damage, max);
  EXPECT_EQ(s.Combat.size(), 3u);

  for (int i = 0; i < 2; ++i)
    s.recordInventory("rtech.liveapi.InventoryPickUp",
                      Map{{"player", P("a", 2)}, {"item", "Ammo"}, {"quantity", max}}, 30);
  EXPECT_EQ(s.Inventories["a"]["Ammo"], max) << "a wrapped count would drop the item";

  // Counters read back at the limit from a recovery file stay there.
  s.Players["a"].Kills = max;
  s.recordKill(Map{{"attacker", P("a", 2)}, {"victim", P("d", 5)}}, 40);
  EXPECT_EQ(s.Players["a"].Kills, max);
  // One less than the minimum would wrap to the maximum and leave the player with a huge stack.
  // The count stays at the minimum instead, and as it is not positive the item is removed.
  s.Inventories["a"]["Frag Grenade"] = std::numeric_limits<int64_t>::min();
  s.recordGrenade(Map{{"player", P("a", 2)}, {"linkedEntity", "Frag Grenade"}}, 41);
  EXPECT_FALSE(s.Inventories["a"].contains("Frag Grenade"));
}

TEST(SnapshotJSON, IntegerKeyedMapsInByteOrder) {
  Snapshot s = fresh();
  s.Players["a"].NucleusHash = "a";
  s.Players["a"].Rings[2].Kills = 1;
  s.Players["a"].Rings[10].Kills = 2;
  s.TeamEliminatedAt = {{3, 30}, {12, 120}};
  std::string j = EncodeSnapshotJSON(s);
  // Keys are ordered as text, so "10" comes before "2" and "12" before "3", although the maps
  // themselves iterate by number. Writing them in map order would change the text.
  EXPECT_LT(j.find("\"10\":{"), j.find("\"2\":{")) << j;
  EXPECT_NE(j.find("\"team_eliminated_at\":{\"12\":120,\"3\":30}"), std::string::npos) << j;
  auto back = DecodeSnapshot(*base::ParseJSON(j, base::NumberMode::Int64OrDouble));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Players["a"].Rings[10].Kills, 2);
  EXPECT_EQ(back->TeamEliminatedAt, s.TeamEliminatedAt);
}

}  // namespace
}  // namespace velmora::matchstate
