// Matches recorded by the real program: the fake game plays into a running velmora
// and the tests read what landed in its database file and recovery folder.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "database/database.h"
#include "points/match_points_store.h"
#include "points/settings.h"
#include "tests/e2e/program_test.h"
#include "tests/e2e/velmora_process.h"
#include "tests/support/fake_game.h"
#include "tests/support/match_generator.h"
#include "tests/support/testsupport.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Map;

class MatchRecording : public ProgramTest {
 protected:
  void SetUp() override {
    app_ = std::make_unique<VelmoraProcess>(dir_.path());
    StartProgram();
  }
  void StartProgram(std::map<std::string, std::string> env = {}) {
    ProgramTest::StartProgram(std::move(env));
    sent_ = 0;
    handledBefore_ = RawLogLines();
  }

  // Sends the rest of m (the first sent events already went) while another program
  // holds the database's write lock; the returned handle keeps it until it commits.
  // Nothing when the lock could not be taken.
  sqlite3* EndWhileLocked(const GeneratedMatch& m, size_t sent) {
    sqlite3* other = nullptr;
    EXPECT_EQ(sqlite3_open_v2(app_->paths().db().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    if (sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(other);
      sqlite3_close(other);
      return nullptr;
    }
    Send(std::vector<GameEvent>(m.Events.begin() + static_cast<std::ptrdiff_t>(sent), m.Events.end()));
    WaitHandled();
    return other;
  }

  void Send(const std::vector<GameEvent>& events) {
    ASSERT_TRUE(SendEvents(*game_, events).has_value());
    sent_ += events.size();
  }

  // Every event sent so far has been through the whole event road: events are handled
  // one at a time in arrival order, and the raw event log keeps one line per event.
  void WaitHandled() {
    // A whole match is some 20,000 events: allow a loaded machine minutes for them.
    ASSERT_TRUE(Eventually([&] { return RawLogLines() >= handledBefore_ + sent_; }, std::chrono::minutes(3)))
        << "handled " << RawLogLines() - handledBefore_ << " of " << sent_ << "\n" << app_->Output();
  }

  size_t RawLogLines() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app_->paths().data / "logs", ec)) {
      if (e.path().extension() != ".jsonl") continue;
      std::string text = ReadFileOrEmpty(e.path());
      n += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    return n;
  }

  // Waits until the match of this server has its end state saved with its points.
  void WaitSaved(const std::string& serverID, const std::string& endState,
                 std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    ASSERT_TRUE(Eventually([&] {
      DatabaseFile db(app_->paths().db());
      return db.Scalar("SELECT COUNT(*) FROM matches WHERE server_id = '" + serverID + "' AND end_state = '" +
                       endState + "'") == "1";
    }, wait)) << serverID << " never saved as " << endState << "\n"
        << app_->Output();
  }

  // One figure of every player in the recovery file, by player; empty without a file.
  std::map<std::string, int64_t> InRecoveryFile(const std::string& field) const {
    std::map<std::string, int64_t> out;
    auto doc = base::ParseJSON(ReadFileOrEmpty(app_->paths().recovery()), base::NumberMode::Double);
    const base::Value* players = doc ? doc->Find("snapshot") : nullptr;
    players = players ? players->Find("players") : nullptr;
    if (!players || !players->IsMap()) return out;
    for (const auto& [hash, p] : players->AsMap()) {
      const base::Value* v = p.Find(field);
      out[hash] = v && v->IsDouble() ? static_cast<int64_t>(v->AsDouble()) : 0;
    }
    return out;
  }

  size_t sent_ = 0;
  size_t handledBefore_ = 0;
};

// An event the recorder applies no rule to; sent last, it marks that everything
// before it was handled.
GameEvent Fence(int64_t t) { return GameEvent{"rtech.liveapi.ObserverAnnotation", Map{{"timestamp", t}, {"annotationSerial", 1}}}; }

