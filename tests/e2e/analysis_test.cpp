// The AI analysis of a recorded match in the whole program: a match played through the
// fake game is analysed by a fake OpenAI-compatible service and stored; the program
// then ends cleanly on SIGTERM while a second analysis still waits for its answer, and
// the stored analysis survives the restart.
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>

#include "base/json.h"
#include "externalapi/fake_server_testing.h"
#include "tests/e2e/program_test.h"
#include "tests/support/match_generator.h"

namespace velmora::testing {
namespace {

using base::Map;
using base::Value;
using externalapi::testing::FakeHttpServer;
using namespace std::chrono_literals;

Map Body(const HttpReply& r) {
  auto v = base::ParseJSON(r.body, base::NumberMode::Int64OrDouble);
  return v && v->IsMap() ? v->AsMap() : Map{};
}

class AnalysisProgram : public ProgramTest {};

TEST_F(AnalysisProgram, StoredAndExitWithAJobInFlight) {
  std::mutex mu;
  int calls = 0;
  FakeHttpServer openai([&](const FakeHttpServer::Request& r) {
    std::lock_guard lock(mu);
    ++calls;
    FakeHttpServer::Reply reply{200, {{"Content-Type", "application/json"}},
                                R"({"id":"resp_e2e","model":"gpt-e2e","output_text":"# 試合\n本文"})"};
    reply.hang = calls > 1;  // the second analysis never gets its answer
    return reply;
  });
  StartProgram({{"OPENAI_API_KEY", ""}, {"CODEX_CLI_PATH", (dir_.path() / "no-codex").string()}});
  ASSERT_TRUE(SendEvents(*game_, ShortMatch(1767225600, "analysis-1").Events).has_value());
  int64_t id = 0;
  ASSERT_TRUE(Eventually([&] {
    auto list = Body(Call("GET", "/api/matches"));
    const Value& matches = list["matches"];
    if (!matches.IsList() || matches.AsList().empty()) return false;
    id = matches.AsList()[0]["id"].AsInt();
    return true;
  }, 20s));
  ASSERT_GT(id, 0);
  const std::string base = "/api/matches/" + std::to_string(id) + "/analysis";

  auto set = Call("PUT", "/api/match-analysis/settings",
                  R"({"backend": "openai_api", "api_key": "k", "model": "gpt-e2e", "background_mode": "off", "base_url": ")" +
                      openai.URL() + R"(/v1"})");
  ASSERT_EQ(set.status, 200) << set.body;
  ASSERT_EQ(Call("POST", base).status, 200);
  Map st;
  ASSERT_TRUE(Eventually([&] {
    st = Body(Call("GET", base + "/status"));
    return st["running"] == Value(false);
  }));
  ASSERT_EQ(st["job"]["status"], Value("completed")) << base::WriteJSON(Value(st));

  // A second analysis waits for an answer that never comes; the program still ends.
  ASSERT_EQ(Call("POST", base).status, 200);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return calls == 2;
  }));
  app_->Signal(SIGTERM);
  auto status = app_->Wait(60s);
  ASSERT_TRUE(status.has_value()) << "no exit after SIGTERM\n" << app_->Output();
  EXPECT_EQ(*status, 0) << app_->Output();

  // After the restart: no job, the stored analysis.
  StartProgram({{"OPENAI_API_KEY", ""}, {"CODEX_CLI_PATH", (dir_.path() / "no-codex").string()}}, false);
  Map after = Body(Call("GET", base + "/status"));
  EXPECT_TRUE(after["job"].IsNull());
  EXPECT_EQ(after["running"], Value(false));
  EXPECT_EQ(after["analysis"]["analysis"]["markdown"], Value("# 試合\n本文"));
  EXPECT_EQ(after["analysis"]["response_id"], Value("resp_e2e"));
}

}  // namespace
}  // namespace velmora::testing
