// The Codex client against a scripted stand-in of the tool (testdata/fake_codex.py):
// the handshake bytes, login state, model paging, analyses with their turn events,
// crashes, an over-long line, a slow handshake, refusals, and the end of the child.
#include "codexapp/client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "codexapp/fake_codex_testing.h"
#include "tests/support/testsupport.h"

namespace velmora::codexapp {
namespace {

using base::Map;
using base::Value;
// The fake tool is a Python program: on a loaded machine its start alone may take
// seconds, so the waits for it allow a minute.
bool Eventually(const std::function<bool()>& cond) { return velmora::testing::Eventually(cond, std::chrono::minutes(1)); }
using velmora::testing::ReadFileOrEmpty;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

// The cancel handle goes out through keep, into a variable that outlives this function, so a test
// can end the context before its time is up, as RestartIfIdleOnlyWithoutWaitingCalls does.
base::Context Limit(std::chrono::milliseconds d, base::Context::CancelHandle& keep) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), d);
  keep = cancel;
  return ctx;
}

// Each Fixture has its own folder, script, log and client. The scenario is written into the script
// when the Fixture is made, so a test that needs a second scenario makes a second Fixture.
struct Fixture {
  TempDir dir;
  std::shared_ptr<base::Logger> log = base::Logger::Memory();
  std::shared_ptr<Client> client;
  // Must stay declared before ctx: members are initialised in this order, and the initialiser of
  // ctx assigns to cancel through Limit.
  base::Context::CancelHandle cancel;
  // The minute runs from the making of the Fixture and is shared by all calls that use f.ctx; it
  // is not a limit for each call.
  base::Context ctx = Limit(std::chrono::minutes(1), cancel);

