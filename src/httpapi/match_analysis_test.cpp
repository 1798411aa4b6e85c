// The AI settings routes over real HTTP requests: masked keys in every reply, the
// settings file and the log; the update's refusals; the Codex login state, login
// start and model catalogue against the scripted stand-in of the tool.
#include "httpapi/match_analysis.h"

#include <gtest/gtest.h>

#include "aiservice/service.h"
#include "base/json.h"
#include "codexapp/fake_codex_testing.h"
#include "desktop/browser.h"
#include "httpapi/server_testing.h"
#include "tests/support/testsupport.h"

namespace velmora::httpapi {
namespace {

using base::Map;
using base::Value;
using testfixture::JSONBody;
using testfixture::Running;
using velmora::testing::Eventually;
using velmora::testing::ReadFileOrEmpty;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

// A distinctive value, so that finding this substring in a reply, the settings file or the log
// means that the key leaked there.
constexpr const char* kKey = "sk-route-test-key-123456";

// The program's environment for one test: its own key folder, work folder and tool.
struct AIEnv {
  // Declared first because members are built in order: the variables below take their values from
  // this folder's path. Destruction runs in reverse, so the folder goes last.
  TempDir tmp;
  ScopedEnv state{"XDG_STATE_HOME", (tmp.path() / "state").string()};
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  // Given no value, so that the first read can expect api_key_set to be false whatever the
  // machine's own environment holds.
  ScopedEnv key{"OPENAI_API_KEY", std::nullopt};
  std::optional<ScopedEnv> codex;
  // An empty config stands for a machine without the tool. Any other text, even "{}", writes the
  // scripted tool and points CODEX_CLI_PATH at it.
  explicit AIEnv(const std::string& config) {
    if (config.empty()) {
      // Nothing creates the "missing" folder, so this path leads to no file.
      codex.emplace("CODEX_CLI_PATH", (tmp.path() / "missing" / "codex").string());
    } else {
      auto script = codexapp::testing::WriteFakeCodex(tmp.path(), VELMORA_TESTDATA_DIR, config);
      codex.emplace("CODEX_CLI_PATH", script.string());
    }
  }
};

TEST(MatchAnalysisRoutes, SettingsNeverShowKeys) {
  AIEnv env("{}");
  // Built after the environment and so destroyed before it: the server lives wholly within the
  // test's own variables and folder.
  Running r;
  auto tok = r.Token();
  auto got = r.Do("GET", "/api/match-analysis/settings", tok);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  Map body = JSONBody(*got);
  EXPECT_EQ(body["success"], Value(true));
  EXPECT_EQ(body["settings"]["api_key_set"], Value(false));

  // tts_voice has the wrong type on purpose. The 200 below shows that one such field does not make
  // the update refuse the others.
  auto put = r.Do("PUT", "/api/match-analysis/settings", tok,
                  std::string(R"({"api_key": ")") + kKey + R"(", "backend": "openai_api", "tts_voice": 5})");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200) << put->body;
  EXPECT_EQ(put->body.find(kKey), std::string::npos);
  body = JSONBody(*put);
  // A stored key reads back as a fixed mask, and api_key_set tells the client that there is one.
  EXPECT_EQ(body["settings"]["api_key"], Value("***"));
  EXPECT_EQ(body["settings"]["api_key_set"], Value(true));
  EXPECT_EQ(body["settings"]["backend"], Value("openai_api"));
  got = r.Do("GET", "/api/match-analysis/settings", tok);
  EXPECT_EQ(got->body.find(kKey), std::string::npos);
  // Searches the raw text of the file, so the key would be found under whatever field it was
  // written.
  EXPECT_EQ(ReadFileOrEmpty(r.ConfigFile(std::string(aiservice::kSettingsFileName))).find(kKey), std::string::npos);

  // Plain HTTP to an address outside the loopback is refused. POST reaches the same update as PUT
  // above.
  auto bad = r.Do("POST", "/api/match-analysis/settings", tok, R"({"base_url": "http://198.51.100.1/v1"})");
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(JSONBody(*bad), (Map{{"success", false}, {"error", "HTTPはlocalhost/loopbackのOpenAI互換APIでのみ使用できます"}}));
  // Valid JSON, but an array: the update takes only an object.
  auto notJSON = r.Do("POST", "/api/match-analysis/settings", tok, "[1]");
  EXPECT_EQ(notJSON->status, 400);
  EXPECT_EQ(r.Do("GET", "/api/match-analysis/settings")->status, 403);  // the token guards it
  // Read at the end so that the lines of the refused requests are covered as well.
  for (const auto& line : r.logger->Lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST(MatchAnalysisRoutes, CodexLoginStateAndLoginStart) {
  AIEnv env(R"({"account": {"account": {"type": "chatgpt", "email": "op@example.com", "planType": "pro", "id": "x"},
                             "requiresOpenaiAuth": true},
                "login": {"authUrl": "https://auth.example/login?x=1", "loginId": "L9"}})");
  std::vector<std::string> opened;
  // Set before the login starts, so that the address lands in the vector and no real browser
  // opens.
  desktop::SetBrowserLauncherForTesting([&](const std::string& url) {
    opened.push_back(url);
    return base::Status{};
  });
  Running r;
  auto st = r.Do("GET", "/api/match-analysis/codex/status", r.Token());
  ASSERT_TRUE(st);
  // Comparing the whole body also proves what is left out: the account's "id" is dropped, and
  // "planType" comes back as "plan_type".
  EXPECT_EQ(JSONBody(*st), (Map{{"success", true},
                                {"available", true},
                                {"logged_in", true},
                                {"account", Map{{"type", "chatgpt"}, {"email", "op@example.com"}, {"plan_type", "pro"}}},
                                {"error", ""}}));
  auto login = r.Do("POST", "/api/match-analysis/codex/login", r.Token());
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  EXPECT_EQ(JSONBody(*login), (Map{{"success", true}, {"auth_url", "https://auth.example/login?x=1"}, {"login_id", "L9"},
                                   {"type", "chatgpt"}}));
  EXPECT_EQ(opened, std::vector<std::string>{"https://auth.example/login?x=1"});
  // The launcher holds a reference to the local vector, so it is taken out before that vector goes
  // out of scope.
  desktop::SetBrowserLauncherForTesting(nullptr);
}

TEST(MatchAnalysisRoutes, CodexMissing) {
  AIEnv env("");
  Running r;
  Map st = JSONBody(*r.Do("GET", "/api/match-analysis/codex/status", r.Token()));
  EXPECT_EQ(st["available"], Value(false));
  EXPECT_EQ(st["logged_in"], Value(false));
  EXPECT_TRUE(st["account"].IsNull());
  // Only the fixed start of the message is compared; the text after the colon is left open.
  EXPECT_TRUE(st["error"].AsText().starts_with("Codex CLIが見つかりません: ")) << st["error"].AsText();
  auto login = r.Do("POST", "/api/match-analysis/codex/login", r.Token());
  // The status route describes a missing tool as a state, but a login cannot start without it and
  // so fails.
  EXPECT_EQ(login->status, 500);
  EXPECT_EQ(JSONBody(*login)["success"], Value(false));
}

TEST(MatchAnalysisRoutes, ModelCatalogueRefreshesInTheBackground) {
  // The handshake delay keeps the first refresh running while the first two requests are made, so
  // both can see "loading" as true.
  AIEnv env(R"({"handshake_delay": 0.3, "pages": {"": {"data": [{"model": "gpt-a", "displayName": "A"}]}}})");
  // No registry: its lookup fails, the catalogue still comes.
  ScopedEnv npm("HOLLOWFALL_NPM_REGISTRY_URL", "http://127.0.0.1:" + std::to_string(velmora::testing::FreePort()));
  Running r;
  Map first = JSONBody(*r.Do("GET", "/api/match-analysis/codex/models", r.Token()));
  EXPECT_EQ(first["success"], Value(true));
  EXPECT_EQ(first["loading"], Value(true));
  // Null, not an empty list: no catalogue has been loaded yet.
  EXPECT_TRUE(first["models"].IsNull());
  Map second = JSONBody(*r.Do("GET", "/api/match-analysis/codex/models", r.Token()));
  EXPECT_EQ(second["loading"], Value(true));  // the same refresh, not a second one
  Map done;
  // Each poll overwrites the map, so after the wait it holds the first reply that was no longer
  // loading.
  ASSERT_TRUE(Eventually([&] {
    done = JSONBody(*r.Do("GET", "/api/match-analysis/codex/models", r.Token()));
    return done["loading"] == Value(false);
  }));
  ASSERT_TRUE(done["models"].IsList()) << base::WriteJSON(Value(done));
  EXPECT_EQ(done["models"].AsList()[0]["display_name"], Value("A"));
  EXPECT_EQ(done["cli_version"], Value("0.46.0"));
  // The failed version lookup is reported in a field of its own and leaves the models above
  // intact.
  EXPECT_TRUE(done["cli_latest_error"].AsText().starts_with("最新版を確認できませんでした: ")) << done["cli_latest_error"].AsText();
  EXPECT_EQ(done["cli_update_command"], Value("npm install -g @openai/codex@latest"));
  // The upper-case value counts as true and starts a new refresh although the last one has
  // finished.
  Map forced = JSONBody(*r.Do("GET", "/api/match-analysis/codex/models?refresh=TRUE", r.Token()));
  EXPECT_EQ(forced["loading"], Value(true));
  EXPECT_TRUE(forced["models"].IsList());  // the last catalogue stays while it refreshes
}

}  // namespace
}  // namespace velmora::httpapi
