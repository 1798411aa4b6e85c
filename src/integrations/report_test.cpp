// Match reports over a real SQLite file: the match and tournament documents, their
// shaping, match ids from paths, the history and its pruning, and the automatic
// send's attempts with zero delays.
#include "integrations/report.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/json.h"
#include "database/database.h"
#include "tests/support/testsupport.h"

namespace velmora::integrations {
namespace {

using namespace std::chrono_literals;
using base::List;
using base::Map;
using base::Value;

// Gives each test its own temporary directory and database file, so row counts and ids do not
// depend on other tests. The helpers insert through plain SQL instead of the code under test.
class ReportTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so tests can use db without
  // checking it.
  void SetUp() override {
    auto opened = database::Open(ctx, (dir.path() / "match_data.db").string());
    ASSERT_TRUE(opened) << opened.error().Text();
    db = *opened;
  }
  // A failed statement is reported as a non-fatal failure together with its SQL, and the id comes
  // back as 0.
  int64_t exec(const std::string& sql, database::Params p = {}) {
    auto r = db->Exec(ctx, sql, p);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().Text());
    return r ? r->last_insert_id : 0;
  }
  // Writes the player row first, because the combat row refers to its id. The placement is a Value
  // so that a test can pass null for an unplaced player; assists are fixed at 1. The returned id
  // is what the weapon, item and points rows refer to.
  int64_t player(int64_t match, const std::string& hash, int64_t team, int winner, Value placement, int kills,
                 int damage) {
    int64_t id = exec(
        "INSERT INTO match_players (match_id, nucleus_hash, name, team_id, team_name, character, is_winner, "
        "final_placement) VALUES (?, ?, ?, ?, ?, 'Wraith', ?, ?)",
        {match, hash, "n-" + hash, team, "T" + std::to_string(team), winner, placement});
    exec("INSERT INTO player_combat_stats (match_id, match_player_id, total_damage_dealt, kills, assists) "
         "VALUES (?, ?, ?, ?, 1)",
         {match, id, damage, kills});
    return id;
  }
  // A match of four teams: 2 (placed 2), 3 (placed 1, winner), 4 and 5 unplaced, and
  // an observer on team 1.
  int64_t fullMatch(Value tournament = Value(), int64_t start = 100) {
    // The UUID is derived from the start time, so start 500 gives "uuid-500". Tests that create
    // two matches pass different starts to tell them apart.
    int64_t m = exec("INSERT INTO matches (match_uuid, map, start_timestamp, end_timestamp, tournament_id) "
                     "VALUES (?, 'mp_rr_tropic_island', ?, 900, ?)",
                     {"uuid-" + std::to_string(start), start, tournament});
    player(m, "obs", 1, 0, Value(), 0, 0);
    // Players a and b share team 2 with placements 2 and 4, which shows that the team takes the
    // better one.
    int64_t a = player(m, "a", 2, 0, Value(2), 3, 500);
    player(m, "b", 2, 0, Value(4), 1, 100);
    player(m, "c", 3, 1, Value(1), 5, 900);
    // Team 5 is inserted before team 4 on purpose: both are unplaced, so the expected order 4, 5
    // can come from the id comparison and not from insertion order.
    player(m, "e", 5, 0, Value(), 0, 10);
    player(m, "d", 4, 0, Value(), 0, 20);
    exec("INSERT INTO weapon_stats (match_id, match_player_id, weapon, damage_dealt, kills, knocks) "
         "VALUES (?, ?, 'R-301', 400, 2, 1)",
         {m, a});
    // The two uses add up to 3. The pickup of 5 would make it 8 if the event type were not
    // filtered.
    exec("INSERT INTO item_usage (match_id, match_player_id, timestamp, event_type, item, quantity) VALUES "
         "(?, ?, 1, 'use', 'Syringe', 2), (?, ?, 2, 'use', 'Syringe', 1), (?, ?, 3, 'pickup', 'Syringe', 5)",
         {m, a, m, a, m, a});
    // Player a alone has stored points, so the others can show that the key is absent without a
    // row.
    exec("INSERT INTO match_player_points (match_id, match_player_id, nucleus_hash, team_id, total_points) "
         "VALUES (?, ?, 'a', 2, 12)",
         {m, a});
    return m;
  }
  // Starts from -1, so a failed query or scan cannot be mistaken for an empty table.
  int64_t historyRows() {
    auto r = db->QueryRow(ctx, "SELECT COUNT(*) FROM match_report_send_history");
    int64_t n = -1;
    if (r) (void)r->Scan(n);
    return n;
  }

