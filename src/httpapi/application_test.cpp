/*
 * Drives the application routes over real HTTP and WebSocket connections against a running test
 * server. The first tests cover the window socket and the queue of actions; the fixture adds a
 * fake update service over TLS whose announced release each test sets through the latest string.
 * Environment variables point the updater at that service, its certificate, the signing key and
 * the current version. An action is observed by receiving from the server's action queue, where it
 * arrives only after its delay.
 */
#include "httpapi/application.h"

#include <gtest/gtest.h>

#include <chrono>

#include "externalapi/fake_server_testing.h"
#include "httpapi/server_testing.h"
#include "tests/support/fake_game.h"
#include "updater/signing_testing.h"

namespace velmora::httpapi {
namespace {

using namespace std::chrono_literals;
using base::Map;
using base::Value;
using externalapi::testing::FakeHttpServer;
using externalapi::testing::TestPKI;
using testfixture::JSONBody;
using testfixture::Running;
using velmora::testing::FakeGame;
using velmora::testing::ScopedEnv;

// The outer optional is empty when nothing was reported within the wait; the inner one is empty
// when the window ended without an error.
std::optional<std::optional<base::Error>> NextReport(desktop::WindowLifetime::Results* results, base::Duration wait) {
  return results->Receive(base::Context::Background(), wait);
}

// The page's keep-alive socket, as the window script opens it.
base::Result<std::unique_ptr<FakeGame>> OpenWindowSocket(int port, const std::string& token,
                                                         std::string origin = "",
                                                         FakeGame::Refusal* refusal = nullptr) {
  // A failed connect leaves the HTTP status and body in refusal, if the caller passed one, so that
  // tests can tell the refusals apart.
  FakeGame::Options o;
  o.port = port;
  o.path = "/api/app/window?token=" + token;
  o.origin = std::move(origin);
  o.wait = 2s;
  return FakeGame::Connect(o, refusal);
}

TEST(ApplicationRoutesTest, WindowSocketNeedsTheTokenAndItsOwnOriginAndStaysSilent) {
  Running s;
  desktop::WindowLifetime& life = s.server->window();
  life.SetPeriodsForTesting(200ms, 60s);
  auto [token, results] = life.WatchAppWindow();

  FakeGame::Refusal refusal;
  std::string forged = token;
  // Swaps only the last character, so the forged token has the right length and differs in one
  // place; the cases below add an empty token and one that is a character short.
  forged.back() = forged.back() == 'a' ? 'b' : 'a';
  for (const std::string& bad : {forged, std::string(), token.substr(1)}) {
    EXPECT_FALSE(OpenWindowSocket(s.port, bad, "", &refusal));
    EXPECT_EQ(refusal.status, 403);
    EXPECT_EQ(refusal.body, "Invalid window token\n");
  }
  // The right token on an ordinary GET gets past the token check and fails at the upgrade check,
  // hence 400 and not 403.
  auto plain = s.Do("GET", "/api/app/window?token=" + token);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
  // An allowed origin of another host name than the request's is refused too.
  EXPECT_FALSE(OpenWindowSocket(s.port, token, "http://localhost:" + std::to_string(s.port), &refusal));
  EXPECT_EQ(refusal.status, 403);

  // The page's own origin; the page sends nothing, and data ends the connection.
  auto page = OpenWindowSocket(s.port, token, "http://127.0.0.1:" + std::to_string(s.port));
  ASSERT_TRUE(page) << page.error().Text();
  // Opened before the first connection is made to fail, so that the number of open connections
  // does not drop to zero in between.
  auto second = OpenWindowSocket(s.port, token);
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_TRUE((*page)->SendText("hello"));
  auto closed = (*page)->WaitClosed(5s);
  ASSERT_TRUE(closed);
  // The text is within the size limit, so the close comes from the rule that the page sends
  // nothing, not from the read limit.
  EXPECT_EQ(closed->code, 1008);
  // The other connection keeps the window alive.
  EXPECT_FALSE(NextReport(results, 600ms));
  (*second)->Close();
  // With the second connection closed none is left, and the end is reported without an error.
  auto report = NextReport(results, 5s);
  ASSERT_TRUE(report);
  EXPECT_FALSE(*report);

  // After the end was reported a connection is accepted and closed at once.
  auto late = OpenWindowSocket(s.port, token);
  // The upgrade itself succeeds; it is enter that refuses, so the test waits for a close and not
  // for an HTTP refusal.
  ASSERT_TRUE(late) << late.error().Text();
  EXPECT_TRUE((*late)->WaitClosed(5s));
}

// The exit is posted 300 ms after its request and the restart 800 ms after its own, so the exit
// takes the single place in the queue and the restart finds it occupied. The restart was still
// answered with 200, because the reply is written before the outcome is known.
TEST(ApplicationRoutesTest, ExitAndRestartAreQueuedOneAtATime) {
  Running s;
  auto exit = s.Do("POST", "/api/app/exit", s.Token());
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 200);
  EXPECT_EQ(exit->body, "{\"message\":\"アプリを終了します。\",\"success\":true}\n");
  // The action arrives after the reply, and a second one while it waits is dropped.
  auto restart = s.Do("POST", "/api/app/restart", s.Token(), R"({"force":"true"})");
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->status, 200);
  EXPECT_EQ(JSONBody(*restart)["message"], Value("アプリを再起動します。"));
  // The drop happens after the reply, so the log has to be polled; once the warning is there, both
  // posts are over and the queue can be inspected without waiting.
  bool warned = velmora::testing::Eventually([&] {
    for (const auto& line : s.logger->Lines())
      if (line.find("application action already pending") != std::string::npos &&
          line.find("action=restart") != std::string::npos)
        return true;
    return false;
  });
  EXPECT_TRUE(warned);
  auto first = s.server->actions().TryReceive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Kind, "exit");
  EXPECT_FALSE(s.server->actions().TryReceive());
}