TEST_F(MatchRecording, ShortMatchLandsWithRowsAndPoints) {
  auto m = ShortMatch();
  Send(m.Events);
  WaitSaved(m.ServerID, "Resolution");
  // The save is one transaction: rows and points appear together.
  DatabaseFile db(app_->paths().db());
  auto matches = db.Query("SELECT id, map, server_id, playlist_name, datacenter, aim_assist_on, start_timestamp, "
                          "end_timestamp, end_state, tournament_id FROM matches");
  ASSERT_EQ(matches.size(), 1u) << db.error();
  EXPECT_EQ(matches[0]["map"], "mp_rr_canyonlands_hu");
  EXPECT_EQ(matches[0]["playlist_name"], "Custom Duos");
  EXPECT_EQ(matches[0]["datacenter"], "tokyo");
  EXPECT_EQ(matches[0]["aim_assist_on"], "1");
  EXPECT_EQ(matches[0]["start_timestamp"], std::to_string(m.StartTimestamp));
  EXPECT_EQ(matches[0]["end_timestamp"], std::to_string(m.EndTimestamp));
  EXPECT_EQ(matches[0]["tournament_id"], "");

  struct Expect {
    std::string hash, name, team, placement, winner;
    std::string dealt, taken, kills, deaths, knocks, knocked, assists;
    std::string total, kill, assist, knockdown, damage, penalty, death, knockedPenalty;
  };
  const std::vector<Expect> want = {
      {"short-a1", "Alpha One", "2", "1", "1", "150", "0", "1", "0", "1", "0", "0", "126", "100", "0", "25", "1", "0", "0", "0"},
      {"short-a2", "Alpha Two", "2", "1", "1", "0", "0", "0", "0", "0", "0", "1", "50", "0", "50", "0", "0", "0", "0", "0"},
      {"short-b1", "Bravo One", "3", "2", "0", "0", "150", "0", "1", "0", "1", "0", "-60", "0", "0", "0", "0", "-60", "-50", "-10"},
      {"short-b2", "Bravo Two", "3", "2", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0"},
  };
  auto rows = db.Query(
      "SELECT p.nucleus_hash, p.name, p.team_id, p.final_placement, p.is_winner, c.total_damage_dealt, "
      "c.total_damage_taken, c.kills, c.deaths, c.knocks, c.times_knocked, c.assists, pt.total_points, "
      "pt.kill_points, pt.assist_points, pt.knockdown_points, pt.damage_points, pt.total_penalty, pt.death_penalty, "
      "pt.knocked_penalty, pt.early_quit_penalty "
      "FROM match_players p JOIN player_combat_stats c ON c.match_player_id = p.id "
      "JOIN match_player_points pt ON pt.match_player_id = p.id ORDER BY p.nucleus_hash");
  ASSERT_EQ(rows.size(), want.size()) << db.error();
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& w = want[i];
    auto& r = rows[i];
    SCOPED_TRACE(w.hash);
    EXPECT_EQ(r["nucleus_hash"], w.hash);
    EXPECT_EQ(r["name"], w.name);
    EXPECT_EQ(r["team_id"], w.team);
    EXPECT_EQ(r["final_placement"], w.placement);
    EXPECT_EQ(r["is_winner"], w.winner);
    EXPECT_EQ(r["total_damage_dealt"], w.dealt);
    EXPECT_EQ(r["total_damage_taken"], w.taken);
    EXPECT_EQ(r["kills"], w.kills);
    EXPECT_EQ(r["deaths"], w.deaths);
    EXPECT_EQ(r["knocks"], w.knocks);
    EXPECT_EQ(r["times_knocked"], w.knocked);
    EXPECT_EQ(r["assists"], w.assists);
    EXPECT_EQ(r["total_points"], w.total);
    EXPECT_EQ(r["kill_points"], w.kill);
    EXPECT_EQ(r["assist_points"], w.assist);
    EXPECT_EQ(r["knockdown_points"], w.knockdown);
    EXPECT_EQ(r["damage_points"], w.damage);
    EXPECT_EQ(r["total_penalty"], w.penalty);
    EXPECT_EQ(r["death_penalty"], w.death);
    EXPECT_EQ(r["knocked_penalty"], w.knockedPenalty);
    EXPECT_EQ(r["early_quit_penalty"], "0");
  }

  auto weapons = db.Query("SELECT p.nucleus_hash, w.weapon, w.damage_dealt, w.kills, w.knocks FROM weapon_stats w "
                          "JOIN match_players p ON p.id = w.match_player_id ORDER BY p.nucleus_hash, w.weapon");
  ASSERT_EQ(weapons.size(), 1u);
  EXPECT_EQ(weapons[0]["nucleus_hash"], "short-a1");
  EXPECT_EQ(weapons[0]["weapon"], "R-301 Carbine");
  EXPECT_EQ(weapons[0]["damage_dealt"], "150");
  EXPECT_EQ(weapons[0]["kills"], "1");
  EXPECT_EQ(weapons[0]["knocks"], "1");

  auto combat = db.Query("SELECT event_type, COUNT(*) AS n, SUM(damage_amount) AS dmg FROM combat_events "
                         "GROUP BY event_type ORDER BY event_type");
  std::map<std::string, std::string> counts, damage;
  for (auto& r : combat) counts[r["event_type"]] = r["n"], damage[r["event_type"]] = r["dmg"];
  EXPECT_EQ(counts, (std::map<std::string, std::string>{
                        {"assist", "1"}, {"damage", "2"}, {"kill", "1"}, {"knockdown", "1"}, {"squad_eliminated", "2"}}));
  EXPECT_EQ(damage["damage"], "150");

  EXPECT_FALSE(fs::exists(app_->paths().recovery()));

  // The points engine, reading the stored match back, comes to the stored points.
  auto ctx = base::Context::Background();
  auto handle = database::Open(ctx, app_->paths().db().string());
  ASSERT_TRUE(handle.has_value()) << handle.error().Text();
  auto results = points::CalculateMatchWithSettingsAndItemFilter(
      ctx, **handle, std::stoll(matches[0]["id"]), [](std::string_view) { return false; }, points::DefaultSettings());
  ASSERT_TRUE(results.has_value()) << results.error().Text();
  std::map<std::string, int64_t> recalculated;
  for (const auto& r : *results) recalculated[r.NucleusHash] = r.TotalPoints;
  EXPECT_EQ(recalculated, (std::map<std::string, int64_t>{
                              {"short-a1", 126}, {"short-a2", 50}, {"short-b1", -60}, {"short-b2", 0}}));
  (void)(*handle)->Close();
}

