// ProgramTest: the set-up most whole-program tests share — the built program started in
// a folder of its own, answering its health check, its operation token read, and the
// fake game connected to its game link.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "tests/e2e/velmora_process.h"
#include "tests/support/fake_game.h"

namespace velmora::testing {

class ProgramTest : public ::testing::Test {
 protected:
  void TearDown() override {
    game_.reset();
    if (app_) app_->Kill();
  }

  // Starts the program (made on first use, so a test may prepare its folder first),
  // waits for its health check and reads its token; connects the fake game unless told
  // not to.
  void StartProgram(std::map<std::string, std::string> env = {}, bool connectGame = true) {
    game_.reset();
    if (!app_) app_ = std::make_unique<VelmoraProcess>(dir_.path());
    ASSERT_TRUE(app_->Start(std::move(env)));
    ASSERT_TRUE(app_->WaitHealthy()) << app_->Output();
    token_ = PageToken(app_->httpPort());
    ASSERT_FALSE(token_.empty());
    if (!connectGame) return;
    FakeGame::Options o;
    o.port = app_->livePort();
    auto g = FakeGame::Connect(o);
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    game_ = std::move(*g);
  }

  // A request with the token and a JSON body; an empty reply when none came.
  HttpReply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.body = body;
    r.headers = {{"X-Hollowfall-Token", token_}, {"Content-Type", "application/json"}};
    auto reply = HttpDo(app_->httpPort(), r);
    EXPECT_TRUE(reply.has_value()) << method << " " << target;
    return reply.value_or(HttpReply{});
  }

  TempDir dir_;
  std::unique_ptr<VelmoraProcess> app_;
  std::unique_ptr<FakeGame> game_;
  std::string token_;
};

}  // namespace velmora::testing