  explicit Fixture(const std::string& config = "{}") {
    auto script = testing::WriteFakeCodex(dir.path(), VELMORA_TESTDATA_DIR, config);
    auto c = Client::New(script.string(), dir / "work", log);
    EXPECT_TRUE(c.has_value());
    client = *c;
  }
  // The file is read anew on each call, so this can be polled while the child runs. Trimming drops
  // the final newline, which would otherwise add an empty last entry and spoil back() and the size
  // checks.
  std::vector<std::string> Received() const {
    return base::Split(base::TrimSpace(ReadFileOrEmpty(dir / "work" / "received.jsonl")), "\n");
  }
  // The file names the child that wrote it last, so a test that compares two children must read
  // the first pid before the next one starts. A missing file gives 0, for which ProcessGone is
  // false, because kill with pid 0 addresses the caller's own process group.
  pid_t ChildPid() const { return std::atoi(ReadFileOrEmpty(dir / "work" / "pid").c_str()); }
  bool Logged(std::string_view text) const {
    for (const auto& l : log->Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// Signal 0 delivers nothing and just checks that the process exists. A child that has exited but
// has not been waited for still exists, so true means reaped as well as ended. EPERM would mean
// the process is there, hence the check for ESRCH.
bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(CodexClient, HandshakeBytesLoginStateAndChildEnvironment) {
  // The variables are set before the first call starts the child, which is when its environment is
  // taken. childEnvironment keeps listed names and those starting with LC_, so of these three just
  // LC_TIME gets through.
  ScopedEnv key("OPENAI_API_KEY", "sk-secret-value");
  ScopedEnv hf("HOLLOWFALL_DATA_DIR", "/somewhere");
  ScopedEnv lc("LC_TIME", "C");
  Fixture f(R"({"account": {"account": {"type": "chatgpt", "email": "a@b.c", "planType": "plus"}}})");
  // No Start comes first: the call itself starts the child and does the handshake, which is why
  // its own request is the third line received.
  auto acc = f.client->Account(f.ctx);
  ASSERT_TRUE(acc.has_value()) << acc.error().Text();
  EXPECT_EQ((*acc)["logged_in"], Value(true));
  EXPECT_EQ((*acc)["requires_openai_auth"], Value(true));  // not a boolean in the reply: true
  EXPECT_EQ((*acc)["account"]["email"], Value("a@b.c"));

  auto lines = f.Received();
  ASSERT_GE(lines.size(), 3u);
  // Whole lines are compared, so the order of the members counts too. The ids run 1, 2 over the
  // requests; the "initialized" notification between them carries none and uses none up.
  EXPECT_EQ(lines[0],
            R"({"method":"initialize","id":1,"params":{"capabilities":{"experimentalApi":true},)"
            R"("clientInfo":{"name":"velmora","title":"Velmora","version":"1.0"}}})");
  EXPECT_EQ(lines[1], R"({"method":"initialized","params":{}})");
  EXPECT_EQ(lines[2], R"({"method":"account/read","id":2,"params":{"refreshToken":false}})");

  auto env = base::ParseJSON(ReadFileOrEmpty(f.dir / "work" / "env.json"), base::NumberMode::Double);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->Find("OPENAI_API_KEY"), nullptr);
  EXPECT_EQ(env->Find("HOLLOWFALL_DATA_DIR"), nullptr);
  EXPECT_NE(env->Find("PATH"), nullptr);
  EXPECT_EQ((*env)["LC_TIME"], Value("C"));
  // The child's stderr reaches the log at debug level, invalid bytes replaced.
  EXPECT_TRUE(Eventually([&] { return f.Logged("fake codex started \xEF\xBF\xBD"); }));
}

TEST(CodexClient, NotLoggedInAndLoginStart) {
  Fixture f(R"({"login": {"authUrl": "https://auth.example/x", "loginId": "L1"}})");
  auto acc = f.client->Account(f.ctx);
  ASSERT_TRUE(acc.has_value()) << acc.error().Text();
  EXPECT_EQ((*acc)["logged_in"], Value(false));
  EXPECT_TRUE((*acc)["account"].IsNull());
  auto login = f.client->StartLogin(f.ctx);
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(*login, (Map{{"auth_url", "https://auth.example/x"}, {"login_id", "L1"}, {"type", "chatgpt"}}));

  // A reply without authUrl is an error of the client's own, while an error reply from the tool,
  // as in the next scenario, is passed on with its code and message.
  Fixture noURL(R"({"login": {}})");
  EXPECT_EQ(noURL.client->StartLogin(noURL.ctx).error().Text(), "ChatGPTログインURLを取得できませんでした");
  Fixture refused(R"({"login_error": {"code": -32600, "message": "no login"}})");
  EXPECT_EQ(refused.client->StartLogin(refused.ctx).error().Text(), "Codex app-serverエラー (-32600): no login");
}

TEST(CodexClient, ModelPagingKeepsFirstOccurrenceAndRefusesCycles) {
  // The keys of "pages" are the cursors. The two pages hold five entries: the number 7 is skipped
  // and the second gpt-a is dropped as a repeat, which leaves only-id, gpt-a and gpt-b in that
  // order.
  Fixture f(R"({"pages": {
      "": {"data": [{"id": "only-id"}, {"model": "gpt-a", "displayName": "A", "inputModalities": ["text"],
                     "supportedReasoningEfforts": [{"reasoningEffort": "low", "description": "fast"}, {"reasoningEffort": ""}],
                     "defaultReasoningEffort": "low", "isDefault": true}, 7], "nextCursor": "c1"},
      "c1": {"data": [{"model": "gpt-a", "displayName": "again"}, {"model": "gpt-b"}]}}})");
  auto models = f.client->Models(f.ctx);
  ASSERT_TRUE(models.has_value()) << models.error().Text();
  ASSERT_EQ(models->size(), 3u);
  // This entry has nothing but an id, so the id stands in for both the model and the display name,
  // and the missing modalities become text and image.
  EXPECT_EQ((*models)[0].model, "only-id");
  EXPECT_EQ((*models)[0].displayName, "only-id");
  EXPECT_EQ((*models)[0].inputModalities, (std::vector<std::string>{"text", "image"}));
  EXPECT_EQ((*models)[1].displayName, "A");
  // Two efforts were sent; the one with an empty reasoningEffort is left out.
  ASSERT_EQ((*models)[1].supportedReasoningEfforts.size(), 1u);
  EXPECT_EQ((*models)[1].supportedReasoningEfforts[0].description, "fast");
  EXPECT_TRUE((*models)[1].isDefault);
  EXPECT_EQ((*models)[2].model, "gpt-b");
  auto lines = f.Received();
  EXPECT_NE(lines.back().find(R"("cursor":"c1")"), std::string::npos);

  // Page c1 names itself as the next page. Without the check for a cursor already seen, the paging
  // would go on until the context ended.
  Fixture cycle(R"({"pages": {"": {"data": [{"model": "m"}], "nextCursor": "c1"},
                              "c1": {"data": [{"model": "n"}], "nextCursor": "c1"}}})");
  EXPECT_EQ(cycle.client->Models(cycle.ctx).error().Text(), "Codexモデル一覧のページングが循環しました");
  // An empty data list and a missing one are told apart: the first means that no model is
  // available, the second that the reply has the wrong form.
  Fixture empty(R"({"pages": {"": {"data": []}}})");
  EXPECT_EQ(empty.client->Models(empty.ctx).error().Text(), "Codex app-serverから利用可能なモデルが返されませんでした");
  Fixture noData(R"({"pages": {"": {"items": []}}})");
  EXPECT_EQ(noData.client->Models(noData.ctx).error().Text(), "Codexモデル一覧にdataがありません");
}

