/*
 * Exercises the integration layer from outside: settings stores that normalise, mask and seal what
 * they hold, a manager that owns background tasks, and the manager's HTTP calls to partner
 * services. Store tests write through `update` or `replace`, then compare the masked snapshot, the
 * plain snapshot and the raw file, since each shows secrets differently. Call tests start a local
 * fake server, point the settings or an environment variable at it, and check the result together
 * with the requests the server recorded. The fixture gives each test fresh folders, so state
 * passes between two stores or managers only when a test opens the same folder twice.
 */
#include "integrations/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "base/convert.h"
#include "base/json.h"
#include "externalapi/fake_server_testing.h"
#include "integrations/collaboration_settings.h"
#include "securestore/securestore.h"
#include "tests/support/testsupport.h"

namespace velmora::integrations {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::List;
using base::Map;
using base::Value;
using base::member;
using externalapi::testing::FakeHttpServer;
using externalapi::testing::TestPKI;
using velmora::testing::ReadFileOrEmpty;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;
using velmora::testing::WriteFileOrDie;

// Every test keeps its sealing key in a folder of its own.
class IntegrationTest : public ::testing::Test {
 protected:
  // Must stay above `state_env_`: members are built in declaration order, and the variable's value
  // is read from this folder's path.
  TempDir state_;
  ScopedEnv state_env_{"XDG_STATE_HOME", state_.path().string()};
  TempDir config_;
};

// Parses the file directly instead of asking a store, so sealed secrets appear in their stored
// form and a repair is seen only if it was really written. An unparsable file or one holding
// something other than an object gives an empty map, which makes the callers' comparisons fail
// instead of crashing.
Map DiskSettings(const fs::path& p) {
  auto v = base::ParseJSON(ReadFileOrEmpty(p), base::NumberMode::Double);
  return v && v->IsMap() ? v->AsMap() : Map{};
}

// ---- Settings stores ----------------------------------------------------------

TEST_F(IntegrationTest, MaskedSnapshotAndSecretPatches) {
  // The boolean after the defaults turns on the base-URL rules, and the last list names the fields
  // that are treated as secrets.
  auto store = newIntegrationSettings(nullptr, config_ / "custom.json", customManagementDefaults(), true, {"api_key"});
  Map masked = store->snapshot(true);
  EXPECT_EQ(masked["api_key"], Value(""));
  EXPECT_EQ(masked["api_key_set"], Value(false));

  ASSERT_TRUE(store->update(Map{{"api_base_url", "https://Example.com/api/"}, {"api_key", "key1"}}));
  masked = store->snapshot(true);
  EXPECT_EQ(masked["api_key"], Value("***"));
  EXPECT_EQ(masked["api_key_set"], Value(true));
  EXPECT_EQ(masked["api_base_url"], Value("https://example.com/api"));
  EXPECT_EQ(store->snapshot(false)["api_key"], Value("key1"));
  EXPECT_FALSE(store->snapshot(false).contains("api_key_set"));
  // The key is protected on disk.
  EXPECT_TRUE(DiskSettings(store->path())["api_key"].AsText().starts_with("dpapi:v1:"));

  struct Step {
    const char* name;
    Map patch;
    const char* want_url;
    const char* want_key;
  };
  // The steps share one store, so each starts from what the one before it left and their order
  // matters. "***" is what a masked snapshot shows, so sending it back means "unchanged" and key1
  // survives the first two steps. The second step's address equals the stored one once normalised,
  // as 443 is the default HTTPS port. The third really changes the host, so the mask no longer
  // protects the key and it becomes empty instead of moving to the new host.
  const Step steps[] = {
      {"masked key keeps it", Map{{"api_key", "***"}, {"last_selected_custom", "c1"}}, "https://example.com/api", "key1"},
      {"same address in another form keeps the key",
       Map{{"api_base_url", "HTTPS://EXAMPLE.COM:443/api/"}, {"api_key", "***"}}, "https://example.com/api", "key1"},
      {"new address without key drops it", Map{{"api_base_url", "https://other.example"}, {"api_key", "***"}},
       "https://other.example", ""},
      {"new key", Map{{"api_key", "key2"}}, "https://other.example", "key2"},
      {"empty key clears", Map{{"api_key", ""}}, "https://other.example", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(store->update(s.patch));
    Map plain = store->snapshot(false);
    EXPECT_EQ(plain["api_base_url"], Value(s.want_url));
    EXPECT_EQ(plain["api_key"], Value(s.want_key));
  }
  // Set in the first step only. Later patches do not mention it, and a field left out of a patch
  // keeps its value.
  EXPECT_EQ(store->snapshot(false)["last_selected_custom"], Value("c1"));

  // The patch pairs a forbidden address with a new key. Plain HTTP is accepted for literal
  // loopback addresses only, so the update fails and the stored address stays as it was.
  auto bad = store->update(Map{{"api_base_url", "http://example.com"}, {"api_key", "k"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "HTTPは127.0.0.0/8または::1のliteral loopback接続だけ使用できます。");
  EXPECT_EQ(store->snapshot(false)["api_base_url"], Value("https://other.example"));
}

TEST_F(IntegrationTest, DiscordPatchMergesNestedObjects) {
  auto store = newIntegrationSettings(nullptr, config_ / "discord.json", discordDefaults(), false, {"bot_token"});
  ASSERT_TRUE(store->update(Map{{"channels", Map{{"lobby_code", "#lobby"}}},
                                {"channels_cache", List{Map{{"id", "1"}}, Map{{"id", "2"}}}}}));
  // Objects merge key by key while lists are replaced whole. This patch names only `autostart`, so
  // `lobby_code` from the first patch stays and `match_results` still has its default, but the
  // empty list wipes both cached channels.
  ASSERT_TRUE(store->update(Map{{"channels", Map{{"autostart", "<#123>"}}}, {"channels_cache", List{}}}));
  Map s = store->snapshot(true);
  EXPECT_EQ(s["channels"]["lobby_code"], Value("#lobby"));
  EXPECT_EQ(s["channels"]["autostart"], Value("<#123>"));
  EXPECT_EQ(s["channels"]["match_results"], Value(""));
  EXPECT_EQ(s["channels_cache"], Value(List{}));
  EXPECT_EQ(s["bot_token"], Value(""));
  EXPECT_EQ(s["bot_token_set"], Value(false));
  // The Discord store carries no base-URL rules.
  EXPECT_TRUE(store->update(Map{{"api_base_url", "http://example.com"}}));
}

TEST_F(IntegrationTest, DiscordTokenIsMaskedAndKept) {
  fs::path path = config_ / "discord_settings.json";
  auto store = newIntegrationSettings(nullptr, path, discordDefaults(), false, {"bot_token"});
  // A new file holds exactly the defaults.
  EXPECT_EQ(ReadFileOrEmpty(path),
            "{\n  \"bot_token\": \"\",\n  \"channels\": {\n    \"ai_analysis\": \"\",\n    \"autostart\": \"\",\n"
            "    \"lobby_code\": \"\",\n    \"match_results\": \"\",\n    \"tournament_standings\": \"\"\n  },\n"
            "  \"channels_cache\": [],\n  \"discord_auto_send\": false\n}\n");

  ASSERT_TRUE(store->update(Map{{"bot_token", "tok-123"}}));
  // The mask is recognised after trimming, so " *** " keeps tok-123 while the other field in the
  // same patch is still applied.
  ASSERT_TRUE(store->update(Map{{"bot_token", " *** "}, {"discord_auto_send", true}}));
  EXPECT_EQ(store->snapshot(false)["bot_token"], Value("tok-123"));
  Map masked = store->snapshot(true);
  EXPECT_EQ(masked["bot_token"], Value("***"));
  EXPECT_EQ(masked["bot_token_set"], Value(true));
  EXPECT_EQ(masked["discord_auto_send"], Value(true));
  // Looks at the raw text, because a plain snapshot would show the token whether or not it was
  // sealed on disk.
  EXPECT_EQ(ReadFileOrEmpty(path).find("tok-123"), std::string::npos);

  // White space alone is no token.
  ASSERT_TRUE(store->update(Map{{"bot_token", "   "}}));
  masked = store->snapshot(true);
  EXPECT_EQ(masked["bot_token"], Value(""));
  EXPECT_EQ(masked["bot_token_set"], Value(false));
}

TEST_F(IntegrationTest, SecretsStayOutOfTheLog) {
  auto logger = base::Logger::Memory();
  // A plain key typed into the file, and one that no longer opens.
  WriteFileOrDie(config_ / "custom_management_settings.json",
                 R"({"api_base_url": "https://svc.example", "api_key": "plain-secret-1"})");
  // Plain HTTP to a remote host breaks the address rules, so loading this file blanks the key
  // along with the address. That rewrite also has to remove the plain key from the file, which is
  // checked at the end.
  WriteFileOrDie(config_ / "match_report_settings.json",
                 R"({"api_base_url": "http://remote.example", "api_key": "plain-secret-2"})");
  // Carries the prefix of a sealed value but has no content that opens. The key counts as lost,
  // and the log has to name the field.
  WriteFileOrDie(config_ / "audio_trigger_settings.json", R"({"api_key": "dpapi:v1:AAAA"})");
  {
    // Built in an inner block so that the manager is destroyed before the log and the files are
    // searched. Anything it writes on its way out is then covered too.
    IntegrationManager m(config_.path(), logger);
    EXPECT_EQ(m.custom().snapshot(false)["api_key"], Value("plain-secret-1"));
    EXPECT_EQ(m.report().snapshot(false)["api_key"], Value(""));
    ASSERT_TRUE(m.custom().update(Map{{"api_key", "plain-secret-3"}}));
    // The rejected patch holds a key as well. The error text can reach a user or a log, so it must
    // not repeat any part of the submitted secret.
    auto bad = m.custom().update(Map{{"api_base_url", "ftp://x"}, {"api_key", "plain-secret-4"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text().find("plain-secret"), std::string::npos);
  }
  bool warned = false;
  for (const auto& line : logger->Lines()) {
    EXPECT_EQ(line.find("plain-secret"), std::string::npos) << line;
    // Accumulates over the lines, as the warning may be anywhere in the log. It has to give the
    // field's name without its value.
    warned = warned || line.find("fields=[api_key]") != std::string::npos;
  }
  EXPECT_TRUE(warned);
  for (const char* f : {"custom_management_settings.json", "match_report_settings.json"})
    EXPECT_EQ(ReadFileOrEmpty(config_ / f).find("plain-secret"), std::string::npos) << f;
}

TEST_F(IntegrationTest, UnreadableFileRefusesSavesUntilReload) {
  fs::path path = config_ / "audio_trigger_settings.json";
  fs::create_directory(path);  // a folder where the file should be: cannot be read
  auto logger = base::Logger::Memory();
  auto store = newIntegrationSettings(logger, path, audioTriggerDefaults(), true, {"api_key"});
  // When the file cannot be read the store still works from its defaults, here a delay of 3
  // seconds, so readers need no special case. Only saving is blocked.
  EXPECT_EQ(store->snapshot(true)["delay_seconds"], Value(3.0));
  // The in-memory defaults do not reflect what the user saved. Writing them out would overwrite
  // settings that may be readable again later, so the store refuses and names the file in the
  // error.
  auto refused = store->update(Map{{"enabled", true}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with(
      "設定ファイル audio_trigger_settings.json を読み込めないため、上書きを防ぐために保存を中止しました: "))
      << refused.error().Text();
  // A full replacement is held back by the same block; otherwise it would be a way around the
  // protection that `update` gives.
  EXPECT_FALSE(store->replace(audioTriggerDefaults()));
  bool logged = false;
  for (const auto& l : logger->Lines())
    logged = logged || l.find("could not read settings; saving them is disabled") != std::string::npos;
  EXPECT_TRUE(logged);

  // The folder has to go before a file can take its name. The store notices nothing until `reload`
  // is called, and a successful reload both takes in the new content and allows saving again.
  fs::remove(path);
  WriteFileOrDie(path, R"({"enabled": true, "api_key": "plain"})");
  ASSERT_TRUE(store->reload());
  EXPECT_EQ(store->snapshot(false)["api_key"], Value("plain"));
  EXPECT_EQ(store->snapshot(false)["enabled"], Value(true));
  ASSERT_TRUE(store->update(Map{{"enabled", false}}));
  EXPECT_EQ(DiskSettings(path)["enabled"], Value(false));
}

TEST_F(IntegrationTest, LoadRepairsAndReplaceChecksTheBaseURL) {
  fs::path path = config_ / "report.json";
  // The address is plain HTTP to a remote host. Loading does not fail on it but repairs the
  // settings: address and key become empty and `enabled` turns false, so the feature does not run
  // without a destination.
  WriteFileOrDie(path, R"({"enabled": true, "api_base_url": "http://example.com", "api_key": "k", "api_key2": 1})");
  auto store = newIntegrationSettings(nullptr, path, matchReportDefaults(), true, {"api_key"});
  Map s = store->snapshot(false);
  EXPECT_EQ(s["api_base_url"], Value(""));
  EXPECT_EQ(s["api_key"], Value(""));
  EXPECT_EQ(s["enabled"], Value(false));
  // The repair is written back at load time, without waiting for the next save.
  EXPECT_EQ(DiskSettings(path)["enabled"], Value(false));

  Map doc = s;
  doc["api_base_url"] = "https://example.com/";  // not in normal form
  // `replace` is stricter than `update`. It expects an address already in normal form and refuses
  // the closing slash, whereas `update` would have removed it.
  auto r = store->replace(doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unsafe external API settings");
  doc["api_base_url"] = "https://example.com";
  ASSERT_TRUE(store->replace(doc));
  EXPECT_EQ(store->snapshot(false)["api_base_url"], Value("https://example.com"));

  // A corrupt file is set aside and logged.
  fs::path broken = config_ / "broken.json";
  WriteFileOrDie(broken, "{oops");
  auto logger = base::Logger::Memory();
  auto again = newIntegrationSettings(logger, broken, matchReportDefaults(), true, {"api_key"});
  // The default of 2 retries shows that a file which does not parse leaves a usable store behind.
  EXPECT_EQ(again->snapshot(false)["retry_count"], Value(2.0));
  bool logged = false;
  for (const auto& l : logger->Lines())
    logged = logged || l.find("settings file was corrupt; defaults are used and the file was kept") != std::string::npos;
  EXPECT_TRUE(logged);
}

// ---- Background work ----------------------------------------------------------

// A writer that read the settings replaces them only while nobody changed them since:
// a save that came in between survives and the late writer learns of it.
TEST_F(IntegrationTest, CompareAndReplaceKeepsAConcurrentSave) {
  auto store = newIntegrationSettings(nullptr, config_ / "audio.json", audioTriggerDefaults(), true, {"api_key"});
  // Settings and revision are taken in one call so that they belong together. Two separate calls
  // could have a save between them, and the later comparison would then accept stale settings.
  auto [read, revision] = store->snapshotWithRevision(false);
  EXPECT_EQ(store->revision(), revision);
  // Another request saves meanwhile.
  ASSERT_TRUE(store->update(Map{{"delay_seconds", 7}}));
  // Still holds the default delay of 3 from before the other save. Writing it unconditionally
  // would silently undo the 7.
  Map mine = read;
  mine["scheduled_plays"] = List{Value(Map{{"id", "x"}})};
  // The other save moved the revision on, so the number read earlier no longer matches. Nothing is
  // written: the delay stays 7 and no scheduled play appears.
  auto refused = store->replaceIfUnchanged(revision, mine);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrSettingsChanged));
  EXPECT_EQ(member(store->snapshot(false), "delay_seconds"), Value(7.0));
  EXPECT_TRUE(member(store->snapshot(false), "scheduled_plays").AsList().empty());
  // Read again, the replace goes through and the revision moves on.
  auto [again, current] = store->snapshotWithRevision(false);
  // On success the result carries the new revision, so a writer can go on from it without reading
  // again.
  auto saved = store->replaceIfUnchanged(current, mine);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_GT(*saved, current);
  EXPECT_EQ(member(store->snapshot(false), "scheduled_plays").AsList().size(), 1u);
  // The file holds it too.
  auto reloaded = newIntegrationSettings(nullptr, config_ / "audio.json", audioTriggerDefaults(), true, {"api_key"});
  EXPECT_EQ(member(reloaded->snapshot(false), "scheduled_plays").AsList().size(), 1u);
}

TEST_F(IntegrationTest, BackgroundTasksStopAtShutdown) {
  // Building the manager already creates the settings files, and it accepts a null logger.
  IntegrationManager m(config_.path(), nullptr);
  EXPECT_TRUE(fs::exists(config_ / "discord_settings.json"));
  EXPECT_TRUE(fs::exists(config_ / "custom_management_settings.json"));

  // The tasks hold this by reference, and it is destroyed before `m` because it is declared later.
  // The `close` call below therefore has to finish the tasks while the counter still exists.
  std::atomic<int> ran{0};
  ASSERT_TRUE(m.spawn([&] { ran++; }));
  // The parent context does not end by itself, so when the derived one is done later, only the
  // shutdown can have caused it.
  auto scope = m.requestContext(base::Context::Background());
  EXPECT_FALSE(scope.ctx().Done());

  // A task that waits for shutdown, the way background loops do.
  ASSERT_TRUE(m.spawn([&] {
    // An hour is far longer than the test may take. The task ends in time only if the shutdown
    // wakes the wait early.
    m.waitForBackground(1h);
    ran++;
  }));
  m.stopBackground();
  EXPECT_TRUE(scope.ctx().Done());
  EXPECT_TRUE(m.closing());
  // Once shutdown has begun, new work is turned away. Adding 100 makes a task that ran anyway
  // stand out in the final count.
  EXPECT_FALSE(m.spawn([&] { ran += 100; }));
  // The result tells whether the full time passed. With shutdown under way a 60 second wait gives
  // false, so a loop can use it as its condition to continue. A wait of zero has nothing to cut
  // short and still gives true.
  EXPECT_FALSE(m.waitForBackground(60s));
  EXPECT_TRUE(m.waitForBackground(0s));
  // With an open-ended context, `close` waits for the running tasks. The count is final only after
  // it: one from the plain task and one from the woken waiter make 2.
  EXPECT_TRUE(m.close(base::Context::Background()));
  EXPECT_EQ(ran.load(), 2);
}

TEST_F(IntegrationTest, CloseGivesUpAtItsDeadline) {
  IntegrationManager m(config_.path(), nullptr);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The lambda owns a copy of the shared future. The task ignores shutdown and stays blocked until
  // the promise is fulfilled, which forces `close` to run into its deadline.
  ASSERT_TRUE(m.spawn([released] { released.wait(); }));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 50ms);
  auto st = m.close(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded));
  // Asked again with a context that has already ended: the same answer at once.
  auto again = m.close(ctx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::ErrDeadlineExceeded));
  // Lets the task finish before `m` is destroyed at the end of the scope, so that no task is left
  // blocked by then.
  release.set_value();
}

// ---- Outside calls ------------------------------------------------------------

FakeHttpServer::Reply Json(int status, std::string body) { return FakeHttpServer::Reply{status, {}, std::move(body)}; }

TEST_F(IntegrationTest, ExternalCallResults) {
  // Replies depend on the path alone, so a GET and a POST to the same path get the same answer.
  FakeHttpServer server([](const FakeHttpServer::Request& r) {
    if (r.target == "/ok") return Json(200, R"({"customs": [1], "n": 2})");
    if (r.target == "/empty") return Json(200, "");
    if (r.target == "/null") return Json(200, "null");
    if (r.target == "/refused") return Json(200, R"({"success": false, "message": "nope", "errors": ["a<b"]})");
    if (r.target == "/notok") return Json(200, R"({"ok": false})");
    // Here `ok` is the text "no", not the boolean false. Only a real false marks a refusal, so
    // this reply has to count as success.
    if (r.target == "/oktrue") return Json(200, R"({"ok": "no", "success": true})");
    if (r.target == "/missing") return Json(404, R"({"error": "custom not found"})");
    if (r.target == "/broken") return Json(500, R"({"detail": 1})");
    if (r.target == "/redirect") return FakeHttpServer::Reply{302, {{"Location", "/ok"}}, ""};
    if (r.target == "/html") return Json(200, "<html>");
    if (r.target == "/list") return Json(200, "[1]");
    // One byte more than 16 MiB, which is 16777217 bytes. Spaces are enough, because the size
    // check has to strike before the content matters.
    if (r.target == "/huge") return Json(200, std::string(16 * 1024 * 1024 + 1, ' '));
    return Json(418, "{}");
  });
  IntegrationManager m(config_.path(), nullptr);
  // The spaces around the key are deliberate: the header must arrive as "key".
  Map settings{{"api_base_url", server.URL()}, {"api_key", " key "}};

  struct Case {
    const char* path;
    int status;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"/ok", 200, nullptr},
      {"/empty", 200, nullptr},
      {"/null", 200, nullptr},
      {"/oktrue", 200, nullptr},
      {"/refused", 200, "HTTP 200: nope: [\"a\\u003cb\"]"},
      {"/notok", 200, "HTTP 200: 連携先で処理に失敗しました"},
      {"/missing", 404, "HTTP 404: custom not found"},
      {"/broken", 500, "HTTP 500: <nil>"},
      {"/redirect", 302, "HTTP 302: <nil>"},
      {"/html", 200, "HTTP 200: API応答がJSONではありません"},
      {"/list", 200, "HTTP 200: API応答がJSONではありません"},
      {"/huge", 200, "upstream response is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = m.externalCallWithKeyPolicy(base::Context::Background(), settings, "GET", c.path, true, std::nullopt);
    EXPECT_EQ(r.status, c.status);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->Text(), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error->Text();
      // Holds for the empty and null replies too, so callers can read fields after a success
      // without checking first.
      EXPECT_TRUE(r.object.has_value());
    }
  }
  auto ok = m.externalCallWithKeyPolicy(base::Context::Background(), settings, "POST", "/ok", true,
                                        Value(Map{{"x", 1}}));
  EXPECT_EQ(ok.body()["n"], Value(2.0));
  auto html = m.externalCallWithKeyPolicy(base::Context::Background(), settings, "GET", "/html", true, std::nullopt);
  // When the reply is not a JSON object, `body()` offers the failure text under `error`. Code that
  // passes the body on therefore still has something to show.
  EXPECT_EQ(html.body()["error"], Value("API応答がJSONではありません"));

  auto reqs = server.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].Header("x-api-key"), "key");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  // The redirect was not followed.
  int redirected = 0;
  for (const auto& r : reqs) redirected += r.target == "/redirect";
  EXPECT_EQ(redirected, 1);

  // Missing configuration: nothing is sent.
  size_t sent = server.Requests().size();
  // One map has an empty address and the other lacks the key. Status 0 means that no HTTP exchange
  // took place.
  for (const Map& s : {Map{{"api_base_url", ""}, {"api_key", "k"}}, Map{{"api_base_url", server.URL()}}}) {
    auto r = m.externalCallWithKeyPolicy(base::Context::Background(), s, "GET", "/ok", true, std::nullopt);
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->Text(), "API URLまたはAPIキーが未設定です。");
  }
  EXPECT_EQ(server.Requests().size(), sent);
  // With the key optional no key header is sent.
  auto nokey = m.externalCallWithKeyPolicy(base::Context::Background(), Map{{"api_base_url", server.URL()}}, "POST",
                                           "/ok", false, std::nullopt);
  EXPECT_TRUE(nokey.ok());
  // An absent header reads as empty text here.
  EXPECT_EQ(server.Requests().back().Header("x-api-key"), "");
}

TEST_F(IntegrationTest, AudioRequest) {
  FakeHttpServer server([](const FakeHttpServer::Request& r) {
    if (r.target == "/audio/status") return Json(200, R"({"ok": true})");
    if (r.target == "/audio/text") return Json(200, "plain words");
    return Json(503, R"({"error": "busy"})");
  });
  IntegrationManager m(config_.path(), nullptr);
  // Unlike the general call, this one takes no settings argument but reads the manager's own audio
  // store, which is still at its defaults.
  auto unset = m.audioRequest(base::Context::Background(), "GET", "/audio/status", std::nullopt);
  EXPECT_EQ(unset.status, 0);
  EXPECT_EQ(unset.error->Text(), "音声APIの接続先またはAPIキーが未設定です");

  // The same manager picks up the saved address and key on its next call, without being rebuilt.
  ASSERT_TRUE(m.audio().update(Map{{"api_base_url", server.URL()}, {"api_key", "ak"}}));
  auto ok = m.audioRequest(base::Context::Background(), "GET", "/audio/status", std::nullopt);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(server.Requests().back().Header("x-api-key"), "ak");
  // A 200 reply that is not JSON counts as a completed call here, but the body is made up as `ok`
  // false with the raw text as `error`. Checking `ok()` alone would miss that.
  auto text = m.audioRequest(base::Context::Background(), "GET", "/audio/text", std::nullopt);
  EXPECT_TRUE(text.ok());
  EXPECT_EQ(text.body()["ok"], Value(false));
  EXPECT_EQ(text.body()["error"], Value("plain words"));
  auto busy = m.audioRequest(base::Context::Background(), "POST", "/audio/stop", std::nullopt);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.error->Text(), "HTTP 503: busy");
}

TEST_F(IntegrationTest, DiscordCall) {
  FakeHttpServer server([](const FakeHttpServer::Request& r) {
    if (r.target == "/api/v10/users/@me/guilds") return Json(200, R"([{"id": "1", "name": "G"}])");
    if (r.target == "/api/v10/channels/123/messages") return Json(200, R"({"id": "m"})");
    if (r.target == "/api/v10/garbage") return Json(200, "not json");
    return Json(403, R"({"message": "Missing Access"})");
  });
  // Sends Discord traffic to the fake server. The slash at the end is dropped, so paths that begin
  // with a slash join without doubling it.
  ScopedEnv base_env(kDiscordAPIBaseEnv, server.URL() + "/api/v10/");
  IntegrationManager m(config_.path(), nullptr);
  EXPECT_EQ(m.discordAPIBase(), server.URL() + "/api/v10");

  auto guilds = m.discordCall(base::Context::Background(), "tok", "GET", "/users/@me/guilds", std::nullopt);
  ASSERT_TRUE(guilds.ok()) << guilds.error->Text();
  // Discord answers this path with a bare list. Results are objects throughout, so the list is
  // placed under `items`.
  EXPECT_EQ(guilds.body()["items"].AsList().size(), 1u);
  EXPECT_EQ(server.Requests().back().Header("authorization"), "Bot tok");
  EXPECT_EQ(server.Requests().back().Header("content-type"), "application/json");

  auto post = m.discordCall(base::Context::Background(), "tok", "POST", "/channels/123/messages",
                            Value(Map{{"content", "コード: <x>"}}));
  EXPECT_TRUE(post.ok());
  // The body is compared byte for byte: angle brackets are escaped, while Japanese text is sent as
  // it is.
  EXPECT_EQ(server.Requests().back().body, R"({"content":"コード: \u003cx\u003e"})");

  auto garbage = m.discordCall(base::Context::Background(), "tok", "GET", "/garbage", std::nullopt);
  // An unreadable 200 reply is tolerated here and gives an empty object, where the general
  // external call reports an error.
  EXPECT_TRUE(garbage.ok());
  EXPECT_TRUE(garbage.body().empty());

  auto denied = m.discordCall(base::Context::Background(), "tok", "POST", "/channels/9/messages", std::nullopt);
  EXPECT_EQ(denied.status, 403);
  // The error holds the status only. Discord's own explanation stays in the body for callers that
  // want it.
  EXPECT_EQ(denied.error->Text(), "Discord HTTP 403");
  EXPECT_EQ(denied.body()["message"], Value("Missing Access"));

  // After shutdown began, calls end at once without reaching Discord.
  size_t sent = server.Requests().size();
  m.stopBackground();
  auto late = m.discordCall(base::Context::Background(), "tok", "GET", "/users/@me/guilds", std::nullopt);
  EXPECT_EQ(late.status, 0);
  EXPECT_FALSE(late.ok());
  EXPECT_EQ(server.Requests().size(), sent);
}

TEST(ResolveDiscordChannel, Table) {
  Map settings{{"channels_cache", List{Map{{"id", "111"}, {"name", "Lobby"}},
                                       Map{{"id", "222"}, {"name", "results"}},
                                       Map{{"id", "333"}, {"name", "results"}},
                                       Map{{"id", "444"}, {"name", "twin"}},
                                       Map{{"id", "444"}, {"name", "Twin"}},
                                       Map{{"id", "555"}, {"name", "123456789"}}}}};
  struct Case {
    const char* ref;
    const char* want;
  };
  // A mention such as "<#123>" gives its digits without a look at the cache. Ten bare digits are
  // taken as an id, but nine are looked up as a name, so "123456789" finds channel 555. Names
  // ignore case and a leading "#". "results" belongs to two ids and is ambiguous, so nothing is
  // returned, whereas both "twin" entries share id 444 and still resolve.
  const Case cases[] = {
      {"<#123>", "123"},        {" <#98765> ", "98765"},  {"1234567890", "1234567890"},
      {"123456789", "555"},     {"#LOBBY", "111"},        {"lobby", "111"},
      {"results", ""},          {"twin", "444"},          {"#", ""},
      {"", ""},                 {"<#12a>", ""},           {"nothing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(resolveDiscordChannel(c.ref, settings), c.want);
  }
  // Settings without any cache are treated like an empty one.
  EXPECT_EQ(resolveDiscordChannel("lobby", Map{}), "");
}

TEST_F(IntegrationTest, CollaborationRequest) {
  TestPKI pki(config_.path());
  // Collaboration calls require HTTPS, so the client must trust the test authority that signed the
  // server's certificate. Without this the handshake would fail before any reply is read.
  ScopedEnv trust("SSL_CERT_FILE", pki.ca_file().string());
  FakeHttpServer server(
      [](const FakeHttpServer::Request& r) {
        // The custom name becomes part of the path and must be percent-encoded: "My Cup" arrives
        // as "My%20Cup". A wrongly built path turns into "?" and gets the 404 at the end.
        const std::string prefix = "/api/v1/customs/My%20Cup/collaboration/";
        std::string rest = r.target.starts_with(prefix) ? r.target.substr(prefix.size()) : "?";
        if (rest == "settings") return Json(200, R"({"ok": true, "revision": 3})");
        if (rest == "refused") return Json(200, R"({"ok": false, "error": "locked"})");
        if (rest == "conflict") return Json(409, R"({"ok": false, "error": "revision"})");
        if (rest == "down") return Json(503, "{}");
        if (rest == "null") return Json(200, "null");
        // The text around the padding takes 23 bytes, 21 before it and 2 after, so the body is
        // exactly 150000 bytes and still accepted. The next reply is one byte longer and fails.
        if (rest == "exact") return Json(200, R"({"ok": true, "pad": ")" + std::string(150000 - 23, 'x') + "\"}");
        if (rest == "over") return Json(200, R"({"ok": true, "pad": ")" + std::string(150001 - 23, 'x') + "\"}");
        if (rest == "moved") return FakeHttpServer::Reply{302, {{"Location", "/x"}}, "moved"};
        return Json(404, "{}");
      },
      pki.server_ctx());
  IntegrationManager m(config_.path(), nullptr);
  Map settings{{"api_base_url", server.URL() + "/api/v1/"}, {"custom_name", "My Cup"}, {"api_key", "vmcolab_abc"}};

