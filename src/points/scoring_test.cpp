/*
 * Exercises the match scoring with small hand-made matches, first one rule at a time and at the
 * end with random matches that switch many rules on together. Most tests build player and event
 * rows with short helpers, turn a JSON patch into settings, run the calculation, and look players
 * up by hash because the results come back sorted by total. Failing inputs are compared by their
 * full error text, so wording and the order of checks are pinned too. Two tests address the exact
 * arithmetic directly, since rounding and overflow in the scoring depend on it. The tests share no
 * mutable state and can run in any order.
 */
#include "points/scoring.h"

#include <gtest/gtest.h>

#include "tests/support/testsupport.h"

#include <random>

#include "base/json.h"
#include "points/exact.h"

namespace velmora::points {
namespace {

// Each expected error is this prefix plus the detail, so a change to either half shows up in the
// string comparisons.
const std::string kPrefix = std::string(ErrInvalidScoringData.text) + ": ";

using velmora::testing::J;

// A patch that fails to parse records a test failure but still returns default settings, so the
// calling test runs on and may report further mismatches that follow from the first.
Settings S(std::string_view patch) {
  auto s = ParseSettings(J(patch));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
  return s ? *s : Settings{};
}

// Settings with every basic value and penalty at 0, so one rule can be looked at alone.
Settings Quiet(std::string_view patch = "{}") {
  // The damage rate and damage multiplier are not zeroed here, so a player with damage still
  // scores under these settings: 199 damage earns 1 point.
  Settings s = S(R"({"basic_points":{"kill":0,"assist":0,"knockdown":0,"revive":0,"respawn":0},
    "penalty_points":{"death":0,"knocked":0,"early_quit":0,"self_damage":0,"team_damage":0,"suicide":0}})");
  // Merging onto the zeroed settings, not the defaults, keeps all values the patch leaves out at
  // 0. A patch with only basic_points therefore still charges no penalties.
  auto merged = settingsFromMap(J(patch), s);
  EXPECT_TRUE(merged.has_value()) << (merged ? "" : merged.error().Text());
  return merged ? *merged : s;
}

// Counters, placement and time stamps stay at 0, so a test sets only the figures its rule needs.
PlayerRow P(int64_t id, std::string hash, int64_t team) {
  PlayerRow p;
  p.MatchPlayerID = id;
  p.NucleusHash = std::move(hash);
  // Reads the hash from the row because the parameter was moved from two lines earlier.
  p.Name = "name-" + p.NucleusHash;
  p.TeamID = team;
  p.TeamName = "team";
  return p;
}

// Damage, weapon and awarded-to hash stay empty; tests that need them set them on the returned
// row. A time of 0 means unknown.
CombatRow E(std::string type, std::string attacker, std::string victim, int64_t ts = 0, int64_t stage = 0) {
  CombatRow c;
  c.EventType = std::move(type);
  c.AttackerHash = std::move(attacker);
  c.VictimHash = std::move(victim);
  c.Timestamp = ts;
  c.RingStage = stage;
  return c;
}

// The arguments are ordered by how often tests need them, so settings and combat come before
// weapons and items, unlike in CalculateRowsChecked. An unexpected error is recorded as a failure
// and gives an empty vector.
std::vector<Result> Calc(const std::vector<PlayerRow>& players, const Settings& s,
                         const std::vector<CombatRow>& combat = {}, const std::vector<WeaponRow>& weapons = {},
                         const std::vector<ItemRow>& items = {}, const ItemCandidate& cand = nullptr) {
  auto r = CalculateRowsChecked(players, weapons, items, combat, s, cand);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : std::vector<Result>{};
}

// Returns the literal "no error" on success, so a single string comparison covers accepted and
// refused input. On failure it also checks that the error wraps the scoring kind, which the text
// alone would not prove.
std::string CalcError(const std::vector<PlayerRow>& players, const Settings& s,
                      const std::vector<CombatRow>& combat = {}, const std::vector<WeaponRow>& weapons = {},
                      const std::vector<ItemRow>& items = {}) {
  auto r = CalculateRowsChecked(players, weapons, items, combat, s);
  if (r) return "no error";
  EXPECT_TRUE(r.error().Is(ErrInvalidScoringData));
  return r.error().Text();
}

// Returns the first match, so it is meant for matches with distinct hashes. The reference points
// into the given vector; when that vector is a temporary, the result must be used within the same
// full expression, as the one-line expectations below do.
const Result& ByHash(const std::vector<Result>& rs, std::string_view h) {
  for (const auto& r : rs)
    if (r.NucleusHash == h) return r;
  // Static, so the returned reference stays valid after the function ends when no hash matches.
  static Result none;
  ADD_FAILURE() << "no result for " << h;
  return none;
}

TEST(ScoringTest, NoPlayersGiveNoResults) {
  // The count of -5 is out of range and would be refused in a match with players. With no players
  // the call succeeds with an empty list, which shows that the empty case is settled before the
  // rows are checked.
  WeaponRow bad;
  bad.Kills = -5;
  auto r = CalculateRowsChecked({}, {bad}, {}, {}, Settings{}, nullptr);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST(ScoringTest, CountersOutsideTheRangeAreRefused) {
  PlayerRow ok = P(1, "a", 2);
  // The upper bound is inclusive: exactly 1000000000 passes, one more is refused.
  ok.Kills = 1000000000;
  EXPECT_EQ(CalcError({ok}, Settings{}), "no error");
  PlayerRow bad = P(2, "b", 2);
  bad.Kills = 1000000001;
  EXPECT_EQ(CalcError({ok, bad}, Settings{}),
            kPrefix + "player b counter 1000000001 must be between 0 and 1000000000");
  // Kills goes back into range so that Respawns is the only bad counter of the row and must be the
  // one reported.
  bad.Kills = 0;
  bad.Respawns = -1;
  WeaponRow w{1, "Wingman", -3, 0};
  // A later player row is reported before any weapon row.
  EXPECT_EQ(CalcError({ok, bad}, Settings{}, {}, {w}), kPrefix + "player b counter -1 must be between 0 and 1000000000");
  EXPECT_EQ(CalcError({ok}, Settings{}, {}, {w}), kPrefix + "weapon Wingman counter -3 must be between 0 and 1000000000");
  ItemRow it{1, "Syringe", 1000000001};
  EXPECT_EQ(CalcError({ok}, Settings{}, {}, {}, {it}),
            kPrefix + "item Syringe counter 1000000001 must be between 0 and 1000000000");
  // Player b is not in the match, yet the event's damage is still range checked. The message names
  // no player, unlike those for player, weapon and item rows.
  CombatRow c = E("damage", "a", "b");
  c.Damage = -1;
  EXPECT_EQ(CalcError({ok}, Settings{}, {c}), kPrefix + "combat damage counter -1 must be between 0 and 1000000000");
}

TEST(ScoringTest, SwitchedOffSettingsGiveZeroesWithStats) {
  PlayerRow p = P(1, "a", 2);
  p.Kills = 3;
  p.Deaths = 1;
  p.Damage = 900;
  p.Assists = 2;
  p.FinalPlacement = 1;
  // The minimum of 50 and the 100 points for first place must both have no effect when scoring is
  // off, while the stats still carry the row's figures.
  auto rs = Calc({p}, S(R"({"enabled":false,"limits":{"min_total_points":50},
      "placement_points":{"enabled":true,"points_by_placement":{"1":100}}})"));
  ASSERT_EQ(rs.size(), 1u);
  // Comparing the whole text also pins the member names and their order, which a check of single
  // fields would miss.
  EXPECT_EQ(EncodeResult(rs[0]),
            R"({"match_player_id":1,"nucleus_hash":"a","name":"name-a","team_id":2,"team_name":"team",)"
            R"("final_placement":1,"total_points":0,"breakdown":{"kill_points":0,"assist_points":0,)"
            R"("knockdown_points":0,"damage_points":0,"revive_points":0,"respawn_points":0,"item_points":0,)"
            R"("weapon_bonus_points":0,"placement_points":0},"penalties":{"death":0,"knocked":0,"early_quit":0,)"
            R"("self_damage":0,"team_damage":0,"suicide":0,"total":0},"stats":{"kills":3,"assists":2,)"
            R"("knockdowns":0,"damage":900,"deaths":1,"times_knocked":0,"revives":0,"respawns":0}})");
}

TEST(ScoringTest, RowCountersWithoutEvents) {
  PlayerRow p = P(1, "a", 2);
  p.Kills = 2;
  p.Assists = 3;
  p.Knockdowns = 4;
  p.Damage = 1234;
  p.Revives = 1;
  p.Respawns = 2;
  p.Deaths = 1;
  p.TimesKnocked = 2;
  // Without combat events the points come from the row's own counters. With default settings that
  // is 2 × 100, 3 × 50, 4 × 25, 1234 / 100 cut to 12, 1 × 30 and 2 × 20, less 1 × 50 for the death
  // and 2 × 10 for the knocks: 532 - 70 = 462.
  auto rs = Calc({p}, Settings{});
  ASSERT_EQ(rs.size(), 1u);
  const auto& b = rs[0].Breakdown;
  EXPECT_EQ(b.KillPoints, 200);
  EXPECT_EQ(b.AssistPoints, 150);
  EXPECT_EQ(b.KnockdownPoints, 100);
  EXPECT_EQ(b.DamagePoints, 12);
  EXPECT_EQ(b.RevivePoints, 30);
  EXPECT_EQ(b.RespawnPoints, 40);
  EXPECT_EQ(rs[0].Penalties.Death, -50);
  EXPECT_EQ(rs[0].Penalties.Knocked, -20);
  EXPECT_EQ(rs[0].Penalties.Total, -70);
  EXPECT_EQ(rs[0].TotalPoints, 200 + 150 + 100 + 12 + 30 + 40 - 70);
}

struct DamageCase {
  int64_t damage;
  const char* settings;
  int64_t points;
};

class DamagePointsTest : public ::testing::TestWithParam<DamageCase> {};

// Multiplier and damage per point must form one fraction that is cut once at the end. For 1000
// damage, 3 per point and a multiplier of 1.1 that is 1100 / 3 = 366.67, so 366.
TEST_P(DamagePointsTest, ExactAndTruncatedTowardZero) {
  PlayerRow p = P(1, "a", 2);
  p.Damage = GetParam().damage;
  auto rs = Calc({p}, Quiet(GetParam().settings));
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Breakdown.DamagePoints, GetParam().points);
}

// The negative cases tell truncation from rounding down: 150 × -1 / 100 = -1.5 must give -1, not
// -2. A damage per point of 0 gives 0 points instead of a division by zero. The last case is the
// largest allowed counter times 1000.
INSTANTIATE_TEST_SUITE_P(
    Vectors, DamagePointsTest,
    ::testing::Values(DamageCase{199, "{}", 1}, DamageCase{1234, "{}", 12},
                      DamageCase{100, R"({"basic_points":{"damage_multiplier":1.5}})", 1},
                      // 0.29 × 100 is 28.999999999999996 in binary floating point.
                      DamageCase{100, R"({"basic_points":{"damage_per_point":1,"damage_multiplier":0.29}})", 29},
                      DamageCase{1000, R"({"basic_points":{"damage_per_point":3,"damage_multiplier":1.1}})", 366},
                      DamageCase{150, R"({"basic_points":{"damage_multiplier":-1}})", -1},
                      DamageCase{199, R"({"basic_points":{"damage_multiplier":-1}})", -1},
                      DamageCase{500, R"({"basic_points":{"damage_per_point":0}})", 0},
                      DamageCase{1000000000, R"({"basic_points":{"damage_per_point":1,"damage_multiplier":1000}})",
                                 1000000000000}));

TEST(ScoringTest, DamageByRingStage) {
  PlayerRow a = P(1, "a", 2), b = P(2, "b", 3);
  CombatRow d0 = E("damage", "a", "b", 10, 0), d2 = E("damage", "a", "b", 20, 2);
  // Stage 0 has no entry in the table below, so this event counts at full value; the stage 2 event
  // is weighted by 1.5.
  d0.Damage = 150;
  d2.Damage = 150;
  auto rs = Calc({a, b}, Quiet(R"({"ring_multipliers":{"enabled":true,"multipliers":{"2":1.5}}})"), {d0, d2});
  EXPECT_EQ(ByHash(rs, "a").Breakdown.DamagePoints, 3);  // 3.75
  // Damage is summed before the cut: 150 + 150 = 300 gives 3, whereas cutting each event on its
  // own would give 1 + 1 = 2.
  rs = Calc({a, b}, Quiet(), {d0, d2});
  EXPECT_EQ(ByHash(rs, "a").Breakdown.DamagePoints, 3);
  EXPECT_EQ(ByHash(rs, "a").Stats.Damage, 0);  // stats keep the row's own figure
}

TEST(ScoringTest, RingWeightedEventPoints) {
  PlayerRow a = P(1, "a", 2), b = P(2, "b", 3);
  std::vector<CombatRow> kill = {E("kill", "a", "b", 5, 3)};
  // 25 × 1.5 = 37.5 is cut to 37; rounding half to even, as the caps do, would give 38. The next
  // check leaves the multipliers off and gets the plain 25.
  EXPECT_EQ(ByHash(Calc({a, b}, Quiet(R"({"basic_points":{"kill":25},
      "ring_multipliers":{"enabled":true,"multipliers":{"3":1.5}}})"), kill), "a").Breakdown.KillPoints, 37);
  EXPECT_EQ(ByHash(Calc({a, b}, Quiet(R"({"basic_points":{"kill":25}})"), kill), "a").Breakdown.KillPoints, 25);
  EXPECT_EQ(ByHash(Calc({a, b}, Quiet(R"({"basic_points":{"kill":25},
      "ring_multipliers":{"enabled":true,"multipliers":{"3":1.3}}})"), kill), "a").Breakdown.KillPoints, 32);
  // Negative fractions truncate toward zero: -75 × 1.1 = -82.5 gives -82.
  EXPECT_EQ(ByHash(Calc({a, b}, Quiet(R"({"basic_points":{"kill":-75},
      "ring_multipliers":{"enabled":true,"multipliers":{"3":1.1}}})"), kill), "a").Breakdown.KillPoints, -82);
  // 100 × 0.29 is 28.999999999999996 in binary floating point; exactly 29.
  EXPECT_EQ(ByHash(Calc({a, b}, Quiet(R"({"basic_points":{"kill":100},
      "ring_multipliers":{"enabled":true,"multipliers":{"3":0.29}}})"), kill), "a").Breakdown.KillPoints, 29);
  std::vector<CombatRow> events = {E("assist", "a", "b", 5, 1), E("knockdown", "a", "b", 5, 1),
                                   E("knockdown", "a", "b", 6, 0)};
  // The assist gives 50 × 1.1 = 55. The stage 1 knockdown gives 27.5, cut to 27, and the one at
  // stage 0 has no multiplier and adds 25.
  auto rs = Calc({a, b}, Quiet(R"({"basic_points":{"assist":50,"knockdown":25},
      "ring_multipliers":{"enabled":true,"multipliers":{"1":1.1}}})"), events);
  EXPECT_EQ(ByHash(rs, "a").Breakdown.AssistPoints, 55);
  EXPECT_EQ(ByHash(rs, "a").Breakdown.KnockdownPoints, 27 + 25);
  EXPECT_EQ(ByHash(rs, "b").Penalties.Knocked, 0);
}

TEST(ScoringTest, KillsAfterOwnEliminationAndSuicides) {
  // a and a2 form one squad, so an elimination recorded on a2 must also end a's scoring. The
  // victims sit in two other squads.
  PlayerRow a = P(1, "a", 2), a2 = P(2, "a2", 2), v1 = P(3, "v1", 3), v2 = P(4, "v2", 3), v3 = P(5, "v3", 4);
  CombatRow k1 = E("kill", "a", "v1", 100), k2 = E("kill", "a", "v2", 300), k3 = E("kill", "a", "v3", 200);
  k1.Weapon = "Wingman (Level 2)";
  k2.Weapon = "Wingman";
  // The elimination stands first in the list although two of the kills happen no later than it, so
  // only the time stamps can decide which kills count: 100 and 200 do, 300 does not.
  CombatRow elim = E("squad_eliminated", "", "a2", 200);
  auto rs = Calc({a, a2, v1, v2, v3}, S("{}"), {elim, k1, k2, k3});
  // The kill at the elimination time counts; the later one does not, but both victims die.
  EXPECT_EQ(ByHash(rs, "a").Stats.Kills, 2);
  EXPECT_EQ(ByHash(rs, "a").Breakdown.KillPoints, 200);
  EXPECT_EQ(ByHash(rs, "v1").Penalties.Death, -50);
  EXPECT_EQ(ByHash(rs, "v2").Penalties.Death, -50);
  // Weapon rows that still hold the late kill are scored with the counted kills.
  WeaponRow w{1, "Wingman", 2, 0};
  // The row claims 2 Wingman kills, but only the one at time 100 is both counted and made with
  // that weapon, recorded there as "Wingman (Level 2)". The kill at 200 names no weapon. That
  // leaves 1 × 10.
  rs = Calc({a, a2, v1, v2, v3}, Quiet(R"({"weapon_points":{"enabled":true,"specific_weapons":{"Wingman":10}}})"),
            {elim, k1, k2, k3}, {w});
  EXPECT_EQ(ByHash(rs, "a").Breakdown.WeaponBonusPoints, 10);

  // A kill by the victim itself and a kill with no attacker are both charged as suicide. The
  // suicide penalty replaces the death penalty, so Death stays 0 for v1.
  CombatRow selfKill = E("kill", "v1", "v1", 50), noAttacker = E("kill", "", "v2", 60);
  rs = Calc({a, v1, v2}, S("{}"), {selfKill, noAttacker});
  EXPECT_EQ(ByHash(rs, "v1").Penalties.Suicide, -75);
  EXPECT_EQ(ByHash(rs, "v1").Penalties.Death, 0);
  EXPECT_EQ(ByHash(rs, "v2").Penalties.Suicide, -75);
  // Awarded-to wins over the attacker.
  CombatRow awarded = E("kill", "v1", "v2", 70);
  awarded.AwardedToHash = "a";
  rs = Calc({a, v1, v2}, S("{}"), {awarded});
  EXPECT_EQ(ByHash(rs, "a").Stats.Kills, 1);
  EXPECT_EQ(ByHash(rs, "v1").Stats.Kills, 0);
}

TEST(ScoringTest, SelfAndTeamDamage) {
  // Each pair shares a team id, but only the pair in team 5 is treated as teammates. Hits within
  // team 0 and within team 1 earn damage points like hits on an opponent.
  std::vector<PlayerRow> ps = {P(1, "t1a", 1), P(2, "t1b", 1), P(3, "t0a", 0), P(4, "t0b", 0),
                               P(5, "t5a", 5), P(6, "t5b", 5)};
  auto dmg = [](const char* a, const char* v) {
    CombatRow c = E("damage", a, v);
    c.Damage = 100;
    return c;
  };
  // With 1 damage per point, a 100 damage hit is worth 100 points. Hits on a teammate or on
  // oneself earn nothing and bring the penalty instead, -20 for t5a and -5 for t5b.
  auto rs = Calc(ps, Quiet(R"({"basic_points":{"damage_per_point":1},
      "penalty_points":{"self_damage":-5,"team_damage":-20}})"),
                 {dmg("t1a", "t1b"), dmg("t0a", "t0b"), dmg("t5a", "t5b"), dmg("t5b", "t5b")});
  EXPECT_EQ(ByHash(rs, "t1a").Breakdown.DamagePoints, 100);
  EXPECT_EQ(ByHash(rs, "t0a").Breakdown.DamagePoints, 100);
  EXPECT_EQ(ByHash(rs, "t5a").Breakdown.DamagePoints, 0);
  EXPECT_EQ(ByHash(rs, "t5a").Penalties.TeamDamage, -20);
  EXPECT_EQ(ByHash(rs, "t5b").Penalties.SelfDamage, -5);
  EXPECT_EQ(ByHash(rs, "t5b").Breakdown.DamagePoints, 0);
}

TEST(ScoringTest, PlacementSplit) {
  std::vector<PlayerRow> ps = {P(1, "c", 7), P(2, "a", 7), P(3, "b", 7), P(4, "x", 8), P(5, "y", 8), P(6, "z", 8),
                               P(7, "q", 9)};
  // b keeps placement 0 and still gets a share, because a team is paid for the best known
  // placement among its members. Team 8 has just one member with a known placement, and team 9 has
  // none and gets 0.
  ps[0].FinalPlacement = 1;
  ps[1].FinalPlacement = 1;
  ps[3].FinalPlacement = 2;
  // The shares must add up to the table value, and hash order, not input order, decides who gets
  // the odd points. 100 = 3 × 33 + 1, so a gets 34; -7 = 3 × -3 + 2, so x and y get -2 and z gets
  // -3.
  auto rs = Calc(ps, Quiet(R"({"placement_points":{"enabled":true,"points_by_placement":{"1":100,"2":-7}}})"));
  EXPECT_EQ(ByHash(rs, "a").Breakdown.PlacementPoints, 34);
  EXPECT_EQ(ByHash(rs, "b").Breakdown.PlacementPoints, 33);
  EXPECT_EQ(ByHash(rs, "c").Breakdown.PlacementPoints, 33);
  EXPECT_EQ(ByHash(rs, "x").Breakdown.PlacementPoints, -2);
  EXPECT_EQ(ByHash(rs, "y").Breakdown.PlacementPoints, -2);
  EXPECT_EQ(ByHash(rs, "z").Breakdown.PlacementPoints, -3);
  EXPECT_EQ(ByHash(rs, "q").Breakdown.PlacementPoints, 0);
}

TEST(ScoringTest, TeamKillCapRoundsAndCorrectsTheTeamTotal) {
  // The hashes are deliberately out of order, so the result shows that the correction follows the
  // hash and not the position in the input.
  std::vector<PlayerRow> ps = {P(1, "m1", 4), P(2, "m3", 4), P(3, "m2", 4)};
  for (auto& p : ps) p.Kills = 1;
  // Three kills with 2 allowed scale each 100 to 66.67, which rounds to 67. The sum of 201 is one
  // above the team's exact 200, so one point is taken back from m3, the last by hash.
  auto rs = Calc(ps, Quiet(R"({"basic_points":{"kill":100},"limits":{"team_kill_limit":{"enabled":true,"max_kills":2}}})"));
  EXPECT_EQ(ByHash(rs, "m1").Breakdown.KillPoints, 67);
  EXPECT_EQ(ByHash(rs, "m2").Breakdown.KillPoints, 67);
  EXPECT_EQ(ByHash(rs, "m3").Breakdown.KillPoints, 66);
}

TEST(ScoringTest, PlayerKillCapAndTheSmallerFactor) {
  PlayerRow a = P(1, "a", 4), b = P(2, "b", 4);
  a.Kills = 8;
  // The cap scales the points by allowed over actual kills: 800 × 5 / 8 = 500.
  auto rs = Calc({a}, Quiet(R"({"basic_points":{"kill":100},"limits":{"player_kill_limit":{"enabled":true,"max_kills":5}}})"));
  EXPECT_EQ(rs[0].Breakdown.KillPoints, 500);
  b.Kills = 2;
  // Team factor 6/10 is smaller than 5/8 for a: 480; b: 200 × 6/10 = 120.
  rs = Calc({a, b}, Quiet(R"({"basic_points":{"kill":100},"limits":{"player_kill_limit":{"enabled":true,"max_kills":5},
      "team_kill_limit":{"enabled":true,"max_kills":6}}})"));
  // Together 600, which is exactly 1000 × 6 / 10, so no rounding correction is needed here.
  EXPECT_EQ(ByHash(rs, "a").Breakdown.KillPoints, 480);
  EXPECT_EQ(ByHash(rs, "b").Breakdown.KillPoints, 120);
  // A maximum of 0 caps everything to 0.
  rs = Calc({a, b}, Quiet(R"({"basic_points":{"kill":100},"limits":{"team_kill_limit":{"enabled":true,"max_kills":0}}})"));
  EXPECT_EQ(ByHash(rs, "a").Breakdown.KillPoints, 0);
  EXPECT_EQ(ByHash(rs, "b").Breakdown.KillPoints, 0);
}

struct CapCase {
  int64_t damage;
  const char* settings;
  int64_t points;
};
class CapRoundingTest : public ::testing::TestWithParam<CapCase> {};

// Caps round half to even, unlike the plain damage points above, which are cut toward zero.
TEST_P(CapRoundingTest, HalfToEven) {
  PlayerRow p = P(1, "a", 2);
  p.Damage = GetParam().damage;
  auto rs = Calc({p}, Quiet(GetParam().settings));
  EXPECT_EQ(rs[0].Breakdown.DamagePoints, GetParam().points);
}

// 700 damage is worth 7 points, and half of it is allowed: 3.5 becomes 4. 500 damage capped at 250
// gives 2.5, which becomes 2. The negative cases mirror this, and damage exactly at the maximum is
// left unchanged.
INSTANTIATE_TEST_SUITE_P(
    Vectors, CapRoundingTest,
    ::testing::Values(CapCase{700, R"({"limits":{"damage_limit":{"enabled":true,"max_damage":350}}})", 4},   // 3.5
                      CapCase{500, R"({"limits":{"damage_limit":{"enabled":true,"max_damage":250}}})", 2},   // 2.5
                      CapCase{500, R"({"basic_points":{"damage_multiplier":-1},
                          "limits":{"damage_limit":{"enabled":true,"max_damage":250}}})", -2},                // -2.5
                      CapCase{700, R"({"basic_points":{"damage_multiplier":-1},
                          "limits":{"damage_limit":{"enabled":true,"max_damage":350}}})", -4},                // -3.5
                      CapCase{300, R"({"limits":{"damage_limit":{"enabled":true,"max_damage":300}}})", 3}));

TEST(ScoringTest, AssistCap) {
  PlayerRow p = P(1, "a", 2);
  p.Assists = 15;
  // 15 × 50 = 750 points, scaled by 10 / 15 to 500.
  auto rs = Calc({p}, Quiet(R"({"basic_points":{"assist":50},"limits":{"assist_limit":{"enabled":true,"max_assists":10}}})"));
  EXPECT_EQ(rs[0].Breakdown.AssistPoints, 500);
}

TEST(ScoringTest, MinimumTotal) {
  PlayerRow p = P(1, "a", 2);
  p.Deaths = 4;
  // 4 × -50 = -200 is raised to the minimum of -50. The penalties keep their real figures, so once
  // the minimum applies the total is no longer the sum of its parts.
  auto rs = Calc({p}, Quiet(R"({"penalty_points":{"death":-50},"limits":{"min_total_points":-50}})"));
  EXPECT_EQ(rs[0].TotalPoints, -50);
  EXPECT_EQ(rs[0].Penalties.Death, -200);
  EXPECT_EQ(rs[0].Penalties.Total, -200);
}

TEST(ScoringTest, WeaponAndItemTablesByNormalisedName) {
  PlayerRow p = P(1, "a", 2);
  // The level suffix appears once in a row and once in a table key, so names must be normalised on
  // both sides. The row for player 99, who is not in the match, must be ignored.
  std::vector<WeaponRow> ws = {{1, "Wingman (Level 3)", 2, 1}, {1, "R-99", 1, 3}, {99, "Wingman", 5, 5}};
  // The raw string needs the delimiter j because the key "R-99 (Level 2)" contains a closing
  // parenthesis followed by a quote, which would end a plain raw string.
  auto rs = Calc({p}, Quiet(R"j({"weapon_points":{"enabled":true,"specific_weapons":{
      "Wingman":{"kill_bonus":10,"knockdown_bonus":4},"R-99 (Level 2)":{"points":7},"_Wingman":1000}}})j"),
                 {}, ws);
  // The entry with only "points" pays for kills and not for the 3 knocks: 20 + 4 + 7 = 31. The key
  // "_Wingman" with its 1000 must add nothing.
  EXPECT_EQ(rs[0].Breakdown.WeaponBonusPoints, 2 * 10 + 1 * 4 + 1 * 7);

  // Tables that were never validated may hold both keys: the exact one wins.
  Settings both = Quiet(R"({"weapon_points":{"enabled":true}})");
  both.WeaponPoints.Weapons["Wingman"] = base::Value(int64_t{3});
  both.WeaponPoints.Weapons["Wingman (Level 2)"] = base::Value(int64_t{100});
  rs = Calc({p}, both, {}, {{1, "Wingman", 1, 0}});
  EXPECT_EQ(rs[0].Breakdown.WeaponBonusPoints, 3);

  std::vector<ItemRow> items = {{1, "シールドセル", 2}, {1, "シールドセル (Level 1)", 1}, {1, "バックパック", 4}};
  // Both shield cell rows count under one name, with and without the level: (2 + 1) × 5 = 15.
  rs = Calc({p}, Quiet(R"({"item_points":{"enabled":true,"items":{"シールドセル":5,"バックパック":{"points":9}}}})"), {},
            {}, items);
  EXPECT_EQ(rs[0].Breakdown.ItemPoints, 15);  // the backpack is not a candidate
  // A given candidate test replaces the default one completely: now the backpack earns 4 × 9 = 36
  // and the shield cells earn nothing.
  rs = Calc({p}, Quiet(R"({"item_points":{"enabled":true,"items":{"シールドセル":5,"バックパック":{"points":9}}}})"), {},
            {}, items, [](std::string_view name) { return name == "バックパック"; });
  EXPECT_EQ(rs[0].Breakdown.ItemPoints, 36);
}

TEST(ScoringTest, EarlyQuit) {
  // The end time of 1000 lies after each departure used below, so those players left while the
  // match was still running.
  auto leaver = [](int64_t id, std::string h, int64_t team, int64_t left, int64_t placement) {
    PlayerRow p = P(id, std::move(h), team);
    p.DisconnectedAt = left;
    p.EndTimestamp = 1000;
    p.FinalPlacement = placement;
    return p;
  };
  Settings s = Quiet(R"({"penalty_points":{"early_quit":-100}})");
  // Team 3 is out at 500, team 4 at 700; team 2 wins.
  std::vector<PlayerRow> ps = {leaver(1, "after", 3, 600, 5),  leaver(2, "before", 3, 400, 5),
                               leaver(3, "w-early", 2, 650, 1), leaver(4, "w-late", 2, 800, 1),
                               P(5, "t4", 4)};
  std::vector<CombatRow> elim = {E("squad_eliminated", "", "after", 500), E("squad_eliminated", "", "t4", 700)};
  // Leaving counts as early only before the own squad is out: 400 is before 500, 600 is not. Team
  // 2 is never eliminated, so the last elimination, at 700, is its limit: 650 is charged and 800
  // is not.
  auto rs = Calc(ps, s, elim);
  EXPECT_EQ(ByHash(rs, "after").Penalties.EarlyQuit, 0);
  EXPECT_EQ(ByHash(rs, "before").Penalties.EarlyQuit, -100);
  EXPECT_EQ(ByHash(rs, "w-early").Penalties.EarlyQuit, -100);
  EXPECT_EQ(ByHash(rs, "w-late").Penalties.EarlyQuit, 0);
  // Without eliminations only an unknown placement is charged.
  rs = Calc({leaver(1, "known", 3, 600, 5), leaver(2, "unknown", 3, 600, 0), leaver(3, "stayed", 3, 0, 0)}, s);
  EXPECT_EQ(ByHash(rs, "known").Penalties.EarlyQuit, 0);
  EXPECT_EQ(ByHash(rs, "unknown").Penalties.EarlyQuit, -100);
  // The placement is unknown here too, so it is the disconnect time of 0 that spares this player.
  EXPECT_EQ(ByHash(rs, "stayed").Penalties.EarlyQuit, 0);
}

TEST(ScoringTest, OrderByTotalThenHashThenInput) {
  // Two players share the hash "a" on purpose, so that only their input order can separate them.
  // One kill puts c first even though its hash is the last.
  std::vector<PlayerRow> ps = {P(1, "b", 2), P(2, "a", 3), P(3, "c", 4), P(4, "a", 5)};
  ps[2].Kills = 1;
  auto rs = Calc(ps, Settings{});
  ASSERT_EQ(rs.size(), 4u);
  EXPECT_EQ(rs[0].MatchPlayerID, 3);
  EXPECT_EQ(rs[1].MatchPlayerID, 2);
  EXPECT_EQ(rs[2].MatchPlayerID, 4);
  EXPECT_EQ(rs[3].MatchPlayerID, 1);
}

TEST(ScoringTest, OverflowsAreErrorsNeverWrongNumbers) {
  PlayerRow p = P(1, "a", 2);
  // Ten uses of 1e9 points each: 1e19 does not fit.
  std::vector<ItemRow> items(10, ItemRow{1, "シールドセル", 1000000000});
  // Each row is worth 1e18 and fits. Nine rows reach 9e18, still below the limit of about 9.22e18,
  // and the tenth addition overflows.
  EXPECT_EQ(CalcError({p}, Quiet(R"({"item_points":{"enabled":true,"items":{"シールドセル":1000000000}}})"), {}, {}, items),
            kPrefix + "integer addition overflow");

  // Each figure fits, but the sum over players does not.
  PlayerRow a = P(1, "a", 2), b = P(2, "b", 3);
  std::vector<ItemRow> five(5, ItemRow{1, "シールドセル", 1000000000});
  // Iterates over a separate temporary vector, because appending to five while looping over it
  // would invalidate the loop's iterators.
  for (auto& i : std::vector<ItemRow>(5, ItemRow{2, "シールドセル", 1000000000})) five.push_back(i);
  EXPECT_EQ(CalcError({a, b}, Quiet(R"({"item_points":{"enabled":true,"items":{"シールドセル":1000000000}}})"), {}, {}, five),
            kPrefix + "integer addition overflow");

  Settings huge = Quiet();
  // Written into the field directly to reach values far beyond what the other tests use. Three
  // kills at half the maximum no longer fit.
  huge.Basic.Kill = INT64_MAX / 2;
  p.Kills = 3;
  EXPECT_EQ(CalcError({p}, huge), kPrefix + "integer multiplication overflow");

  // INT64_MAX itself is fine for one figure.
  huge.Basic.Kill = INT64_MAX;
  p.Kills = 1;
  auto ok = CalculateRowsChecked({p}, {}, {}, {}, huge, nullptr);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ((*ok)[0].TotalPoints, INT64_MAX);

  // The negative limit must pass as well, which requires that the sum with the other parts, all 0,
  // never negates or widens the value wrongly.
  huge.Basic.Kill = INT64_MIN;
  EXPECT_EQ((*CalculateRowsChecked({p}, {}, {}, {}, huge, nullptr))[0].TotalPoints, INT64_MIN);

  // Rational results beyond int64.
  Settings ring = Quiet(R"({"ring_multipliers":{"enabled":true,"multipliers":{"1":1000}}})");
  // The base value fits, but times 1000 it is about ten times the maximum. The failure then comes
  // from converting the exact fraction back, hence the different detail text.
  ring.Basic.Kill = INT64_MAX / 100;
  PlayerRow v = P(2, "v", 3);
  EXPECT_EQ(CalcError({p, v}, ring, {E("kill", "a", "v", 1, 1)}), kPrefix + "rational result outside int64");
  Settings dmg = Quiet();
  // A finite multiplier of this size is still handled as an exact fraction and fails only when the
  // result is converted to 64 bits.
  dmg.Basic.DamageMultiplier = 1e300;
  p.Damage = 10;
  EXPECT_EQ(CalcError({p}, dmg), kPrefix + "rational result outside int64");
}

TEST(ScoringTest, ExtremeMultipliersStayExact) {
  // Multipliers far apart in scale need more than 128 bits.
  PlayerRow a = P(1, "a", 2), b = P(2, "b", 3);
  // The event at stage 1 contributes 1e9 × 1e-300 = 1e-291 and the one at stage 2 1000 × 999.999 =
  // 999999. Both must be held over one common denominator before the cut.
  Settings s = Quiet(R"({"basic_points":{"damage_per_point":1},"ring_multipliers":{"enabled":true,
      "multipliers":{"1":1e-300,"2":999.999}}})");
  CombatRow d1 = E("damage", "a", "b", 1, 1), d2 = E("damage", "a", "b", 2, 2);
  d1.Damage = 1000000000;
  d2.Damage = 1000;
  auto rs = Calc({a, b}, s, {d1, d2});
  EXPECT_EQ(ByHash(rs, "a").Breakdown.DamagePoints, 999999);  // 999999 + 1e-291
  // Negated, the sum lies just below -999999. Truncation must still give -999999, while rounding
  // down would give -1000000.
  s.Basic.DamageMultiplier = -1;
  rs = Calc({a, b}, s, {d1, d2});
  EXPECT_EQ(ByHash(rs, "a").Breakdown.DamagePoints, -999999);
}

