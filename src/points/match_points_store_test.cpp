/*
 * Exercises scoring, repair and saving against a real database file, with rows inserted by small
 * fixture helpers. Each test builds its own match, calls the function and checks the returned
 * results or reads the tables back with SQL. The repair and save tests run the same call twice,
 * because repeating either must leave the same stored numbers.
 */
#include "points/match_points_store.h"

#include <gtest/gtest.h>

#include "database/database.h"
#include "tests/support/testsupport.h"

namespace velmora::points {
namespace {

using base::Value;

// GoogleTest constructs a new fixture for each test, so every test starts with its own directory
// and database and rows do not leak between tests.
class MatchPointsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Open(ctx, (dir / "match_data.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
  }

  // A failed ASSERT leaves this helper but not the calling test, which carries on with the failure
  // recorded.
  void exec(const std::string& sql, database::Params p = {}) {
    auto r = db_->Exec(ctx, sql, p);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }
  // Returns the new match id, or 0 when the insert failed. EXPECT is used because ASSERT needs a
  // function that returns void.
  int64_t match(const std::string& uuid, int64_t end = 1000) {
    auto r = db_->Exec(ctx,
                       "INSERT INTO matches (match_uuid, map, start_timestamp, end_timestamp) "
                       "VALUES (?, 'm', 1, ?)",
                       uuid, end);
    EXPECT_TRUE(r);
    return r ? r->last_insert_id : 0;
  }
  // Inserts the player together with a statistics row. The stored kills are independent of
  // combat_events, so a test has to add matching kill() events itself.
  int64_t player(int64_t m, const std::string& hash, int64_t team, int64_t kills = 0,
                 int64_t deaths = 0) {
    auto r = db_->Exec(ctx,
                       "INSERT INTO match_players (match_id, nucleus_hash, name, team_id) "
                       "VALUES (?, ?, ?, ?)",
                       m, hash, "n-" + hash, team);
    EXPECT_TRUE(r);
    int64_t id = r ? r->last_insert_id : 0;
    exec("INSERT INTO player_combat_stats (match_id, match_player_id, kills, deaths) VALUES (?, ?, ?, ?)",
         {m, id, kills, deaths});
    return id;
  }
  // Leaves awarded_to_nucleus_hash unset, so the credit goes to the attacker.
  void kill(int64_t m, const std::string& by, const std::string& victim, int64_t t,
            const std::string& weapon = "R-99", int64_t stage = 0) {
    exec("INSERT INTO combat_events (match_id, event_type, timestamp, ring_stage, "
         "attacker_nucleus_hash, victim_nucleus_hash, weapon) VALUES (?, 'kill', ?, ?, ?, ?, ?)",
         {m, t, stage, by, victim, weapon});
  }
  // Names one squad member as the victim; the code under test finds the squad through that
  // player's team.
  void eliminated(int64_t m, const std::string& victim, int64_t t) {
    exec("INSERT INTO combat_events (match_id, event_type, timestamp, victim_nucleus_hash) "
         "VALUES (?, 'squad_eliminated', ?, ?)",
         {m, t, victim});
  }
  // Returns the first column of the first row, or a default Value when the query failed.
  Value one(const std::string& sql, database::Params p = {}) {
    auto r = db_->QueryRow(ctx, sql, p);
    EXPECT_TRUE(r) << sql;
    return r ? (*r)[0] : Value();
  }

  base::Context ctx = base::Context::Background();
  // Declared before db_, so the database pointer is released before the directory object is
  // destroyed.
  velmora::testing::TempDir dir;
  std::shared_ptr<database::DB> db_;
};

TEST_F(MatchPointsStoreTest, MatchWithoutScorablePlayersIsNotFound) {
  auto none = CalculateMatchWithSettingsAndItemFilter(ctx, *db_, 999, nullptr, DefaultSettings());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrMatchDataNotFound));
  EXPECT_EQ(none.error().Text(), "match data not found");
  int64_t m = match("u1");
  // Team 1 is left out of the player query, so a match with just this player is reported like an
  // unknown one.
  player(m, "obs", 1);
  auto obs = CalculateMatchWithSettingsAndItemFilter(ctx, *db_, m, nullptr, DefaultSettings());
  ASSERT_FALSE(obs);
  EXPECT_TRUE(obs.error().Is(ErrMatchDataNotFound));
}

