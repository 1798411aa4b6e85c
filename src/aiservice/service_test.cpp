// The AI service: settings with their file and rules, the OpenAI and Anthropic calls
// against fake services on 127.0.0.1, generateText on every backend, and the Codex
// catalogue with its versions against the scripted stand-in of the tool and a fake
// registry.
#include "aiservice/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/json.h"
#include "base/timeutil.h"
#include "base/convert.h"
#include "base/strings.h"
#include "codexapp/fake_codex_testing.h"
#include "externalapi/fake_server_testing.h"
#include "tests/support/testsupport.h"

namespace velmora::aiservice {
namespace {

using base::List;
using base::Map;
using base::Value;
using externalapi::testing::FakeHttpServer;
// The fake tool is a Python program: on a loaded machine its start alone may take
// seconds, so the waits for it allow a minute.
bool Eventually(const std::function<bool()>& cond) { return velmora::testing::Eventually(cond, std::chrono::minutes(1)); }
using velmora::testing::J;
using velmora::testing::ReadFileOrEmpty;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

constexpr const char* kOpenAIKey = "sk-test-openai-0123456789";
constexpr const char* kAnthropicKey = "sk-ant-test-9876543210";

// Every variable the defaults read, unset unless a test sets it.
struct CleanEnv {
  TempDir keys;
  ScopedEnv state{"XDG_STATE_HOME", keys.path().string()};
  ScopedEnv e1{"OPENAI_MATCH_ANALYSIS_BACKEND", std::nullopt}, e2{"OPENAI_API_KEY", std::nullopt},
      e3{"OPENAI_MATCH_ANALYSIS_MODEL", std::nullopt}, e4{"OPENAI_BASE_URL", std::nullopt},
      e5{"ANTHROPIC_API_KEY", std::nullopt}, e6{"ANTHROPIC_MATCH_ANALYSIS_MODEL", std::nullopt},
      e7{"OPENAI_MATCH_ANALYSIS_REASONING_EFFORT", std::nullopt}, e8{"OPENAI_MATCH_ANALYSIS_BACKGROUND_MODE", std::nullopt};
};

struct Service {
  CleanEnv env;
  TempDir config;
  TempDir work;
  std::shared_ptr<base::Logger> log = base::Logger::Memory();
  std::shared_ptr<AnalysisManager> m;
  Options options;

  Service() {
    options.codexWorkDir = work / "codex";
    options.providers.pollInterval = std::chrono::milliseconds(10);
  }
  void Open() {
    auto r = AnalysisManager::New(config.path(), log, options);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    m = *r;
  }
  std::string File() const { return ReadFileOrEmpty(config / std::string(kSettingsFileName)); }
  std::string Log() const {
    std::string all;
    for (const auto& l : log->Lines()) all += l + "\n";
    return all;
  }
};

base::Map Obj(std::string_view json) { return J(json).AsMap(); }

TEST(AISettings, DefaultsFileAndMaskedKeys) {
  Service s;
  s.Open();
  Map pub = s.m->publicSettings();
  EXPECT_EQ(pub["backend"], Value("codex"));
  EXPECT_EQ(pub["model"], Value("gpt-5.5"));
  EXPECT_EQ(pub["anthropic_model"], Value("claude-opus-4-8"));
  EXPECT_EQ(pub["reasoning_effort"], Value("high"));
  EXPECT_EQ(pub["background_mode"], Value("auto"));
  EXPECT_EQ(pub["base_url"], Value("https://api.openai.com/v1"));
  EXPECT_EQ(base::int64Value(pub["max_combat_events"]), 180);
  EXPECT_EQ(base::int64Value(pub["speech_max_chars"]), 400);
  EXPECT_EQ(pub["api_key"], Value(""));
  EXPECT_EQ(pub["api_key_set"], Value(false));
  auto file = base::ParseJSON(s.File(), base::NumberMode::Double);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->AsMap().size(), kSettingsKeys.size());