// A whole generated match (20 teams of 3, about 20,000 events) lands complete: every
// player, every kill and every point of damage, and the stored points are the points
// engine's own reading of the stored rows.
TEST_F(MatchRecording, DeeplyNestedFramesAreSkippedAndTheMatchStillLands) {
  // About 500 KB of Anys inside Anys (and of replies inside them): each frame is refused
  // as undecodable and logged; the game link and the recording go on.
  ASSERT_TRUE(game_->SendBinary(EncodeNestedEvent(21000)));
  ASSERT_TRUE(game_->SendBinary(EncodeNestedEvent(21000, true)));
  auto m = ShortMatch();
  Send(m.Events);
  WaitSaved(m.ServerID, "Resolution");
  EXPECT_TRUE(game_->Connected());
  EXPECT_TRUE(app_->Running());
  EXPECT_NE(app_->Output().find("messages nested deeper than 32 levels"), std::string::npos) << app_->Output();
}

TEST_F(MatchRecording, FullMatchLandsWhole) {
  auto m = GenerateMatch();
  auto counts = m.CountByType();
  int64_t damage = 0;
  for (const auto& e : m.Events)
    if (e.Type == "rtech.liveapi.PlayerDamaged") damage += e.Fields.at("damageInflicted").AsInt();
  Send(m.Events);
  WaitSaved(m.ServerID, "Resolution", std::chrono::seconds(90));  // a slow machine takes its time

  DatabaseFile db(app_->paths().db());
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM match_players"), "60");
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM match_players WHERE is_winner = 1 AND final_placement = 1 AND team_id = " +
                      std::to_string(m.WinningTeam)),
            "3");
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM match_players WHERE final_placement BETWEEN 2 AND 20"), "57");
  EXPECT_EQ(db.Scalar("SELECT SUM(kills) FROM player_combat_stats"), std::to_string(counts["rtech.liveapi.PlayerKilled"]));
  EXPECT_EQ(db.Scalar("SELECT SUM(deaths) FROM player_combat_stats"), std::to_string(counts["rtech.liveapi.PlayerKilled"]));
  EXPECT_EQ(db.Scalar("SELECT SUM(knocks) FROM player_combat_stats"), std::to_string(counts["rtech.liveapi.PlayerDowned"]));
  EXPECT_EQ(db.Scalar("SELECT SUM(assists) FROM player_combat_stats"), std::to_string(counts["rtech.liveapi.PlayerAssist"]));
  EXPECT_EQ(db.Scalar("SELECT SUM(total_damage_dealt) FROM player_combat_stats"), std::to_string(damage));
  EXPECT_EQ(db.Scalar("SELECT SUM(total_damage_taken) FROM player_combat_stats"), std::to_string(damage));
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM combat_events WHERE event_type = 'squad_eliminated'"), "57");
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM ring_events"),
            std::to_string(counts["rtech.liveapi.RingStartClosing"] + counts["rtech.liveapi.RingFinishedClosing"]));
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM match_player_points"), "60");

  auto ctx = base::Context::Background();
  auto handle = database::Open(ctx, app_->paths().db().string());
  ASSERT_TRUE(handle.has_value()) << handle.error().Text();
  auto matchID = std::stoll(db.Scalar("SELECT id FROM matches"));
  auto results = points::CalculateMatchWithSettingsAndItemFilter(
      ctx, **handle, matchID, [](std::string_view) { return false; }, points::DefaultSettings());
  ASSERT_TRUE(results.has_value()) << results.error().Text();
  ASSERT_EQ(results->size(), 60u);
  for (const auto& r : *results)
    EXPECT_EQ(db.Scalar("SELECT total_points FROM match_player_points WHERE nucleus_hash = '" + r.NucleusHash + "'"),
              std::to_string(r.TotalPoints))
        << r.NucleusHash;
  (void)(*handle)->Close();
}

TEST_F(MatchRecording, RepeatedSetupKeepsTheHeldMatch) {
  auto m = ShortMatch(1767230000, "repeat-server");
  // The setup arrives again after the first hit (the game resends it on reconnects).
  std::vector<GameEvent> events = m.Events;
  auto firstHit = std::find_if(events.begin(), events.end(),
                               [](const GameEvent& e) { return e.Type == "rtech.liveapi.PlayerDamaged"; });
  ASSERT_NE(firstHit, events.end());
  events.insert(firstHit + 1, events.front());
  Send(events);
  WaitSaved(m.ServerID, "Resolution");
  DatabaseFile db(app_->paths().db());
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM matches"), "1");
  // Both hits count: the held match and its statistics were kept.
  EXPECT_EQ(db.Scalar("SELECT c.total_damage_dealt FROM player_combat_stats c JOIN match_players p ON "
                      "p.id = c.match_player_id WHERE p.nucleus_hash = 'short-a1'"),
            "150");
  EXPECT_EQ(db.Scalar("SELECT total_points FROM match_player_points WHERE nucleus_hash = 'short-a1'"), "126");
}