  // Declared before db so that it is destroyed after it: the fixture lets go of its database
  // handle before the directory object goes away.
  velmora::testing::TempDir dir;
  base::Context ctx = base::Context::Background();
  std::shared_ptr<database::DB> db;
};

// Checks one match from all sides: the extra match keys, the joined player data, team totals and
// order, then shaping applied twice to the same document, and last a match with no real players.
TEST_F(ReportTest, MatchDocumentLeavesObserversOutAndOrdersTeams) {
  int64_t m = fullMatch();
  auto doc = buildMatchReportPayload(ctx, *db, m);
  ASSERT_TRUE(doc) << doc.error().Text();
  const Map& match = doc->at("match").AsMap();
  EXPECT_EQ(match.at("match_id"), Value(m));
  EXPECT_EQ(match.at("map"), Value("mp_rr_tropic_island"));
  EXPECT_EQ(match.at("final_ring_stage"), match.at("current_ring_stage"));

  const List& players = doc->at("players").AsList();
  ASSERT_EQ(players.size(), 5u);  // the observer is left out
  const Map& a = players[0].AsMap();
  EXPECT_EQ(a.at("nucleus_hash"), Value("a"));
  EXPECT_EQ(a.at("character"), Value("Wraith"));
  // Comparing serialised JSON checks key names, numbers and the absence of extra keys in one step.
  EXPECT_EQ(base::WriteJSON(a.at("weapons")), R"({"R-301":{"damage":400,"kills":2,"knockdowns":1}})");
  EXPECT_EQ(base::WriteJSON(a.at("items")), R"({"Syringe":3})");
  EXPECT_EQ(a.at("points").AsMap().at("total_points"), Value(12));
  EXPECT_EQ(a.at("stats").AsMap().at("damage_dealt"), Value(500));
  EXPECT_FALSE(players[1].AsMap().contains("points"));

  std::vector<int64_t> order;
  for (const auto& t : doc->at("teams").AsList()) order.push_back(t.AsMap().at("team_id").AsInt());
  // Team 3 is placed first and team 2 second; 4 and 5 have no placement and follow by id.
  EXPECT_EQ(order, (std::vector<int64_t>{3, 2, 4, 5}));
  const Map& two = doc->at("teams").AsList()[1].AsMap();
  EXPECT_EQ(two.at("placement"), Value(2));
  // Sums over a and b: kills 3 + 1 = 4 and damage 500 + 100 = 600.
  EXPECT_EQ(two.at("total_kills"), Value(4));
  EXPECT_EQ(two.at("total_damage"), Value(600));
  EXPECT_EQ(base::WriteJSON(two.at("players")), R"(["a","b"])");
  EXPECT_EQ(doc->at("teams").AsList()[0].AsMap().at("is_winner"), Value(true));

  // Shaping: league id as text, points removed everywhere.
  applyMatchReportSettings(*doc, Map{{"league_id", 42.0}, {"include_points", false}});
  EXPECT_EQ(doc->at("league_id"), Value("42"));
  for (const auto& p : doc->at("players").AsList()) EXPECT_FALSE(p.AsMap().contains("points"));
  // The document still carries "42" from the previous call, so this shows that a blank league id
  // removes an existing value and does not merely skip setting one.
  applyMatchReportSettings(*doc, Map{{"league_id", "  "}});
  EXPECT_FALSE(doc->contains("league_id"));

  // Observers only: empty arrays, not null.
  int64_t empty = exec("INSERT INTO matches (match_uuid, map, start_timestamp) VALUES ('x', 'm', 1)");
  player(empty, "o", 1, 0, Value(), 0, 0);
  auto onlyObservers = buildMatchReportPayload(ctx, *db, empty);
  ASSERT_TRUE(onlyObservers);
  EXPECT_EQ(base::WriteJSON(onlyObservers->at("teams")), "[]");
  EXPECT_EQ(base::WriteJSON(onlyObservers->at("players")), "[]");
  // An unknown match fails with the no-rows error instead of giving an empty document.
  EXPECT_TRUE(buildMatchReportPayload(ctx, *db, 999).error().Is(database::ErrNoRows));
}