TEST(CodexClient, AnalysisTurnsChooseTheirAnswer) {
  Fixture f(R"({"thread_model": "gpt-x", "turns": {
      "tu-1": {"messages": [{"type": "agentMessage", "text": "draft", "phase": "commentary"},
                            {"type": "agentMessage", "text": " final ", "phase": "final_answer"}],
               "items": [{"type": "agentMessage", "text": "later", "phase": "commentary"}]},
      "tu-2": {"when": "before", "items": [{"type": "agentMessage", "text": "early"},
                                           {"type": "agentMessage", "text": "   "}]},
      "tu-3": {"items": [{"type": "agentMessage", "text": " "}]},
      "tu-4": {"status": "interrupted"},
      "tu-5": {"status": "failed", "error": {"message": "quota"}}}})");
  auto a = f.client->Analyze(f.ctx, "input", "指示", "gpt-5.5", "high");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  // The message with phase final_answer wins over the commentary before it and over the later one
  // in the items, and is trimmed from " final " to "final". The model is the one the thread
  // reports, gpt-x, not the gpt-5.5 that was asked for.
  EXPECT_EQ(*a, (Map{{"text", "final"}, {"thread_id", "th-1"}, {"turn_id", "tu-1"}, {"model", "gpt-x"}}));
  auto b = f.client->Analyze(f.ctx, "input", "", "gpt-5.5", "");
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  // No message of tu-2 has a phase, so the last one with text counts: the blank one after "early"
  // is passed over. The events of this turn are scripted to come "before", and they must not be
  // lost.
  EXPECT_EQ((*b)["text"], Value("early"));
  EXPECT_EQ(f.client->Analyze(f.ctx, "i", "", "m", "").error().Text(), "Codexの完了イベントに最終回答がありません");
  // With no error message in the turn, the text is built from its status; tu-5 has one, so "quota"
  // is returned as it is.
  EXPECT_EQ(f.client->Analyze(f.ctx, "i", "", "m", "").error().Text(), "Codex分析が失敗しました（status: interrupted）");
  EXPECT_EQ(f.client->Analyze(f.ctx, "i", "", "m", "").error().Text(), "quota");

  // What the thread and turn requests carried.
  auto lines = f.Received();
  auto thread = base::ParseJSON(lines[2], base::NumberMode::Double);
  ASSERT_TRUE(thread.has_value());
  const Value& tp = (*thread)["params"];
  EXPECT_EQ(tp["approvalPolicy"], Value("never"));
  EXPECT_EQ(tp["permissions"], Value(":read-only"));
  EXPECT_EQ(tp["ephemeral"], Value(true));
  EXPECT_EQ(tp["cwd"], Value(f.client->workingDir().string()));
  // The caller's instructions are appended to a fixed text of the client, not put in its place.
  EXPECT_TRUE(tp["developerInstructions"].AsText().ends_with("ください。指示"));
  auto turn = base::ParseJSON(lines[3], base::NumberMode::Double);
  EXPECT_EQ((*turn)["params"]["effort"], Value("high"));
  EXPECT_EQ((*turn)["params"]["input"], Value(base::List{Map{{"type", "text"}, {"text", "input"}}}));
  auto turn2 = base::ParseJSON(lines[5], base::NumberMode::Double);
  // An empty effort is left out of the request rather than sent as an empty string.
  EXPECT_EQ((*turn2)["params"].Find("effort"), nullptr);
}

// The limit is inclusive and applies to the trimmed answer: tu-1 has exactly kMaxAnswerBytes
// letters plus outer white space and passes, while tu-2 has one letter more and is refused.
TEST(CodexClient, AnswerSizeLimit) {
  std::string exact(kMaxAnswerBytes, 'a');
  Fixture f(R"({"turns": {"tu-1": {"items": [{"type": "agentMessage", "text": "  )" + exact + R"(\n"}]},
                          "tu-2": {"items": [{"type": "agentMessage", "text": ")" + exact + R"(b"}]}}})");
  auto ok = f.client->Analyze(f.ctx, "i", "", "m", "");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ((*ok)["text"].AsText().size(), kMaxAnswerBytes);
  EXPECT_EQ(f.client->Analyze(f.ctx, "i", "", "m", "").error().Text(), "Codexの最終回答が許容サイズを超えました");
}