  // Keys set through an update: sealed in the file, masked for clients, never logged.
  ASSERT_TRUE(s.m->updateSettings(Obj(R"({"api_key": " sk-test-openai-0123456789 ",
                                           "anthropic_api_key": "sk-ant-test-9876543210", "unknown": 1})")).has_value());
  pub = s.m->publicSettings();
  EXPECT_EQ(pub["api_key"], Value("***"));
  EXPECT_EQ(pub["api_key_set"], Value(true));
  EXPECT_EQ(pub["anthropic_api_key"], Value("***"));
  EXPECT_EQ(pub.count("unknown"), 0u);
  EXPECT_EQ(s.m->settingsSnapshot()["api_key"], Value(kOpenAIKey));
  EXPECT_EQ(s.File().find(kOpenAIKey), std::string::npos);
  EXPECT_EQ(s.File().find(kAnthropicKey), std::string::npos);
  EXPECT_NE(s.File().find("dpapi:v1:"), std::string::npos);
  // "***" keeps the stored key; reopened from the file the keys open again.
  ASSERT_TRUE(s.m->updateSettings(Obj(R"({"api_key": "***", "anthropic_api_key": "***"})")).has_value());
  s.m.reset();
  s.Open();
  EXPECT_EQ(s.m->settingsSnapshot()["api_key"], Value(kOpenAIKey));
  EXPECT_EQ(s.m->settingsSnapshot()["anthropic_api_key"], Value(kAnthropicKey));
  EXPECT_EQ(s.Log().find(kOpenAIKey), std::string::npos);
}

TEST(AISettings, EnvironmentDefaultsAndStoredBaseURLRule) {
  Service s;
  ScopedEnv backend("OPENAI_MATCH_ANALYSIS_BACKEND", " OpenAI_API ");
  ScopedEnv model("OPENAI_MATCH_ANALYSIS_MODEL", "gpt-env");
  ScopedEnv effort("OPENAI_MATCH_ANALYSIS_REASONING_EFFORT", "bogus");
  ScopedEnv url("OPENAI_BASE_URL", "http://localhost:8081/v1/");
  ScopedEnv key("OPENAI_API_KEY", kOpenAIKey);
  s.Open();
  Map snap = s.m->settingsSnapshot();
  EXPECT_EQ(snap["backend"], Value("openai_api"));
  EXPECT_EQ(snap["model"], Value("gpt-env"));
  EXPECT_EQ(snap["reasoning_effort"], Value("high"));
  EXPECT_EQ(snap["base_url"], Value("http://localhost:8081/v1"));
  EXPECT_EQ(snap["api_key"], Value(kOpenAIKey));
  EXPECT_EQ(s.File().find(kOpenAIKey), std::string::npos);
  s.m.reset();

  // A stored http address outside the machine is replaced and its key dropped.
  Service bad;
  velmora::testing::WriteFileOrDie(bad.config / std::string(kSettingsFileName),
                                   R"({"base_url": "http://192.0.2.1/v1", "api_key": "sk-plain-stored", "max_combat_events": 9000})");
  bad.Open();
  Map b = bad.m->settingsSnapshot();
  EXPECT_EQ(b["base_url"], Value("https://api.openai.com/v1"));
  EXPECT_EQ(b["api_key"], Value(""));
  EXPECT_EQ(base::int64Value(b["max_combat_events"]), 500);
  EXPECT_NE(bad.Log().find("invalid saved OpenAI base URL; using default"), std::string::npos);
  EXPECT_EQ(bad.File().find("sk-plain-stored"), std::string::npos);
}

TEST(AISettings, UpdateNormalisationTable) {
  struct Case {
    const char* update;
    const char* key;
    Value want;
  };
  const std::vector<Case> cases = {
      {R"({"reasoning_effort": "bogus"})", "reasoning_effort", Value("medium")},  // keeps the current one
      {R"({"reasoning_effort": ""})", "reasoning_effort", Value("")},
      {R"({"reasoning_effort": " XHIGH "})", "reasoning_effort", Value("xhigh")},
      {R"({"backend": "  Anthropic_API "})", "backend", Value("anthropic_api")},
      {R"({"backend": "other"})", "backend", Value("codex")},
      {R"({"background_mode": "never"})", "background_mode", Value("off")},
      {R"({"speech_max_chars": 5000})", "speech_max_chars", Value(int64_t{1000})},
      {R"({"speech_max_chars": "lots"})", "speech_max_chars", Value(int64_t{300})},
      {R"({"speech_max_chars": 150.5})", "speech_max_chars", Value(int64_t{100})},
      {R"({"max_combat_events": 10})", "max_combat_events", Value(int64_t{20})},
      {R"({"discord_auto_send": "true"})", "discord_auto_send", Value(false)},
      {R"({"tts_after_discord": true})", "tts_after_discord", Value(true)},
      {R"({"model": "  "})", "model", Value("gpt-5.5")},
      {R"({"anthropic_model": ""})", "anthropic_model", Value("claude-opus-4-8")},
      {R"({"tts_voice": "ああああああああああああああああああああああああああああああああああああああああああああああああああああああああああああああああああああああ"})",
       "tts_voice", Value(std::string(base::CutRunes("ああああああああああああああああああああああああああああああああああああああああああああああああああああああああああああああああああああああ", 64)))},
  };
  for (const auto& c : cases) {
    Service s;
    s.Open();
    ASSERT_TRUE(s.m->updateSettings(Obj(R"({"reasoning_effort": "medium", "background_mode": "off", "speech_max_chars": 300})")).has_value());
    ASSERT_TRUE(s.m->updateSettings(Obj(c.update)).has_value()) << c.update;
    Value got = s.m->settingsSnapshot()[c.key];
    if (got.IsDouble()) got = Value(static_cast<int64_t>(got.AsDouble()));
    EXPECT_EQ(got, c.want) << c.update;
  }
}

TEST(AISettings, BaseURLChangeDropsTheKeyUnlessANewOneComes) {
  Service s;
  s.Open();
  ASSERT_TRUE(s.m->updateSettings(Obj(R"({"api_key": "sk-one"})")).has_value());
  ASSERT_TRUE(s.m->updateSettings(Obj(R"({"base_url": "https://api.openai.com/v1/", "api_key": "***"})")).has_value());
  EXPECT_EQ(s.m->settingsSnapshot()["api_key"], Value("sk-one"));  // same address
  ASSERT_TRUE(s.m->updateSettings(Obj(R"({"base_url": "http://127.0.0.1:9/v1", "api_key": "***"})")).has_value());
  EXPECT_EQ(s.m->settingsSnapshot()["api_key"], Value(""));
  ASSERT_TRUE(s.m->updateSettings(Obj(R"({"base_url": "https://proxy.example/v1", "api_key": "sk-two"})")).has_value());
  EXPECT_EQ(s.m->settingsSnapshot()["api_key"], Value("sk-two"));
  auto refused = s.m->updateSettings(Obj(R"({"base_url": "http://example.com/v1", "model": "x"})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "HTTPはlocalhost/loopbackのOpenAI互換APIでのみ使用できます");
  EXPECT_EQ(s.m->settingsSnapshot()["model"], Value("gpt-5.5"));  // nothing applied
}

// A fake OpenAI service: answers by a handler and records what it receives.
struct FakeProvider {
  std::function<FakeHttpServer::Reply(const FakeHttpServer::Request&)> handler;
  FakeHttpServer server{[this](const FakeHttpServer::Request& r) { return handler(r); }};
};

FakeHttpServer::Reply JsonReply(int status, std::string body) {
  return FakeHttpServer::Reply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

struct OpenAICase {
  Service s;
  FakeProvider fake;
  base::Context::CancelHandle cancel;
  base::Context ctx = base::Context::Background();
  explicit OpenAICase(std::string settings_json = "{}") {
    auto [c, h] = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
    ctx = c;
    cancel = h;
    s.Open();
    Map update = Obj(settings_json);
    update["api_key"] = kOpenAIKey;
    update["base_url"] = fake.server.URL() + "/v1";
    update["backend"] = "openai_api";
    EXPECT_TRUE(s.m->updateSettings(update).has_value());
  }
  base::Result<Answer> Call(const std::string& model, const std::string& effort = "high") {
    return s.m->providers().callOpenAI(ctx, s.m->settingsSnapshot(), model, effort, "instr", "input");
  }
};

TEST(OpenAIProvider, PlainRequestAndAnswer) {
  OpenAICase c;
  c.fake.handler = [](const auto&) {
    return JsonReply(200, R"({"id": "resp_1", "model": "gpt-5.5-2026", "output": [
        {"content": [{"type": "output_text", "text": " Hello "}, {"type": "reasoning"}, {"type": "text", "text": "world\n"}]}]})");
  };
  auto a = c.Call("gpt-5.5");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->text, "Helloworld");
  EXPECT_EQ(a->responseID, "resp_1");
  EXPECT_EQ(a->model, "gpt-5.5-2026");
  auto reqs = c.fake.server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/responses");
  EXPECT_EQ(reqs[0].Header("authorization"), std::string("Bearer ") + kOpenAIKey);
  EXPECT_EQ(reqs[0].Header("accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(J(reqs[0].body, base::NumberMode::Double),
            J(R"({"model": "gpt-5.5", "instructions": "instr", "input": "input", "max_output_tokens": 24000,
                  "reasoning": {"effort": "high"}})", base::NumberMode::Double));
  // Without an effort no "reasoning" object.
  ASSERT_TRUE(c.Call("gpt-5.5", "").has_value());
  EXPECT_EQ(J(c.fake.server.Requests()[1].body).Find("reasoning"), nullptr);
}

TEST(OpenAIProvider, ErrorTexts) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {401, R"({"error": {"message": "Incorrect API key"}})", "OpenAI APIエラー (HTTP 401): Incorrect API key"},
      {302, R"({"moved": true})", "OpenAI APIエラー (HTTP 302): HTTP 302"},
      {302, "<html>moved</html>", "OpenAI APIエラー (HTTP 302): AI APIのレスポンスをJSONとして解析できませんでした"},
      {500, R"({"error": {"message": "bad \u00ff"}})", "OpenAI APIエラー (HTTP 500): bad \u00ff"},
      {200, R"({"output": [{"content": [{"type": "refusal", "refusal": "no"}, {"type": "output_text", "text": "x"}]}]})", "no"},
      {200, R"({"output": []})", "OpenAIの分析テキストがレスポンスに含まれていません"},
  };
  for (const auto& k : cases) {
    OpenAICase c(R"({"background_mode": "off"})");
    c.fake.handler = [&](const auto&) { return JsonReply(k.status, k.body); };
    auto a = c.Call("gpt-5.5-pro");
    ASSERT_FALSE(a.has_value()) << k.body;
    EXPECT_EQ(a.error().Text(), k.want);
    EXPECT_EQ(a.error().Text().find(kOpenAIKey), std::string::npos);
  }
  // Nobody listening: status 0 and the transport's text.
  OpenAICase gone;
  ASSERT_TRUE(gone.s.m->updateSettings(Obj(("{\"base_url\": \"http://127.0.0.1:" + std::to_string(velmora::testing::FreePort()) +
                                            "/v1\", \"api_key\": \"sk-x\"}").c_str())).has_value());
  auto a = gone.Call("gpt-5.5");
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().Text().starts_with("OpenAI APIエラー (HTTP 0): ")) << a.error().Text();
  // No key: nothing is sent.
  OpenAICase nokey;
  ASSERT_TRUE(nokey.s.m->updateSettings(Obj(R"({"api_key": ""})")).has_value());
  EXPECT_EQ(nokey.Call("gpt-5.5").error().Text(), "OpenAI APIキーが設定されていません");
  EXPECT_TRUE(nokey.fake.server.Requests().empty());
}

TEST(OpenAIProvider, BackgroundModeFallbackAndRefusal) {
  // "auto" with a "pro" model: background first; a 400 there sends the plain form.
  OpenAICase autoMode(R"({"background_mode": "auto"})");
  autoMode.fake.handler = [](const FakeHttpServer::Request& r) {
    if (r.body.find("\"background\":true") != std::string::npos)
      return JsonReply(400, R"({"error": {"message": "background not supported"}})");
    return JsonReply(200, R"({"id": "r", "output_text": "plain answer"})");
  };
  auto a = autoMode.Call("GPT-5-Pro");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->text, "plain answer");
  auto reqs = autoMode.fake.server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(J(reqs[0].body)["store"], Value(true));
  EXPECT_EQ(J(reqs[1].body).Find("background"), nullptr);
  EXPECT_NE(autoMode.s.Log().find("OpenAI background mode was rejected; sending a normal request"), std::string::npos);

  OpenAICase always(R"({"background_mode": "always"})");
  always.fake.handler = autoMode.fake.handler;
  EXPECT_EQ(always.Call("gpt-5.5").error().Text(), "OpenAI APIエラー (HTTP 400): background not supported");
  EXPECT_EQ(always.fake.server.Requests().size(), 1u);

  OpenAICase off(R"({"background_mode": "off"})");
  off.fake.handler = autoMode.fake.handler;
  ASSERT_TRUE(off.Call("gpt-5-pro").has_value());
  EXPECT_EQ(off.fake.server.Requests().size(), 1u);
}

TEST(OpenAIProvider, BackgroundPolling) {
  struct Case {
    std::vector<int> polls;  // status of each poll; 200 means still running, 0 the final answer
    std::string want;        // answer or error text
  };
  const std::vector<Case> cases = {
      {{503, 503, 503, 503, 200, 0}, "done"},                       // four failures in a row are tolerated
      {{503, 503, 503, 503, 503}, "OpenAI APIエラー (HTTP 503): HTTP 503"},  // the fifth ends it
      {{200, 404}, "OpenAI APIエラー (HTTP 404): gone"},                 // a 4xx ends it at once
  };
  for (const auto& k : cases) {
    OpenAICase c(R"({"background_mode": "always"})");
    std::atomic<size_t> poll{0};
    c.fake.handler = [&](const FakeHttpServer::Request& r) {
      if (r.method == "POST") return JsonReply(200, R"({"id": "resp/1", "status": "queued"})");
      EXPECT_EQ(r.target, "/v1/responses/resp%2F1");
      int st = k.polls[std::min(poll++, k.polls.size() - 1)];
      if (st == 0) return JsonReply(200, R"({"id": "resp/1", "status": "completed", "output_text": "done"})");
      if (st == 200) return JsonReply(200, R"({"id": "resp/1", "status": "in_progress"})");
      if (st == 404) return JsonReply(404, R"({"error": {"message": "gone"}})");
      return JsonReply(st, R"({"busy": true})");
    };
    auto a = c.Call("gpt-5.5");
    EXPECT_EQ(a ? a->text : a.error().Text(), k.want);
    EXPECT_EQ(poll.load(), k.polls.size());
  }
  // Cut short, and a status that never completes.
  for (auto [status, want] : std::vector<std::pair<std::string, std::string>>{
           {R"("incomplete", "incomplete_details": {"reason": "max_output_tokens"})",
            "OpenAI APIエラー (HTTP 200): OpenAIの応答が途中で打ち切られました（max_output_tokens）"},
           {R"("incomplete")", "OpenAI APIエラー (HTTP 200): OpenAIの応答が途中で打ち切られました（理由不明）"},
           {R"("cancelled")", "OpenAI APIエラー (HTTP 200): OpenAIのバックグラウンド応答が完了しませんでした（status: cancelled）"}}) {
    OpenAICase c(R"({"background_mode": "always"})");
    c.fake.handler = [&](const auto&) { return JsonReply(200, R"({"id": "r1", "status": )" + status + "}"); };
    EXPECT_EQ(c.Call("gpt-5.5").error().Text(), want);
  }
  OpenAICase noID(R"({"background_mode": "always"})");
  noID.fake.handler = [](const auto&) { return JsonReply(200, R"({"status": "queued"})"); };
  EXPECT_EQ(noID.Call("gpt-5.5").error().Text(), "OpenAI APIエラー (HTTP 200): OpenAIのバックグラウンド応答にIDがありません");
}

TEST(OpenAIProvider, BackgroundRequestIsCancelledWhenTheCallerGivesUp) {
  OpenAICase c(R"({"background_mode": "always"})");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The caller gives up while the answer is still in progress: at its first look at
  // it, however long the request that started it took.
  c.fake.handler = [cancel = cancel](const FakeHttpServer::Request& r) {
    if (r.method == "GET") cancel.Cancel();
    return JsonReply(200, R"({"id": "r9", "status": "in_progress"})");
  };
  auto a = c.s.m->providers().callOpenAI(ctx, c.s.m->settingsSnapshot(), "gpt-5.5", "", "i", "u");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Text(), "OpenAI APIエラー (HTTP 200): context canceled");
  auto reqs = c.fake.server.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().method, "POST");
  EXPECT_EQ(reqs.back().target, "/v1/responses/r9/cancel");
  EXPECT_EQ(reqs.back().Header("authorization"), std::string("Bearer ") + kOpenAIKey);
}

TEST(OpenAIProvider, ExtractOutput) {
  EXPECT_EQ(*extractOpenAIOutput(Obj(R"({"output_text": "  direct ", "output": []})")), "direct");
  EXPECT_EQ(*extractOpenAIOutput(Obj(R"({"output": [{"content": "x"}, {"content": [{"type": "output_text", "text": "a"}]},
                                                    {"content": [{"type": "output_text", "text": " b "}]}]})")),
            "ab");
  EXPECT_TRUE(openAIUsesBackground("auto", "o3-PRO"));
  EXPECT_FALSE(openAIUsesBackground("auto", "gpt-5.5"));
  EXPECT_FALSE(openAIUsesBackground("off", "gpt-pro"));
  EXPECT_TRUE(openAIUsesBackground("always", "gpt-5.5"));
}

struct AnthropicCase {
  Service s;
  FakeProvider fake;
  explicit AnthropicCase(std::string effort = "high") {
    s.options.providers.anthropicBase = fake.server.URL();
    s.Open();
    Map update{{"backend", "anthropic_api"}, {"anthropic_api_key", kAnthropicKey}, {"reasoning_effort", effort},
               {"anthropic_model", ""}};
    EXPECT_TRUE(s.m->updateSettings(update).has_value());
  }
};

TEST(AnthropicProvider, MessagesRequestAndAnswers) {
  AnthropicCase c("minimal");
  c.fake.handler = [](const auto&) {
    return JsonReply(200, R"({"id": "msg_1", "model": "claude-x", "content": [{"type": "thinking", "thinking": "..."},
        {"type": "text", "text": " part one "}, {"type": "text", "text": "two"}]})");
  };
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
  auto g = c.s.m->generateText(ctx, "system text", "user text");
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  EXPECT_EQ(g->first, "part onetwo");
  EXPECT_EQ(g->second, (Map{{"backend", "anthropic_api"}, {"model", "claude-x"}, {"reasoning_effort", "minimal"},
                            {"response_id", "msg_1"}}));
  auto reqs = c.fake.server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/messages");
  EXPECT_EQ(reqs[0].Header("x-api-key"), kAnthropicKey);
  EXPECT_EQ(reqs[0].Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(J(reqs[0].body, base::NumberMode::Double),
            J(R"({"model": "claude-opus-4-8", "max_tokens": 24000, "system": "system text", "thinking": {"type": "adaptive"},
                  "messages": [{"role": "user", "content": "user text"}], "output_config": {"effort": "low"}})",
              base::NumberMode::Double));

  struct Case {
    std::string body;
    std::string want;
  };
  for (const auto& k : std::vector<Case>{
           {R"({"stop_reason": "refusal", "content": []})", "Anthropicが分析を拒否しました"},
           {R"({"stop_reason": "max_tokens", "content": [{"type": "text", "text": "cut"}]})",
            "Anthropicの分析が出力トークン上限に達し、途中で打ち切られました。"},
           {R"({"content": [{"type": "text", "text": "  "}]})", "Anthropicの分析テキストが空でした"}}) {
    c.fake.handler = [&](const auto&) { return JsonReply(200, k.body); };
    EXPECT_EQ(c.s.m->generateText(ctx, "s", "u").error().Text(), k.want);
  }
  c.fake.handler = [](const auto&) { return JsonReply(529, R"({"error": {"type": "overloaded_error", "message": "Overloaded"}})"); };
  EXPECT_EQ(c.s.m->generateText(ctx, "s", "u").error().Text(), "Anthropic APIエラー (HTTP 529): Overloaded");
  EXPECT_EQ(c.s.Log().find(kAnthropicKey), std::string::npos);
}

TEST(GenerateText, EffortOverrideAndEmptyEffort) {
  struct Case {
    std::string configured;
    std::string override_;
    std::optional<std::string> sent;  // none: no output_config
  };
  for (const auto& k : std::vector<Case>{{"high", "low", "low"},
                                         {"high", "bogus", "high"},
                                         {"", "", std::nullopt},
                                         {"max", "", "xhigh"}}) {
    AnthropicCase c(k.configured);
    c.fake.handler = [](const auto&) { return JsonReply(200, R"({"content": [{"type": "text", "text": "ok"}]})"); };
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
    auto g = c.s.m->generateText(ctx, "s", "u", k.override_);
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    EXPECT_EQ(g->second["model"], Value("claude-opus-4-8"));  // the reply names none
    Value body = J(c.fake.server.Requests()[0].body);
    if (k.sent)
      EXPECT_EQ(body["output_config"]["effort"], Value(*k.sent)) << k.configured << "/" << k.override_;
    else
      EXPECT_EQ(body.Find("output_config"), nullptr);
  }
}

TEST(GenerateText, CodexBackendAndBlankAnswers) {
  Service s;
  TempDir tool;
  s.options.codexExecutable = codexapp::testing::WriteFakeCodex(tool.path(), VELMORA_TESTDATA_DIR, R"({"thread_model": "gpt-codex"})").string();
  s.Open();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
  auto g = s.m->generateText(ctx, "system", "user", "low");
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  EXPECT_EQ(g->first, "answer of tu-1");
  EXPECT_EQ(g->second, (Map{{"backend", "codex"}, {"model", "gpt-codex"}, {"reasoning_effort", "low"}, {"response_id", "tu-1"}}));
  EXPECT_TRUE(s.m->close(ctx).has_value());

  OpenAICase blank;
  blank.fake.handler = [](const auto&) { return JsonReply(200, R"({"output_text": "   "})"); };
  EXPECT_EQ(blank.s.m->generateText(blank.ctx, "s", "u").error().Text(), "OpenAIの分析テキストがレスポンスに含まれていません");
}

// The catalogue: a scripted tool and a fake registry.
struct Catalogue {
  Service s;
  TempDir tool;
  std::atomic<int> registryCalls{0};
  std::string latest = R"({"version": "0.47.0"})";
  int registryStatus = 200;
  FakeHttpServer registry{[this](const FakeHttpServer::Request& r) {
    ++registryCalls;
    EXPECT_EQ(r.target, "/@openai/codex/latest");
    EXPECT_EQ(r.Header("accept"), "application/json");
    return JsonReply(registryStatus, latest);
  }};
  explicit Catalogue(const std::string& codexConfig = R"({"version_output": "codex-cli 0.46.0", "pages": {"": {"data": [
      {"model": "gpt-a", "supportedReasoningEfforts": [{"reasoningEffort": "low"}, {"reasoningEffort": "medium"},
                                                       {"reasoningEffort": "HIGH"}], "defaultReasoningEffort": "medium"},
      {"model": "gpt-open"}]}}})") {
    s.options.codexExecutable = codexapp::testing::WriteFakeCodex(tool.path(), VELMORA_TESTDATA_DIR, codexConfig).string();
    s.options.npmRegistry = registry.URL();
    s.Open();
  }
  Map Refresh(bool forced) {
    EXPECT_TRUE(s.m->refreshCodexModelsAsync(forced, true));
    EXPECT_TRUE(Eventually([&] { return s.m->codexModelState()["loading"] == Value(false); }));
    return s.m->codexModelState();
  }
};