// The update service for the install route: one release, downloadable by its id.
class UpdateRoutesTest : public ::testing::Test {
 protected:
  // The members are built in the order of their declaration, not of this list: dir before pki, pki
  // before ca, and key before signer, since each later one uses the earlier.
  UpdateRoutesTest() : pki(dir.path()), ca("SSL_CERT_FILE", pki.ca_file().string()) {
    service = std::make_unique<FakeHttpServer>(
        [this](const FakeHttpServer::Request& req) {
          // Answers from the fixture's current strings, so a test can change the announcement
          // between requests. Any other target is a 404, which the refused download below relies
          // on.
          FakeHttpServer::Reply out;
          if (req.target == "/api/client-updates/latest") {
            out.body = latest;
          } else if (req.target == "/api/client-updates/r1/download") {
            out.body = installer;
          } else {
            out.status = 404;
          }
          return out;
        },
        pki.server_ctx());
    // Set only now because the address is known once the service has started; the optional also
    // lets a test replace it later.
    url.emplace("HOLLOWFALL_UPDATE_SERVICE_URL", service->URL());
  }
  // The service's reply announcing release r (success and update_available true).
  void Announce(const Map& r) {
    latest = base::WriteJSON(Value(Map{{"success", true},
                                       {"update_available", true},
                                       {"current_version", "2.0.19"},
                                       {"latest", r},
                                       {"releases", base::List{Value(r)}}}));
  }
  // The release is signed over the installer text served above, and the id "r1" matches the one
  // download path the service knows.
  Map Signed() {
    Map r = updater::testing::Release(key, installer);
    r["id"] = "r1";
    return r;
  }

  velmora::testing::TempDir dir;
  updater::testing::SigningKey key;
  TestPKI pki;
  ScopedEnv ca;
  ScopedEnv version{"HOLLOWFALL_APP_VERSION", "2.0.19"};
  ScopedEnv signer{"HOLLOWFALL_UPDATE_SIGNING_KEY", key.PublicBase64()};
  std::optional<ScopedEnv> url;
  std::string installer = "#!/bin/sh\nexit 0\n";
  std::string latest = "{}";
  // Declared last so that it is destroyed first, before the strings its handler reads.
  std::unique_ptr<FakeHttpServer> service;
};

