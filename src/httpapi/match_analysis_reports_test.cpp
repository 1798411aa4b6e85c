// The match analysis routes over real HTTP on the whole HTTP layer, with a database of
// recorded matches: with a scripted AI backend and a fake Discord service on loopback,
// and with the program's own AI service against the scripted Codex tool and a fake
// OpenAI-compatible service.
#include "httpapi/match_analysis.h"

#include <gtest/gtest.h>

#include "codexapp/fake_codex_testing.h"
#include "database/database.h"
#include "externalapi/fake_server_testing.h"
#include "integrations/manager.h"
#include "httpapi/server_testing.h"
#include "matchanalysis/scripted_ai_testing.h"
#include "tests/support/match_fixture.h"

namespace velmora::httpapi {
namespace {

using base::Map;
using base::Value;
using externalapi::testing::FakeHttpServer;
using testfixture::JSONBody;
using velmora::testing::Eventually;
using velmora::testing::ScopedEnv;

// Used as a player name and inside AI answers. Raw replies must not contain its opening tag, while
// the decoded JSON must give the text back unchanged.
constexpr const char* kHostile = "<img src=x onerror=alert(1)>";

// The HTTP layer over the recorded-match fixture, one player named as markup, in a
// folder of its own for the AI service's key, work folder and tool.
class AnalysisRoutesBase : public ::testing::Test {
 protected:
  // Prepares the database and environment but does not start the HTTP layer; the derived fixtures
  // call Start once they have chosen a backend.
  void SetUp() override {
    auto db = velmora::testing::OpenMatchFixture(tmp_.path() / "m.db");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    ASSERT_TRUE(db_->Exec(base::Context::Background(), "UPDATE match_players SET name = ? WHERE id = 203", kHostile));
    auto script = codexapp::testing::WriteFakeCodex(tmp_.path(), VELMORA_TESTDATA_DIR, "{}");
    // Set before Start, so the program's own AI service finds the scripted tool and not an
    // installed one.
    codex_.emplace("CODEX_CLI_PATH", script.string());
  }
  // Closes the HTTP layer while the database, the environment settings and the temporary folder
  // still exist.
  void TearDown() override { running_.reset(); }
  // ai: the analyses' backend; null: the program's own AI service.
  void Start(std::shared_ptr<matchanalysis::AIBackend> ai) {
    // The lambda takes ai by value and puts it, with the fixture database, into the services the
    // layer is built from.
    running_ = std::make_unique<testfixture::Running>(nullptr, 7777, nullptr, [this, ai](Services& s) {
      s.db = db_;
      s.ai = ai;
    });
  }
  velmora::testing::HttpReply Call(const std::string& method, const std::string& target, std::string body = "") {
    auto r = running_->Do(method, target, running_->Token(), std::move(body));
    EXPECT_TRUE(r);
    // A transport failure is recorded and an empty reply returned, so the test goes on to its own
    // checks instead of dereferencing nothing.
    return r ? *r : velmora::testing::HttpReply{};
  }
  // Polls the status route until running is false and returns the last status read. A match with
  // no job also reports false, so call this after the start request has been answered.
  Map Finished(int id) {
    Map st;
    EXPECT_TRUE(Eventually([&] {
      st = JSONBody(Call("GET", "/api/matches/" + std::to_string(id) + "/analysis/status"));
      return st["running"] == Value(false);
    }));
    return st;
  }

  // Declared first because the environment members below build their values from its path; being
  // destroyed last, the folder also outlives them.
  velmora::testing::TempDir tmp_;
  ScopedEnv state_{"XDG_STATE_HOME", (tmp_.path() / "state").string()};
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  // Takes a key from the developer's own environment out of play, so the tests depend on the
  // settings they make themselves.
  ScopedEnv key_{"OPENAI_API_KEY", std::nullopt};
  // Optional because the script's path is known only after SetUp has written it.
  std::optional<ScopedEnv> codex_;
  std::shared_ptr<database::DB> db_;
  std::unique_ptr<testfixture::Running> running_;
};

// With a scripted AI backend.
class MatchAnalysisRoutesTest : public AnalysisRoutesBase {
 protected:
  void SetUp() override {
    AnalysisRoutesBase::SetUp();
    ai_ = std::make_shared<matchanalysis::ScriptedAI>();
    // With this backend the start route asks for no API key, so tests can start analyses directly.
    ai_->s.backend = "codex";
    Start(ai_);
  }
  void TearDown() override {
    // A test that stopped early may leave a backend call held; it is let go before the layer
    // closes.
    ai_->Release();
    AnalysisRoutesBase::TearDown();
  }