TEST_F(MatchRecording, SupersedingSetupSavesTheHeldMatchFirst) {
  auto first = ShortMatch(1767240000, "first-server");
  auto second = ShortMatch(1767243000, "second-server");
  // The first match is cut off after the kill: no elimination, no end.
  std::vector<GameEvent> cut;
  for (const auto& e : first.Events) {
    if (e.Type == "rtech.liveapi.SquadEliminated") break;
    cut.push_back(e);
  }
  Send(cut);
  Send(second.Events);
  WaitSaved("first-server", "SupersededByMatchSetup");
  WaitSaved("second-server", "Resolution");
  DatabaseFile db(app_->paths().db());
  auto rows = db.Query("SELECT server_id, start_timestamp, end_timestamp FROM matches ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["server_id"], "first-server");
  // The held match ends when the next one is set up.
  EXPECT_EQ(rows[0]["end_timestamp"], std::to_string(second.StartTimestamp));
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM match_players p JOIN matches m ON m.id = p.match_id "
                      "WHERE m.server_id = 'first-server'"),
            "4");
  EXPECT_EQ(db.Scalar("SELECT pt.kill_points FROM match_player_points pt JOIN matches m ON m.id = pt.match_id "
                      "WHERE m.server_id = 'first-server' AND pt.nucleus_hash = 'short-a1'"),
            "100");
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM match_player_points pt JOIN matches m ON m.id = pt.match_id "
                      "WHERE m.server_id = 'second-server'"),
            "4");
}

// The first part of the short match: setup, players, the first hit; then a fence.
std::vector<GameEvent> MidMatch(const GeneratedMatch& m) {
  std::vector<GameEvent> events;
  for (const auto& e : m.Events) {
    events.push_back(e);
    if (e.Type == "rtech.liveapi.PlayerDamaged") break;
  }
  return events;
}

TEST_F(MatchRecording, TerminateMidMatchSavesItAsInterrupted) {
  auto m = ShortMatch(1767250000, "term-server");
  Send(MidMatch(m));
  Send({Fence(m.StartTimestamp + 100)});
  WaitHandled();
  ASSERT_TRUE(fs::exists(app_->paths().recovery()));

  app_->Signal(SIGTERM);
  auto status = app_->Wait(60s);
  ASSERT_TRUE(status.has_value()) << "no exit after SIGTERM\n" << app_->Output();
  EXPECT_EQ(*status, 0) << app_->Output();

  DatabaseFile db(app_->paths().db());
  auto rows = db.Query("SELECT end_state, end_timestamp, start_timestamp FROM matches");
  ASSERT_EQ(rows.size(), 1u) << db.error();
  EXPECT_EQ(rows[0]["end_state"], "Interrupted");
  EXPECT_GT(std::stoll(rows[0]["end_timestamp"]), 0);
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM match_players"), "4");
  EXPECT_EQ(db.Scalar("SELECT c.total_damage_dealt FROM player_combat_stats c JOIN match_players p ON "
                      "p.id = c.match_player_id WHERE p.nucleus_hash = 'short-a1'"),
            "60");
  EXPECT_FALSE(fs::exists(app_->paths().recovery()));
}

TEST_F(MatchRecording, KilledMidMatchIsRecoveredAtTheNextStart) {
  auto m = ShortMatch(1767260000, "kill-server");
  Send(MidMatch(m));
  WaitHandled();
  // Checkpoints between setup and end are taken at most every 5 seconds; the one the
  // rule held back, with the players and the hit, is written once they have passed.
  ASSERT_TRUE(Eventually([&] { return InRecoveryFile("damage_dealt")["short-a1"] == 60; }, 60s))
      << "no checkpoint with the players and the hit\n" << app_->Output();

  game_.reset();
  app_->Kill();
  ASSERT_TRUE(fs::exists(app_->paths().recovery()));
  {
    DatabaseFile db(app_->paths().db());
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM match_players"), "0");  // nothing saved before the crash
  }

  StartProgram();
  DatabaseFile db(app_->paths().db());
  ASSERT_TRUE(Eventually([&] { return db.Scalar("SELECT end_state FROM matches") == "Interrupted"; }))
      << app_->Output();
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM matches"), "1");
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM match_players"), "4");
  EXPECT_EQ(db.Scalar("SELECT c.total_damage_dealt FROM player_combat_stats c JOIN match_players p ON "
                      "p.id = c.match_player_id WHERE p.nucleus_hash = 'short-a1'"),
            "60");
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM match_player_points"), "4");
  EXPECT_FALSE(fs::exists(app_->paths().recovery()));
  // The recovered match starts no completed-match task: nothing was sent for it.
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM match_report_send_history"), "0");
  // No quarantined recovery file either.
  for (const auto& e : fs::directory_iterator(app_->paths().data / "recovery"))
    EXPECT_EQ(e.path().string().find("quarantine"), std::string::npos) << e.path();
}