TEST(ExactTest, DecimalRatio) {
  // The value is digits × 10^exp with trailing zeros moved into the exponent, so 1000 is 1 and 3.
  // The digits are the shortest decimal that identifies the double: the smallest one gives 5 and
  // -324, and the largest has 17 digits, 16 of them after the point, so 308 - 16 = 292.
  auto check = [](double x, int64_t digits, int32_t exp) {
    auto d = exact::decimalRatio(x);
    EXPECT_EQ(d.digits, digits) << x;
    EXPECT_EQ(d.exp, exp) << x;
  };
  check(0.1, 1, -1);
  check(1.5, 15, -1);
  check(1000, 1, 3);
  check(-0.29, -29, -2);
  check(0, 0, 0);
  check(5e-324, 5, -324);
  check(1.7976931348623157e308, 17976931348623157, 292);
}

TEST(ExactTest, FastAndBigPathsAgree) {
  // The fixed seed makes a failing case repeatable.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 2000; ++i) {
    // The random shift spreads the values over many magnitudes and keeps the sign, so small and
    // large numerators of both signs occur.
    int64_t n = static_cast<int64_t>(rng()) >> (rng() % 60);
    // Dropping the top bit keeps the value non-negative, and adding 1 keeps the divisor from being
    // 0.
    int64_t d = (static_cast<int64_t>(rng() >> 1) >> (rng() % 62)) + 1;
    auto fast = exact::RoundHalfEven(exact::I128(n), exact::I128(d)).ToInt64();
    auto big = exact::RoundHalfEven(exact::BigZ(n), exact::BigZ(d)).ToInt64();
    ASSERT_EQ(fast, big) << n << "/" << d;
  }
  // Random pairs seldom land exactly on a half, so the ties are checked by hand: 2.5 gives 2 and
  // 3.5 gives 4, with the same for negatives.
  EXPECT_EQ(exact::RoundHalfEven(exact::BigZ(5), exact::BigZ(2)).ToInt64(), 2);
  EXPECT_EQ(exact::RoundHalfEven(exact::BigZ(7), exact::BigZ(2)).ToInt64(), 4);
  EXPECT_EQ(exact::RoundHalfEven(exact::BigZ(-5), exact::BigZ(2)).ToInt64(), -2);
  EXPECT_EQ(exact::RoundHalfEven(exact::BigZ(-7), exact::BigZ(2)).ToInt64(), -4);
  EXPECT_EQ(exact::BigZ(INT64_MIN).ToInt64(), INT64_MIN);
  // One step beyond either limit must yield no value instead of a wrapped number.
  EXPECT_FALSE((exact::BigZ(INT64_MIN) - exact::BigZ(1)).ToInt64());
  EXPECT_FALSE((exact::BigZ(INT64_MAX) + exact::BigZ(1)).ToInt64());
}