  std::shared_ptr<matchanalysis::ScriptedAI> ai_;
};

// Refusals must come in a fixed order: the id, then the backend's key, then the match itself, with
// the AI not called in any of these cases.
TEST_F(MatchAnalysisRoutesTest, BadIDsMissingMatchesAndMissingKeys) {
  // Covers all eight per-match routes, since each handler has to make its own id check.
  for (const char* route : {"GET /api/matches/0/analysis", "GET /api/matches/x/analysis/status",
                            "GET /api/matches/-1/analysis/prompt", "POST /api/matches/abc/analysis",
                            "POST /api/matches/0/analysis/discord", "POST /api/matches/0/analysis/speech",
                            "PUT /api/matches/0/analysis/speech", "POST /api/matches/0/analysis/speech/play"}) {
    std::string r(route);
    // Splits at the first space: "GET /api/matches/0/analysis" gives the method GET and the rest
    // as target.
    auto sp = r.find(' ');
    auto reply = Call(r.substr(0, sp), r.substr(sp + 1), "{}");
    EXPECT_EQ(reply.status, 400) << route;
    // Compares the raw body, so the key order and the closing line feed are part of the check.
    EXPECT_EQ(reply.body, "{\"error\":\"Invalid match ID\",\"success\":false}\n") << route;
  }
  // The start and preview routes both build the document, and so must give the same 404.
  for (const char* target : {"/api/matches/99/analysis", "/api/matches/99/analysis/prompt"}) {
    auto reply = Call(target == std::string("/api/matches/99/analysis") ? "POST" : "GET", target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(JSONBody(reply)["error"], Value("マッチ #99 が見つかりません"));
  }
  // The key is checked before the document is built.
  ai_->s.backend = "openai_api";
  // Match 99 does not exist, so a 400 here instead of a 404 proves that the key check runs before
  // the document is built.
  auto noKey = Call("POST", "/api/matches/99/analysis");
  EXPECT_EQ(noKey.status, 400);
  EXPECT_EQ(JSONBody(noKey)["error"], Value("OpenAI APIキーが設定されていません"));
  ai_->s.backend = "anthropic_api";
  EXPECT_EQ(JSONBody(Call("POST", "/api/matches/2/analysis"))["error"], Value("Anthropic APIキーが設定されていません"));
  // A bad body of a speech route.
  EXPECT_EQ(Call("PUT", "/api/matches/2/analysis/speech", "[1]").status, 400);
  // The backend's counter shows that none of the refused requests above reached it.
  EXPECT_EQ(ai_->calls.load(), 0);
}

TEST_F(MatchAnalysisRoutesTest, PromptPreviewShowsWhatWouldBeSentWithNamesEscaped) {
  // Turns the bounty on in the configuration folder, so the document and the prompt gain the
  // bounty part checked below.
  velmora::testing::WriteFileOrDie(running_->ConfigFile("match_bounty_settings.json"), R"({"enabled": true})");
  ai_->s.model = "gpt-x";
  ai_->s.reasoningEffort = "";
  auto reply = Call("GET", "/api/matches/2/analysis/prompt");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Looks at the undecoded body: markup must be escaped on the wire, whatever the parsed values
  // hold.
  EXPECT_EQ(reply.body.find("<img"), std::string::npos);
  Map body = JSONBody(reply);
  const Value& p = body["prompt"];
  EXPECT_EQ(p["backend"], Value("codex"));
  EXPECT_EQ(p["model"], Value("gpt-x"));
  EXPECT_EQ(p["reasoning_effort"], Value(""));
  EXPECT_EQ(p["uses_background"], Value(true));
  EXPECT_TRUE(p["instructions"].AsText().ends_with("影響も分析に含めてください。"));
  EXPECT_NE(p["input"].AsText().find("## 賞金首、"), std::string::npos);
  // The raw string expects a literal backslash sequence after the reply is decoded, because names
  // stand inside the prompt as JSON with escapes of its own.
  EXPECT_NE(p["input"].AsText().find(R"(\u003cimg src=x onerror=alert(1)\u003e)"), std::string::npos);
  // JSONBody yields numbers as doubles, hence 2.0 for match 2.
  EXPECT_EQ(p["payload"]["match"]["id"], Value(2.0));
  EXPECT_EQ(p["payload"]["bounty"]["source"], Value("match"));
  // The preview must not call the AI.
  EXPECT_EQ(ai_->calls.load(), 0);
}

TEST_F(MatchAnalysisRoutesTest, AnalysisStartsOnceRunsAndIsStored) {
  auto before = JSONBody(Call("GET", "/api/matches/2/analysis"));
  EXPECT_EQ(before["success"], Value(true));
  // Before any analysis the record is an explicit null in a successful reply.
  EXPECT_TRUE(before["analysis"].IsNull());
  auto idle = JSONBody(Call("GET", "/api/matches/2/analysis/status"));
  EXPECT_TRUE(idle["job"].IsNull());
  EXPECT_EQ(idle["running"], Value(false));

  // Holds the backend's answer, so the second start request is certain to meet a job that is still
  // running.
  ai_->hold = true;
  auto first = JSONBody(Call("POST", "/api/matches/2/analysis"));
  EXPECT_EQ(first["success"], Value(true));
  EXPECT_EQ(first["background"], Value(true));
  // Waits until the backend has really received the call; without this the second request could
  // race the start of the job.
  ASSERT_TRUE(Eventually([&] { return ai_->waiting.load(); }));
  auto second = JSONBody(Call("POST", "/api/matches/2/analysis"));
  // An equal start time shows that the second request was given the first job and did not start
  // another.
  EXPECT_EQ(second["job"]["started_at"], first["job"]["started_at"]);
  EXPECT_EQ(second["job"]["status"], Value("in_progress"));
  // Queued while the call is still held, so the answer is ready when Release lets the call
  // continue.
  ai_->answers.push_back(matchanalysis::BackendAnswer{"turn-1", "", std::string("# 結果\n") + kHostile});
  ai_->Release();
  Map st = Finished(2);
  EXPECT_EQ(st["job"]["status"], Value("completed"));
  // Two start requests led to a single backend call.
  EXPECT_EQ(ai_->calls.load(), 1);
  auto stored = Call("GET", "/api/matches/2/analysis");
  EXPECT_EQ(stored.body.find("<img"), std::string::npos) << stored.body;
  Map record = JSONBody(stored)["analysis"].AsMap();
  // The stored report keeps the markup as written; the check on the raw body above shows it is
  // escaped in transport alone.
  EXPECT_EQ(record["analysis"]["markdown"], Value(std::string("# 結果\n") + kHostile));
  EXPECT_EQ(record["response_id"], Value("turn-1"));
  EXPECT_TRUE(record["generated_at"].AsText().ends_with("Z"));
}

TEST_F(MatchAnalysisRoutesTest, DiscordPostingAndSpokenScript) {
  // Guards bodies, which the fake service's handler fills while the test reads it.
  std::mutex mu;
  std::vector<std::string> bodies;
  FakeHttpServer discord([&](const FakeHttpServer::Request& r) {
    std::lock_guard lock(mu);
    // Accepts a post just for this channel and token; anything else gets a 403, which the refusal
    // case further down relies on.
    if (r.target == "/api/v10/channels/1234567890/messages" && r.Header("authorization") == "Bot tok") {
      bodies.push_back(r.body);
      return FakeHttpServer::Reply{200, {{"Content-Type", "application/json"}}, R"({"id":"1"})"};
    }
    return FakeHttpServer::Reply{403, {}, R"({"message":"no"})"};
  });
  // The manager reads Discord's address when it is built: build the layer again.
  ScopedEnv base(integrations::kDiscordAPIBaseEnv, discord.URL() + "/api/v10");
  running_.reset();
  Start(ai_);

  // No analysis is stored yet, and that is reported ahead of the missing token.
  EXPECT_EQ(JSONBody(Call("POST", "/api/matches/2/analysis/discord"))["error"], Value("保存済みの試合分析がありません"));
  ai_->answers.push_back(matchanalysis::BackendAnswer{"r", "", std::string("<b>太字</b> ") + kHostile});
  Call("POST", "/api/matches/2/analysis");
  Finished(2);
  // The report now exists, so the missing token is what stops the post.
  auto noToken = Call("POST", "/api/matches/2/analysis/discord");
  EXPECT_EQ(noToken.status, 502);
  EXPECT_EQ(JSONBody(noToken)["error"], Value("Discord設定でBotトークンを設定してください。"));

  // The channel is given in Discord's mention form. The fake accepts the bare number in the path
  // alone, so the post succeeds only if the number is taken out of "<#1234567890>".
  ASSERT_TRUE(running_->server->integrations()->discord().update(
      Map{{"bot_token", "tok"}, {"channels", Map{{"ai_analysis", "<#1234567890>"}}}}));
  auto sent = Call("POST", "/api/matches/2/analysis/discord");
  ASSERT_EQ(sent.status, 200) << sent.body;
  Map reply = JSONBody(sent);
  EXPECT_EQ(reply["chunk_count"], Value(1.0));
  EXPECT_EQ(reply["speak_after_send"], Value(false));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(bodies.size(), 1u);
    // The outgoing JSON carries the report's markup escaped; its content is the text.
    EXPECT_EQ(bodies[0].find('<'), std::string::npos) << bodies[0];
    // Decodes the captured body once to get from the escaped transport form to the text Discord
    // would show.
    auto content = base::ParseJSON(bodies[0], base::NumberMode::Double);
    ASSERT_TRUE(content && content->IsMap());
    EXPECT_TRUE((*content)["content"].AsText().starts_with("# Hollowfall 試合分析 #2\n生成日時: "));
    EXPECT_TRUE((*content)["content"].AsText().ends_with(std::string("\n\n<b>太字</b> ") + kHostile));
  }
  // With the audio service set and the setting on, the page is told to read it aloud.
  ai_->s.ttsAfterDiscord = true;
  // The setting alone is not enough: the audio service has no address or key yet, so the flag
  // stays false.
  EXPECT_EQ(JSONBody(Call("POST", "/api/matches/2/analysis/discord"))["speak_after_send"], Value(false));
  // Nothing needs to listen at this address, because the flag depends on the configuration and no
  // audio is played here.
  ASSERT_TRUE(running_->server->integrations()->audio().update(Map{{"api_base_url", "http://127.0.0.1:1"}, {"api_key", "k"}}));
  EXPECT_EQ(JSONBody(Call("POST", "/api/matches/2/analysis/discord"))["speak_after_send"], Value(true));
  // Points the post at a channel the fake does not know, so its 403 has to come back as a 502
  // naming the status.
  ASSERT_TRUE(running_->server->integrations()->discord().update(Map{{"channels", Map{{"ai_analysis", "<#999999999999>"}}}}));
  auto refused = Call("POST", "/api/matches/2/analysis/discord");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(JSONBody(refused)["error"], Value("Discord HTTP 403"));

  // The spoken script: made once, then returned; edited; refused when too long.
  ai_->texts.push_back(std::string("## 結果\n- **Delta**の勝利。"));
  auto made = JSONBody(Call("POST", "/api/matches/2/analysis/speech", "{}"));
  EXPECT_EQ(made["script"], Value("結果\nDeltaの勝利。"));
  EXPECT_EQ(made["generated"], Value(true));
  // The text "true" is not the boolean, so the stored script is returned and generated is false.
  auto again = JSONBody(Call("POST", "/api/matches/2/analysis/speech", R"({"regenerate": "true"})"));
  EXPECT_EQ(again["generated"], Value(false));
  auto edited = JSONBody(Call("PUT", "/api/matches/2/analysis/speech", R"({"script": "  新しい原稿  "})"));
  EXPECT_EQ(edited["script"], Value("新しい原稿"));
  // 4001 characters, one more than the limit of 4000.
  auto tooLong = Call("PUT", "/api/matches/2/analysis/speech", R"({"script": ")" + std::string(4001, 'a') + "\"}");
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(JSONBody(tooLong)["error"], Value("読み上げ原稿は4000文字以内にしてください"));
  // Match 3 has no stored analysis: asking for a script gives 502, while the edit below gives 400
  // for the same lack.
  auto missing = Call("POST", "/api/matches/3/analysis/speech", "{}");
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(JSONBody(missing)["error"], Value("保存済みの試合分析がありません"));
  EXPECT_EQ(Call("PUT", "/api/matches/3/analysis/speech", R"({"script": "x"})").status, 400);
}

TEST_F(MatchAnalysisRoutesTest, ReadingAloudThroughTheAudioService) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;  // path, body
  FakeHttpServer audio([&](const FakeHttpServer::Request& r) {
    std::lock_guard lock(mu);
    // Records path and body in order of arrival, so the order of the audio calls can be checked.
    calls.emplace_back(r.target, r.body);
    return FakeHttpServer::Reply{200, {{"Content-Type", "application/json"}}, R"({"ok":true,"queued":1})"};
  });
  Call("POST", "/api/matches/2/analysis");
  Finished(2);
  auto unset = Call("POST", "/api/matches/2/analysis/speech/play", "{}");
  EXPECT_EQ(unset.status, 502);
  EXPECT_EQ(JSONBody(unset)["error"], Value("Lobbykeeper連携（APIの接続先とキー）が未設定です"));
  // The audio configuration is checked first, so no AI call is spent on a script that could not be
  // played.
  EXPECT_TRUE(ai_->systems.empty()) << "no AI call before the audio service is known";