TEST(CodexClient, TwoAnalysesOnOneChildGetTheirOwnTurnsOutOfOrder) {
  // The first turn completes only after the second one has.
  Fixture f(R"({"turns": {"tu-1": {"when": "held", "messages": [{"type": "agentMessage", "text": "one"}]},
                          "tu-2": {"messages": [{"type": "agentMessage", "text": "two"}]}}})");
  ASSERT_TRUE(f.client->Start(f.ctx).has_value());
  base::Result<Map> first;
  std::thread t([&] { first = f.client->Analyze(f.ctx, "a", "", "m", ""); });
  // Four lines are the two of the handshake, the thread request and the turn request. Without this
  // wait the second analysis could start its turn first and become tu-1, which is held until
  // another turn completes.
  ASSERT_TRUE(Eventually([&] { return f.Received().size() >= 4; }));  // tu-1 started
  auto second = f.client->Analyze(f.ctx, "b", "", "m", "");
  // The other thread writes first, so it may be read only after the join.
  t.join();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ((*first)["text"], Value("one"));
  EXPECT_EQ((*first)["turn_id"], Value("tu-1"));
  EXPECT_EQ((*second)["text"], Value("two"));
}

TEST(CodexClient, AnalysisTimeoutInterruptsTheTurn) {
  Fixture f(R"({"turns": {"tu-1": {"when": "never"}}})");
  // The child is started under the long context, so that the five seconds below are spent on the
  // turn and not on the start of Python.
  ASSERT_TRUE(f.client->Start(f.ctx).has_value());
  base::Context::CancelHandle keep;
  auto shortCtx = Limit(std::chrono::seconds(5), keep);
  EXPECT_EQ(f.client->Analyze(shortCtx, "i", "", "m", "").error().Text(), "Codex分析が制限時間内に完了しませんでした");
  // Analyze may return before the child has recorded the interrupt, so the file is polled.
  ASSERT_TRUE(Eventually([&] { return f.Received().back().find("turn/interrupt") != std::string::npos; }));
  EXPECT_NE(f.Received().back().find(R"("turnId":"tu-1")"), std::string::npos);
  // The child is still there for the next call.
  EXPECT_TRUE(f.client->Account(f.ctx).has_value());
  EXPECT_FALSE(f.Logged("duplicate response"));
}

// The turn makes the child exit with status 3. The waiting call must fail because of that exit,
// and the client must not stay bound to the dead child.
TEST(CodexClient, ACrashFailsWaitingCallsAtOnceAndTheNextCallStartsAnew) {
  Fixture f(R"({"turns": {"tu-1": {"when": "crash"}}})");
  auto start = std::chrono::steady_clock::now();
  auto err = f.client->Analyze(f.ctx, "i", "", "m", "");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(), "Codex app-serverとの接続が終了しました: exit status 3");
  // f.ctx allows a minute, so ending within ten seconds shows that the end of the child failed the
  // call and not the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  pid_t first = f.ChildPid();
  auto acc = f.client->Account(f.ctx);
  ASSERT_TRUE(acc.has_value()) << acc.error().Text();
  EXPECT_NE(f.ChildPid(), first);
}

TEST(CodexClient, AnOverLongLineEndsTheChildAndFailsTheCall) {
  Fixture f(R"({"long_line": true})");
  ASSERT_TRUE(f.client->Start(f.ctx).has_value());
  // Read before the call, since the call is what brings the child to its end.
  pid_t pid = f.ChildPid();
  auto start = std::chrono::steady_clock::now();
  auto acc = f.client->Account(f.ctx);
  ASSERT_FALSE(acc.has_value());
  EXPECT_TRUE(acc.error().Text().starts_with("Codex app-serverとの接続が終了しました: ")) << acc.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The call may fail a little before the process has been reaped, so this is polled.
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); }));
}

TEST(CodexClient, CallsDuringASlowHandshakeWaitForIt) {
  Fixture f(R"({"handshake_delay": 0.5})");
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  // No Start comes first, so the three calls race to be the one that starts the child. The delay
  // keeps the handshake open long enough for the others to arrive during it.
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&] {
      if (f.client->Account(f.ctx)) ++ok;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 3);
  auto lines = f.Received();
  // One handshake of two lines plus three account/read requests. A second handshake, or a request
  // sent ahead of it, would change the count or the order.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("\"initialize\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"initialized\""), std::string::npos);
  for (size_t i = 2; i < 5; ++i) EXPECT_NE(lines[i].find("account/read"), std::string::npos);
}