TEST(CodexCatalogue, RefreshListsModelsAndVersions) {
  Catalogue c;
  EXPECT_TRUE(c.s.m->codexModelState()["models"].IsNull());
  EXPECT_TRUE(c.s.m->codexLatestStale());
  Map st = c.Refresh(false);
  ASSERT_TRUE(st["models"].IsList()) << base::WriteJSON(Value(st));
  EXPECT_EQ(st["models"].AsList().size(), 2u);
  EXPECT_EQ(st["models"].AsList()[0]["model"], Value("gpt-a"));
  EXPECT_EQ(st["error"], Value(""));
  EXPECT_FALSE(st["updated_at"].AsText().empty());
  EXPECT_EQ(st["cli_version"], Value("0.46.0"));
  EXPECT_EQ(st["cli_latest_version"], Value("0.47.0"));
  EXPECT_EQ(st["cli_update_available"], Value(true));
  EXPECT_EQ(st["cli_update_command"], Value("npm install -g @openai/codex@latest"));
  EXPECT_FALSE(c.s.m->codexLatestStale());
  EXPECT_EQ(c.registryCalls.load(), 1);

  // The effective effort held against the catalogue.
  auto eff = [&](std::string_view backend, std::string_view model, std::string_view effort) {
    return c.s.m->effectiveAnalysisEffort(backend, model, effort);
  };
  EXPECT_EQ(eff("codex", "gpt-a", "high"), "high");
  EXPECT_EQ(eff("codex", "gpt-a", "xhigh"), "medium");
  EXPECT_EQ(eff("codex", "gpt-a", "max"), "medium");
  EXPECT_EQ(eff("codex", "GPT-A", "xhigh"), "xhigh");  // not listed: letter case counts
  EXPECT_EQ(eff("codex", "gpt-open", "ultra"), "ultra");
  EXPECT_EQ(eff("codex", "gpt-a", ""), "");
  EXPECT_EQ(eff("openai_api", "gpt-a", "max"), "xhigh");
  EXPECT_EQ(eff("anthropic_api", "x", "ultra"), "xhigh");
  EXPECT_EQ(eff("anthropic_api", "x", ""), "");

  // A second refresh at once does not ask the registry; a forced one 5 minutes
  // later does not either, 11 minutes later it does; 6 hours make it stale.
  c.Refresh(false);
  EXPECT_EQ(c.registryCalls.load(), 1);
  auto start = base::Now();
  base::SetNowForTesting([&] { return start + std::chrono::minutes(5); });
  c.Refresh(true);
  EXPECT_EQ(c.registryCalls.load(), 1);
  base::SetNowForTesting([&] { return start + std::chrono::minutes(11); });
  c.registryStatus = 301;
  st = c.Refresh(true);
  EXPECT_EQ(c.registryCalls.load(), 2);
  EXPECT_EQ(st["cli_latest_error"], Value("最新版を確認できませんでした（HTTP 301）"));
  EXPECT_EQ(st["cli_latest_version"], Value("0.47.0"));  // the earlier one stays
  EXPECT_FALSE(c.s.m->codexLatestStale());
  base::SetNowForTesting([&] { return start + std::chrono::minutes(11) + std::chrono::hours(6) + std::chrono::seconds(1); });
  EXPECT_TRUE(c.s.m->codexLatestStale());
  base::SetNowForTesting(nullptr);
}