  ASSERT_TRUE(running_->server->integrations()->audio().update(Map{{"api_base_url", audio.URL()}, {"api_key", "ak"}}));
  ai_->s.ttsVoice = "voice-1";
  // A blank script: a new one is written, stored and read, with the introduction
  // unless the boolean false turns it off ("false" as text keeps it).
  auto played = Call("POST", "/api/matches/2/analysis/speech/play", R"({"script": " ", "use_intro": "false"})");
  ASSERT_EQ(played.status, 200) << played.body;
  Map reply = JSONBody(played);
  EXPECT_EQ(reply["script"], Value("原稿です。"));
  EXPECT_EQ(reply["response"]["queued"], Value(1.0));
  {
    std::lock_guard lock(mu);
    // Playback takes two calls in this order: stop what is playing, then queue the new text.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, "/audio/stop");
    EXPECT_EQ(calls[1].first, "/audio/play/tts");
    auto body = base::ParseJSON(calls[1].second, base::NumberMode::Double);
    ASSERT_TRUE(body && body->IsMap());
    EXPECT_EQ((*body)["text"], Value("原稿です。"));
    // The request sent "false" as text, which is not a boolean, so the default of true applies.
    EXPECT_EQ((*body)["use_intro"], Value(true));
    EXPECT_EQ((*body)["voice"], Value("voice-1"));
  }
  auto quiet = Call("POST", "/api/matches/2/analysis/speech/play", R"({"script": "別の原稿", "use_intro": false})");
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  {
    std::lock_guard lock(mu);
    // The last recorded call is the play request, as the stop call comes before it.
    auto body = base::ParseJSON(calls.back().second, base::NumberMode::Double);
    EXPECT_EQ((*body)["text"], Value("別の原稿"));
    EXPECT_EQ((*body)["use_intro"], Value(false));
  }
  // Playing a script sent by the client also stores it, marked as edited, in place of the
  // generated one.
  EXPECT_EQ(JSONBody(Call("GET", "/api/matches/2/analysis"))["analysis"]["analysis"]["speech_script_source"],
            Value("edited"));
}

