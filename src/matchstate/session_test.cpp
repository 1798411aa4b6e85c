/*
 * Drives a Session with live-API event maps and checks what it leaves behind: rows in a SQLite
 * file, the recovery file beside it, the log lines and the lifecycle string. The fixture gives
 * each test a fresh folder, database and calculator, plus a hand-moved clock. Its feed and pass
 * helpers wait for the session's worker, so assertions after them see finished work. Tests about
 * queueing or blocking call Handle and Advance directly, because waiting there would stop them
 * from releasing what the worker is waiting for. Saves are made to fail with SQL triggers or
 * delayed with a second connection that holds the write lock.
 */
#include "matchstate/session.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include "base/json.h"
#include "base/timeutil.h"
#include "database/database.h"
#include "points/calculator.h"
#include "tests/support/testsupport.h"

namespace velmora::matchstate {
namespace {

namespace fs = std::filesystem;
using base::List;
using base::Map;
using base::Value;
using namespace std::chrono_literals;

// Builds the player object that events carry. The three fixed keys are written after extra is
// taken in, so an extra with the same key is overwritten; pos or currentHealth pass through
// untouched.
Value P(std::string hash, int64_t team, Map extra = {}) {
  extra["nucleusHash"] = hash;
  extra["teamId"] = team;
  extra["name"] = "name-" + hash;
  return Value(extra);
}

// Two setups with the same time, server and map count as one match to the session, so tests vary
// one of these to start another. The loadout's P2020 later turns up in a saved player's inventory.
Map setupEvent(int64_t t, std::string server = "srv-1", std::string map = "mp_rr_canyon") {
  Map m{{"timestamp", t},
        {"serverId", server},
        {"playlistName", "Battle Royale"},
        {"playlistDesc", "Trios"},
        {"datacenter", Map{{"name", "tokyo"}}},
        {"aimAssistOn", true},
        {"startingLoadout",
         Map{{"weapons", List{Map{{"item", "P2020"}, {"quantity", 1}}}}}}};
  // An empty map name leaves the key out altogether, which the session records as "unknown".
  if (!map.empty()) m["map"] = map;
  return m;
}

// Waits for what another thread does (the database held by another connection, a
// finalisation under way): allow for a loaded machine.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  return velmora::testing::Eventually(cond, limit);
}

// Another program holding the database's write lock until Release.
class LockedDatabase {
 public:
  explicit LockedDatabase(const fs::path& path) {
    // Opens without the create flag, so the file must already exist; the fixture's SetUp has made
    // it by then.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // IMMEDIATE takes the write lock at this statement. A plain BEGIN would take no lock until the
    // first write, and nothing is written here, so the recorder would not be held up.
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }
  ~LockedDatabase() { Release(); }
  void Release() {
    // Makes a second call harmless: tests release the lock by hand and the destructor then calls
    // this again.
    if (!db_) return;
    // The transaction wrote nothing, so the commit changes no data and just gives up the lock.
    EXPECT_EQ(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Sessions are locals of the tests and hold a hook that captures this fixture, so they have to be
// gone before it is. A test that makes several sessions gives them the same database, logger,
// clock and recovery path, which is how one session picks up what an earlier one left.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Open(ctx, (dir / "match_data.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    auto calc = points::Calculator::NewCalculator(dir / "point_settings.json");
    ASSERT_TRUE(calc) << calc.error().Text();
    calc_ = std::move(*calc);
  }

  // The recorder's own durations, its timers on the test's clock: they come due only
  // when the test moves the clock (pass), so every step of the timed work is seen
  // however fast or slow the machine is.
  SessionTimings timings() {
    // Starts from the default durations, so tests that change nothing exercise the real 1 s end
    // delay and the real retry steps.
    SessionTimings t;
    t.recoveryFilePause = 1ms;
    velmora::testing::UseManualClock(t, clock_);
    return t;
  }
  // Moves the test's clock on by d and waits for the work of the timers that came due.
  void pass(Session& s, base::Duration d) {
    clock_->Advance(d);
    // A timer that comes due only queues work for the worker. Without this wait, an assertion
    // right after pass could still see the state from before.
    s.Flush();
  }

  std::unique_ptr<Session> newSession() { return newSession(timings()); }
  // The interval spaces out the position samples: two events of one player inside it give one
  // sample. It runs on the session's clock, not on event timestamps.
  std::unique_ptr<Session> newSession(SessionTimings t, base::Duration interval = 5s) {
    auto s = std::make_unique<Session>(db_, logger, interval, RecoveryStore(recoveryPath()), t);
    s->SetPointCalculator(calc_);
    // Errors that arise on the worker come too late for Handle to return them, so they are
    // collected here for feed. The hook runs on the worker's thread, hence the lock.
    s->SetEventErrorHook([this](liveapi::EventType, const base::Error& e) {
      std::lock_guard lk(deferredMu_);
      deferred_.push_back(e);
    });
    return s;
  }

  // Hands one event to the recorder and waits for the work it gave the worker; the
  // errors of both, joined.
  base::Status feed(Session& s, std::string_view type, const Map& data) {
    // Handle returns only what it can tell at once; the outcome of the queued work reaches
    // deferred_ through the hook. The flush therefore has to come before deferred_ is read, or a
    // failed setup would look like a success.
    base::Status st = s.Handle(ctx, type, data);
    s.Flush();
    std::vector<base::Error> errs;
    if (!st) errs.push_back(st.error());
    {
      std::lock_guard lk(deferredMu_);
      errs.insert(errs.end(), deferred_.begin(), deferred_.end());
      // Emptied so that the next feed reports its own errors. Whatever the hook receives between
      // two feeds, for instance during pass, is reported by the later one.
      deferred_.clear();
    }
    if (errs.empty()) return {};
    // Tests compare the start of this text, so for a single error the joined text must begin with
    // that error's own.
    return base::Fail(base::Error::Join(errs));
  }
  std::mutex deferredMu_;
  std::vector<base::Error> deferred_;
  fs::path recoveryPath() const { return dir / "recovery" / "pending_match.json"; }

  // Returns the first column as a number, so it also serves for plain figures such as a player's
  // assists. A failed query gives -1, which cannot be taken for an expected count of 0.
  int64_t count(const std::string& sql, database::Params params = {}) {
    auto row = db_->QueryRow(ctx, sql, params);
    EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().Text());
    return row ? (*row)[0].AsInt() : -1;
  }
  // Keeps the column's type, so NULL, 1 and "1" can be told apart. Only the first row is looked
  // at: queries that name no match rely on the test having saved a single one.
  Value one(const std::string& sql, database::Params params = {}) {
    auto row = db_->QueryRow(ctx, sql, params);
    EXPECT_TRUE(row) << sql;
    return row ? (*row)[0] : Value();
  }
  // Searches each line logged since the test began, by any of its sessions. A match therefore
  // shows that something happened at some point, not that the latest step did it.
  bool logged(const std::string& part) {
    for (const auto& l : logger->Lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  int loggedCount(const std::string& part) {
    int n = 0;
    for (const auto& l : logger->Lines())
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }

  // A short match: a damages, knocks and kills b; b's squad is out; a wins.
  void playShortMatch(Session& s, int64_t t0) {
    // A failed ASSERT in a helper ends the helper, not the test that called it, so later failures
    // in the same test may be mere consequences of the first. Timestamps run from t0 to t0 + 13,
    // and the match is left active with four combat events.
    ASSERT_TRUE(feed(s, "rtech.liveapi.MatchSetup", setupEvent(t0)));
    ASSERT_TRUE(feed(s, "rtech.liveapi.PlayerDamaged",
                         Map{{"timestamp", t0 + 10},
                             {"attacker", P("a", 2)},
                             {"victim", P("b", 3)},
                             {"damageInflicted", 150},
                             {"weapon", "R-99"}}));
    ASSERT_TRUE(feed(s, "rtech.liveapi.PlayerDowned",
                         Map{{"timestamp", t0 + 11},
                             {"attacker", P("a", 2)},
                             {"victim", P("b", 3)},
                             {"weapon", "R-99"}}));
    ASSERT_TRUE(feed(s, "rtech.liveapi.PlayerKilled",
                         Map{{"timestamp", t0 + 12},
                             {"attacker", P("a", 2)},
                             {"victim", P("b", 3)},
                             {"weapon", "R-99"}}));
    ASSERT_TRUE(feed(s, "rtech.liveapi.SquadEliminated",
                         Map{{"timestamp", t0 + 13}, {"placement", 2}, {"players", List{P("b", 3)}}}));
  }
  // Leaves the match in "ending"; the save follows once the end delay has passed. The winner is
  // put on team 2, which is a's team in the other helpers.
  void endMatch(Session& s, int64_t t, std::string winner = "a") {
    ASSERT_TRUE(feed(s, "rtech.liveapi.MatchStateEnd",
                         Map{{"timestamp", t}, {"state", "WinnerDetermined"},
                             {"winners", List{P(winner, 2)}}}));
  }

  base::Context ctx = base::Context::Background();
  // Shared with the timings of each session made through timings(), so one Advance moves the
  // timers of all of them.
  std::shared_ptr<velmora::testing::ManualClock> clock_ = std::make_shared<velmora::testing::ManualClock>();
  // Declared before db_: members are destroyed in reverse order, so the fixture lets go of the
  // database before the folder object that holds its file goes away.
  velmora::testing::TempDir dir;
  std::shared_ptr<base::Logger> logger = base::Logger::Memory();
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<points::Calculator> calc_;
};

// Follows one match from setup to its rows, including the boundary of the end delay and the
// arithmetic of the points.
TEST_F(SessionTest, ShortMatchIsSavedWithPoints) {
  auto s = newSession();
  // The finalize hook runs while the worker saves, on another thread than the assertions, so what
  // it records is atomic.
  std::atomic<int> hookCalls{0};
  std::atomic<int64_t> hookMatch{0};
  std::atomic<bool> heldDuringHook{false};
  s->SetFinalizeHook([&](std::shared_ptr<const Snapshot> snap) {
    hookCalls++;
    hookMatch = snap->MatchID;
    // The hook calls back into the session, which must therefore not hold a lock that these
    // getters need. The match still counts as held at this point; its id drops to 0 only
    // afterwards.
    heldDuringHook = s->CurrentMatchID() == snap->MatchID && s->Lifecycle() == "finalizing";
  });
  EXPECT_EQ(s->Lifecycle(), "inactive");
  playShortMatch(*s, 1000);
  EXPECT_EQ(s->Lifecycle(), "active");
  int64_t id = s->CurrentMatchID();
  ASSERT_GT(id, 0);
  // The recovery file exists from the setup on and is removed once the match is safely in the
  // database, as checked further down.
  EXPECT_TRUE(fs::exists(recoveryPath()));
  auto [pl, map, found] = s->Identity();
  EXPECT_EQ(pl, "Battle Royale");
  EXPECT_EQ(map, "mp_rr_canyon");
  EXPECT_TRUE(found);
  auto roster = s->Roster();
  ASSERT_EQ(roster.size(), 2u);
  EXPECT_EQ(roster[0].NucleusHash, "a");
  EXPECT_FALSE(roster[1].Alive);

  endMatch(*s, 1100);
  EXPECT_EQ(s->Lifecycle(), "ending");
  // Brackets the default end delay of 1 s: after 999 ms the match is still waiting, and the next
  // millisecond makes 1000 and starts the save.
  pass(*s, 999ms);
  EXPECT_EQ(s->Lifecycle(), "ending") << "one second after the end";
  pass(*s, 1ms);
  EXPECT_EQ(s->Lifecycle(), "inactive");
  EXPECT_EQ(hookCalls, 1);
  EXPECT_EQ(hookMatch, id);
  EXPECT_TRUE(heldDuringHook);
  EXPECT_FALSE(fs::exists(recoveryPath()));
  EXPECT_EQ(s->CurrentMatchID(), 0);

  auto m = db_->QueryRow(ctx,
                         "SELECT map, server_id, playlist_name, datacenter, aim_assist_on, "
                         "start_timestamp, end_timestamp, end_state, tournament_id FROM matches WHERE id = ?",
                         id);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[0], Value("mp_rr_canyon"));
  EXPECT_EQ((*m)[1], Value("srv-1"));
  EXPECT_EQ((*m)[3], Value("tokyo"));
  EXPECT_EQ((*m)[4], Value(1));
  EXPECT_EQ((*m)[5], Value(1000));
  EXPECT_EQ((*m)[6], Value(1100));
  EXPECT_EQ((*m)[7], Value("WinnerDetermined"));
  // No tournament is active, so the column is NULL and not 0.
  EXPECT_TRUE((*m)[8].IsNull());

  EXPECT_EQ(count("SELECT COUNT(*) FROM match_players WHERE match_id = ?", {id}), 2);
  EXPECT_EQ(one("SELECT is_winner FROM match_players WHERE nucleus_hash = 'a'"), Value(1));
  // The placement comes from the SquadEliminated event and is given to the players listed in it.
  EXPECT_EQ(one("SELECT final_placement FROM match_players WHERE nucleus_hash = 'b'"), Value(2));
  EXPECT_EQ(one("SELECT kills FROM player_combat_stats s JOIN match_players p ON p.id = "
                "s.match_player_id WHERE p.nucleus_hash = 'a'"),
            Value(1));
  // One weapon row gathers three events: 150 from the damage event, one kill and one knock. A key
  // rule behind it is that each event names its weapon, as no WeaponSwitched was sent.
  EXPECT_EQ(one("SELECT damage_dealt || '/' || kills || '/' || knocks FROM weapon_stats"),
            Value("150/1/1"));
  // The damage, the knock, the kill and the squad's elimination each give one row; setup and match
  // end give none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM combat_events WHERE match_id = ?", {id}), 4);
  // The elimination event names no attacker, so the position has to stay NULL instead of turning
  // into a coordinate of 0.
  EXPECT_TRUE(one("SELECT attacker_pos_x FROM combat_events WHERE event_type = 'squad_eliminated'")
                  .IsNull());
  // The setup's starting loadout alone produces no snapshot. One appears in
  // SaveRowsForObserversItemsAndStrangers, where a player uses an item.
  EXPECT_EQ(count("SELECT COUNT(*) FROM player_inventory_snapshots"), 0) << "no inventory rule ran";

  auto pts = db_->Query(ctx,
                        "SELECT nucleus_hash, total_points, kill_points, knockdown_points, "
                        "damage_points, death_penalty, knocked_penalty, kills, deaths "
                        "FROM match_player_points WHERE match_id = ? ORDER BY nucleus_hash",
                        id);
  ASSERT_TRUE(pts);
  ASSERT_EQ(pts->size(), 2u);
  auto row = [&](size_t i) {
    std::vector<int64_t> v;
    // Starts at column 1 because column 0 is the hash, which only serves to order the rows a, b.
    for (size_t c = 1; c < (*pts)[i].size(); ++c) v.push_back((*pts)[i][c].AsInt());
    return v;
  };
  // Default settings: kill 100, knockdown 25, 1 point per 100 damage; death -50,
  // knocked -10.
  EXPECT_EQ(row(0), (std::vector<int64_t>{126, 100, 25, 1, 0, 0, 1, 0}));
  // b scores nothing and pays for one death and one knock: -50 - 10 = -60.
  EXPECT_EQ(row(1), (std::vector<int64_t>{-60, 0, 0, 0, -50, -10, 0, 1}));
}

// A match that cannot be scored is still a match that can be saved. The scoring error must not
// count as a failed save, which would hold the match in "finalize_failed" and retry a calculation
// that can only fail again.
TEST_F(SessionTest, AbsurdFiguresKeepTheMatchWithoutPoints) {
  auto s = newSession();
  playShortMatch(*s, 1500);
  int64_t id = s->CurrentMatchID();
  // Damage past the scorable range: every scoring attempt refuses it.
  ASSERT_TRUE(feed(*s, "rtech.liveapi.PlayerDamaged",
                        Map{{"timestamp", 1520},
                            {"attacker", P("a", 2)},
                            {"victim", P("b", 3)},
                            {"damageInflicted", int64_t{2000000000}},
                            {"weapon", "R-99"}}));
  endMatch(*s, 1600);
  pass(*s, 1s);
  ASSERT_EQ(s->Lifecycle(), "inactive");
  // The removed file shows that the save counted as complete although no points were written.
  EXPECT_FALSE(fs::exists(recoveryPath()));
  EXPECT_EQ(one("SELECT end_state FROM matches WHERE id = ?", {id}), Value("WinnerDetermined"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM match_players WHERE match_id = ?", {id}), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM match_player_points WHERE match_id = ?", {id}), 0);
  EXPECT_TRUE(logged("match points could not be calculated"));
}

TEST_F(SessionTest, EventsOutsideAMatchLeaveNoTrace) {
  auto s = newSession();
  // The event is ignored, not refused: without a held match both Handle and the worker report
  // success.
  EXPECT_TRUE(feed(*s, "rtech.liveapi.PlayerKilled",
                        Map{{"timestamp", 5}, {"attacker", P("a", 2)}, {"victim", P("b", 3)}}));
  EXPECT_TRUE(feed(*s, "rtech.liveapi.MatchStateEnd", Map{{"timestamp", 6}}));
  EXPECT_EQ(s->Lifecycle(), "inactive");
  EXPECT_FALSE(s->LiveSnapshot());
  EXPECT_FALSE(s->LivePlayers());
  EXPECT_FALSE(fs::exists(recoveryPath()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM matches"), 0);
  EXPECT_TRUE(s->Roster().empty());
}

// A setup is compared with the held match by time, server and map. An exact repeat changes
// nothing; a difference in the map alone is enough to finish the held match and start another.
TEST_F(SessionTest, RepeatedSetupKeepsMatchOtherMapSupersedes) {
  auto s = newSession();
  ASSERT_TRUE(feed(*s, "rtech.liveapi.MatchSetup", setupEvent(500, "srv", "")));
  int64_t first = s->CurrentMatchID();
  ASSERT_TRUE(feed(*s, "rtech.liveapi.PlayerAssist",
                        Map{{"timestamp", 501}, {"assistant", P("a", 2)}, {"victim", P("b", 3)}}));
  // The repeat also lacks a map, so it has to match the "unknown" that was recorded for the first.
  // The assist fed in between survives, which shows that the match was not started afresh.
  ASSERT_TRUE(feed(*s, "rtech.liveapi.MatchSetup", setupEvent(500, "srv", "")));
  EXPECT_EQ(s->CurrentMatchID(), first);
  EXPECT_EQ(s->LiveSnapshot()->Map, "unknown");
  EXPECT_EQ(s->LiveSnapshot()->Players.at("a").Assists, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM matches"), 1);
  // The players' copy: the match's own fields and players, none of its event lists.
  auto players = s->LivePlayers();
  ASSERT_TRUE(players);
  EXPECT_EQ(players->MatchID, first);
  EXPECT_EQ(players->Players.at("a").Assists, 1);
  EXPECT_FALSE(s->LiveSnapshot()->Combat.empty());
  EXPECT_TRUE(players->Combat.empty());

  // Same time and server, another map: the held match is finished first.
  ASSERT_TRUE(feed(*s, "rtech.liveapi.MatchSetup", setupEvent(500, "srv", "other")));
  int64_t second = s->CurrentMatchID();
  EXPECT_NE(second, first);
  EXPECT_EQ(one("SELECT end_state FROM matches WHERE id = ?", {first}),
            Value("SupersededByMatchSetup"));
  // A match that never got an end event takes its end time from the setup that replaces it, here
  // 500.
  EXPECT_EQ(one("SELECT end_timestamp FROM matches WHERE id = ?", {first}), Value(500));
  // PlayerAssist brings in the assistant as a player but not the victim, so b has no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM match_players WHERE match_id = ?", {first}), 1);

  // A later setup while "ending" keeps the recorded end.
  ASSERT_TRUE(feed(*s, "rtech.liveapi.MatchStateEnd",
                        Map{{"timestamp", 400}, {"state", "Done"}}));
  ASSERT_TRUE(feed(*s, "rtech.liveapi.MatchSetup", setupEvent(900, "srv", "x")));
  EXPECT_EQ(one("SELECT end_state || ':' || end_timestamp FROM matches WHERE id = ?", {second}),
            Value("Done:400"));
  // The two finished matches and the one opened by the last setup; the repeated setup added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM matches"), 3);
}

TEST_F(SessionTest, SupersedingSetupNeverEndsBeforeStart) {
  auto s = newSession();
  ASSERT_TRUE(feed(*s, "rtech.liveapi.MatchSetup", setupEvent(800)));
  int64_t first = s->CurrentMatchID();
  // The new setup's time, 700, would put the end before the start at 800, so the start is used as
  // the end.
  ASSERT_TRUE(feed(*s, "rtech.liveapi.MatchSetup", setupEvent(700, "srv-2")));
  EXPECT_EQ(one("SELECT end_timestamp FROM matches WHERE id = ?", {first}), Value(800));
}

// Weapon in hand, connection state and position samples are followed event by event. Timestamps
// advance by 1, while the sampling interval is moved separately through the clock.
TEST_F(SessionTest, InlineRulesAndPositions) {
  auto s = newSession(timings(), 5s);
  ASSERT_TRUE(feed(*s, "rtech.liveapi.MatchSetup", setupEvent(10)));
  // Mixes floating-point and integer coordinates on purpose; both have to be stored as real
  // numbers, so y comes back as 2.0.
  Map pos{{"x", 1.5}, {"y", int64_t{2}}, {"z", 3.0}};
  auto ev = [&](const char* type, Map m) { ASSERT_TRUE(feed(*s, type, m)); };
  ev("rtech.liveapi.AmmoUsed", {{"timestamp", 11}, {"player", P("a", 2)}, {"amountUsed", 3}});
  ev("rtech.liveapi.WeaponSwitched",
     {{"timestamp", 12}, {"player", P("a", 2, {{"pos", pos}})}, {"newWeapon", "R-99"}});
  ev("rtech.liveapi.AmmoUsed",
     {{"timestamp", 13}, {"player", P("a", 2, {{"pos", pos}})}, {"amountUsed", 4}});
  // Event times 12 and 14 are only 2 apart, so it is this step of the session's clock that lets
  // the next event give a second sample.
  pass(*s, 5s);
  ev("rtech.liveapi.AmmoUsed",
     {{"timestamp", 14}, {"player", P("a", 2, {{"pos", pos}, {"currentHealth", 80}})},
      {"amountUsed", 1}});
  // An empty pos object gives no sample, just like a missing one, so b does not appear in the
  // position rows.
  ev("rtech.liveapi.PlayerDisconnected", {{"timestamp", 15}, {"player", P("b", 3, {{"pos", Map{}}})}});
  ev("rtech.liveapi.GameStateChanged", {{"timestamp", 16}, {"state", "Playing"}});
  auto snap = s->LiveSnapshot();
  ASSERT_TRUE(snap);
  // 4 + 1 shots after the switch to R-99. The 3 fired at time 11 came before any weapon was in
  // hand and are not credited to it afterwards.
  EXPECT_EQ(snap->Players["a"].Weapons["R-99"].ShotsFired, 5);
  EXPECT_EQ(snap->GameState, "Playing");
  EXPECT_EQ(snap->Players["b"].DisconnectedAt, 15);
  EXPECT_TRUE(snap->Positions.empty()) << "live copies carry no samples";
  auto roster = s->Roster();
  EXPECT_TRUE(roster[1].Disconnected);
  ev("rtech.liveapi.PlayerConnected", {{"timestamp", 17}, {"player", P("b", 3)}});
  EXPECT_FALSE(s->Roster()[1].Disconnected);
  EXPECT_EQ(s->LiveSnapshot()->Players["b"].ConnectedAt, 17);
  // A weapon name that is a number and not text clears the weapon in hand instead of keeping the
  // old one.
  ev("rtech.liveapi.WeaponSwitched", {{"timestamp", 18}, {"player", P("a", 2)}, {"newWeapon", 5}});
  EXPECT_EQ(s->LiveSnapshot()->Players["a"].CurrentWeapon, "");

  // Live copies leave the samples out, so they can only be checked after a save has written them.
  ASSERT_TRUE(s->Shutdown(ctx));
  // Two samples of a within the interval gave one; the one 5 s later another.
  auto rows = db_->Query(ctx,
                         "SELECT timestamp, pos_x, pos_y, angles_x, current_health FROM "
                         "position_history ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // The event at 11 carried no position, the one at 12 gives the first sample, 13 falls within the
  // interval, and 14 gives the second.
  EXPECT_EQ((*rows)[0][0], Value(12));
  EXPECT_EQ((*rows)[0][1], Value(1.5));
  EXPECT_EQ((*rows)[0][2], Value(2.0));
  EXPECT_TRUE((*rows)[0][3].IsNull());
  // Health that was not sent stays NULL, so it cannot be confused with a player at 0; the second
  // sample did carry 80.
  EXPECT_TRUE((*rows)[0][4].IsNull());
  EXPECT_EQ((*rows)[1][0], Value(14));
  EXPECT_EQ((*rows)[1][4], Value(80));
}

// Shutdown does not wait for an end event: it saves the held match as it stands, points included,
// and marks it "Interrupted".
TEST_F(SessionTest, ShutdownMidMatchSavesInterrupted) {
  auto s = newSession();
  EXPECT_TRUE(s->Shutdown(ctx)) << "nothing held";
  playShortMatch(*s, 2000);
  int64_t id = s->CurrentMatchID();
  // The end time of an interrupted match is the current time, not one derived from its events near
  // 2000, so it can only be checked against a lower bound.
  int64_t before = base::UnixSeconds(base::Now());
  ASSERT_TRUE(s->Shutdown(ctx));
  EXPECT_EQ(s->Lifecycle(), "inactive");
  EXPECT_EQ(one("SELECT end_state FROM matches WHERE id = ?", {id}), Value("Interrupted"));
  EXPECT_GE(one("SELECT end_timestamp FROM matches WHERE id = ?", {id}).AsInt(), before);
  EXPECT_FALSE(fs::exists(recoveryPath()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM match_player_points WHERE match_id = ?", {id}), 2);
}

TEST_F(SessionTest, ShutdownDuringEndDelayKeepsRecordedEnd) {
  SessionTimings t = timings();
  // Keeps the match in "ending" when the shutdown comes. Shutdown must save at once instead of
  // sitting out the hour, and must not replace the recorded end with "Interrupted".
  t.endDelay = 1h;
  auto s = newSession(t);
  playShortMatch(*s, 3000);
  int64_t id = s->CurrentMatchID();
  endMatch(*s, 3100);
  ASSERT_TRUE(s->Shutdown(ctx));
  EXPECT_EQ(one("SELECT end_state || ':' || end_timestamp FROM matches WHERE id = ?", {id}),
            Value("WinnerDetermined:3100"));
}

TEST_F(SessionTest, BusyDatabaseDuringSaveClearsWithinWindow) {
  auto s = newSession();
  playShortMatch(*s, 4000);
  int64_t id = s->CurrentMatchID();
  endMatch(*s, 4100);
  // Kept for comparison: once the file's content differs from this, the finalisation is past its
  // recovery write and on its way to the database.
  std::string atEnd = velmora::testing::ReadFileOrEmpty(recoveryPath());
  // Another connection holds the write lock when the finalisation begins: it writes
  // the recovery file once more and goes on to the save, which waits for the lock.
  LockedDatabase lock(dir / "match_data.db");
  // Advance and not pass: pass would wait for a save that cannot finish until this same thread
  // releases the lock.
  clock_->Advance(1s);
  ASSERT_TRUE(waitFor([&] {
    return s->Lifecycle() == "finalizing" && velmora::testing::ReadFileOrEmpty(recoveryPath()) != atEnd;
  }));
  lock.Release();
  s->Flush();
  EXPECT_EQ(s->Lifecycle(), "inactive");
  EXPECT_EQ(one("SELECT end_state FROM matches WHERE id = ?", {id}), Value("WinnerDetermined"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM match_player_points WHERE match_id = ?", {id}), 2);
  // Waiting for the lock is part of the first attempt, so a database that is busy for a while does
  // not use up a retry.
  EXPECT_FALSE(logged("match finalization failed"));
}

TEST_F(SessionTest, FailedSaveIsRetriedThenSucceeds) {
  auto s = newSession();
  int hookCalls = 0;
  s->SetFinalizeHook([&](std::shared_ptr<const Snapshot>) { ++hookCalls; });
  playShortMatch(*s, 5000);
  int64_t id = s->CurrentMatchID();
  // Rejects each player row, so a save fails partway while creating matches and reading still
  // work. Dropping the trigger later lets the same save succeed.
  ASSERT_TRUE(db_->Exec(ctx, "CREATE TRIGGER fail_players BEFORE INSERT ON match_players "
                             "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  endMatch(*s, 5100);
  pass(*s, 1s);
  ASSERT_TRUE(logged("match finalization failed"));
  EXPECT_EQ(s->Lifecycle(), "finalize_failed");
  ASSERT_TRUE(db_->Exec(ctx, "DROP TRIGGER fail_players"));
  // 4999 ms and then 1 ms add up to the first retry delay of 5 s; until then the match stays held
  // as failed.
  pass(*s, 4999ms);
  EXPECT_EQ(s->Lifecycle(), "finalize_failed") << "the first retry comes 5 s later";
  pass(*s, 1ms);
  EXPECT_EQ(s->Lifecycle(), "inactive");
  // Two attempts were made, but the hook ran once, so its user sees each saved match a single
  // time.
  EXPECT_EQ(hookCalls, 1);
  EXPECT_TRUE(logged("attempt=1"));
  // The failed attempt left nothing behind: the retry gives two player rows, not rows added to a
  // partial first set.
  EXPECT_EQ(count("SELECT COUNT(*) FROM match_players WHERE match_id = ?", {id}), 2);
}

// A match that cannot be saved must not block recording for good. It stays held with its recovery
// file until the next setup, which sets the file aside, marks the row and goes on.
TEST_F(SessionTest, PersistentFailureStopsRetryingThenNextSetupMovesItAside) {
  auto s = newSession();
  playShortMatch(*s, 6000);
  int64_t id = s->CurrentMatchID();
  std::string uuid = s->LiveSnapshot()->MatchUUID;
  ASSERT_TRUE(db_->Exec(ctx, "CREATE TRIGGER fail_players BEFORE INSERT ON match_players "
                             "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  // Without an end event the match keeps no end time, so the row can be marked.
  ASSERT_TRUE(s->Shutdown(ctx).error().Text().find("disk says no") != std::string::npos);
  EXPECT_EQ(s->Lifecycle(), "finalize_failed");
  // The failed shutdown has not dropped the match, so it can still be saved later. For the same
  // reason WithIdle is refused.
  EXPECT_EQ(s->CurrentMatchID(), id);
  EXPECT_TRUE(fs::exists(recoveryPath()));
  EXPECT_EQ(s->WithIdle([] { return base::Status{}; }).error().Text(),
            std::string(kMatchInProgressText));
  // Events and end events are ignored while the save has failed.
  endMatch(*s, 6100);
  EXPECT_EQ(s->Lifecycle(), "finalize_failed");

  // The trigger is still in place, so the old match still cannot be saved. The setup succeeds
  // nonetheless, because creating a match writes no player rows.
  ASSERT_TRUE(feed(*s, "rtech.liveapi.MatchSetup", setupEvent(7000, "srv-9")));
  EXPECT_TRUE(logged("match could not be saved; moved aside so the next match can be recorded"));
  EXPECT_EQ(s->Lifecycle(), "active");
  EXPECT_NE(s->CurrentMatchID(), id);
  // The failed saves never gave the row an end time, so it is marked.
  EXPECT_EQ(one("SELECT end_state FROM matches WHERE id = ?", {id}), Value("FinalizeFailed"));
  int quarantined = 0;
  // The file is renamed and not deleted, so the match's data is still on disk. The suffix carries
  // the reason, here the failed finalisation.
  for (const auto& e : fs::directory_iterator(dir / "recovery"))
    if (e.path().string().ends_with(".finalize_failed.quarantine")) ++quarantined;
  EXPECT_EQ(quarantined, 1);
  ASSERT_TRUE(db_->Exec(ctx, "DROP TRIGGER fail_players"));
  // The refusal now comes from the new, active match and no longer from the failed one.
  EXPECT_TRUE(s->WithIdle([] { return base::Status{}; }).error().Text() ==
              std::string(kMatchInProgressText));
}

TEST_F(SessionTest, TimedRetriesGiveUpAfterSevenAttempts) {
  auto s = newSession();
  playShortMatch(*s, 8000);
  int64_t id = s->CurrentMatchID();
  ASSERT_TRUE(db_->Exec(ctx, "CREATE TRIGGER fail_players BEFORE INSERT ON match_players "
                             "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  endMatch(*s, 8100);
  pass(*s, 1s);
  // The first attempt runs after the end delay, and these six delays lead to attempts two to
  // seven. Before each step the giving-up line must still be absent, so it can only come from the
  // seventh failure.
  for (auto d : {5s, 10s, 20s, 40s, 60s, 60s}) {
    EXPECT_FALSE(logged("match finalization is not retried again"));
    pass(*s, d);
  }
  EXPECT_TRUE(logged("match finalization is not retried again"));
  EXPECT_EQ(clock_->Pending(), 0u) << "no further attempt is timed";
  EXPECT_EQ(loggedCount("match finalization failed"), 7);
  EXPECT_TRUE(logged("attempt=7"));
  EXPECT_EQ(s->Lifecycle(), "finalize_failed");
  EXPECT_EQ(s->CurrentMatchID(), id);
  ASSERT_TRUE(feed(*s, "rtech.liveapi.MatchSetup", setupEvent(9000, "srv-3")));
  // An end event did arrive at 8100, but its time reaches the row only with a successful save. The
  // row therefore still has no end time and is marked.
  EXPECT_EQ(one("SELECT end_state FROM matches WHERE id = ?", {id}), Value("FinalizeFailed"));
  // A row that already has an end time keeps its end state.
  ASSERT_TRUE(feed(*s, "rtech.liveapi.CharacterSelected",
                        Map{{"timestamp", 9001}, {"player", P("c", 4)}}));
  // Gives the row an end time behind the session's back, as if it had already been finished. The
  // marking must then leave both columns alone.
  ASSERT_TRUE(db_->Exec(ctx, "UPDATE matches SET end_timestamp = 1, end_state = 'Kept' WHERE id = ?",
                        s->CurrentMatchID()));
  ASSERT_TRUE(feed(*s, "rtech.liveapi.MatchSetup", setupEvent(9500, "srv-4")));
  EXPECT_EQ(one("SELECT end_state FROM matches WHERE end_timestamp = 1"), Value("Kept"));
  ASSERT_TRUE(db_->Exec(ctx, "DROP TRIGGER fail_players"));
}

TEST_F(SessionTest, SupersededUnendedFailedMatchIsMarkedFinalizeFailed) {
  auto s = newSession();
  playShortMatch(*s, 6000);
  int64_t id = s->CurrentMatchID();
  ASSERT_TRUE(db_->Exec(ctx, "CREATE TRIGGER fail_players BEFORE INSERT ON match_players "
                             "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  // Here the match is still active when the setup arrives, so its first save attempt is made and
  // fails as part of the setup. The new match goes ahead without waiting for timed retries.
  ASSERT_TRUE(feed(*s, "rtech.liveapi.MatchSetup", setupEvent(7000, "srv-9")));
  EXPECT_EQ(one("SELECT end_state FROM matches WHERE id = ?", {id}), Value("FinalizeFailed"));
  EXPECT_TRUE(logged("match_id=" + std::to_string(id)));
  ASSERT_TRUE(db_->Exec(ctx, "DROP TRIGGER fail_players"));
  ASSERT_TRUE(s->Shutdown(ctx));
}

// Stands in for a crash by destroying the session without Shutdown, then has a new session read
// the file that was left.
TEST_F(SessionTest, RecoverFromCheckpointAfterCrash) {
  SessionTimings t = timings();
  // With no interval between checkpoints each event is written as it comes, so the file holds the
  // whole match and not just its setup.
  t.checkpointInterval = 0s;
  int64_t id = 0;
  {
    auto crashed = newSession(t);
    playShortMatch(*crashed, 10000);
    id = crashed->CurrentMatchID();
    // The session goes away without shutdown, as in a crash.
  }
  ASSERT_TRUE(fs::exists(recoveryPath()));
  auto s = newSession();
  int hookCalls = 0;
  s->SetFinalizeHook([&](std::shared_ptr<const Snapshot>) { ++hookCalls; });
  // Recover saves before it returns, so neither a flush nor a step of the clock is needed before
  // the checks.
  ASSERT_TRUE(s->Recover(ctx));
  // A recovered match does not run the finalize hook, unlike one that ends during normal
  // recording.
  EXPECT_EQ(hookCalls, 0);
  EXPECT_EQ(s->Lifecycle(), "inactive");
  EXPECT_FALSE(fs::exists(recoveryPath()));
  EXPECT_EQ(one("SELECT end_state FROM matches WHERE id = ?", {id}), Value("Interrupted"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM combat_events WHERE match_id = ?", {id}), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM match_player_points WHERE match_id = ?", {id}), 2);
  // Nothing left: a second start finds no file.
  EXPECT_TRUE(s->Recover(ctx));
}

TEST_F(SessionTest, RecoverKeepsRecordedEndAndQuarantinesDeletedMatch) {
  SessionTimings t = timings();
  t.endDelay = 1h;
  {
    auto crashed = newSession(t);
    playShortMatch(*crashed, 11000);
    // The end is checkpointed at once whatever the interval, so this file is complete without
    // setting the interval to 0.
    endMatch(*crashed, 11100);
  }
  auto s = newSession();
  ASSERT_TRUE(s->Recover(ctx));
  EXPECT_EQ(one("SELECT end_state || ':' || end_timestamp FROM matches"),
            Value("WinnerDetermined:11100"));

  {
    auto crashed = newSession(t);
    playShortMatch(*crashed, 12000);
    int64_t id = crashed->CurrentMatchID();
    // The recovery file now points to a row that is gone. Recover must neither create it again nor
    // fail the start, so it sets the file aside and reports success.
    ASSERT_TRUE(db_->Exec(ctx, "DELETE FROM matches WHERE id = ?", id));
  }
  ASSERT_TRUE(s->Recover(ctx));
  EXPECT_TRUE(logged("recovery snapshot belongs to a match that no longer exists"));
  EXPECT_FALSE(fs::exists(recoveryPath()));
  int quarantined = 0;
  for (const auto& e : fs::directory_iterator(dir / "recovery"))
    if (e.path().string().ends_with(".match_missing.quarantine")) ++quarantined;
  EXPECT_EQ(quarantined, 1);
}

TEST_F(SessionTest, RecoverWithFailingSaveHoldsMatch) {
  {
    SessionTimings t = timings();
    t.checkpointInterval = 0s;
    auto crashed = newSession(t);
    playShortMatch(*crashed, 13000);
  }
  ASSERT_TRUE(db_->Exec(ctx, "CREATE TRIGGER fail_players BEFORE INSERT ON match_players "
                             "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  auto s = newSession();
  EXPECT_FALSE(s->Recover(ctx));
  // The recovered match becomes the held one, in the same state as after a failed live save, so
  // the normal ways of saving it again apply.
  EXPECT_EQ(s->Lifecycle(), "finalize_failed");
  ASSERT_TRUE(db_->Exec(ctx, "DROP TRIGGER fail_players"));
  // Shutdown tries the save once more; with the trigger gone it succeeds, and the state stays
  // "Interrupted" as no end was ever recorded.
  ASSERT_TRUE(s->Shutdown(ctx));
  EXPECT_EQ(s->Lifecycle(), "inactive");
  EXPECT_EQ(one("SELECT end_state FROM matches"), Value("Interrupted"));
}

// Calls persist directly. Saving has to replace a match's earlier rows instead of adding to them,
// because the same match may be saved again by a retry or after a restart.
TEST_F(SessionTest, SaveTwiceGivesOneCopyAndIdentityChecks) {
  auto s = newSession();
  playShortMatch(*s, 14000);
  Snapshot snap = *s->LiveSnapshot();
  ASSERT_TRUE(s->persist(ctx, snap));
  ASSERT_TRUE(s->persist(ctx, snap));
  EXPECT_EQ(count("SELECT COUNT(*) FROM match_players"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM match_player_points"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM combat_events"), 4);

  Snapshot bad = snap;
  // An id of 0 means no match and is turned down as invalid, a different error from a mismatch.
  bad.MatchID = 0;
  EXPECT_EQ(s->persist(ctx, bad).error().Text(), "invalid match snapshot");
  bad = snap;
  bad.MatchID = snap.MatchID + 100;
  // The row is found by its MatchUUID and its id is then compared. An id that is off by 100 with
  // the right UUID is a mismatch, while an unknown UUID below finds no row at all.
  EXPECT_EQ(s->persist(ctx, bad).error().Text(), "match identity changed before finalization");
  bad = snap;
  bad.MatchUUID = "missing";
  EXPECT_TRUE(s->persist(ctx, bad).error().Is(database::ErrNoRows));
  // The copies above were saved past the session, so it still holds its own match and has to be
  // shut down.
  ASSERT_TRUE(s->Shutdown(ctx));
}

// Covers rows that are easily lost or made up in a save: observers, players the match does not
// know, weapons without a name and values that were not sent.
TEST_F(SessionTest, SaveRowsForObserversItemsAndStrangers) {
  auto s = newSession();
  ASSERT_TRUE(feed(*s, "rtech.liveapi.MatchSetup", setupEvent(100)));
  auto ev = [&](const char* type, Map m) { ASSERT_TRUE(feed(*s, type, m)); };
  ev("rtech.liveapi.CharacterSelected", {{"timestamp", 101}, {"player", P("obs", 1)}});
  ev("rtech.liveapi.InventoryUse",
     {{"timestamp", 102}, {"player", P("a", 2)}, {"item", "Med Kit"}, {"quantity", 1}});
  ev("rtech.liveapi.GrenadeThrown",
     {{"timestamp", 103}, {"player", P("a", 2)}, {"linkedEntity", "Frag Grenade"}});
  ev("rtech.liveapi.PlayerAbilityUsed",
     {{"timestamp", 104}, {"player", P("a", 2)}, {"linkedEntity", "Ultimate"}});
  ev("rtech.liveapi.ObserverSwitched",
     {{"timestamp", 105}, {"observer", P("obs", 1)}, {"target", P("a", 2)}});
  ev("rtech.liveapi.RingStartClosing",
     {{"timestamp", 106}, {"stage", 1}, {"center", Map{{"x", 1.0}, {"y", 2.0}}}});
  Snapshot snap = *s->LiveSnapshot();
  // Adds an item event and an inventory for a hash that is not among the players, which the events
  // above would not produce.
  snap.Items.push_back(ItemEvent{"stranger", 107, 1, "use", "Syringe", 1});
  snap.Inventories["stranger"] = {{"Syringe", 2}};
  // Indexing creates the entry, so the snapshot now holds a nameless weapon without any figures;
  // it must not become a weapon row.
  snap.Players["a"].Weapons[""].Kills = 0;
  ASSERT_TRUE(s->persist(ctx, snap));
  // The observer and a get rows; the stranger's item and inventory do not turn it into a player.
  EXPECT_EQ(count("SELECT COUNT(*) FROM match_players"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM match_player_points"), 1) << "observers are not scored";
  EXPECT_EQ(count("SELECT COUNT(*) FROM player_combat_stats"), 2);
  // Only a's Med Kit is kept: an item event needs a player row to belong to.
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_usage"), 1);
  // Both kinds of event share one table, where the event type tells a thrown grenade from an
  // ultimate.
  EXPECT_EQ(one("SELECT group_concat(event_type || '=' || linked_entity) FROM ability_events"),
            Value("grenade=Frag Grenade,ultimate=Ultimate"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM weapon_stats"), 0);
  // An inventory, unlike an item event, is kept for an unknown player, with the hash as its only
  // link.
  EXPECT_TRUE(one("SELECT match_player_id FROM player_inventory_snapshots WHERE nucleus_hash = "
                  "'stranger'")
                  .IsNull());
  EXPECT_EQ(one("SELECT inventory_json FROM player_inventory_snapshots WHERE nucleus_hash = 'a'"),
            Value("[{\"item\":\"P2020\",\"quantity\":1}]"));
  // The display number is one less than the team id in the events: a plays in team 2, shown as 1.
  EXPECT_EQ(one("SELECT target_display_team_id FROM observer_view_history"), Value(1));
  // The event's center has no z, so that column stays NULL while x and y are stored as sent.
  EXPECT_EQ(one("SELECT center_x || ',' || center_y || ',' || ifnull(center_z, 'null') FROM ring_events"),
            Value("1.0,2.0,null"));
  ASSERT_TRUE(s->Shutdown(ctx));
}

// The point settings are fixed when the match is set up, so changing the tournament during play
// cannot change how the match is scored.
TEST_F(SessionTest, TournamentSettingsAndRecordingContext) {
  points::Settings seven = points::DefaultSettings();
  seven.Basic.Kill = 7;
  std::string sevenJSON = points::EncodeSettings(seven);
  // Both tournaments exist, but only the active one may be tied to the match; the settings of the
  // inactive one are never read here.
  ASSERT_TRUE(db_->Exec(ctx,
                        "INSERT INTO tournaments (name, point_settings, is_active) VALUES "
                        "('inactive', '{}', 0), ('cup', ?, 1)",
                        sevenJSON));
  int64_t tid = one("SELECT id FROM tournaments WHERE name = 'cup'").AsInt();
  // The shared context carries the same settings as the tournament itself. As the two agree, its
  // JSON is copied to the match character for character.
  ASSERT_TRUE(db_->Exec(ctx,
                        "INSERT INTO tournament_shared_context (tournament_id, context_json, "
                        "point_settings) VALUES (?, ?, ?)",
                        tid, R"({"revision":4,"item_candidates":{"Med Kit":true}})", sevenJSON));
  auto s = newSession();
  playShortMatch(*s, 20000);
  int64_t id = s->CurrentMatchID();
  EXPECT_EQ(s->LiveSnapshot()->TournamentID, tid);
  EXPECT_EQ(one("SELECT tournament_id FROM matches WHERE id = ?", {id}), Value(tid));
  EXPECT_EQ(one("SELECT context_json FROM match_recording_context WHERE match_id = ?", {id}),
            Value(R"({"revision":4,"item_candidates":{"Med Kit":true}})"));

  // Later changes of the tournament do not reach the frozen settings.
  points::Settings nine = points::DefaultSettings();
  nine.Basic.Kill = 9;
  ASSERT_TRUE(db_->Exec(ctx, "UPDATE tournaments SET point_settings = ? WHERE id = ?",
                        points::EncodeSettings(nine), tid));
  auto snap = s->LiveSnapshot();
  auto eff = s->EffectivePointSettings(ctx, &*snap);
  ASSERT_TRUE(eff) << eff.error().Text();
  // The tournament now says 9, yet the settings fixed at setup still give 7 for a kill.
  EXPECT_EQ(eff->Basic.Kill, 7);
  ASSERT_TRUE(s->Shutdown(ctx));
  // The save scores with the same fixed settings: one kill at 7 points.
  EXPECT_EQ(one("SELECT kill_points FROM match_player_points WHERE nucleus_hash = 'a'"), Value(7));

  // A second match records the drift of the local settings.
  auto s2 = newSession();
  ASSERT_TRUE(feed(*s2, "rtech.liveapi.MatchSetup", setupEvent(30000)));
  // The tournament now has 9 per kill while its shared context still has 7. The two no longer
  // agree, so the match records the change and carries no revision, since revision 4 would not
  // describe its settings.
  EXPECT_EQ(one("SELECT json_extract(context_json, '$.integrity') || ':' || "
                "ifnull(json_extract(context_json, '$.revision'), 'null') FROM "
                "match_recording_context WHERE match_id = ?",
                {s2->CurrentMatchID()}),
            Value("local_settings_changed:null"));
  ASSERT_TRUE(s2->Shutdown(ctx));
}

// Walks through where settings come from when none were fixed at setup: the snapshot's own
// tournament, then the tournament on the match's row, then the global settings.
TEST_F(SessionTest, EffectiveSettingsWithoutFrozenContext) {
  auto s = newSession();
  // No snapshot: the global settings.
  auto global = s->EffectivePointSettings(ctx, nullptr);
  ASSERT_TRUE(global);
  EXPECT_EQ(*global, calc_->Settings());

  points::Settings five = points::DefaultSettings();
  five.Basic.Kill = 5;
  ASSERT_TRUE(db_->Exec(ctx, "INSERT INTO tournaments (name, point_settings) VALUES ('t', ?)",
                        points::EncodeSettings(five)));
  int64_t tid = one("SELECT id FROM tournaments").AsInt();
  ASSERT_TRUE(feed(*s, "rtech.liveapi.MatchSetup", setupEvent(100)));
  Snapshot snap = *s->LiveSnapshot();
  // The tournament was inserted without being made active, so the setup did not pick it up.
  EXPECT_EQ(snap.TournamentID, 0);
  // The row was moved into the tournament after setup: its settings score the match.
  ASSERT_TRUE(db_->Exec(ctx, "UPDATE matches SET tournament_id = ? WHERE id = ?", tid, snap.MatchID));
  auto eff = s->EffectivePointSettings(ctx, &snap);
  ASSERT_TRUE(eff);
  EXPECT_EQ(eff->Basic.Kill, 5);
  // Bad settings text is an error.
  ASSERT_TRUE(db_->Exec(ctx, "UPDATE tournaments SET point_settings = 'nope'"));
  auto bad = s->EffectivePointSettings(ctx, &snap);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("decode tournament point settings: "));
  // A tournament that no longer exists gives the global settings.
  snap.TournamentID = tid + 50;
  auto gone = s->EffectivePointSettings(ctx, &snap);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, calc_->Settings());
  // Takes the row out of the tournament with the unreadable settings before Shutdown saves and
  // scores the match.
  ASSERT_TRUE(db_->Exec(ctx, "UPDATE matches SET tournament_id = NULL"));
  ASSERT_TRUE(s->Shutdown(ctx));
}

TEST_F(SessionTest, WithIdleRunsOnlyWithoutMatch) {
  auto s = newSession();
  int runs = 0;
  EXPECT_TRUE(s->WithIdle([&] {
    ++runs;
    return base::Status{};
  }));
  ASSERT_TRUE(feed(*s, "rtech.liveapi.MatchSetup", setupEvent(1)));
  EXPECT_FALSE(s->WithIdle([&] {
    ++runs;
    return base::Status{};
  }));
  // The refused call must not run the function at all, so the count stays at the first call's 1.
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(s->Shutdown(ctx));
  // Once the match is shut down the function runs again, and its own error comes back unchanged.
  EXPECT_EQ(s->WithIdle([&] { return base::Status(base::Fail("inner")); }).error().Text(), "inner");
}

TEST_F(SessionTest, CreateMatchFailureKeepsInactive) {
  auto s = newSession();
  ASSERT_TRUE(db_->Exec(ctx, "CREATE TRIGGER no_matches BEFORE INSERT ON matches "
                             "BEGIN SELECT RAISE(ABORT, 'nope'); END"));
  // The insert fails on the worker, so this error reaches the test through the hook and not
  // through Handle.
  auto st = feed(*s, "rtech.liveapi.MatchSetup", setupEvent(1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("create match: ")) << st.error().Text();
  EXPECT_EQ(s->Lifecycle(), "inactive");
  // With no match created, events that follow the failed setup are ignored like any others outside
  // a match.
  EXPECT_TRUE(feed(*s, "rtech.liveapi.PlayerKilled", Map{{"victim", P("b", 3)}}));
  EXPECT_FALSE(fs::exists(recoveryPath()));
}


// The setup and the end are written to the recovery file at once; events in between wait for the
// interval, which is too long here to pass.
TEST_F(SessionTest, CheckpointsAtSetupEndAndThrottled) {
  SessionTimings t = timings();
  t.endDelay = 1h;
  t.checkpointInterval = 1h;
  auto s = newSession(t);
  ASSERT_TRUE(feed(*s, "rtech.liveapi.MatchSetup", setupEvent(100)));
  std::string atSetup = velmora::testing::ReadFileOrEmpty(recoveryPath());
  ASSERT_FALSE(atSetup.empty());
  ASSERT_TRUE(feed(*s, "rtech.liveapi.PlayerAssist",
                        Map{{"timestamp", 101}, {"assistant", P("a", 2)}, {"victim", P("b", 3)}}));
  EXPECT_EQ(velmora::testing::ReadFileOrEmpty(recoveryPath()), atSetup) << "throttled";
  endMatch(*s, 102);
  auto loaded = RecoveryStore(recoveryPath()).Load();
  ASSERT_TRUE(loaded && *loaded);
  // The assist that was held back is in the file as well, because a checkpoint writes the whole
  // match and not just the latest change.
  EXPECT_EQ((*loaded)->Players.at("a").Assists, 1);
  EXPECT_EQ((*loaded)->EndTimestamp, 102);
  EXPECT_EQ((*loaded)->Winners, std::vector<std::string>{"a"});
  ASSERT_TRUE(s->Shutdown(ctx));
}

// Events the throttle held back reach the recovery file once the interval has passed,
// without a further event; a match that was saved meanwhile gets no late checkpoint.
TEST_F(SessionTest, HeldBackCheckpointIsWrittenAfterTheIntervalWithoutFurtherEvents) {
  SessionTimings t = timings();
  t.endDelay = 1h;
  t.checkpointInterval = 2s;
  auto s = newSession(t);
  ASSERT_TRUE(feed(*s, "rtech.liveapi.MatchSetup", setupEvent(100)));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(feed(*s, "rtech.liveapi.PlayerAssist",
                     Map{{"timestamp", 101 + i}, {"assistant", P("a", 2)}, {"victim", P("b", 3)}}));
  auto assistsInFile = [&] {
    auto loaded = RecoveryStore(recoveryPath()).Load();
    // Gives -1 for a missing or unreadable file as well as for a file without a, so it cannot be
    // confused with a recorded count.
    if (!loaded || !*loaded || !(*loaded)->Players.count("a")) return int64_t{-1};
    return (*loaded)->Players.at("a").Assists;
  };
  EXPECT_EQ(assistsInFile(), -1) << "held back";
  pass(*s, 1999ms);
  EXPECT_EQ(assistsInFile(), -1) << "still held back";
  pass(*s, 1ms);
  // One write brings all three assists, as the checkpoint takes the match as it stands when it
  // comes due.
  EXPECT_EQ(assistsInFile(), 3);

  // Held back again, then the match is shut down before the interval has passed.
  ASSERT_TRUE(feed(*s, "rtech.liveapi.PlayerAssist",
                   Map{{"timestamp", 110}, {"assistant", P("a", 2)}, {"victim", P("b", 3)}}));
  ASSERT_TRUE(s->Shutdown(ctx));
  EXPECT_FALSE(fs::exists(recoveryPath()));
  pass(*s, 2s);  // past the interval: nothing is written for it
  EXPECT_FALSE(fs::exists(recoveryPath()));
  // The three assists from the loop and the one still held back at shutdown: the save works from
  // memory, not from the last checkpoint.
  EXPECT_EQ(count("SELECT s.assists FROM player_combat_stats s JOIN match_players p ON p.id = "
                  "s.match_player_id WHERE p.nucleus_hash = 'a'"),
            4);
}

// A held-back checkpoint that comes due while the worker is busy, with the match's
// finalisation or the next match's setup queued behind it, writes nothing: its copy
// of the match would replace what they left in the recovery file (the saved match
// would come back at the next start, or a crash during the next match would restore
// the old one).
TEST_F(SessionTest, LateCheckpointQueuedAheadOfAFinalisationOrSetupWritesNothing) {
  // Both rounds share the fixture's database and recovery path, so each uses its own start time
  // and ends with a shutdown that clears the file.
  for (bool nextSetup : {false, true}) {
    SCOPED_TRACE(nextSetup ? "next match's setup" : "finalisation");
    SessionTimings t = timings();
    t.checkpointInterval = 1s;
    t.endDelay = 2s;
    auto s = newSession(t);
    int64_t t0 = nextSetup ? 2000 : 1000;
    ASSERT_TRUE(feed(*s, "rtech.liveapi.MatchSetup", setupEvent(t0)));
    int64_t held = s->CurrentMatchID();
    // Lets the interval since the setup's checkpoint run out, so that the next event is written at
    // once and not held back.
    pass(*s, 1s);

    // The worker is held by the next checkpoint it writes: a file where the recovery
    // folder should be makes that write fail, and the error hook (on the worker) waits
    // until the test lets it go.
    fs::remove_all(dir / "recovery");
    velmora::testing::WriteFileOrDie(dir / "recovery", "not a folder");
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> errors{0};
    s->SetEventErrorHook([&](liveapi::EventType, const base::Error&) {
      // Only the first error may block: setting the promise a second time would throw.
      if (errors++ == 0) {
        entered.set_value();
        released.wait();
      }
    });
    if (nextSetup) {  // the interval has passed: checkpointed at once
      // Handle and not feed: feed would wait for the worker, which is about to be held by the
      // hook, and the test would never reach the release.
      ASSERT_TRUE(s->Handle(ctx, "rtech.liveapi.PlayerAssist",
                            Map{{"timestamp", t0 + 1}, {"assistant", P("a", 2)}, {"victim", P("b", 3)}}));
    } else {  // the end is checkpointed at once; finalised 2 s later
      ASSERT_TRUE(s->Handle(ctx, "rtech.liveapi.MatchStateEnd",
                            Map{{"timestamp", t0 + 1}, {"state", "WinnerDetermined"}, {"winners", List{P("a", 2)}}}));
    }
    // From here on the worker is known to be inside the hook, so everything that follows is queued
    // behind it.
    entered.get_future().wait();

    // Held back: its checkpoint comes due 1 s later, while the worker is still held.
    ASSERT_TRUE(s->Handle(ctx, "rtech.liveapi.PlayerAssist",
                          Map{{"timestamp", t0 + 2}, {"assistant", P("a", 2)}, {"victim", P("b", 3)}}));
    // Reaches both timers in order: the held-back checkpoint is due after 1 s and, in the first
    // round, the finalisation after 2 s.
    clock_->Advance(2s);  // the held-back checkpoint, then the finalisation, are queued
    if (nextSetup) {
      ASSERT_TRUE(s->Handle(ctx, "rtech.liveapi.MatchSetup", setupEvent(t0 + 10, "srv-2")));
    }
    // The blocking file has to go before the worker does. Otherwise the late checkpoint would fail
    // for want of a folder, and the test could not show that it chose not to write.
    fs::remove(dir / "recovery");
    release.set_value();
    s->Flush();
    // Only the write that held the worker failed; the late checkpoint did not even try.
    EXPECT_EQ(errors, 1);

    auto loaded = RecoveryStore(recoveryPath()).Load();
    ASSERT_TRUE(loaded) << loaded.error().Text();
    if (nextSetup) {
      EXPECT_NE(s->CurrentMatchID(), held);
      ASSERT_TRUE(*loaded) << "the new match's checkpoint stays";
      EXPECT_EQ((*loaded)->MatchID, s->CurrentMatchID());
      EXPECT_EQ(one("SELECT end_state FROM matches WHERE id = ?", {held}), Value("SupersededByMatchSetup"));
    } else {
      EXPECT_EQ(s->Lifecycle(), "inactive");
      EXPECT_FALSE(*loaded) << "the saved match's file stays removed";
      EXPECT_EQ(one("SELECT end_state FROM matches WHERE id = ?", {held}), Value("WinnerDetermined"));
    }
    // In the setup round both assists count, giving 2. In the other round the first event was the
    // match end, so only the later one counts, which also shows that events are still taken while
    // the match is ending.
    EXPECT_EQ(one("SELECT s.assists FROM player_combat_stats s JOIN match_players p ON p.id = "
                  "s.match_player_id WHERE p.match_id = ? AND p.nucleus_hash = 'a'",
                  {held}),
              Value(nextSetup ? 2 : 1));
    ASSERT_TRUE(s->Shutdown(ctx));
  }
}

TEST_F(SessionTest, FailedCheckpointKeepsRecording) {
  // A file where the recovery folder should be makes every checkpoint fail.
  velmora::testing::WriteFileOrDie(dir / "recovery", "not a folder");
  auto s = newSession();
  auto st = feed(*s, "rtech.liveapi.MatchSetup", setupEvent(100));
  // The error is reported although the match was created: losing the recovery file must not stop
  // the recording.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("save recovery checkpoint: ")) << st.error().Text();
  EXPECT_EQ(s->Lifecycle(), "active");
  (void)feed(*s, "rtech.liveapi.PlayerAssist",
                  Map{{"timestamp", 101}, {"assistant", P("a", 2)}, {"victim", P("b", 3)}});
  EXPECT_EQ(s->LiveSnapshot()->Players.at("a").Assists, 1);
  ASSERT_TRUE(s->Shutdown(ctx));
  // Saving begins with another recovery write, which fails here too. That is logged, and the save
  // to the database goes ahead.
  EXPECT_TRUE(logged("could not update the recovery snapshot before saving the match"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM match_players"), 1);
}

TEST_F(SessionTest, NaNPositionDoesNotFailTheSave) {
  auto s = newSession();
  playShortMatch(*s, 4500);
  int64_t id = s->CurrentMatchID();
  // SQLite stores a NaN as NULL, so an unchecked coordinate would not come back as a number. The
  // save is expected to write 0.0 in its place and leave y as it is.
  Map pos{{"x", std::nan("")}, {"y", 1.0}, {"z", 2.0}};
  ASSERT_TRUE(feed(*s, "rtech.liveapi.CharacterSelected",
                        Map{{"timestamp", 4501}, {"player", P("a", 2, {{"pos", pos}})}}));
  endMatch(*s, 4600);
  pass(*s, 1s);
  ASSERT_EQ(s->Lifecycle(), "inactive");
  EXPECT_FALSE(logged("match finalization failed"));
  EXPECT_EQ(one("SELECT pos_x || ',' || pos_y FROM position_history WHERE match_id = ?", {id}),
            Value("0.0,1.0"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM match_player_points WHERE match_id = ?", {id}), 2);
}

// Another program holding the database's write lock: what the recorder is handed
// meanwhile never waits for it. The setup and the events behind it wait on the
// recorder's worker and land in arrival order once the lock is gone; the checkpoints
// are written in the order they were taken, so the file ends with the latest.
TEST_F(SessionTest, ABusyDatabaseNeverHoldsUpTheEventsAndTheyLandInOrder) {
  SessionTimings t = timings();
  t.endDelay = 1h;
  auto s = newSession(t);
  // Taken before the setup, so the very first queued job, creating the match row, is the one that
  // waits.
  LockedDatabase lock(dir / "match_data.db");
  // Shots count for the weapon in hand: applied out of order, they would land on the
  // other weapon.
  std::vector<std::pair<std::string, Map>> events = {
      {"rtech.liveapi.MatchSetup", setupEvent(100)},
      {"rtech.liveapi.WeaponSwitched", Map{{"timestamp", 101}, {"player", P("a", 2)}, {"newWeapon", "R-99"}}},
      {"rtech.liveapi.AmmoUsed", Map{{"timestamp", 102}, {"player", P("a", 2)}, {"amountUsed", 3}}},
      {"rtech.liveapi.WeaponSwitched", Map{{"timestamp", 103}, {"player", P("a", 2)}, {"newWeapon", "Flatline"}}},
      {"rtech.liveapi.AmmoUsed", Map{{"timestamp", 104}, {"player", P("a", 2)}, {"amountUsed", 5}}},
      {"rtech.liveapi.PlayerKilled",
       Map{{"timestamp", 105}, {"attacker", P("a", 2)}, {"victim", P("b", 3)}, {"weapon", "Flatline"}}},
      {"rtech.liveapi.MatchStateEnd",
       Map{{"timestamp", 106}, {"state", "WinnerDetermined"}, {"winners", List{P("a", 2)}}}},
  };
  // Handle alone has to return while the lock is held. A feed here would wait for the worker and
  // block on the lock that this thread owns.
  for (const auto& [type, data] : events) ASSERT_TRUE(s->Handle(ctx, type, data)) << type;
  // Every event was taken while the lock is still held: nothing is recorded yet.
  EXPECT_EQ(s->Lifecycle(), "inactive");
  EXPECT_EQ(s->CurrentMatchID(), 0);
  EXPECT_FALSE(fs::exists(recoveryPath()));

  lock.Release();
  s->Flush();
  EXPECT_EQ(s->Lifecycle(), "ending");
  auto held = s->LiveSnapshot();
  ASSERT_TRUE(held);
  EXPECT_GT(held->MatchID, 0);
  // 3 shots before the second switch and 5 after it; swapped or merged figures would mean that
  // events overtook each other.
  EXPECT_EQ(held->Players.at("a").Weapons.at("R-99").ShotsFired, 3);
  EXPECT_EQ(held->Players.at("a").Weapons.at("Flatline").ShotsFired, 5);
  EXPECT_EQ(held->Players.at("a").Kills, 1);
  auto loaded = RecoveryStore(recoveryPath()).Load();
  ASSERT_TRUE(loaded && *loaded);
  // The end was the last event, so finding it in the file shows that no older checkpoint was
  // written after it.
  EXPECT_EQ((*loaded)->EndTimestamp, 106);
  EXPECT_EQ((*loaded)->EndState, "WinnerDetermined");
  EXPECT_EQ((*loaded)->Players.at("a").Kills, 1);
  EXPECT_FALSE(logged("failed"));
}

// A shutdown while the worker still waits for the database runs what was queued
// first: the match is created with every event queued behind its setup, then saved as
// interrupted, and its recovery file is cleared.
TEST_F(SessionTest, ShutdownSavesWhatTheWorkerHasQueued) {
  auto s = newSession();
  auto lock = std::make_unique<LockedDatabase>(dir / "match_data.db");
  ASSERT_TRUE(s->Handle(ctx, "rtech.liveapi.MatchSetup", setupEvent(200)));
  ASSERT_TRUE(s->Handle(ctx, "rtech.liveapi.PlayerKilled",
                        Map{{"timestamp", 201}, {"attacker", P("a", 2)}, {"victim", P("b", 3)}, {"weapon", "R-99"}}));
  EXPECT_EQ(s->Lifecycle(), "inactive");
  base::Status shut;
  // Shutdown waits for the queue, and the queue waits for the lock, so it needs its own thread
  // while this one releases. It may start before or after the release; the outcome is the same.
  std::thread stopping([&] { shut = s->Shutdown(ctx); });
  lock->Release();
  stopping.join();
  // Written by the other thread and read only after the join, so it needs no lock.
  ASSERT_TRUE(shut) << shut.error().Text();
  EXPECT_EQ(s->Lifecycle(), "inactive");
  EXPECT_EQ(one("SELECT end_state FROM matches WHERE server_id = 'srv-1'"), Value("Interrupted"));
  EXPECT_EQ(one("SELECT c.kills FROM player_combat_stats c JOIN match_players p ON p.id = c.match_player_id "
                "WHERE p.nucleus_hash = 'a'"),
            Value(int64_t{1}));
  EXPECT_FALSE(fs::exists(recoveryPath()));
}

// The recorder's own timer threads: a timed attempt that fails while the recorder is
// destroyed starts no retry thread that nobody would join, and one that failed just
// before has its retry stopped and joined. Either way one attempt is made, and the
// destruction returns although the retry would come only an hour later.
TEST_F(SessionTest, DestroyedDuringTimedAttemptLeavesNoRetryBehind) {
  // The default timings and not timings(): this test is about the real timer threads, which the
  // manual clock would replace.
  SessionTimings t;
  t.endDelay = 1ms;
  // Long enough that a destructor waiting for the retry, instead of stopping it, would plainly
  // hang the test.
  t.retryDelays = {1h};
  t.recoveryFilePause = 1ms;
  auto s = newSession(t);
  playShortMatch(*s, 4700);
  ASSERT_TRUE(db_->Exec(ctx, "CREATE TRIGGER fail_players BEFORE INSERT ON match_players "
                             "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  // Another connection holds the write lock, so the timed attempt is still saving
  // (and then fails) when the recorder is destroyed.
  LockedDatabase lock(dir / "match_data.db");
  endMatch(*s, 4800);
  // The attempt is started by a real timer, so the test has to wait until it is under way before
  // destroying the session.
  ASSERT_TRUE(waitFor([&] { return s->Lifecycle() == "finalizing"; }));
  // The destruction waits for the attempt, which fails once the lock is gone.
  std::thread destroying([&] { s.reset(); });
  lock.Release();
  destroying.join();
  // The attempt that was running is allowed to finish and fail, which gives exactly one line; no
  // second attempt follows it.
  EXPECT_EQ(loggedCount("match finalization failed"), 1);
  EXPECT_FALSE(logged("attempt=2"));
}

}  // namespace
}  // namespace velmora::matchstate