TEST(CodexCatalogue, RegistryOverVerifiedTLS) {
  TempDir certs;
  externalapi::testing::TestPKI pki(certs.path());
  ScopedEnv trust("SSL_CERT_FILE", pki.ca_file().string());
  FakeHttpServer registry([](const FakeHttpServer::Request&) { return JsonReply(200, R"({"version": "1.2.3"})"); },
                          pki.server_ctx());
  FakeHttpServer stranger([](const FakeHttpServer::Request&) { return JsonReply(200, R"({"version": "9.9.9"})"); },
                          pki.untrusted_ctx());
  for (auto [url, want] : std::vector<std::pair<std::string, std::string>>{{registry.URL(), "1.2.3"}, {stranger.URL(), ""}}) {
    Catalogue c;
    c.s.m.reset();
    c.s.options.npmRegistry = url;
    c.s.Open();
    Map st = c.Refresh(false);
    EXPECT_EQ(st["cli_latest_version"], Value(want)) << url;
    if (want.empty())
      EXPECT_TRUE(st["cli_latest_error"].AsText().starts_with("最新版を確認できませんでした: ")) << st["cli_latest_error"].AsText();
  }
}

TEST(CodexCatalogue, RegistryAndVersionFailures) {
  struct Case {
    std::string body;
    std::string latestError;
  };
  for (const auto& k : std::vector<Case>{{R"({"version": 47})", "最新版の情報を読み取れませんでした"},
                                         {R"([1])", "最新版の情報を読み取れませんでした"},
                                         {R"({"version": "latest"})", "最新版の版数を読み取れませんでした"},
                                         {R"({"name": "x"})", "最新版の版数を読み取れませんでした"}}) {
    Catalogue c;
    c.latest = k.body;
    c.s.m->setCodexVersionFunc([](const base::Context&) -> base::Result<std::string> {
      return base::Fail("Codex CLIの版数を取得できませんでした: exit status 1");
    });
    Map st = c.Refresh(false);
    EXPECT_EQ(st["cli_latest_error"], Value(k.latestError)) << k.body;
    EXPECT_EQ(st["cli_version"], Value(""));
    EXPECT_EQ(st["cli_version_error"], Value("Codex CLIの版数を取得できませんでした: exit status 1"));
    EXPECT_EQ(st["cli_update_available"], Value(false));
  }
}