// Closing the layer must end a job whose backend call is still held; if it did not, the reset
// below could hang or the job could touch a closed database.
TEST_F(MatchAnalysisRoutesTest, ShutdownWithAJobInFlight) {
  ai_->hold = true;
  Call("POST", "/api/matches/2/analysis");
  ASSERT_TRUE(Eventually([&] { return ai_->waiting.load(); }));
  // Closing the layer cancels the job; then the database closes under it.
  running_.reset();
  ASSERT_TRUE(db_->Close());
  // The cancelled call was not tried again.
  EXPECT_EQ(ai_->calls.load(), 1);
}

// The same routes on the program's own AI service: the scripted Codex tool and a fake
// OpenAI-compatible service on loopback.
class RealServiceTest : public AnalysisRoutesBase {
 protected:
  void SetUp() override {
    AnalysisRoutesBase::SetUp();
    // A null backend makes the layer use the program's own AI service.
    Start(nullptr);
  }
};

TEST_F(RealServiceTest, CodexToolWritesTheAnalysis) {
  auto started = JSONBody(Call("POST", "/api/matches/2/analysis"));
  ASSERT_EQ(started["success"], Value(true));
  Map st = Finished(2);
  ASSERT_EQ(st["job"]["status"], Value("completed")) << base::WriteJSON(Value(st));
  // The scripted tool names its turn in the answer, so this text and the response id below must
  // refer to the same turn.
  EXPECT_EQ(st["analysis"]["analysis"]["markdown"], Value("answer of tu-1"));
  EXPECT_EQ(st["analysis"]["response_id"], Value("tu-1"));
  EXPECT_EQ(st["analysis"]["input_summary"]["backend"], Value("codex"));
}