// A burst (setup, 20 players, 6 kills) and then a quiet spell: the checkpoint the
// 5-second rule held back during the burst is written without a further event, so a
// crash in the quiet loses none of it.
TEST_F(MatchRecording, BurstThenQuietSpellIsRecoveredWholeAfterACrash) {
  MatchSpec spec;
  spec.Teams = 10;
  spec.PlayersPerTeam = 2;
  spec.Events = 2000;
  spec.StartTimestamp = 1767265000;
  spec.ServerID = "burst-server";
  auto m = GenerateMatch(spec);
  std::vector<GameEvent> burst;
  int kills = 0;
  for (const auto& e : m.Events) {
    burst.push_back(e);
    if (e.Type == "rtech.liveapi.PlayerKilled" && ++kills == 6) break;
  }
  ASSERT_EQ(kills, 6);
  Send(burst);
  WaitHandled();

  // What the recovery file holds: the number of players and their kills.
  auto inFile = [&] {
    auto kills = InRecoveryFile("kills");
    int64_t k = 0;
    for (const auto& [hash, n] : kills) k += n;
    return std::pair<size_t, int64_t>{kills.size(), k};
  };
  // No further events: the held-back checkpoint comes 5 seconds after the last one.
  ASSERT_TRUE(Eventually([&] { return inFile() == std::pair<size_t, int64_t>{20, 6}; }, 60s))
      << "recovery file holds " << inFile().first << " players, " << inFile().second << " kills\n"
      << app_->Output();

  game_.reset();
  app_->Kill();
  StartProgram();
  DatabaseFile db(app_->paths().db());
  ASSERT_TRUE(Eventually([&] { return db.Scalar("SELECT end_state FROM matches") == "Interrupted"; }))
      << app_->Output();
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM match_players"), "20");
  EXPECT_EQ(db.Scalar("SELECT SUM(kills) FROM player_combat_stats"), "6");
  EXPECT_FALSE(fs::exists(app_->paths().recovery()));
}

TEST_F(MatchRecording, SaveWaitsForABusyDatabase) {
  auto m = ShortMatch(1767280000, "busy-server");
  auto mid = MidMatch(m);
  Send(mid);
  WaitHandled();
  // Another program holds the write lock while the match ends.
  sqlite3* other = EndWhileLocked(m, mid.size());
  ASSERT_NE(other, nullptr);
  // Past the one-second end delay the save waits for the lock.
  ASSERT_TRUE(Eventually([&] {
    return Call("GET", "/api/realtime/debug").body.find("\"lifecycle\":\"finalizing\"") != std::string::npos;
  }, 60s)) << app_->Output();
  {
    DatabaseFile db(app_->paths().db());
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM match_players"), "0");
    EXPECT_EQ(db.Scalar("SELECT COALESCE(end_state, '') FROM matches"), "");
  }
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  WaitSaved(m.ServerID, "Resolution");
  DatabaseFile db(app_->paths().db());
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM match_players"), "4");
  EXPECT_EQ(db.Scalar("SELECT total_points FROM match_player_points WHERE nucleus_hash = 'short-a1'"), "126");
  EXPECT_FALSE(fs::exists(app_->paths().recovery()));
}

// Another program holds the database's write lock for 30 seconds in the middle of a
// match: the game link keeps reading every frame (far more than it reads ahead), the
// overlay pages and the camera keep getting their updates, and the match is saved once
// the lock is released.
TEST_F(MatchRecording, EventRoadKeepsGoingWhileTheDatabaseIsLocked) {
  FakeGame::Options page;
  page.port = app_->httpPort();
  page.path = "/overlay/ws";
  auto notices = FakeGame::Connect(page);
  ASSERT_TRUE(notices.has_value()) << notices.error().Text();

  MatchSpec spec;
  spec.ServerID = "locked-db";
  auto m = GenerateMatch(spec);
  size_t firstPart = m.Events.size() / 3, endPart = m.Events.size() - 1;
  Send(std::vector<GameEvent>(m.Events.begin(), m.Events.begin() + static_cast<std::ptrdiff_t>(firstPart)));
  WaitHandled();
  while ((*notices)->NextText(0ms)) {
  }
  // The camera from here on: its first fight is in the part sent while locked.
  ASSERT_EQ(Call("PUT", "/api/auto-camera", R"({"enabled": true})").status, 200);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(app_->paths().db().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
  auto lockedAt = std::chrono::steady_clock::now();
  // The rest of the match but its end, thousands of frames: all of them handled.
  Send(std::vector<GameEvent>(m.Events.begin() + static_cast<std::ptrdiff_t>(firstPart),
                              m.Events.begin() + static_cast<std::ptrdiff_t>(endPart)));
  WaitHandled();
  EXPECT_TRUE((*notices)->NextText(30s).has_value()) << "no overlay notice while the database was locked";
  EXPECT_TRUE(game_->NextRequest(30s).has_value()) << "no camera request while the database was locked";
  Send({m.Events.back()});
  WaitHandled();
  // The save waits for the lock, which is held for 30 seconds in all.
  ASSERT_TRUE(Eventually([&] {
    return Call("GET", "/api/realtime/debug").body.find("\"lifecycle\":\"finalizing\"") != std::string::npos;
  }, 60s)) << app_->Output();
  std::this_thread::sleep_until(lockedAt + 30s);
  {
    DatabaseFile db(app_->paths().db());
    EXPECT_EQ(db.Scalar("SELECT COALESCE(end_state, '') FROM matches WHERE server_id = 'locked-db'"), "");
  }
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  WaitSaved(m.ServerID, "Resolution", 60s);
  DatabaseFile db(app_->paths().db());
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM match_players p JOIN matches m ON m.id = p.match_id "
                      "WHERE m.server_id = 'locked-db'"),
            std::to_string(m.PlayerHashes.size()));
}