  struct Case {
    const char* path;
    int status;
    const char* error;
  };
  // Error statuses from the server, 409 and 503, pass through unchanged. A reply that is unusable
  // in another way becomes 502, even if the server said 200: `ok` false, a null body, too much
  // data or a redirect. When the server gives no reason, only the prefix of the message remains.
  const Case cases[] = {
      {"settings", 200, nullptr},
      {"exact", 200, nullptr},
      {"refused", 502, "共同運営API: locked"},
      {"conflict", 409, "共同運営API: revision"},
      {"down", 503, "共同運営API: "},
      {"null", 502, "共同運営API: "},
      {"over", 502, "共同運営サーバーの応答を取得できませんでした"},
      {"moved", 502, "共同運営サーバーの応答が不正です"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = m.collaborationRequest(base::Context::Background(), settings, "GET", c.path, std::nullopt);
    EXPECT_EQ(r.status, c.status);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->Text(), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error->Text();
    }
  }
  auto reqs = server.Requests();
  // The key travels in a header of its own, not the one used by the general external call.
  EXPECT_EQ(reqs[0].Header("x-collaboration-key"), "vmcolab_abc");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(m.collaborationRequest(base::Context::Background(), settings, "GET", "settings", std::nullopt)
                .body()["revision"],
            Value(3.0));