TEST(CodexClient, RequestsOfTheToolAreRefused) {
  Fixture f(R"({"server_request": true})");
  ASSERT_TRUE(f.client->Account(f.ctx).has_value());
  // The refusal is an answer to the tool, so it shows up in what the child received, possibly
  // after Account has returned. The tool's id is a string and is sent back unchanged; -32601 is
  // the JSON-RPC code for an unknown method.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& l : f.Received())
      if (l == R"({"id":"srv-1","error":{"code":-32601,"message":"Velmora does not support item/tool/requestUserInput"}})")
        return true;
    return false;
  }));
  EXPECT_TRUE(f.Logged("unsupported request from Codex app-server"));
  // A "method" with a null id is a notification: never refused.
  for (const auto& l : f.Received()) EXPECT_EQ(l.find("thread/started"), std::string::npos);
}

TEST(CodexClient, ShutdownEndsAndReapsTheChildEvenWhenItIgnoresTerminate) {
  Fixture f(R"({"ignore_term": true})");
  ASSERT_TRUE(f.client->Account(f.ctx).has_value());
  pid_t pid = f.ChildPid();
  // Shows that the pid is that of a live process; otherwise the check after Shutdown could pass
  // for a wrong pid. That later check is not polled, because the child must be reaped by the time
  // Shutdown returns.
  ASSERT_FALSE(ProcessGone(pid));
  EXPECT_TRUE(f.client->Shutdown(f.ctx).has_value());
  EXPECT_TRUE(ProcessGone(pid));  // killed after the grace period and reaped
  // The client stays usable.
  EXPECT_TRUE(f.client->Account(f.ctx).has_value());
}

TEST(CodexClient, RestartIfIdleOnlyWithoutWaitingCalls) {
  Fixture f(R"({"turns": {"tu-1": {"when": "never"}}})");
  EXPECT_TRUE(f.client->RestartIfIdle());  // no child at all
  ASSERT_TRUE(f.client->Start(f.ctx).has_value());
  base::Context::CancelHandle keep;
  auto c = Limit(std::chrono::seconds(3), keep);
  std::thread t([&] { (void)f.client->Analyze(c, "i", "", "m", ""); });
  // With the fourth line the turn request has reached the child, and as the turn never completes,
  // Analyze is surely still waiting when RestartIfIdle is asked.
  ASSERT_TRUE(Eventually([&] { return f.Received().size() >= 4; }));
  EXPECT_FALSE(f.client->RestartIfIdle());
  // Cancelling ends Analyze ahead of its three seconds, and the join makes sure that no call is
  // waiting any more when RestartIfIdle is asked again.
  keep.Cancel();
  t.join();
  pid_t pid = f.ChildPid();
  EXPECT_TRUE(f.client->RestartIfIdle());
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); }));
}

TEST(CodexClient, VersionOfTheInstalledTool) {
  struct Case {
    std::string config;
    std::string want;  // version, or the error text
    bool ok;
  };
  std::vector<Case> cases = {
      {R"({"version_output": "codex-cli 0.47.0-alpha.1\n"})", "0.47.0-alpha.1", true},
      {R"({"version_output": "no version here"})", "Codex CLIの版数を読み取れませんでした", false},
      {R"({"version_exit": 2})", "Codex CLIの版数を取得できませんでした: exit status 2", false},
  };
  for (const auto& c : cases) {
    Fixture f(c.config);
    auto v = f.client->Version(f.ctx);
    EXPECT_EQ(v.has_value(), c.ok) << c.config;
    // One column serves both outcomes: the version on success, the error text on failure. From
    // "codex-cli 0.47.0-alpha.1" and a newline, just "0.47.0-alpha.1" is kept.
    EXPECT_EQ(v ? *v : v.error().Text(), c.want);
  }
  // The tool would take 30 seconds to answer and the context allows 300 milliseconds, so the call
  // must end by its context. The reason after the prefix is left open.
  Fixture slow(R"({"version_delay": 30})");
  base::Context::CancelHandle keep;
  auto c = Limit(std::chrono::milliseconds(300), keep);
  auto v = slow.client->Version(c);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().Text().starts_with("Codex CLIの版数を取得できませんでした: ")) << v.error().Text();
}