// Another program holds the database's write lock when a match starts: the game link
// reads on meanwhile (thousands of frames reach the raw event log) while the
// recorder's worker waits to create the match; once the lock is gone the match is
// created with every event in order and saved whole.
TEST_F(MatchRecording, MatchStartedWhileTheDatabaseIsLockedIsRecordedWhole) {
  MatchSpec spec;
  spec.ServerID = "locked-at-setup";
  auto m = GenerateMatch(spec);
  auto whileLocked = static_cast<std::ptrdiff_t>(m.Events.size() / 3);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(app_->paths().db().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
  Send(std::vector<GameEvent>(m.Events.begin(), m.Events.begin() + whileLocked));
  WaitHandled();
  // The dashboard answers meanwhile; the match is not created yet.
  auto debug = Call("GET", "/api/realtime/debug");
  EXPECT_EQ(debug.status, 200);
  EXPECT_NE(debug.body.find("\"lifecycle\":\"inactive\""), std::string::npos) << debug.body;
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  Send(std::vector<GameEvent>(m.Events.begin() + whileLocked, m.Events.end()));
  WaitSaved(m.ServerID, "Resolution", 60s);
  DatabaseFile db(app_->paths().db());
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM match_players p JOIN matches m ON m.id = p.match_id "
                      "WHERE m.server_id = 'locked-at-setup'"),
            std::to_string(m.PlayerHashes.size()));
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM matches WHERE server_id = 'locked-at-setup'"), "1");
}

#ifdef VELMORA_REPLAY_BINARY
// A match written in the raw event log's format and played back by the replay tool
// lands like one streamed by the game.
TEST_F(MatchRecording, ReplayToolPlaysARecordedMatch) {
  game_.reset();  // the game link takes one client at a time
  ASSERT_TRUE(Eventually([&] {
    auto r = HttpGet(app_->httpPort(), "/health-check");
    return r && r->body.find("\"websocket_count\":0") != std::string::npos;
  }));
  auto m = ShortMatch(1767270000, "replay-server");
  fs::path file = dir_ / "match.jsonl";
  ASSERT_TRUE(WriteMatchJSONL(file, m.Events).has_value());
  std::string cmd = std::string(VELMORA_REPLAY_BINARY) + " --port " + std::to_string(app_->livePort()) + " " +
                    file.string() + " > " + (dir_ / "replay.out").string() + " 2>&1";
  int rc = std::system(cmd.c_str());
  ASSERT_EQ(rc, 0) << ReadFileOrEmpty(dir_ / "replay.out");
  EXPECT_NE(ReadFileOrEmpty(dir_ / "replay.out").find("(0 skipped)"), std::string::npos)
      << ReadFileOrEmpty(dir_ / "replay.out");
  WaitSaved(m.ServerID, "Resolution");
  DatabaseFile db(app_->paths().db());
  EXPECT_EQ(db.Scalar("SELECT total_points FROM match_player_points WHERE nucleus_hash = 'short-a1'"), "126");
  EXPECT_EQ(db.Scalar("SELECT total_points FROM match_player_points WHERE nucleus_hash = 'short-b1'"), "-60");
}
#endif

}  // namespace
}  // namespace velmora::testing

namespace velmora::testing {
namespace {

// The match data routes of the running program: the held match live, then the saved
// one in the list and its views. The token is the one the dashboard page carries.
TEST_F(MatchRecording, MatchDataRoutesFollowTheRecordedMatch) {
  auto page = HttpDo(app_->httpPort(), HttpRequest{});
  ASSERT_TRUE(page);
  const std::string marker = "HOLLOWFALL_SECURITY_TOKEN = \"";
  size_t at = page->body.find(marker);
  ASSERT_NE(at, std::string::npos) << page->body.substr(0, 400);
  const std::string token = page->body.substr(at + marker.size(), 43);
  auto get = [&](const std::string& target) {
    HttpRequest r;
    r.target = target;
    r.headers = {{"X-Hollowfall-Token", token}};
    auto rep = HttpDo(app_->httpPort(), r);
    EXPECT_TRUE(rep) << target;
    if (!rep) return std::string();
    EXPECT_EQ(rep->status, 200) << target << " " << rep->body;
    return rep->body;
  };
  auto has = [](const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; };

  auto m = ShortMatch();
  Send(std::vector<GameEvent>(m.Events.begin(), m.Events.end() - 1));
  WaitHandled();
  std::string current = get("/api/matches/current");
  EXPECT_TRUE(has(current, "\"active\":true")) << current;
  EXPECT_TRUE(has(current, "\"server_id\":\"" + m.ServerID + "\"")) << current;
  std::string stats = get("/api/realtime/stats");
  EXPECT_TRUE(has(stats, "\"player_count\":4")) << stats;
  EXPECT_FALSE(has(stats, "\"success\"")) << stats;
  EXPECT_TRUE(has(get("/api/realtime/weapons"), "\"weapon\":\"R-301 Carbine\"")) << "weapons";

  Send({m.Events.back()});
  WaitSaved(m.ServerID, "Resolution");
  ASSERT_TRUE(Eventually([&] { return has(get("/api/matches/current"), "\"active\":false"); }));
  std::string list = get("/api/matches");
  EXPECT_TRUE(has(list, "\"count\":1")) << list;
  EXPECT_TRUE(has(list, "\"player_count\":4")) << list;
  DatabaseFile db(app_->paths().db());
  const std::string id = db.Scalar("SELECT id FROM matches");
  std::string kills = get("/api/matches/" + id + "/kills");
  EXPECT_TRUE(has(kills, "\"attacker_name\":\"Alpha One\"")) << kills;
  EXPECT_TRUE(has(kills, "\"victim_name\":\"Bravo One\"")) << kills;
  std::string teams = get("/api/matches/" + id + "/team-stats");
  EXPECT_TRUE(has(teams, "\"team_name\":\"Alpha\"")) << teams;
  EXPECT_EQ(get("/api/realtime/stats"), "{\"active\":false}\n");
}

}  // namespace
}  // namespace velmora::testing