  // Local refusals send nothing.
  size_t sent = server.Requests().size();
  struct Refusal {
    Map settings;
    const char* error;
  };
  // Each entry breaks one condition. Plain HTTP is refused even for loopback, which the settings
  // stores would allow, and so are an address with a query and one with a user name. After that
  // come an empty custom name and a key that lacks the "vmcolab_" prefix.
  const Refusal refusals[] = {
      {Map{{"api_base_url", "http://127.0.0.1:1"}, {"custom_name", "c"}, {"api_key", "vmcolab_x"}},
       "共同運営の接続先はHTTPSのAPI URLを指定してください"},
      {Map{{"api_base_url", server.URL() + "?q=1"}, {"custom_name", "c"}, {"api_key", "vmcolab_x"}},
       "共同運営の接続先はHTTPSのAPI URLを指定してください"},
      {Map{{"api_base_url", "https://u@example.com"}, {"custom_name", "c"}, {"api_key", "vmcolab_x"}},
       "共同運営の接続先はHTTPSのAPI URLを指定してください"},
      {Map{{"api_base_url", server.URL()}, {"custom_name", ""}, {"api_key", "vmcolab_x"}},
       "カスタム名と専用接続キーを指定してください"},
      {Map{{"api_base_url", server.URL()}, {"custom_name", "c"}, {"api_key", "other_key"}},
       "カスタム名と専用接続キーを指定してください"},
  };
  for (const auto& r : refusals) {
    auto got = m.collaborationRequest(base::Context::Background(), r.settings, "GET", "settings", std::nullopt);
    // Refusals made before sending report 400, unlike the other calls, which report 0 when they
    // are not configured.
    EXPECT_EQ(got.status, 400);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error->Text(), r.error);
  }
  EXPECT_EQ(server.Requests().size(), sent);
}