// Covers the order of matches, shaping at both levels, the two ways to get the no-rows error, and
// the reading of match ids from text.
TEST_F(ReportTest, TournamentDocumentsAndMatchIDs) {
  int64_t t = exec("INSERT INTO tournaments (name, point_settings) VALUES ('Cup', '{}')");
  // The later match is inserted first and so gets the lower id. Ordering by id instead of start
  // time would fail the checks below.
  int64_t later = fullMatch(Value(t), 500);
  int64_t first = fullMatch(Value(t), 100);
  auto doc = tournamentReportPayload(ctx, *db, t, Map{{"league_id", "L1"}});
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->at("tournament").AsMap().at("name"), Value("Cup"));
  EXPECT_EQ(doc->at("league_id"), Value("L1"));
  const List& matches = doc->at("matches").AsList();
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].AsMap().at("match").AsMap().at("match_id"), Value(first));
  EXPECT_EQ(matches[1].AsMap().at("match").AsMap().at("match_id"), Value(later));
  // The league id has to appear on the inner match documents as well as on the outer one.
  EXPECT_EQ(matches[0].AsMap().at("league_id"), Value("L1"));

  int64_t emptyCup = exec("INSERT INTO tournaments (name, point_settings) VALUES ('Empty', '{}')");
  // The tournament exists here but has no matches; on the next line the tournament itself is
  // absent. Both must give the same error.
  EXPECT_TRUE(tournamentReportPayload(ctx, *db, emptyCup, {}).error().Is(database::ErrNoRows));
  EXPECT_TRUE(tournamentReportPayload(ctx, *db, 12345, {}).error().Is(database::ErrNoRows));

  EXPECT_EQ(resolveMatchID(ctx, *db, "uuid-500").value_or(0), later);
  EXPECT_EQ(resolveMatchID(ctx, *db, "-7").value_or(0), -7);  // a number is taken as it is
  EXPECT_FALSE(resolveMatchID(ctx, *db, "nope"));
}

TEST_F(ReportTest, HistoryKeepsTheNewestRows) {
  // Written without pruning, so all 105 rows stay and the limit is tested by the single pruning
  // call further down.
  for (int i = 0; i < 105; ++i) recordReportHistory(ctx, *db, i, i % 2 == 0, 200, Value(Map{{"n", i}}), false);
  exec("UPDATE match_report_send_history SET response_json = 'not json' WHERE match_id = 104");
  EXPECT_EQ(historyRows(), 105);
  // This makes 106 rows, and pruning then removes the six oldest, leaving match ids 6 to 105. The
  // listing returns the newest 50 of those, 105 down to 56.
  recordReportHistory(ctx, *db, 105, true, 201, Value(), true);
  EXPECT_EQ(historyRows(), 100);
  auto rows = reportHistory(ctx, *db);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 50u);
  EXPECT_EQ(rows->at(0).AsMap().at("match_id"), Value(105));
  // A null reply is stored as valid JSON and read back as null. The next entry is null for another
  // reason: its text does not parse.
  EXPECT_TRUE(rows->at(0).AsMap().at("response").IsNull());
  EXPECT_TRUE(rows->at(1).AsMap().at("response").IsNull());  // stored text that is not JSON
  // Row 104 was written with success because 104 is even, and the flag survives although the
  // response text is broken.
  EXPECT_EQ(rows->at(1).AsMap().at("success"), Value(true));
}

