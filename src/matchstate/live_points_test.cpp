/*
 * Tests how live points are built, which settings score them, and how they compare with the points
 * stored after the match. The first test feeds a hand-built snapshot straight to LivePointRows.
 * The others share a fixture that sends game events through a real Session on a temporary
 * database, with a manual clock that decides when an ended match is saved. Tests that need a match
 * call playFight first, read the live figures or the match id while it is held, and only then end
 * and save it.
 */
#include "matchstate/live_points.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "database/database.h"
#include "matchstate/session.h"
#include "points/calculator.h"
#include "tests/support/testsupport.h"

namespace velmora::matchstate {
namespace {

using base::List;
using base::Map;
using base::Value;
using namespace std::chrono_literals;

// Covers numbering, the team 1 rule, the item entry filter and the fields left out of live combat
// rows, without a session or database.
TEST(LivePointRows, NumbersPlayersByHashAndSkipsObservers) {
  Snapshot s;
  s.EndTimestamp = 900;
  // Every player gets the same figures and one weapon, so only hash and team can make a difference
  // between the rows.
  auto add = [&](std::string hash, int64_t team) {
    Player p;
    p.NucleusHash = hash;
    p.Name = "n-" + hash;
    p.TeamID = team;
    p.Kills = 2;
    p.DamageDealt = 150;
    p.RevivesGiven = 1;
    p.RespawnsGiven = 3;
    p.Weapons["R-99"] = WeaponStats{.Damage = 150, .Kills = 2, .Knockdowns = 1};
    s.Players[hash] = p;
  };
  // Added out of order on purpose: the numbers must come from the hash order a, b, c and not from
  // insertion. Player "b" on team 0 shows that only team 1 is left out.
  add("c", 3);
  add("obs", 1);
  add("a", 2);
  add("b", 0);
  // Three "use" entries and one pickup: a numbered player, an observer and a hash that is not
  // among the players. The pickup must vanish, the other three stay in this order.
  s.Items = {ItemEvent{.NucleusHash = "a", .Type = "use", .Item = "Phoenix Kit", .Quantity = 2},
             ItemEvent{.NucleusHash = "a", .Type = "pickup", .Item = "Phoenix Kit", .Quantity = 1},
             ItemEvent{.NucleusHash = "obs", .Type = "use", .Item = "Syringe", .Quantity = 1},
             ItemEvent{.NucleusHash = "zz", .Type = "use", .Item = "Syringe", .Quantity = 1}};
  CombatEvent kill;
  kill.Type = "kill";
  kill.Timestamp = 5;
  kill.RingStage = 2;
  kill.AttackerHash = "a";
  kill.VictimHash = "c";
  kill.Weapon = "R-99";
  // Differs from the attacker, so the check below would notice if the two hashes were mixed up.
  kill.AwardedToHash = "b";
  s.Combat = {kill};

  points::MatchRows rows = LivePointRows(s);
  ASSERT_EQ(rows.Players.size(), 3u);
  EXPECT_EQ(rows.Players[0].NucleusHash, "a");
  EXPECT_EQ(rows.Players[0].MatchPlayerID, 1);
  EXPECT_EQ(rows.Players[1].NucleusHash, "b");
  EXPECT_EQ(rows.Players[1].MatchPlayerID, 2);
  EXPECT_EQ(rows.Players[2].NucleusHash, "c");
  EXPECT_EQ(rows.Players[2].MatchPlayerID, 3);  // "obs" of team 1 took no number
  const points::PlayerRow& a = rows.Players[0];
  EXPECT_EQ(a.EndTimestamp, 900);
  EXPECT_EQ(a.Damage, 150);
  EXPECT_EQ(a.Revives, 1);
  EXPECT_EQ(a.Respawns, 3);
  // One weapon for each of the three numbered players; the observer's is gone with its player row.
  ASSERT_EQ(rows.Weapons.size(), 3u);
  EXPECT_EQ(rows.Weapons[0].MatchPlayerID, 1);
  EXPECT_EQ(rows.Weapons[0].Kills, 2);
  EXPECT_EQ(rows.Weapons[0].Knocks, 1);
  ASSERT_EQ(rows.Items.size(), 3u);  // "use" entries only
  EXPECT_EQ(rows.Items[0].MatchPlayerID, 1);
  EXPECT_EQ(rows.Items[0].TotalUsed, 2);
  EXPECT_EQ(rows.Items[1].MatchPlayerID, 0);  // an observer's use counts for nobody
  EXPECT_EQ(rows.Items[2].MatchPlayerID, 0);  // so does an unknown player's
  ASSERT_EQ(rows.Combat.size(), 1u);
  EXPECT_EQ(rows.Combat[0].AwardedToHash, "b");
  EXPECT_EQ(rows.Combat[0].RingStage, 2);
  // The kill was made with "R-99", but live rows leave the weapon empty.
  EXPECT_EQ(rows.Combat[0].Weapon, "");
}

// Builds the player part of an event in the shape the session reads, with a name derived from the
// hash.
Value P(std::string hash, int64_t team) {
  return Map{{"nucleusHash", hash}, {"teamId", team}, {"name", "name-" + hash}};
}

// Holds one recorder, calculator and database, wired together as PointSources. Members are
// destroyed in reverse order, so session and src go before dir, whose files they use.
class LivePointsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the setup, and GoogleTest then skips the test body, so the tests can
  // rely on src being filled.
  void SetUp() override {
    auto db = database::Open(ctx, (dir / "match_data.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    src.db = *db;
    auto calc = points::Calculator::NewCalculator(dir / "point_settings.json");
    ASSERT_TRUE(calc) << calc.error().Text();
    src.calculator = std::move(*calc);
    SessionTimings t;
    // Must happen before the Session is built, because the timings are handed to its constructor.
    velmora::testing::UseManualClock(t, clock);
    session = std::make_shared<Session>(src.db, base::Logger::Discard(), 5s,
                                        RecoveryStore(dir / "recovery" / "pending_match.json"), t);
    // Session and src share one Calculator, so an Update made in a test reaches both the
    // recorder's choice of settings and the direct lookup.
    session->SetPointCalculator(src.calculator);
    src.recorder = session;
  }

  // Past the end delay: the match is saved.
  void passEndDelay() {
    // Time moves only through this clock, so no test has to sleep until the match is saved.
    clock->Advance(1s);
    session->Flush();
  }

  // Flushes after each event so that its effect is in place before the next step. A failed ASSERT
  // leaves only this helper; the calling test carries on.
  void handle(std::string_view type, Map data) {
    ASSERT_TRUE(session->Handle(ctx, type, data));
    session->Flush();
  }

  // a (team 2) damages, knocks and kills b (team 3); c of team 2 assists.
  void playFight(int64_t t0) {
    // No end event is sent, so the match is still held when this returns. Player c appears only
    // through the assist, which is handled before the kill with the same timestamp.
    handle("rtech.liveapi.MatchSetup", Map{{"timestamp", t0}, {"serverId", "srv"}, {"map", "mp_rr_x"},
                                           {"playlistName", "Custom Trios"}});
    handle("rtech.liveapi.PlayerDamaged", Map{{"timestamp", t0 + 1}, {"attacker", P("a", 2)}, {"victim", P("b", 3)},
                                              {"damageInflicted", 250}, {"weapon", "R-99"}});
    handle("rtech.liveapi.PlayerDowned",
           Map{{"timestamp", t0 + 2}, {"attacker", P("a", 2)}, {"victim", P("b", 3)}, {"weapon", "R-99"}});
    handle("rtech.liveapi.PlayerAssist",
           Map{{"timestamp", t0 + 3}, {"assistant", P("c", 2)}, {"victim", P("b", 3)}, {"weapon", "R-99"}});
    handle("rtech.liveapi.PlayerKilled",
           Map{{"timestamp", t0 + 3}, {"attacker", P("a", 2)}, {"victim", P("b", 3)}, {"weapon", "R-99"}});
  }

  base::Context ctx = base::Context::Background();
  std::shared_ptr<velmora::testing::ManualClock> clock = std::make_shared<velmora::testing::ManualClock>();
  velmora::testing::TempDir dir;
  PointSources src;
  std::shared_ptr<Session> session;
};

TEST_F(LivePointsTest, NothingHeldGivesNoResults) {
  PointSources recorderOnly;
  recorderOnly.recorder = session;
  // Three ways to have nothing to score: no sources at all, a recorder without a calculator, and
  // full sources with no match held. Each must succeed with an empty answer, not fail.
  for (const PointSources& s : {PointSources{}, recorderOnly, src}) {
    auto live = RealtimePointResults(s);
    ASSERT_TRUE(live) << live.error().Text();
    EXPECT_TRUE(live->Results.empty());
    EXPECT_FALSE(live->Match);
  }
  auto empty = RealtimePointResults(src);
  // Compares the whole text, so the key order counts too.
  EXPECT_EQ(LivePointsJSON(*empty, true),
            "{\"match_id\":0,\"player_count\":0,\"players\":[],\"ring_stage\":0,\"success\":true,"
            "\"team_count\":0,\"teams\":[]}");
  EXPECT_EQ(LivePointsJSON(*empty, false).find("success"), std::string::npos);
}

// Scores the fight live, lets the session save it, and compares the two sets of figures player by
// player.
TEST_F(LivePointsTest, LiveFiguresAreTheStoredOnesOnceSaved) {
  playFight(1000);
  auto live = RealtimePointResults(src);
  ASSERT_TRUE(live) << live.error().Text();
  ASSERT_TRUE(live->Match);
  EXPECT_GT(live->MatchID(), 0);
  ASSERT_EQ(live->Results.size(), 3u);
  EXPECT_EQ(live->Results[0].NucleusHash, "a");
  EXPECT_EQ(live->Results[0].TotalPoints, 100 + 25 + 2);  // kill, knockdown, 250 damage
  auto teams = live->Teams();
  ASSERT_EQ(teams.size(), 2u);
  EXPECT_EQ(teams[0].DisplayTeamID, 1);
  // Player a's 127 plus 50 for c's assist. Game team 2 is shown as display team 1 here.
  EXPECT_EQ(teams[0].TotalPoints, 127 + 50);

  // Kept now, because the session holds no match once it is saved and answers 0.
  int64_t id = live->MatchID();
  handle("rtech.liveapi.MatchStateEnd",
         Map{{"timestamp", 1100}, {"state", "WinnerDetermined"}, {"winners", List{P("a", 2), P("c", 2)}}});
  passEndDelay();
  ASSERT_EQ(session->CurrentMatchID(), 0);
  auto after = RealtimePointResults(src);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Results.empty());

  auto saved = points::LoadSavedPoints(ctx, *src.db, id);
  ASSERT_TRUE(saved) << saved.error().Text();
  ASSERT_EQ(saved->Results.size(), 3u);
  // Compares by position, which also requires both lists to have the same order.
  for (size_t i = 0; i < 3; ++i) {
    // Placements are only known at the end; every other figure is the same.
    points::Result want = live->Results[i];
    points::Result got = saved->Results[i];
    EXPECT_EQ(got.NucleusHash, want.NucleusHash);
    EXPECT_EQ(got.Stats.Kills, want.Stats.Kills);
    EXPECT_EQ(got.Stats.Damage, want.Stats.Damage);
    EXPECT_EQ(got.Breakdown.KillPoints, want.Breakdown.KillPoints);
    EXPECT_EQ(got.Breakdown.DamagePoints, want.Breakdown.DamagePoints);
    EXPECT_EQ(got.Penalties.Total, want.Penalties.Total);
  }
}

// Settings stored with the match's recording context must win over the calculator's global ones,
// already while the match is live.
TEST_F(LivePointsTest, FrozenSettingsScoreTheLiveMatch) {
  playFight(2000);
  int64_t id = session->CurrentMatchID();
  points::Settings frozen;
  // With a kill worth 7, a drops to 7 + 25 + 2 = 34 points, below the 50 of c, so the order of the
  // results changes as well.
  frozen.Basic.Kill = 7;
  ASSERT_TRUE(src.db->Exec(ctx, "INSERT INTO match_recording_context (match_id, context_json, point_settings) "
                                "VALUES (?, '{\"item_candidates\":{}}', ?)",
                           id, points::EncodeSettings(frozen)));
  auto live = RealtimePointResults(src);
  ASSERT_TRUE(live) << live.error().Text();
  ASSERT_EQ(live->Results.size(), 3u);
  EXPECT_EQ(live->Results[0].NucleusHash, "c");  // the assist (50) now beats the kill
  EXPECT_EQ(live->Results[1].Breakdown.KillPoints, 7);
  // Match can be dereferenced: results are present, and they are only computed from a held copy.
  auto settings = EffectivePointSettings(src, ctx, &*live->Match);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->Basic.Kill, 7);
}

// Walks down the fallback order: the calculator's settings when there is no recorder, the defaults
// when there is neither. A null snapshot is fine on both paths.
TEST_F(LivePointsTest, EffectiveSettingsWithoutRecorder) {
  ASSERT_TRUE(src.calculator->Update(Map{{"basic_points", Map{{"kill", 9}}}}));
  PointSources noRecorder;
  noRecorder.calculator = src.calculator;
  auto global = EffectivePointSettings(noRecorder, ctx, nullptr);
  ASSERT_TRUE(global);
  EXPECT_EQ(global->Basic.Kill, 9);
  auto defaults = EffectivePointSettings(PointSources{}, ctx, nullptr);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, points::DefaultSettings());
}