TEST_F(MatchPointsStoreTest, FrozenSettingsWinOverTheCallers) {
  int64_t m = match("u1");
  player(m, "a", 2, 1);
  player(m, "b", 3, 0, 1);
  kill(m, "a", "b", 10);
  Settings caller = DefaultSettings();
  auto plain = CalculateMatchWithSettingsAndItemFilter(ctx, *db_, m, nullptr, caller);
  ASSERT_TRUE(plain) << plain.error().Text();
  // One kill at the default 100 points; the recorded settings below lower it to 7, which tells the
  // two sources apart.
  EXPECT_EQ((*plain)[0].Breakdown.KillPoints, 100);

  Settings frozen = DefaultSettings();
  frozen.Basic.Kill = 7;
  exec("INSERT INTO match_recording_context (match_id, context_json, point_settings) VALUES (?, '{}', ?)",
       {m, EncodeSettings(frozen)});
  auto r = CalculateMatchWithSettingsAndItemFilter(ctx, *db_, m, nullptr, caller);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].NucleusHash, "a");
  EXPECT_EQ((*r)[0].Breakdown.KillPoints, 7);
  auto rs = RecordingPointSettings(ctx, *db_, m, caller);
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->Basic.Kill, 7);
  // No recording row exists for m + 1, so the caller's settings must come back unchanged.
  auto fallback = RecordingPointSettings(ctx, *db_, m + 1, caller);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, caller);
}

TEST_F(MatchPointsStoreTest, FrozenSettingsTextCases) {
  int64_t m = match("u1");
  player(m, "a", 2);
  // A stored JSON null counts as recorded settings and yields the defaults. The caller's kill
  // value of 3 below would show up if fallback were used instead.
  exec("INSERT INTO match_recording_context (match_id, context_json, point_settings) VALUES (?, '{}', 'null')",
       {m});
  Settings caller = DefaultSettings();
  caller.Basic.Kill = 3;
  auto r = RecordingPointSettings(ctx, *db_, m, caller);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, DefaultSettings());

  int64_t m2 = match("u2");
  player(m2, "a", 2);
  exec("INSERT INTO match_recording_context (match_id, context_json, point_settings) VALUES (?, '{}', 'not json')",
       {m2});
  // Broken text must surface as an error, both from the direct call and through the calculation,
  // and not turn into the caller's settings.
  EXPECT_FALSE(RecordingPointSettings(ctx, *db_, m2, caller));
  EXPECT_FALSE(CalculateMatchWithSettingsAndItemFilter(ctx, *db_, m2, nullptr, caller));
}

TEST_F(MatchPointsStoreTest, FrozenItemCandidates) {
  Settings s = DefaultSettings();
  s.ItemPoints.Enabled = true;
  s.ItemPoints.Items["Med Kit"] = 10;
  auto allowAll = [](std::string_view) { return true; };
  struct Case {
    const char* context;
    int64_t want;
  };
  // One use of an item worth 10 points gives 10 when the name passes the filter and 0 when it does
  // not. The lower-case name shows that matching is exact; the last three contexts hold no
  // candidates, so allowAll decides.
  const Case cases[] = {
      {R"({"item_candidates":{}})", 0},
      {R"({"item_candidates":{"Med Kit":true}})", 10},
      {R"({"item_candidates":{"med kit":true}})", 0},
      {R"({"item_candidates":null})", 10},
      {R"({"other":1})", 10},
      {"null", 10},
  };
  int n = 0;
  for (const auto& c : cases) {
    int64_t m = match("u" + std::to_string(++n));
    int64_t a = player(m, "a", 2);
    exec("INSERT INTO item_usage (match_id, match_player_id, timestamp, event_type, item, quantity) "
         "VALUES (?, ?, 1, 'use', 'Med Kit', 1)",
         {m, a});
    exec("INSERT INTO match_recording_context (match_id, context_json, point_settings) VALUES (?, ?, ?)",
         {m, c.context, EncodeSettings(s)});
    // The same settings are recorded and passed in, so differences between the cases come from the
    // item filter alone.
    auto r = CalculateMatchWithSettingsAndItemFilter(ctx, *db_, m, allowAll, s);
    ASSERT_TRUE(r) << c.context << ": " << r.error().Text();
    EXPECT_EQ((*r)[0].Breakdown.ItemPoints, c.want) << c.context;
  }
  int64_t m = match("bad");
  exec("INSERT INTO match_recording_context (match_id, context_json, point_settings) VALUES (?, '[', '{}')",
       {m});
  EXPECT_FALSE(RecordingItemFilter(ctx, *db_, m, allowAll));
}