TEST(CodexCatalogue, OneRefreshAtATimeAndFailuresKeepTheLastCatalogue) {
  Catalogue c(R"({"handshake_delay": 0.3, "pages": {"": {"data": [{"model": "m1"}]}}})");
  EXPECT_TRUE(c.s.m->refreshCodexModelsAsync(false, false));
  EXPECT_FALSE(c.s.m->refreshCodexModelsAsync(false, false));
  EXPECT_EQ(c.s.m->codexModelState()["loading"], Value(true));
  ASSERT_TRUE(Eventually([&] { return c.s.m->codexModelState()["loading"] == Value(false); }));
  Map before = c.s.m->codexModelState();
  ASSERT_TRUE(before["models"].IsList());
  // The tool breaks: the error shows beside the last good catalogue.
  std::filesystem::remove(c.s.options.codexExecutable);
  ASSERT_TRUE(c.s.m->refreshCodexModelsAsync(true, false));
  ASSERT_TRUE(Eventually([&] { return c.s.m->codexModelState()["loading"] == Value(false); }));
  Map after = c.s.m->codexModelState();
  EXPECT_EQ(after["models"], before["models"]);
  EXPECT_EQ(after["updated_at"], before["updated_at"]);
  EXPECT_TRUE(after["error"].AsText().starts_with("Codex CLIが見つかりません: ")) << after["error"].AsText();
  EXPECT_NE(c.s.Log().find("Codex model discovery failed"), std::string::npos);
}

