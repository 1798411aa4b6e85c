// Publishing public results against a local fake custom-management service (and a
// fake collaboration service over TLS), with a real SQLite file and the real
// integration manager and its state file.
#include "integrations/publication.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "base/json.h"
#include "database/database.h"
#include "externalapi/fake_server_testing.h"
#include "integrations/collaboration_settings.h"
#include "integrations/manager.h"
#include "tests/support/testsupport.h"

namespace velmora::integrations {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Map;
using base::Value;
using externalapi::testing::FakeHttpServer;
using externalapi::testing::TestPKI;
using velmora::testing::Eventually;
using velmora::testing::ReadFileOrEmpty;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;
using velmora::testing::WriteFileOrDie;

// Sets no headers; the redirect case builds its reply directly because it needs a Location.
FakeHttpServer::Reply Reply(int status, std::string body) { return FakeHttpServer::Reply{status, {}, std::move(body)}; }

// A fake service that answers from a script, one reply per request; the last reply
// repeats. Every request is kept.
class Script {
 public:
  explicit Script(std::vector<FakeHttpServer::Reply> replies) : replies_(std::move(replies)) {}
  // The atomic increment gives each request its own index, even when requests arrive on several
  // threads, and the clamp repeats the last reply: with two replies, requests 0, 1 and 2 get
  // replies 0, 1 and 1. The list must not be empty, because size() - 1 would then wrap around and
  // the index would be out of range.
  FakeHttpServer::Reply Next() {
    size_t i = next_++;
    return replies_[std::min(i, replies_.size() - 1)];
  }