TEST(CodexVersions, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  for (const auto& c : std::vector<Case>{{"codex-cli 0.46.0", "0.47.0", -1},
                                         {"1.0.0", "1.0.0-beta", 1},
                                         {"1.0.0-alpha.10", "1.0.0-alpha.9", -1},
                                         {"0.47.0", "0.46.9", 1},
                                         {"no version", "none", 0},
                                         {"2.0.0", "2.0.0", 0}}) {
    int64_t r = CompareVersions(c.a, c.b);
    // Reduces the result to -1, 0 or 1, so the table fixes the direction and not the size of the
    // difference. Two texts without a version compare as equal.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(CompareVersions("0.47.0", "0.46.9"), 1);
  // Text before the number and the build part after the plus sign are dropped; the pre-release
  // part stays.
  EXPECT_EQ(FindVersion("v 1.2.3-rc.1+x"), "1.2.3-rc.1");
}

TEST(CodexLaunch, ResolveExecutableAndEnvironment) {
  TempDir dir;
  auto script = testing::WriteFakeCodex(dir.path(), VELMORA_TESTDATA_DIR);
  ScopedEnv home("FAKE_CODEX_DIR", dir.path().string());
  // The outer spaces are trimmed before the variable is expanded, and the name ends at the slash,
  // which cannot be part of one.
  EXPECT_EQ(*resolveExecutable(" $FAKE_CODEX_DIR/codex "), script.string());
  EXPECT_EQ(*resolveExecutable("${FAKE_CODEX_DIR}/codex"), script.string());
  EXPECT_EQ(resolveExecutable(dir.path().string()).error().Text(), "Codex CLIが見つかりません: " + dir.path().string());
  // An unset variable expands to nothing, which leaves "/codex". The message shows the expanded
  // path, not the configured text.
  EXPECT_EQ(resolveExecutable("$NOT_SET_ANYWHERE/codex").error().Text(), "Codex CLIが見つかりません: /codex");
  {
    // A bare name is found on PATH by its run bit; a file without it is passed over.
    TempDir other;
    velmora::testing::WriteFileOrDie(other / "codex", "not runnable");
    // The double colon makes an empty entry between the two folders; resolveExecutable skips it
    // instead of searching the current folder.
    ScopedEnv path("PATH", other.path().string() + "::" + dir.path().string());
    EXPECT_EQ(*resolveExecutable("codex"), script.string());
    EXPECT_EQ(resolveExecutable("missing-tool").error().Text(),
              "Codex CLIが見つかりません。Codex CLIをインストールし、codexコマンドをPATHに追加してください。");
  }
  // The list ends with nullptr, as environ does. "=broken" has no name and "noequals" no sign, so
  // both are skipped; "Path" fails because names are compared with their case. The kept entries
  // stay in their order.
  const char* env[] = {"PATH=/bin",        "OPENAI_API_KEY=sk", "ANTHROPIC_API_KEY=a", "HOLLOWFALL_X=1",
                       "HOME=/home/u",     "LC_ALL=C",          "=broken",             "noequals",
                       "CODEX_HOME=/c",    "Path=x",            "TMPDIR=/t",           nullptr};
  EXPECT_EQ(childEnvironment(env),
            (std::vector<std::string>{"PATH=/bin", "HOME=/home/u", "LC_ALL=C", "CODEX_HOME=/c", "TMPDIR=/t"}));
}

TEST(CodexLaunch, WorkFolderIsThisUsersOwn) {
  namespace fs = std::filesystem;
  TempDir tmp;
  TempDir elsewhere;  // where the links of another account lead
  ScopedEnv env("TMPDIR", tmp.path().string());
  // Unset because DefaultWorkDir prefers this folder to TMPDIR, and the cases below are about the
  // temporary folder.
  ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
  const std::string own = "Velmora-" + std::to_string(::geteuid());
  const fs::path usual = tmp.path() / own / "codex-analysis-workspace";
  EXPECT_EQ(DefaultWorkDir(), usual);
  // lstat looks at a link itself, so a link to a private folder does not pass. The mask 07777
  // takes in the set-id and sticky bits, so the mode must be exactly 0700.
  auto isPrivate = [](const fs::path& dir) {
    struct stat st{};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0700;
  };

  // Whatever another account left in the temporary folder, the client starts in a
  // folder of this user: the usual one, or a new one beside it.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool usual;  // the usual folder is used
    std::function<void()> check = [] {};
  };
  const fs::path ownDir = tmp.path() / own;
  auto mode = [](const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; };
  const std::vector<Case> cases = {
      {"nothing there", [] {}, true},
      // Folders of this user that others can write to are made private again.
      {"the user's folder writable by all",
       [&] {
         // create_directory is subject to the umask, so the chmod after it is what makes the
         // folder writable by all.
         fs::create_directory(ownDir);
         ::chmod(ownDir.c_str(), 0777);
       },
       true},
      {"the work folder writable by the group",
       [&] {
         fs::create_directory(ownDir);
         fs::create_directory(usual);
         ::chmod(usual.c_str(), 0770);
       },
       true},
      {"a link at the shared name of earlier versions",
       [&] { fs::create_directory_symlink(elsewhere.path(), tmp.path() / "Velmora"); }, true},
      {"a link at the user's name",
       [&] { fs::create_directory_symlink(elsewhere.path(), tmp.path() / own); }, false},
      {"a link at the work folder's name",
       [&] {
         // The parent passes its check here. mkdir then meets the link and its EEXIST is accepted,
         // so it is the opening without following links in checkOwnFolder that refuses it and
         // leads to the new folder.
         fs::create_directory(tmp.path() / own);
         fs::create_directory_symlink(elsewhere.path(), usual);
       },
       false},
      {"a file at the user's name", [&] { velmora::testing::WriteFileOrDie(tmp.path() / own, "x"); }, false},
      // Only the superuser can hand a folder to another account.
      {"a folder of another account at the user's name",
       [&] {
         fs::create_directory(tmp.path() / own);
         // A failed ASSERT leaves just this lambda, not the whole test. Without superuser rights
         // the folder stays the user's own, so the usual folder is expected to be used.
         if (::geteuid() == 0) ASSERT_EQ(::chown((tmp.path() / own).c_str(), 65534, 65534), 0);
       },
       ::geteuid() != 0},
      {"a folder of another account writable by all at the work folder's name",
       [&] {
         fs::create_directory(ownDir);
         fs::create_directory(usual);
         ::chmod(usual.c_str(), 0777);
         if (::geteuid() == 0) ASSERT_EQ(::chown(usual.c_str(), 65534, 65534), 0);
       },
       ::geteuid() != 0,
       // A folder of another account is left as it was.
       [&] {
         // checkOwnFolder compares the owner before it touches the mode. In the other order the
         // superuser's fchmod would succeed and change a folder that is not its own.
         if (::geteuid() == 0) EXPECT_EQ(mode(usual), fs::perms::all);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty folders. remove_all removes a link itself and does not follow
    // it.
    for (const auto& folder : {tmp.path(), elsewhere.path()})
      for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
    c.arrange();
    auto client = Client::New("", "", nullptr);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    fs::path dir = (*client)->workingDir();
    EXPECT_TRUE(isPrivate(dir)) << dir;
    EXPECT_TRUE(isPrivate(dir.parent_path())) << dir;
    EXPECT_EQ(dir.filename(), "codex-analysis-workspace");
    if (c.usual) {
      EXPECT_EQ(dir, usual);
    } else {
      // The new folder comes from mkdtemp, and the work folder lies inside it. For user id 1000
      // the path is Velmora-1000-, six made-up characters, then codex-analysis-workspace, all
      // under the temporary folder.
      EXPECT_EQ(dir.parent_path().parent_path(), tmp.path());
      EXPECT_TRUE(dir.parent_path().filename().string().starts_with(own + "-")) << dir;
    }
    // Anything found here would have been made through one of the links.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    c.check();
  }

  // The user's runtime folder, when set, holds it.
  {
    TempDir runtime;
    ScopedEnv set("XDG_RUNTIME_DIR", runtime.path().string());
    // The name has no user id here, unlike in the temporary folder, because the runtime folder
    // belongs to one user already.
    EXPECT_EQ(DefaultWorkDir(), runtime.path() / "Velmora" / "codex-analysis-workspace");
    auto client = Client::New("", "", nullptr);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    EXPECT_EQ((*client)->workingDir(), DefaultWorkDir());
    EXPECT_TRUE(isPrivate(DefaultWorkDir()));
  }

  // A folder the caller names must itself be this user's folder, not a link.
  fs::create_directory_symlink(elsewhere.path(), tmp.path() / "named");
  // The switch to a new folder is for the default place alone. For a folder the caller names,
  // prepareWorkDir returns the error, so the tool never runs somewhere the caller did not ask for.
  EXPECT_FALSE(Client::New("", tmp.path() / "named", nullptr).has_value());
}

// The work folder is looked at again each time it is used: a link or a folder of
// another account put in its place or its parent's after the client was made is
// refused before the tool is started or asked anything, and the user's own folders
// that others can write to are made private again.
TEST(CodexLaunch, WorkFolderIsCheckedAgainAtEachUse) {
  namespace fs = std::filesystem;
  TempDir tmp;
  TempDir elsewhere;  // where the links lead
  // The script has a folder of its own because the other two are emptied before each case.
  TempDir tools;
  ScopedEnv env("TMPDIR", tmp.path().string());
  ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path ownDir = tmp.path() / ("Velmora-" + std::to_string(::geteuid()));
  const fs::path usual = ownDir / "codex-analysis-workspace";
  auto script = testing::WriteFakeCodex(tools.path(), VELMORA_TESTDATA_DIR,
                                        R"({"pages": {"": {"data": [{"model": "m1"}]}}})");
  auto isPrivate = [](const fs::path& dir) {
    struct stat st{};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700;
  };
  struct Case {
    std::string name;
    std::function<void()> change;  // made while the tool runs
    bool usable;
  };
  const std::vector<Case> cases = {
      {"a link in place of the work folder",
       [&] {
         // Renaming keeps the folder alive for the tool that is running in it, while its old path
         // now leads elsewhere.
         fs::rename(usual, ownDir / "moved");
         fs::create_directory_symlink(elsewhere.path(), usual);
       },
       false},
      {"a link in place of the user's folder",
       [&] {
         fs::rename(ownDir, tmp.path() / "moved");
         fs::create_directory_symlink(elsewhere.path(), ownDir);
       },
       false},
      {"a folder of another account in place of the work folder",
       [&] {
         if (::geteuid() == 0) ASSERT_EQ(::chown(usual.c_str(), 65534, 65534), 0);
       },
       ::geteuid() != 0},
      {"the work folder writable by all", [&] { ::chmod(usual.c_str(), 0777); }, true},
      {"the user's folder writable by the group", [&] { ::chmod(ownDir.c_str(), 0770); }, true},
  };
  const std::string refused = "Codexの作業フォルダを使用できません: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& folder : {tmp.path(), elsewhere.path()})
      for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
    base::Context::CancelHandle keep;
    auto ctx = Limit(std::chrono::seconds(20), keep);
    auto made = Client::New(script.string(), "", nullptr);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    auto client = *made;
    // The changes act on this path, so a client that had moved to a new folder would make the case
    // meaningless.
    ASSERT_EQ(client->workingDir(), usual);
    ASSERT_TRUE(client->Account(ctx).has_value());  // the tool runs in the folder

    c.change();
    // Models and Analyze would use the running child, and Version runs the tool separately. Close
    // then ends the child, so that the last Account has to start a new one and meets the check
    // made at a start.
    auto models = client->Models(ctx);
    auto analysis = client->Analyze(ctx, "input", "", "m1", "");
    auto version = client->Version(ctx);
    client->Close();
    auto restarted = client->Account(ctx);  // a new run of the tool
    if (c.usable) {
      EXPECT_TRUE(models.has_value()) << models.error().Text();
      EXPECT_TRUE(analysis.has_value()) << analysis.error().Text();
      EXPECT_TRUE(version.has_value()) << version.error().Text();
      EXPECT_TRUE(restarted.has_value()) << restarted.error().Text();
      // Being used is what repaired the mode: the change had opened one of the two folders to
      // others, and both must be 0700 again.
      EXPECT_TRUE(isPrivate(usual));
      EXPECT_TRUE(isPrivate(ownDir));
    } else {
      ASSERT_FALSE(models.has_value());
      EXPECT_TRUE(models.error().Text().starts_with(refused)) << models.error().Text();
      ASSERT_FALSE(analysis.has_value());
      EXPECT_TRUE(analysis.error().Text().starts_with(refused)) << analysis.error().Text();
      ASSERT_FALSE(version.has_value());
      // Version puts its own message in front, so the refusal comes second here.
      EXPECT_TRUE(version.error().Text().starts_with("Codex CLIの版数を取得できませんでした: " + refused))
          << version.error().Text();
      ASSERT_FALSE(restarted.has_value());
      EXPECT_TRUE(restarted.error().Text().starts_with(refused)) << restarted.error().Text();
    }
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    // A fresh context, since the calls above may have used up much of the case's twenty seconds.
    // Shutdown must succeed after a refused restart too.
    auto [sctx, scancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    EXPECT_TRUE(client->Shutdown(sctx).has_value());
  }
}

}  // namespace
}  // namespace velmora::codexapp