TEST(CodexCatalogue, WhileAnotherBackendIsChosenEachDistinctFailureIsLoggedOnce) {
  // The tool lists no model: one failure; then the tool is gone: another.
  Catalogue c(R"({"pages": {"": {"data": []}}})");
  auto logged = [&] {
    size_t n = 0;
    for (const auto& line : c.s.log->Lines()) n += line.find("Codex model discovery failed") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(c.s.m->updateSettings(Obj(R"({"backend": "openai_api"})")).has_value());
  struct Step {
    const char* what;
    std::function<void()> before;
    size_t wantLogged;
  };
  const Step steps[] = {
      {"first failure", [] {}, 1},
      {"the same failure again", [] {}, 1},
      {"and again", [] {}, 1},
      {"the tool is gone", [&] { std::filesystem::remove(c.s.options.codexExecutable); }, 2},
      {"still gone", [] {}, 2},
      {"the Codex backend chosen: every failure", [&] { ASSERT_TRUE(c.s.m->updateSettings(Obj(R"({"backend": "codex"})")).has_value()); }, 3},
      {"and the next", [] {}, 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.before();
    Map st = c.Refresh(true);
    EXPECT_FALSE(st["error"].AsText().empty());
    EXPECT_EQ(logged(), step.wantLogged) << c.s.Log();
  }
}

}  // namespace
}  // namespace velmora::aiservice