TEST_F(LivePointsTest, RecalculationFollowsTheMatchSettings) {
  playFight(3000);
  int64_t id = session->CurrentMatchID();
  handle("rtech.liveapi.MatchStateEnd",
         Map{{"timestamp", 3100}, {"state", "WinnerDetermined"}, {"winners", List{P("a", 2)}}});
  passEndDelay();

  // Changed after the match was saved, so a kill value of 300 can only come from the new
  // calculation.
  ASSERT_TRUE(src.calculator->Update(Map{{"basic_points", Map{{"kill", 300}}}}));
  auto again = RecalculateStoredMatch(src, ctx, id);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)[0].Breakdown.KillPoints, 300);
  // Reads the table itself, to show that the new points were written and not just returned.
  auto stored = src.db->QueryRow(ctx, "SELECT kill_points FROM match_player_points WHERE match_id = ? AND "
                                      "nucleus_hash = 'a'", id);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0].AsInt(), 300);

  // The database holds just the one match, so this id has no data.
  auto missing = RecalculateStoredMatch(src, ctx, id + 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(points::ErrMatchDataNotFound));

  // Switched off: refused, nothing written.
  ASSERT_TRUE(src.calculator->Update(Map{{"enabled", false}, {"basic_points", Map{{"kill", 1}}}}));
  auto off = RecalculateStoredMatch(src, ctx, id);
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().Is(ErrPointsDisabled));
  // The kill value was set to 1 together with the switch, so a recalculation that wrote anything
  // would show 1 here instead of 300.
  stored = src.db->QueryRow(ctx, "SELECT kill_points FROM match_player_points WHERE match_id = ? AND "
                                 "nucleus_hash = 'a'", id);
  EXPECT_EQ((*stored)[0].AsInt(), 300);

  // A closed database answers its error and keeps nothing half-done.
  ASSERT_TRUE(src.calculator->Update(Map{{"enabled", true}}));
  // Points were switched on again first; otherwise ErrPointsDisabled could hide the database
  // error. This comes last because session and src share the database and nothing can be read from
  // it afterwards.
  ASSERT_TRUE(src.db->Close());
  auto closed = RecalculateStoredMatch(src, ctx, id);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(database::ErrClosed)) << closed.error().Text();
}

}  // namespace
}  // namespace velmora::matchstate