TEST_F(RealServiceTest, OpenAIServiceWritesTheAnalysisAndTheScript) {
  std::mutex mu;
  std::vector<std::string> bodies;
  // Shared with the handler like bodies, so it is read and changed under the mutex.
  bool hang = false;
  FakeHttpServer openai([&](const FakeHttpServer::Request& r) {
    std::lock_guard lock(mu);
    bodies.push_back(r.body);
    FakeHttpServer::Reply reply{200, {{"Content-Type", "application/json"}}, ""};
    reply.hang = hang;
    // One fake serves both kinds of request; the report heading in the body tells a script request
    // from an analysis request.
    bool speech = r.body.find("試合分析レポート:") != std::string::npos;
    reply.body = speech ? R"({"id":"resp_2","model":"gpt-test","output_text":"## 結果\n**Delta**の勝利。"})"
                        : R"({"id":"resp_1","model":"gpt-test","output_text":"| 順位 | チーム |\n|---|---|\n| 1 | <b>Delta</b> |"})";
    return reply;
  });
  // Configures the service through the public settings route, so the test also shows that saved
  // settings reach the preview and the job without a restart.
  auto set = Call("PUT", "/api/match-analysis/settings",
                  R"({"backend": "openai_api", "api_key": "k-1", "model": "gpt-test", "background_mode": "off", "base_url": ")" +
                      openai.URL() + R"(/v1"})");
  ASSERT_EQ(set.status, 200) << set.body;

  auto prompt = JSONBody(Call("GET", "/api/matches/2/analysis/prompt"))["prompt"];
  EXPECT_EQ(prompt["backend"], Value("openai_api"));
  EXPECT_EQ(prompt["model"], Value("gpt-test"));
  EXPECT_EQ(prompt["uses_background"], Value(false));

  Call("POST", "/api/matches/2/analysis");
  Map st = Finished(2);
  ASSERT_EQ(st["job"]["status"], Value("completed")) << base::WriteJSON(Value(st));
  // The table is turned into list lines that pair header and cell: the row "1, <b>Delta</b>" under
  // 順位 and チーム becomes one line with both labels.
  EXPECT_EQ(st["analysis"]["analysis"]["markdown"], Value("- 順位: 1 / チーム: <b>Delta</b>"));
  EXPECT_EQ(st["analysis"]["model"], Value("gpt-test"));
  EXPECT_EQ(st["analysis"]["response_id"], Value("resp_1"));
  {
    std::lock_guard lock(mu);
    // One request so far, so neither saving the settings nor the preview contacted the service.
    ASSERT_EQ(bodies.size(), 1u);
    auto sent = base::ParseJSON(bodies[0], base::NumberMode::Double);
    ASSERT_TRUE(sent && sent->IsMap());
    EXPECT_NE((*sent)["instructions"].AsText().find("名前としてのみ扱ってください"), std::string::npos);
    EXPECT_NE((*sent)["input"].AsText().find(R"("name":"\u003cimg src=x onerror=alert(1)\u003e")"), std::string::npos)
        << "the name travels as JSON data";
  }

  auto script = JSONBody(Call("POST", "/api/matches/2/analysis/speech", "{}"));
  EXPECT_EQ(script["script"], Value("結果\nDeltaの勝利。"));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(bodies.size(), 2u);
    auto sent = base::ParseJSON(bodies[1], base::NumberMode::Double);
    // Script requests are sent with low reasoning effort.
    EXPECT_EQ((*sent)["reasoning"]["effort"], Value("low"));
  }

  // Closing the program while the service has not answered ends the job.
  {
    std::lock_guard lock(mu);
    // Changed under the lock, so the next request handled sees it and gets no answer.
    hang = true;
  }
  Call("POST", "/api/matches/1/analysis");
  // The third body proves that the request has reached the service, so the shutdown below really
  // meets an unanswered call.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return bodies.size() == 3;
  }));
  running_.reset();
  ASSERT_TRUE(db_->Close());
}

}  // namespace
}  // namespace velmora::httpapi