 private:
  std::vector<FakeHttpServer::Reply> replies_;
  std::atomic<size_t> next_{0};
};

// Each test runs the real publisher against a database and a config folder in a temporary
// directory, and checks what it did in up to four places: the returned map, the requests the fake
// service kept, the state file and the lines of the in-memory logger.
class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(config);
    auto opened = database::Open(ctx, (dir.path() / "match_data.db").string());
    ASSERT_TRUE(opened) << opened.error().Text();
    db = *opened;
    start();
  }
  // (Re)builds the manager, the collaboration settings and the publisher over the folder.
  void start(PublicResults::Timing timing = {15000ms, 20ms, 120000ms}) {
    // The publisher holds a reference to the manager, so it has to go first. The database stays
    // open across a restart; only the objects with state in memory are rebuilt from the folder.
    publisher.reset();
    collaboration.reset();
    manager.reset();
    manager = std::make_unique<IntegrationManager>(config, logger);
    collaboration = newCollaborationSettings(logger, config);
    publisher = std::make_unique<PublicResults>(*manager, collaboration, db, nullptr, logger, timing);
  }
  // A failed ASSERT in a helper leaves only the helper, so the test itself would carry on without
  // the settings.
  void configure(const std::string& url) {
    ASSERT_TRUE(manager->custom().update(Map{{"api_base_url", url}, {"api_key", "key-1"}}));
  }
  // Returns the new row's id for inserts, or 0 after recording a test failure.
  int64_t exec(const std::string& sql, database::Params p = {}) {
    auto r = db->Exec(ctx, sql, p);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().Text());
    return r ? r->last_insert_id : 0;
  }
  // Names go in exactly as given, spaces included, so that the tests can see where trimming
  // happens.
  int64_t tournament(const std::string& name, const std::string& custom, bool active = false) {
    return exec("INSERT INTO tournaments (name, custom_name, point_settings, is_active) VALUES (?, ?, '{}', ?)",
                {name, custom, active ? 1 : 0});
  }
  // A finished match of the tournament (0: none) with one winner unless told otherwise.
  int64_t match(int64_t t, bool winner = true) {
    // The counter gives each match a different uuid, and a tournament of 0 is stored as NULL, not
    // as the number 0.
    int64_t m = exec("INSERT INTO matches (match_uuid, map, start_timestamp, end_timestamp, tournament_id) "
                     "VALUES (?, 'mp_rr_canyonlands_hu', 100, 200, ?)",
                     {"m-" + std::to_string(++matches), t ? Value(t) : Value()});
    // The placement stays 1 even without a winner, so the two kinds of match differ in is_winner
    // alone.
    exec("INSERT INTO match_players (match_id, nucleus_hash, name, team_id, is_winner, final_placement) "
         "VALUES (?, 'h1', 'Alice', 2, ?, 1)",
         {m, winner ? 1 : 0});
    return m;
  }
  // Reads the file afresh on each call, so it shows what was persisted and not what the manager
  // holds in memory. A missing or unreadable file gives an empty map. Numbers keep their written
  // form, which is why ids are compared with a base::Number built from text.
  Map state() {
    auto v = base::ParseJSON(ReadFileOrEmpty(config / "custom_public_results_state.json"), base::NumberMode::AsWritten);
    return v && v->IsMap() ? v->AsMap() : Map{};
  }
  int logged(const std::string& text) {
    int n = 0;
    for (const auto& l : logger->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  // The order of these members matters. keysEnv is built from keys and config from dir, so each
  // folder must be declared first; on destruction the reverse order removes the publisher before
  // the manager it refers to, and the folders last. The separate state home keeps the test out of
  // the real user's directory.
  TempDir keys;
  ScopedEnv keysEnv{"XDG_STATE_HOME", keys.path().string()};
  TempDir dir;
  fs::path config = dir.path() / "config";
  base::Context ctx = base::Context::Background();
  std::shared_ptr<database::DB> db;
  base::LoggerPtr logger = base::Logger::Memory();
  std::unique_ptr<IntegrationManager> manager;
  std::shared_ptr<IntegrationSettings> collaboration;
  std::unique_ptr<PublicResults> publisher;
  int matches = 0;
};

TEST_F(PublishTest, SendsTheDocumentAndTheStateOutlivesARestart) {
  Script script({Reply(200, R"({"ok": true})")});
  FakeHttpServer service([&](const FakeHttpServer::Request&) { return script.Next(); });
  // The number 1.50 would come back as 1.5 if it passed through a double, so it shows that foreign
  // keys are kept as written.
  WriteFileOrDie(config / "custom_public_results_state.json", R"({"note": {"by": "someone", "n": 1.50}})");
  // SetUp already built a manager before this file existed; a new one is needed to load it.
  start();
  configure(service.URL());
  int64_t t = tournament("Spring Cup", "  lobby 1 ");
  match(t);

  // The stored name "  lobby 1 " is trimmed to "lobby 1" for the result, and the space left inside
  // becomes %20 in the request path below.
  EXPECT_EQ(base::WriteJSON(publisher->publishNow(ctx, t)), R"({"custom_name":"lobby 1","success":true,"via":"api"})");
  auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/customs/lobby%201/public-results");
  EXPECT_EQ(requests[0].Header("x-api-key"), "key-1");
  EXPECT_EQ(requests[0].Header("content-type"), "application/json");
  auto sent = base::ParseJSON(requests[0].body, base::NumberMode::Int64OrDouble);
  ASSERT_TRUE(sent && sent->IsMap());
  // The top-level name is the resolved target that publishNow adds; the one inside the tournament
  // object is the stored text, untrimmed.
  EXPECT_EQ((*sent)["custom_name"], Value("lobby 1"));
  EXPECT_EQ((*sent)["tournament"]["custom_name"], Value("  lobby 1 "));
  EXPECT_EQ((*sent)["match_count"], Value(int64_t{1}));

  Map s = state();
  EXPECT_EQ(s["pending"], Value(false));
  EXPECT_TRUE(s["pending_tournament_id"].IsNull());
  EXPECT_EQ(s["last_custom_name"], Value("lobby 1"));
  EXPECT_EQ(s["last_via"], Value("api"));
  // Only the shape is checked, since the time differs on each run: seconds precision and no zone
  // suffix.
  EXPECT_TRUE(std::regex_match(s["last_published_at"].AsText(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  EXPECT_NE(ReadFileOrEmpty(config / "custom_public_results_state.json").find(R"("n": 1.50)"), std::string::npos)
      << "a key of someone else goes back unchanged";
  EXPECT_EQ(logged("public custom results published"), 1);
  for (const auto& l : logger->Lines()) EXPECT_EQ(l.find("key-1"), std::string::npos) << "the key is never logged";

  // Comparing the whole snapshot as text covers all its fields at once. The api_configured check
  // after the restart also needs the saved address and key to be read back.
  std::string before = base::WriteJSON(Value(manager->publicStatusSnapshot()));
  start();
  EXPECT_EQ(base::WriteJSON(Value(manager->publicStatusSnapshot())), before);
  EXPECT_EQ(manager->publicStatusSnapshot()["api_configured"], Value(true));
}

TEST_F(PublishTest, RetriesUpToThreeAttemptsAndRecordsTheOutcome) {
  int64_t t = tournament("Spring Cup", "lobby");
  match(t);
  struct Case {
    const char* what;
    std::vector<FakeHttpServer::Reply> replies;
    size_t requests;
    const char* result;
  };
  // A single scripted reply serves all three attempts, because Script repeats its last one. The
  // redirect case expects exactly three requests: following the Location would add more to the
  // same service. Its error text holds an escaped <nil>, the reply having no body to take a
  // message from.
  const Case cases[] = {
      {"server error, then success", {Reply(500, R"({"error": "busy"})"), Reply(200, "{}")}, 2,
       R"({"custom_name":"lobby","success":true,"via":"api"})"},
      {"refused three times", {Reply(503, R"({"error": "busy"})")}, 3,
       R"({"custom_name":"lobby","error":"HTTP 503: busy","success":false})"},
      {"not JSON", {Reply(200, "<html>")}, 3,
       R"({"custom_name":"lobby","error":"HTTP 200: API応答がJSONではありません","success":false})"},
      {"success false", {Reply(200, R"({"ok": false, "message": "locked"})")}, 3,
       R"({"custom_name":"lobby","error":"HTTP 200: locked","success":false})"},
      {"a redirect is not followed", {FakeHttpServer::Reply{307, {{"Location", "/elsewhere"}}, ""}}, 3,
       R"({"custom_name":"lobby","error":"HTTP 307: \u003cnil\u003e","success":false})"},
  };
  std::string lastSuccess;
  // The order of the cases matters: the first one succeeds and sets lastSuccess, which the failing
  // cases after it expect to find unchanged in the state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script script(c.replies);
    FakeHttpServer service([&](const FakeHttpServer::Request&) { return script.Next(); });
    // Every case has its own server and so its own address, which must be set before publishing.
    configure(service.URL());
    // The logger collects lines over the whole test, so each case counts only the warnings it
    // added.
    int warningsBefore = logged("public results send failed");
    EXPECT_EQ(base::WriteJSON(publisher->publishNow(ctx, t)), c.result);
    EXPECT_EQ(service.Requests().size(), c.requests);
    // Every failed attempt logs one warning. Fewer than three requests means that the last one
    // succeeded, so 2 requests give 2 - 1 = 1 warning, while 3 failed requests give 3 - 0 = 3.
    EXPECT_EQ(logged("public results send failed") - warningsBefore, static_cast<int>(c.requests) - (c.requests < 3));
    Map s = state();
    if (c.requests < 3) {
      EXPECT_EQ(s["pending"], Value(false));
      lastSuccess = s["last_published_at"].AsText();
      continue;
    }
    auto result = base::ParseJSON(c.result, base::NumberMode::AsWritten)->AsMap();
    EXPECT_EQ(s["pending"], Value(true));
    EXPECT_EQ(s["pending_tournament_id"], Value(base::Number{std::to_string(t)}));
    EXPECT_EQ(s["pending_custom_name"], Value("lobby"));
    EXPECT_EQ(s["last_error"], result["error"]);
    EXPECT_EQ(s["last_published_at"], Value(lastSuccess)) << "a failure keeps the last success";
    EXPECT_EQ(s["last_via"], Value("api"));
  }
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_GT(logged("attempt=" + std::to_string(attempt)), 0) << attempt;

  // A service that is down.
  std::string closed;
  {
    // The server is gone at the end of this block, which leaves an address where nothing listens.
    FakeHttpServer gone([](const FakeHttpServer::Request&) { return Reply(200, "{}"); });
    closed = gone.URL();
  }
  configure(closed);
  Map down = publisher->publishNow(ctx, t);
  EXPECT_EQ(down["success"], Value(false));
  EXPECT_EQ(down["custom_name"], Value("lobby"));
  // The wording of a connection error is not fixed here; the state only has to hold the same text
  // as the result.
  EXPECT_EQ(state()["last_error"], down["error"]);
}

TEST_F(PublishTest, RefusalsOfTheManualPublication) {
  // This tournament gets no match, so it passes every check up to the one for results.
  int64_t empty = tournament("Empty", "lobby");
  int64_t unnamed = tournament(" Lost Cup ", "");
  match(unnamed);
  // Both names are blank after trimming, which leaves nothing to derive a target from.
  int64_t blankName = tournament("  ", " ");
  match(blankName);
  // The handler reads this variable at request time, so changing it later in the test switches the
  // detail check from 404 to 500.
  std::string detail = "404";
  FakeHttpServer service([&](const FakeHttpServer::Request& r) {
    if (r.method == "GET") return Reply(detail == "404" ? 404 : 500, R"({"error": "no such custom"})");
    return Reply(200, "{}");
  });

  // No tournament is active and none is pending yet, so an id of 0 has nothing to resolve to.
  EXPECT_EQ(publisher->publishNow(ctx, 0)["error"], Value("アクティブなトーナメントがありません"));
  // The missing connection is reported before the tournament's missing results, because the
  // configuration is checked before anything is loaded.
  EXPECT_EQ(publisher->publishNow(ctx, empty)["error"],
            Value("Lobbykeeper のAPI接続が設定されていません。設定・連携タブでAPI URLとAPIキーを設定してください。"));
  configure(service.URL());
  EXPECT_EQ(publisher->publishNow(ctx, 999)["error"], Value("大会が見つかりません"));
  EXPECT_EQ(publisher->publishNow(ctx, empty)["error"],
            Value("公開できるマッチ結果がありません（勝者確定済みマッチなし）"));
  EXPECT_FALSE(fs::exists(config / "custom_public_results_state.json")) << "refusals so far leave the state alone";
  // Has to come after the check that no state file exists, since a target that cannot be resolved
  // is recorded as a failure and creates the file.
  EXPECT_EQ(publisher->publishNow(ctx, blankName)["error"], Value("大会名が空のため送信先カスタムを特定できません"));

  // Without a custom name, the tournament's name is checked with the service.
  Map unknown = publisher->publishNow(ctx, unnamed);
  EXPECT_EQ(unknown["error"], Value("大会「Lost Cup」に Lobbykeeper のカスタムが紐付いていません。"
                                    "大会詳細の「公開カスタム」でカスタムを選択してください"));
  // The refusal came before any send, and only send puts a custom_name in a failure.
  EXPECT_FALSE(unknown.contains("custom_name"));
  EXPECT_EQ(service.Requests().back().target, "/customs/detail/Lost%20Cup");
  Map s = state();
  EXPECT_EQ(s["pending"], Value(true));
  // The state keeps the tournament's name as stored, spaces included, while the message above uses
  // the trimmed one.
  EXPECT_EQ(s["pending_custom_name"], Value(" Lost Cup "));
  EXPECT_EQ(s["pending_tournament_id"], Value(base::Number{std::to_string(unnamed)}));

  // Another failure of the check sends to the tournament's name all the same; without
  // an id and an active tournament, the pending one is published.
  detail = "500";
  // The id comes from the pending entry the 404 left behind. The check now answers 500, which is
  // logged, and the send goes to the trimmed name.
  EXPECT_EQ(base::WriteJSON(publisher->publishNow(ctx, 0)),
            R"({"custom_name":"Lost Cup","success":true,"via":"api"})");
  EXPECT_EQ(service.Requests().back().target, "/customs/Lost%20Cup/public-results");
  EXPECT_EQ(logged("custom existence check skipped after API error"), 1);
  EXPECT_TRUE(state()["pending_tournament_id"].IsNull());

  // The active tournament comes first.
  int64_t active = tournament("Live", "live cup", true);
  match(active);
  EXPECT_EQ(publisher->publishNow(ctx, 0)["custom_name"], Value("live cup"));
}

TEST_F(PublishTest, AutomaticPublicationAfterAFinalisedMatch) {
  // The handler copies the state file while the publisher is still waiting for its reply, which is
  // the only moment the pending mark of a successful send can be seen.
  std::vector<Map> stateDuringSend;
  FakeHttpServer service([&](const FakeHttpServer::Request&) {
    stateDuringSend.push_back(state());
    return Reply(200, "{}");
  });
  int64_t linked = tournament("Cup", "cup");
  int64_t counted = match(linked);
  int64_t loose = match(0);
  int64_t noWinnerTournament = tournament("Quiet", "quiet");
  // The database holds no winner for this match although the caller will claim one, so it passes
  // the first test and stops only when the built document has no matches.
  int64_t noWinner = match(noWinnerTournament, false);

  auto run = [&](int64_t m, bool winners) { return base::WriteJSON(publisher->publishActiveTournamentResults(m, winners)); };
  // These four calls run before any address is set and follow the order of the checks: winners,
  // match, linked tournament, configuration. The last one uses a match that passes the first
  // three.
  EXPECT_EQ(run(counted, false), R"({"skipped":"no_winners","success":true})");
  EXPECT_EQ(run(999, true), R"({"skipped":"match_not_found","success":true})");
  EXPECT_EQ(run(loose, true), R"({"skipped":"no_linked_tournament","success":true})");
  EXPECT_EQ(run(counted, true), R"({"skipped":"not_configured","success":true})");
  configure(service.URL());
  EXPECT_EQ(run(noWinner, true), R"({"skipped":"no_public_matches","success":true})");
  EXPECT_FALSE(fs::exists(config / "custom_public_results_state.json")) << "skips leave the state alone";

  EXPECT_EQ(run(counted, true), R"({"custom_name":"cup","success":true,"via":"api"})");
  // The tournament has its own custom name, so no detail check is made and the send is the only
  // request.
  ASSERT_EQ(stateDuringSend.size(), 1u);
  EXPECT_EQ(stateDuringSend[0]["pending"], Value(true)) << "marked pending before sending";
  EXPECT_EQ(stateDuringSend[0]["pending_custom_name"], Value("cup"));
  EXPECT_EQ(state()["pending"], Value(false));
}

TEST_F(PublishTest, CollaborationPathForTheConnectedCustom) {
  TestPKI pki(dir.path());
  // The fake service's certificate is signed by a test authority, which the TLS client accepts
  // only through this variable. It is set before start() so that the rebuilt objects run with it
  // in place.
  ScopedEnv trust("SSL_CERT_FILE", pki.ca_file().string());
  FakeHttpServer shared([](const FakeHttpServer::Request&) { return Reply(200, R"({"ok": true})"); },
                        pki.server_ctx());
  FakeHttpServer service([](const FakeHttpServer::Request&) { return Reply(200, "{}"); });
  start();
  // The custom_name here ties the collaboration to "cup"; only sends to that custom take this
  // path.
  ASSERT_TRUE(collaboration->update(
      Map{{"api_base_url", shared.URL() + "/v1"}, {"api_key", "vmcolab_secret"}, {"custom_name", "cup"}}));
  // No address or key of the custom-management service has been set yet, so the answer can only
  // come from the collaboration settings.
  EXPECT_TRUE(publisher->apiConfigured()) << "a collaboration key alone is a publication path";
  int64_t connected = tournament("Cup", "cup");
  match(connected);
  EXPECT_EQ(base::WriteJSON(publisher->publishNow(ctx, connected)),
            R"({"custom_name":"cup","success":true,"via":"api"})");
  auto requests = shared.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The /v1 of the configured address is kept, followed by the custom's collaboration path and the
  // action that send passes.
  EXPECT_EQ(requests[0].target, "/v1/customs/cup/collaboration/actions/public-results");
  EXPECT_EQ(requests[0].Header("x-collaboration-key"), "vmcolab_secret");

  // Another custom goes to the custom-management service.
  configure(service.URL());
  int64_t other = tournament("Other", "other cup");
  match(other);
  EXPECT_EQ(publisher->publishNow(ctx, other)["success"], Value(true));
  // The count is still 1, so the second publication did not touch the collaboration service,
  // although its settings are still in place.
  EXPECT_EQ(shared.Requests().size(), 1u);
  ASSERT_EQ(service.Requests().size(), 1u);
  EXPECT_EQ(service.Requests()[0].target, "/customs/other%20cup/public-results");
}

TEST_F(PublishTest, ASilentServiceCostsEachAttemptItsLimitOnly) {
  // With these limits three silent attempts take about 3 × 200 ms + 2 × 20 ms = 640 ms; the
  // default attempt limit would need 45 s for the attempts alone.
  start({200ms, 20ms, 120000ms});
  FakeHttpServer service([](const FakeHttpServer::Request&) {
    FakeHttpServer::Reply r;
    r.hang = true;
    return r;
  });
  configure(service.URL());
  int64_t t = tournament("Cup", "cup");
  match(t);
  Map result = publisher->publishNow(ctx, t);
  EXPECT_EQ(result["success"], Value(false));
  // The text of a timeout is left open; it only has to be present and equal to the stored one.
  ASSERT_TRUE(result["error"].IsText());
  EXPECT_FALSE(result["error"].AsText().empty());
  EXPECT_EQ(logged("public results send failed"), 3);
  EXPECT_EQ(state()["last_error"], result["error"]);
  EXPECT_EQ(state()["pending"], Value(true));
}

TEST_F(PublishTest, ShutdownDuringARetryPauseEndsThePublication) {
  // The pause of 60 s is far longer than the test should take, so a quick end shows that the stop
  // cut it short.
  start({15000ms, 60000ms, 120000ms});
  FakeHttpServer service([](const FakeHttpServer::Request&) { return Reply(500, R"({"error": "down"})"); });
  configure(service.URL());
  int64_t t = tournament("Cup", "cup");
  int64_t m = match(t);
  // Written by the thread and read only after join, so it needs no lock.
  Map result;
  std::thread run([&] { result = publisher->publishActiveTournamentResults(m, true); });
  // One warning means that the first attempt has failed and the retry pause is next, so the stop
  // does not hit a request still under way.
  ASSERT_TRUE(Eventually([&] { return logged("public results send failed") == 1; }));
  manager->stopBackground();
  run.join();
  // The cancellation text replaces the service's own "down" error, in the result and in the state.
  EXPECT_EQ(base::WriteJSON(result), R"({"custom_name":"cup","error":"context canceled","success":false})");
  EXPECT_EQ(service.Requests().size(), 1u);
  EXPECT_EQ(state()["last_error"], Value("context canceled"));
  // The entry stays pending after the stop, so a later manual publication without an id can find
  // this tournament.
  EXPECT_EQ(state()["pending"], Value(true));
}

}  // namespace
}  // namespace velmora::integrations