// Totals equal the sum of their parts, penalties their six, placement shares their
// table value, on random matches with every rule switched on.
TEST(ScoringPropertyTest, TotalsAreTheSumOfTheirParts) {
  std::mt19937_64 rng(7);
  // Both ends are included: pick(0, 3) can return 0, 1, 2 or 3, which the array lookups below rely
  // on.
  auto pick = [&](int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1)); };
  const char* weapons[] = {"Wingman", "R-99 (Level 2)", "フラットライン", "Unknown"};
  const char* itemNames[] = {"シールドセル", "注射器", "バックパック", "Mystery"};
  for (int round = 0; round < 200; ++round) {
    // Doubled braces are literal JSON braces for the formatter, and the single pairs are filled in
    // the order of the arguments. No minimum total is set, because raising a total would break the
    // sum checked below. Penalties are drawn from at most 0 and the damage per point from at least
    // 1.
    Settings s = S(fmt::format(R"({{
      "basic_points":{{"kill":{},"assist":{},"knockdown":{},"damage_per_point":{},"damage_multiplier":{},"revive":{},"respawn":{}}},
      "penalty_points":{{"death":{},"knocked":{},"early_quit":{},"self_damage":{},"team_damage":{},"suicide":{}}},
      "item_points":{{"enabled":true,"items":{{"シールドセル":{},"注射器":{{"points":{}}},"Mystery":3}}}},
      "weapon_points":{{"enabled":true,"specific_weapons":{{"Wingman":{},"R-99":{{"kill_bonus":{},"knockdown_bonus":{}}}}}}},
      "limits":{{"team_kill_limit":{{"enabled":{},"max_kills":{}}},"player_kill_limit":{{"enabled":{},"max_kills":{}}},
        "assist_limit":{{"enabled":true,"max_assists":{}}},"damage_limit":{{"enabled":true,"max_damage":{}}}}},
      "placement_points":{{"enabled":true,"points_by_placement":{{"1":{},"2":{},"3":{}}}}},
      "ring_multipliers":{{"enabled":{},"multipliers":{{"0":1.1,"1":1.25,"2":0.3,"3":-1.7}}}}}})",
                               pick(-500, 500), pick(-100, 100), pick(-100, 100), pick(1, 300),
                               pick(-300, 300) / 100.0, pick(0, 50), pick(0, 50), pick(-100, 0), pick(-50, 0),
                               pick(-200, 0), pick(-20, 0), pick(-50, 0), pick(-100, 0), pick(-20, 20),
                               pick(-20, 20), pick(-30, 30), pick(-30, 30), pick(-30, 30),
                               rng() % 2 ? "true" : "false", pick(0, 6), rng() % 2 ? "true" : "false", pick(0, 4),
                               pick(0, 5), pick(0, 2000), pick(-100, 300), pick(-100, 300), pick(-100, 300),
                               rng() % 2 ? "true" : "false"));
    int teams = static_cast<int>(pick(1, 6));
    std::vector<PlayerRow> ps;
    std::vector<CombatRow> cs;
    std::vector<WeaponRow> ws;
    std::vector<ItemRow> is;
    int id = 0;
    for (int t = 0; t < teams; ++t) {
      int members = static_cast<int>(pick(1, 3));
      for (int m = 0; m < members; ++m) {
        // Ids are unique, but hashes come from only 41 values, so players can share one. Team ids
        // start at 2, since teams 0 and 1 do not count as squads for team damage.
        PlayerRow p = P(++id, fmt::format("h{:02}", pick(0, 40)), t + 2);
        p.FinalPlacement = pick(0, teams);
        p.Kills = pick(0, 8);
        p.Deaths = pick(0, 2);
        p.Knockdowns = pick(0, 6);
        p.TimesKnocked = pick(0, 3);
        p.Assists = pick(0, 12);
        p.Damage = pick(0, 3000);
        p.Revives = pick(0, 3);
        p.Respawns = pick(0, 2);
        p.EndTimestamp = 1000;
        // Covers players who never left, who left during the match, and whose departure lies after
        // the end at 1000.
        p.DisconnectedAt = pick(0, 1200);
        ps.push_back(p);
        ws.push_back({p.MatchPlayerID, weapons[pick(0, 3)], pick(0, 5), pick(0, 5)});
        is.push_back({p.MatchPlayerID, itemNames[pick(0, 3)], pick(0, 5)});
      }
    }
    // About half of the rounds have no events, so both the scoring from row counters and the
    // scoring from events are covered.
    if (rng() % 2) {
      const char* types[] = {"kill", "knockdown", "assist", "damage", "squad_eliminated", "other"};
      int events = static_cast<int>(pick(0, 60));
      for (int e = 0; e < events; ++e) {
        // id equals the number of players here, so id - 1 is the last index. Attacker and victim
        // may be the same player, which brings in suicides and self damage, and stage 4 has no
        // multiplier in the table.
        CombatRow c = E(types[pick(0, 5)], ps[pick(0, id - 1)].NucleusHash, ps[pick(0, id - 1)].NucleusHash,
                        pick(0, 1100), pick(0, 4));
        c.Damage = pick(0, 300);
        c.Weapon = weapons[pick(0, 3)];
        cs.push_back(c);
      }
    }
    auto r = CalculateRowsChecked(ps, ws, is, cs, s, nullptr);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->size(), ps.size());
    std::map<int64_t, int64_t> placementByTeam;
    for (size_t i = 0; i < r->size(); ++i) {
      const Result& x = (*r)[i];
      const auto& b = x.Breakdown;
      const auto& pe = x.Penalties;
      EXPECT_EQ(pe.Total, pe.Death + pe.Knocked + pe.EarlyQuit + pe.SelfDamage + pe.TeamDamage + pe.Suicide);
      EXPECT_EQ(x.TotalPoints, b.KillPoints + b.AssistPoints + b.KnockdownPoints + b.DamagePoints + b.RevivePoints +
                                   b.RespawnPoints + b.ItemPoints + b.WeaponBonusPoints + b.PlacementPoints + pe.Total);
      placementByTeam[x.TeamID] += b.PlacementPoints;
      if (i > 0) {
        const Result& prev = (*r)[i - 1];
        // Equal totals allow equal hashes as well, because the generator can repeat a hash.
        EXPECT_TRUE(prev.TotalPoints > x.TotalPoints ||
                    (prev.TotalPoints == x.TotalPoints && prev.NucleusHash <= x.NucleusHash));
      }
    }
    for (const auto& [team, sum] : placementByTeam) {
      // The lowest positive placement in the team is its best one; 0 remains when no member's
      // placement is known.
      int64_t best = 0;
      for (const auto& p : ps)
        if (p.TeamID == team && p.FinalPlacement > 0 && (best == 0 || p.FinalPlacement < best)) best = p.FinalPlacement;
      auto it = s.PlacementPoints.PointsByPlacement.find(std::to_string(best));
      // The condition covers both an unknown placement and one without a table entry, so the end
      // iterator is never read.
      int64_t want = best == 0 || it == s.PlacementPoints.PointsByPlacement.end() ? 0 : it->second.AsInt();
      // The shares must sum to the table value exactly, whatever the team size, so no point may be
      // lost or added when the value does not divide evenly.
      EXPECT_EQ(sum, want);
    }
  }
}

}  // namespace
}  // namespace velmora::points