TEST_F(IntegrationTest, CollaborationSettingsAndScope) {
  auto store = newCollaborationSettings(nullptr, config_.path());
  Map first = store->snapshot(false);
  EXPECT_EQ(first["device_id"].AsText().size(), 36u);
  EXPECT_EQ(first["revision"], Value(0.0));
  // The device id drawn at the first start stays.
  EXPECT_EQ(newCollaborationSettings(nullptr, config_.path())->snapshot(false)["device_id"], first["device_id"]);

  // A missing store and one without saved settings both give no configuration, so callers need
  // only one check.
  EXPECT_FALSE(scopedCustomConfig(nullptr, ""));
  EXPECT_FALSE(scopedCustomConfig(store.get(), ""));
  ASSERT_TRUE(store->update(Map{{"api_base_url", "https://collab.example/api/v1"},
                                {"api_key", "vmcolab_k"},
                                {"custom_name", "Cup"}}));
  // An empty name accepts whichever custom is configured. A given name has to match exactly, so
  // "cup" does not find "Cup".
  EXPECT_TRUE(scopedCustomConfig(store.get(), ""));
  EXPECT_TRUE(scopedCustomConfig(store.get(), "Cup"));
  EXPECT_FALSE(scopedCustomConfig(store.get(), "cup"));
  // The returned settings hold the plain key, ready for a request, so they must not be handed out
  // as a masked copy would be.
  EXPECT_EQ((*scopedCustomConfig(store.get(), "Cup"))["api_key"], Value("vmcolab_k"));
}

}  // namespace
}  // namespace velmora::integrations