namespace velmora::testing {
namespace {

TEST_F(MatchRecording, ExitAndRestartAreRefusedDuringARecordingUntilForced) {
  std::string token = PageToken(app_->httpPort());
  ASSERT_EQ(token.size(), 43u);
  auto m = ShortMatch(1767260000, "exit-server");
  Send(MidMatch(m));
  Send({Fence(m.StartTimestamp + 100)});
  WaitHandled();

  for (const char* route : {"/api/app/exit", "/api/app/restart", "/api/app/update-install"}) {
    auto r = Post(app_->httpPort(), token, route, R"({"force":"true"})");
    ASSERT_TRUE(r) << route;
    EXPECT_EQ(r->status, 409) << route << " " << r->body;
    EXPECT_NE(r->body.find("\"match_active\":true"), std::string::npos) << r->body;
  }
  auto forced = Post(app_->httpPort(), token, "/api/app/exit", R"({"force":true})");
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->status, 200) << forced->body;
  auto status = app_->Wait(60s);
  ASSERT_TRUE(status.has_value()) << "no exit after the forced exit\n" << app_->Output();
  EXPECT_EQ(*status, 0) << app_->Output();
  DatabaseFile db(app_->paths().db());
  EXPECT_EQ(db.Scalar("SELECT end_state FROM matches WHERE server_id = 'exit-server'"), "Interrupted");
}

// While a finished match is being saved, restart and update wait for the save, but
// exit is allowed: the shutdown finishes the save first.
TEST_F(MatchRecording, RestartAndUpdateWaitForASaveExitFinishesIt) {
  int port = app_->httpPort();
  std::string token = PageToken(port);
  ASSERT_EQ(token.size(), 43u);
  auto m = ShortMatch(1767290000, "saving-server");
  auto mid = MidMatch(m);
  Send(mid);
  WaitHandled();
  // Another program holds the write lock, so the save waits in "finalizing".
  sqlite3* other = EndWhileLocked(m, mid.size());
  ASSERT_NE(other, nullptr);
  HttpRequest debug;
  debug.target = "/api/realtime/debug";
  debug.headers = {{"X-Hollowfall-Token", token}};
  ASSERT_TRUE(Eventually([&] {
    auto r = HttpDo(port, debug);
    return r && r->body.find("\"lifecycle\":\"finalizing\"") != std::string::npos;
  }));
  for (const char* route : {"/api/app/restart", "/api/app/update-install"}) {
    auto r = Post(port, token, route);
    ASSERT_TRUE(r) << route;
    EXPECT_EQ(r->status, 409) << route << " " << r->body;
    EXPECT_NE(r->body.find("\"match_active\":true"), std::string::npos) << r->body;
  }
  auto exit = Post(port, token, "/api/app/exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 200) << exit->body;
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  auto status = app_->Wait(60s);
  ASSERT_TRUE(status.has_value()) << "no exit\n" << app_->Output();
  EXPECT_EQ(*status, 0) << app_->Output();
  DatabaseFile db(app_->paths().db());
  EXPECT_EQ(db.Scalar("SELECT end_state FROM matches WHERE server_id = 'saving-server'"), "Resolution");
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM match_players"), "4");
}

TEST_F(MatchRecording, RestartStartsTheProgramAgain) {
  game_.reset();
  int port = app_->httpPort();
  std::string token = PageToken(port);
  auto r = Post(port, token, "/api/app/restart");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  auto status = app_->Wait(60s);
  ASSERT_TRUE(status.has_value()) << app_->Output();
  EXPECT_EQ(*status, 0) << app_->Output();
  // The new process answers on the same port with a token of its own.
  std::string again;
  ASSERT_TRUE(Eventually([&] {
    auto h = HttpGet(port, "/health-check");
    if (!h || h->status != 200) return false;
    again = PageToken(port);
    return again.size() == 43u;
  }, 30s));
  EXPECT_NE(again, token);
  auto bye = Post(port, again, "/api/app/exit");
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->status, 200);
  EXPECT_TRUE(Eventually([&] { return !HttpGet(port, "/health-check"); }, 30s));
}

}  // namespace
}  // namespace velmora::testing