TEST_F(MatchPointsStoreTest, RepairPostEliminationKills) {
  int64_t m = match("u1");
  // The stored total of 3 includes the late kill at 40. Player a's squad is out at 30, so the
  // kills at 10 and 20 remain.
  int64_t a = player(m, "a", 2, 3);
  int64_t b = player(m, "b", 3, 1);
  player(m, "c", 4);
  // The P2020 row already has 0 kills and must still exist afterwards, which shows that the repair
  // clears rows without deleting them.
  exec("INSERT INTO weapon_stats (match_id, match_player_id, weapon, kills) VALUES (?, ?, 'R-99', 2), "
       "(?, ?, 'Flatline', 1), (?, ?, 'P2020', 0), (?, ?, 'R-99', 1)",
       {m, a, m, a, m, a, m, b});
  exec("INSERT INTO ring_stage_stats (match_id, match_player_id, ring_stage, kills) VALUES (?, ?, 0, 2), "
       "(?, ?, 1, 1)",
       {m, a, m, a});
  kill(m, "a", "c", 10, "R-99", 0);
  kill(m, "a", "c", 20, "R-99", 1);
  eliminated(m, "a", 30);
  kill(m, "a", "b", 40, "Flatline", 1);  // after a's squad was out
  kill(m, "b", "c", 50, "R-99", 1);

  auto none = RepairPostEliminationKillStats(ctx, *db_, match("empty"));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (std::pair<int64_t, int64_t>{0, 0}));

  for (int run = 0; run < 2; ++run) {
    auto r = RepairPostEliminationKillStats(ctx, *db_, m);
    ASSERT_TRUE(r) << r.error().Text();
    // One late kill and one player repaired, also on the second run, because the kill event itself
    // stays in the table.
    EXPECT_EQ(*r, (std::pair<int64_t, int64_t>{1, 1}));
    EXPECT_EQ(one("SELECT kills FROM player_combat_stats WHERE match_player_id = ?", {a}), Value(2));
    // The inner query sorts the rows so that the concatenated text can be compared as a whole.
    EXPECT_EQ(one("SELECT group_concat(weapon || '=' || kills) FROM (SELECT * FROM weapon_stats "
                  "WHERE match_player_id = ? ORDER BY weapon)",
                  {a}),
              Value("Flatline=0,P2020=0,R-99=2"));
    // Stage 1 drops from the late kill and the one at 20 to just the latter, so both stages end at
    // 1.
    EXPECT_EQ(one("SELECT group_concat(ring_stage || '=' || kills) FROM (SELECT * FROM "
                  "ring_stage_stats WHERE match_player_id = ? ORDER BY ring_stage)",
                  {a}),
              Value("0=1,1=1"));
    // Player b's squad has no elimination event, so the kill at 50 counts and b's rows keep their
    // values.
    EXPECT_EQ(one("SELECT kills FROM player_combat_stats WHERE match_player_id = ?", {b}), Value(1));
    EXPECT_EQ(one("SELECT kills FROM weapon_stats WHERE match_player_id = ?", {b}), Value(1));
  }
}

TEST_F(MatchPointsStoreTest, CalculateAndSaveTwiceLeavesSameRows) {
  int64_t m = match("u1");
  player(m, "a", 2, 1);
  player(m, "b", 3, 0, 1);
  player(m, "obs", 1);
  kill(m, "a", "b", 10);
  // Sorting by hash fixes the row order, so rows[0] is a and rows[1] is b.
  auto dump = [&] {
    auto rows = db_->Query(ctx,
                           "SELECT nucleus_hash, team_id, total_points, kill_points, death_penalty, "
                           "kills, deaths FROM match_player_points WHERE match_id = ? ORDER BY "
                           "nucleus_hash",
                           m);
    EXPECT_TRUE(rows);
    std::vector<std::vector<Value>> out;
    for (const auto& r : *rows) out.push_back(r.values());
    return out;
  };
  // The second pass would leave four rows, or fail on insert, if the old points were not deleted
  // first.
  for (int run = 0; run < 2; ++run) {
    auto [results, st] =
        CalculateAndSaveMatchWithSettingsAndItemFilter(ctx, *db_, m, nullptr, DefaultSettings());
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_EQ(results.size(), 2u);
    auto rows = dump();
    ASSERT_EQ(rows.size(), 2u);
    // Player a gets 100 for one kill; b has one death, which costs 50 and brings the total to -50.
    // The team 1 player gets no row.
    EXPECT_EQ(rows[0], (std::vector<Value>{"a", 2, 100, 100, 0, 1, 0}));
    EXPECT_EQ(rows[1], (std::vector<Value>{"b", 3, -50, 0, -50, 0, 1}));
  }
  auto [results, st] =
      CalculateAndSaveMatchWithSettingsAndItemFilter(ctx, *db_, 12345, nullptr, DefaultSettings());
  // The calculation fails before anything is saved, so the result list is empty and the error is
  // the not-found kind.
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(st.error().Is(ErrMatchDataNotFound));
}

}  // namespace
}  // namespace velmora::points