namespace velmora::integrations {
namespace {

TEST_F(IntegrationTest, FourStoresWithTheirExactDefaults) {
  IntegrationManager m(config_.path(), nullptr);
  struct File {
    const char* name;
    std::string json;
  };
  // The audio defaults contain this object four times, once per trigger. Its delay is 0, while the
  // store's own `delay_seconds` is 3.
  const char* trigger =
      R"({"delay_seconds":0,"enabled":false,"filename":"","loop":false,"play_type":"file","stop_before_play":true,)"
      R"("template_id":"","use_intro":true})";
  const File files[] = {
      {"custom_management_settings.json",
       R"({"api_base_url":"","api_key":"","custom_audio_profiles":{},"last_selected_custom":""})"},
      {"audio_trigger_settings.json",
       (std::string(R"({"api_base_url":"","api_key":"","custom_end_trigger":)") + trigger +
        R"(,"delay_seconds":3,"enabled":false,"match_end_trigger":)" + trigger + R"(,"match_start_trigger":)" + trigger +
        R"(,"rematch_trigger":)" + trigger + R"(,"scheduled_plays":[],"triggers":[]})")},
      {"match_report_settings.json",
       R"({"api_base_url":"","api_key":"","delay_seconds":3,"enabled":false,"include_points":true,"league_id":"",)"
       R"("retry_count":2,"retry_delay_seconds":5})"},
      {"discord_settings.json",
       R"({"bot_token":"","channels":{"ai_analysis":"","autostart":"","lobby_code":"","match_results":"",)"
       R"("tournament_standings":""},"channels_cache":[],"discord_auto_send":false})"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    // Numbers keep the text they have in the file, so a default saved as 3.0 instead of 3 would
    // fail the comparison.
    auto v = base::ParseJSON(ReadFileOrEmpty(config_ / f.name), base::NumberMode::AsWritten);
    ASSERT_TRUE(v);
    EXPECT_EQ(base::WriteJSON(*v), f.json);
  }
  // The masked copies carry "K_set" for every secret.
  EXPECT_EQ(m.discord().snapshot(true)["bot_token_set"], Value(false));
  // Discord is checked separately because its secret is `bot_token`, not `api_key`.
  for (auto* s : {&m.custom(), &m.audio(), &m.report()}) EXPECT_EQ(s->snapshot(true)["api_key_set"], Value(false));
}

TEST_F(IntegrationTest, PublicResultsStateFromItsFile) {
  {
    IntegrationManager m(config_.path(), nullptr);
    EXPECT_EQ(base::WriteJSON(Value(m.publicStatus())),
              R"({"last_custom_name":"","last_error":"","last_published_at":"","last_via":"","pending":false,)"
              R"("pending_custom_name":"","pending_tournament_id":null})");
  }
  // Written between two managers, because the second one has to find it when it starts.
  WriteFileOrDie(config_ / "custom_public_results_state.json", R"({"pending": true, "pending_tournament_id": 4, "x": 1})");
  {
    IntegrationManager m(config_.path(), nullptr);
    Map s = m.publicStatus();
    EXPECT_EQ(s["pending"], Value(true));
    // Numbers from this file keep their written form, so the id is compared as the number text "4"
    // and not as a double.
    EXPECT_EQ(s["pending_tournament_id"], Value(base::Number{"4"}));
    // An unknown key is carried along, and a known key missing from the file, such as `last_via`,
    // gets its default.
    EXPECT_EQ(s["x"], Value(base::Number{"1"}));
    EXPECT_EQ(s["last_via"], Value(""));
  }
  // The first content is valid JSON of the wrong kind and the second does not parse at all. Both
  // count as decoding failures and fall back to the complete defaults.
  for (auto [content, warning] : {std::pair{"[1]", "could not decode public results state"},
                                  std::pair{"{oops", "could not decode public results state"}}) {
    WriteFileOrDie(config_ / "custom_public_results_state.json", content);
    auto logger = base::Logger::Memory();
    IntegrationManager m(config_.path(), logger);
    EXPECT_EQ(m.publicStatus(), publicStatusDefaults());
    bool logged = false;
    for (const auto& l : logger->Lines()) logged = logged || l.find(warning) != std::string::npos;
    EXPECT_TRUE(logged) << content;
  }
  fs::remove(config_ / "custom_public_results_state.json");
  // A folder under the file's name makes the read itself fail. The status is again the defaults,
  // but the log uses a different message, so the two causes can be told apart.
  fs::create_directory(config_ / "custom_public_results_state.json");
  auto logger = base::Logger::Memory();
  IntegrationManager m(config_.path(), logger);
  EXPECT_EQ(m.publicStatus(), publicStatusDefaults());
  bool logged = false;
  for (const auto& l : logger->Lines()) logged = logged || l.find("could not load public results state") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace velmora::integrations