namespace velmora::testing {
namespace {

// A throw-away X server for the application window.
class XServer {
 public:
  XServer() {
    for (int n = 140; n < 240 && !ready_; ++n) {
      if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      display_ = ":" + std::to_string(n);
      ready_ = x_.Start({.binary = "/usr/bin/Xvfb",
                         .args = {display_, "-nolisten", "tcp", "-screen", "0", "1600x1000x24"},
                         .env = {},
                         .dir = {},
                         .out = "/dev/null",
                         .err = "/dev/null"}) &&
               Eventually([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); }, 10s);
      if (!ready_) x_.Kill();
    }
  }
  ~XServer() {
    if (ready_) {
      x_.Signal(SIGTERM);
      x_.Wait(10s);
    }
  }
  bool Ready() const { return ready_; }
  const std::string& display() const { return display_; }

 private:
  ChildProcess x_;
  bool ready_ = false;
  std::string display_;
};

// The processes that carry the profile folder: process id and command line.
std::vector<std::pair<pid_t, std::string>> ProfileHolders(const fs::path& profile) {
  std::vector<std::pair<pid_t, std::string>> out;
  std::string want = "--user-data-dir=" + profile.string();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string cmd = ReadFileOrEmpty(e.path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(want) == std::string::npos) continue;
    auto pid = base::ParseInt64(e.path().filename().string());
    if (pid) out.emplace_back(static_cast<pid_t>(*pid), cmd);
  }
  return out;
}

bool AnyHolderHas(const fs::path& profile, const std::string& text) {
  for (const auto& [pid, cmd] : ProfileHolders(profile))
    if (cmd.find(text) != std::string::npos) return true;
  return false;
}

// Whatever a failed test left of the browser on this profile is ended.
struct ProfileCleanup {
  fs::path profile;
  ~ProfileCleanup() {
    for (const auto& [pid, cmd] : ProfileHolders(profile)) ::kill(pid, SIGKILL);
  }
};

TEST_F(MatchRecording, WindowOpensComesBackDuringARecordingAndClosesAtShutdown) {
  if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no Xvfb or chromium";
  XServer x;
  ASSERT_TRUE(x.Ready());
  game_.reset();
  app_->Kill();
  StartProgram({{"DISPLAY", x.display()}, {"HOLLOWFALL_NO_BROWSER", ""}, {"HOLLOWFALL_GUI_NO_WINDOW", ""}});
  fs::path profile = app_->paths().data / "browser_profile";
  ProfileCleanup cleanup{profile};
  std::string address = "--app=http://127.0.0.1:" + std::to_string(app_->httpPort()) + "#app_window=";
  ASSERT_TRUE(Eventually([&] { return AnyHolderHas(profile, address); }, 40s)) << app_->Output();

  auto m = ShortMatch(1767270000, "window-server");
  Send(MidMatch(m));
  Send({Fence(m.StartTimestamp + 100)});
  WaitHandled();
  // The page has loaded (its first update check is logged) and holds its keep-alive.
  ASSERT_TRUE(Eventually([&] { return app_->Output().find("update check failed") != std::string::npos; }, 40s))
      << app_->Output();
  // The operator closes the window while the match is recorded: it comes back.
  std::error_code ec;
  ASSERT_TRUE(Eventually([&] { return fs::is_symlink(profile / "SingletonLock", ec); }, 20s)) << "no SingletonLock";
  std::string lock = fs::read_symlink(profile / "SingletonLock", ec).string();
  pid_t browser = static_cast<pid_t>(std::stol(lock.substr(lock.rfind('-') + 1)));
  ::kill(browser, SIGTERM);
  ASSERT_TRUE(Eventually([&] { return AnyHolderHas(profile, "&close_blocked=1"); }, 60s)) << app_->Output();
  EXPECT_TRUE(app_->Running());
  // The reopened page has loaded too (a second update check) before the program stops.
  auto checks = [&] {
    std::string out = app_->Output();
    size_t n = 0;
    for (size_t at = out.find("update check failed"); at != std::string::npos; at = out.find("update check failed", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return checks() >= 2; }, 40s)) << app_->Output();

  app_->Signal(SIGTERM);
  auto status = app_->Wait(60s);
  ASSERT_TRUE(status.has_value()) << app_->Output();
  EXPECT_EQ(*status, 0) << app_->Output();
  EXPECT_TRUE(Eventually([&] { return ProfileHolders(profile).empty(); }, 20s)) << [&] {
    std::string left;
    for (const auto& [pid, cmd] : ProfileHolders(profile)) left += std::to_string(pid) + " " + cmd.substr(0, 160) + "\n";
    return left + app_->Output();
  }();
}

}  // namespace
}  // namespace velmora::testing