// The same service reply gets 200 from the check route and 502 from the install route, with an
// identical body. The number 12.50 must keep its trailing zero, and the keys come out sorted.
TEST_F(UpdateRoutesTest, CheckPassesTheServiceReplyThrough) {
  Running s;
  latest = R"({"success":false,"message":"maintenance","file_size":12.50})";
  auto check = s.Do("GET", "/api/app/update-check", s.Token());
  ASSERT_TRUE(check);
  EXPECT_EQ(check->status, 200);
  EXPECT_EQ(check->body, "{\"file_size\":12.50,\"message\":\"maintenance\",\"success\":false}\n");
  auto install = s.Do("POST", "/api/app/update-install", s.Token());
  ASSERT_TRUE(install);
  EXPECT_EQ(install->status, 502);
  EXPECT_EQ(install->body, check->body);

  url.emplace("HOLLOWFALL_UPDATE_SERVICE_URL", "");
  check = s.Do("GET", "/api/app/update-check", s.Token());
  ASSERT_TRUE(check);
  // Here the check itself fails instead of returning the service's words, so the route answers 502
  // with its own message.
  EXPECT_EQ(check->status, 502);
  EXPECT_EQ(check->body,
            "{\"message\":\"更新確認に失敗しました: 更新サービスのアドレスが設定されていません。\",\"success\":false,"
            "\"update_available\":false}\n");
}

TEST_F(UpdateRoutesTest, InstallDownloadsVerifiesAndQueuesTheUpdate) {
  Running s;
  Announce(Signed());
  auto install = s.Do("POST", "/api/app/update-install", s.Token());
  ASSERT_TRUE(install);
  ASSERT_EQ(install->status, 200) << install->body;
  Map body = JSONBody(*install);
  EXPECT_EQ(body["message"], Value("更新版を検証しました。安全な終了後にインストーラーを起動します。"));
  std::string path = (s.dir.path() / "updates" / "2.1.0_VelmoraSetup.exe").string();
  EXPECT_EQ(member(member(body, "downloaded").AsMap(), "path"), Value(path));
  // The action is posted 1.5 seconds after the request, so the wait must be longer than that.
  auto action = s.server->actions().Receive(base::Context::Background(), 5s);
  ASSERT_TRUE(action);
  EXPECT_EQ(action->Kind, "update");
  EXPECT_EQ(action->InstallerPath, path);
  EXPECT_EQ(member(action->Release, "version"), Value("2.1.0"));
}

// Each case stops at a different step of the install handler, in the order of its checks. A 503
// must also carry the flag that asks for a manual update.
TEST_F(UpdateRoutesTest, InstallRefusals) {
  Running s;
  struct Case {
    const char* what;
    std::function<std::string()> reply;
    int status;
    std::string message;
  };
  // Applies the change after signing and returns a function, so the announcement is built only
  // when its case runs and does not overwrite that of another case.
  auto announce = [this](std::function<void(Map&)> change) {
    return [this, change] {
      Map r = Signed();
      change(r);
      Announce(r);
      // Announce has already stored the text; returning it lets the loop treat these cases like
      // those with a literal reply.
      return latest;
    };
  };
  std::vector<Case> cases = {
      {"no update", [] { return std::string(R"({"success":true,"update_available":false})"); }, 200,
       "利用可能な更新はありません。"},
      {"latest not a map", [] { return std::string(R"({"update_available":true,"latest":"x"})"); }, 400,
       "更新情報が不正です。"},
      {"older", announce([](Map& r) { r["version"] = "2.0.19"; }), 503,
       "現在と同じ、または古いバージョンへの更新は安全のため拒否しました。"},
      {"nothing to download",
       announce([](Map& r) {
         r.erase("id");
         // A blank and not an empty string, which covers the trimming of the URL.
         r["download_url"] = " ";
       }),
       400, "更新情報にダウンロード可能な exe がありません。"},
      {"forged signature", announce([](Map& r) { r["signature_ed25519"] = Value(std::string(86, 'A') + "=="); }),
       503, "更新ファイルのデジタル署名を確認できません。安全のため自動実行を中止しました。"},
      {"download refused", announce([](Map& r) { r["id"] = "missing"; }), 500,
       "更新のダウンロードまたは起動に失敗しました: 更新ファイルのダウンロードに失敗しました: HTTP 404"},
  };
  for (const auto& c : cases) {
    latest = c.reply();
    auto install = s.Do("POST", "/api/app/update-install", s.Token());
    ASSERT_TRUE(install) << c.what;
    EXPECT_EQ(install->status, c.status) << c.what;
    Map body = JSONBody(*install);
    EXPECT_EQ(body["message"], Value(c.message)) << c.what;
    if (c.status == 503) {
      EXPECT_EQ(body["manual_update_required"], Value(true)) << c.what;
    }
  }
  // Two seconds exceed the 1.5 second delay of an update, so an action queued by any case, even
  // the last, would have shown up.
  EXPECT_FALSE(s.server->actions().Receive(base::Context::Background(), 2s));
}

}  // namespace
}  // namespace velmora::httpapi