// Runs the send once per table entry with a scripted service, then compares the number of posts,
// the number of history rows and the recorded status.
TEST_F(ReportTest, AutomaticSendAttempts) {
  int64_t m = fullMatch();
  struct Case {
    const char* name;
    Map settings;
    std::vector<ExternalReply> replies;  // the last repeats
    int wantAttempts;
    int64_t wantRows;
    int wantStatus;
  };
  Map on{{"enabled", true}, {"api_base_url", "https://reports.example"}, {"delay_seconds", 0.0},
         {"retry_delay_seconds", 0.0}};
  // Copies the working settings and overrides some keys, so a case lists just what differs from
  // them.
  auto with = [&](Map extra) {
    Map s = on;
    for (auto& [k, v] : extra) s[k] = v;
    return s;
  };
  ExternalReply ok{Map{{"ok", true}}, 201, std::nullopt};
  ExternalReply gone{Map{{"error", "no"}}, 404, base::Error("HTTP 404: no")};
  ExternalReply busy{Map{{"error", "busy"}}, 503, base::Error("HTTP 503: busy")};
  // Has no object and no status, like a connection that failed. The send then has to build the
  // recorded reply from the error text.
  ExternalReply down{std::nullopt, 0, base::Error("connection refused")};
  // Expected attempts are one plus the bounded retry count: 3 by default, 1 for 0, 11 for 25, and
  // 4 for the text "3", which is accepted as a number. Cases that are switched off expect no post
  // and no row.
  const Case cases[] = {
      {"first attempt succeeds", on, {ok}, 1, 1, 201},
      {"a 4xx stops at once", on, {gone}, 1, 1, 404},
      {"503 with two retries", on, {busy}, 3, 1, 503},
      {"retry then success", on, {busy, ok}, 2, 1, 201},
      {"retry_count 0", with({{"retry_count", 0.0}}), {busy}, 1, 1, 503},
      {"retry_count 25 is 10", with({{"retry_count", 25.0}}), {busy}, 11, 1, 503},
      {"retry_count text", with({{"retry_count", "3"}}), {down}, 4, 1, 0},
      {"enabled as text is off", with({{"enabled", "true"}}), {ok}, 0, 0, 0},
      {"no base URL", with({{"api_base_url", " "}}), {ok}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // The match is shared by the cases but the history is not, so the table is emptied to let the
    // row count belong to this case.
    exec("DELETE FROM match_report_send_history");
    std::atomic<int> attempts{0};
    ReportSender s;
    s.db = db;
    s.settings = [&] { return c.settings; };
    s.post = [&](const base::Context&, const Map&, std::string_view path, const Value& doc) {
      EXPECT_EQ(path, "/match-report");
      EXPECT_TRUE(doc.AsMap().contains("teams"));
      // The counter's old value picks the reply, and the index stops at the last one. With busy
      // then ok, the first post gets 503 and the second 201.
      size_t i = static_cast<size_t>(attempts++);
      return c.replies[std::min(i, c.replies.size() - 1)];
    };
    // Reports each pause as finished at once, so the retries run without real waiting.
    s.wait = [](base::Duration) { return true; };
    sendAutomaticMatchReport(s, m);
    EXPECT_EQ(attempts.load(), c.wantAttempts) << c.name;
    EXPECT_EQ(historyRows(), c.wantRows) << c.name;
    if (c.wantRows == 1) {
      auto rows = reportHistory(ctx, *db);
      ASSERT_TRUE(rows);
      EXPECT_EQ(rows->at(0).AsMap().at("status_code"), Value(c.wantStatus)) << c.name;
      if (c.wantStatus == 0)
        EXPECT_EQ(base::WriteJSON(rows->at(0).AsMap().at("response")), R"({"error":"connection refused"})");
    }
  }
}

// Shows that being stopped during a wait leaves no history row, while a failed build does leave
// one.
TEST_F(ReportTest, AutomaticSendStopsWhenBackgroundWorkStops) {
  int64_t m = fullMatch();
  Map settings{{"enabled", true}, {"api_base_url", "https://r.example"}, {"delay_seconds", 2.0},
               {"retry_delay_seconds", 1.0}};
  // With 1 the first wait returns false, so nothing is posted. With 2 the delay passes, one post
  // fails, and the pause before the second attempt returns false.
  for (int stopAt : {1, 2}) {  // during the delay; during the first retry pause
    exec("DELETE FROM match_report_send_history");
    int waits = 0;
    std::vector<base::Duration> spans;
    ReportSender s;
    s.db = db;
    s.settings = [&] { return settings; };
    s.post = [](const base::Context&, const Map&, std::string_view, const Value&) {
      return ExternalReply{std::nullopt, 0, base::Error("down")};
    };
    s.wait = [&](base::Duration d) {
      spans.push_back(d);
      return ++waits < stopAt;
    };
    sendAutomaticMatchReport(s, m);
    EXPECT_EQ(historyRows(), 0) << stopAt;
    // The first span is the start delay and the last one the retry pause, which shows that each
    // setting reaches the right wait.
    EXPECT_EQ(spans.front(), 2s);
    if (stopAt == 2) EXPECT_EQ(spans.back(), 1s);
  }
  // A match that cannot be read still leaves its row.
  ReportSender s;
  s.db = db;
  s.settings = [&] { return settings; };
  s.post = [](const base::Context&, const Map&, std::string_view, const Value&) { return ExternalReply{}; };
  s.wait = [](base::Duration) { return true; };
  // No match has this id, so the build fails and its row is written before any post; the empty
  // reply above is not used.
  sendAutomaticMatchReport(s, 4242);
  EXPECT_EQ(historyRows(), 1);
}

}  // namespace
}  // namespace velmora::integrations
