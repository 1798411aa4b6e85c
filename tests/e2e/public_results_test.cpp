// Public results through the real program: a local fake custom-management service on
// a real socket, the publish and status routes over HTTP, an automatic publication
// after a match that the fake game plays, a retry after a server error, and the state
// file across a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "base/json.h"
#include "base/strings.h"
#include "externalapi/fake_server_testing.h"
#include "tests/e2e/program_test.h"
#include "tests/e2e/velmora_process.h"
#include "tests/support/fake_game.h"
#include "tests/support/http_client.h"
#include "tests/support/match_generator.h"
#include "tests/support/testsupport.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using base::Map;
using base::Value;
using externalapi::testing::FakeHttpServer;

// Runs the program against a service inside the test process. The service must be up first,
// because its address goes into the settings file that the program loads at its start.
class PublicResultsProgram : public ProgramTest {
 protected:
  void SetUp() override {
    // Answers GET with 404, so a search for a custom finds nothing. Other requests succeed, except
    // that failures_ of them get a 500 first.
    service_ = std::make_unique<FakeHttpServer>([this](const FakeHttpServer::Request& r) {
      std::lock_guard lk(mu_);
      if (r.method == "GET") return FakeHttpServer::Reply{404, {}, R"({"error": "not found"})"};
      if (failures_ > 0) {
        --failures_;
        return FakeHttpServer::Reply{500, {}, R"({"error": "busy"})"};
      }
      return FakeHttpServer::Reply{200, {}, R"({"ok": true})"};
    });
    // Made here and not by StartProgram, because its paths are needed to write the settings before
    // the program runs.
    app_ = std::make_unique<VelmoraProcess>(dir_.path());
    // The operator's settings, key typed into the file by hand (sealed at load).
    fs::create_directories(app_->paths().data / "config");
    WriteFileOrDie(app_->paths().data / "config" / "custom_management_settings.json",
                   R"({"api_base_url": ")" + service_->URL() + R"(", "api_key": "e2e-key"})");
    startProgram();
  }
  void startProgram() { StartProgram(); }

  // Unlike Call, this sends the content type only with a body, and the token only once it has been
  // read.
  HttpReply Do(const std::string& method, const std::string& target, const std::string& body,
               bool json = true) {
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.body = body;
    if (!token_.empty()) r.headers = {{"X-Hollowfall-Token", token_}};
    if (json && !body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    auto reply = HttpDo(app_->httpPort(), r);
    EXPECT_TRUE(reply) << method << " " << target;
    return reply ? *reply : HttpReply{};
  }
  // Drops the newline that ends a reply, so the expected texts can be written without it.
  std::string Publish(const std::string& body, int wantStatus) {
    auto r = Do("POST", "/api/custom-management/public-results/publish", body);
    EXPECT_EQ(r.status, wantStatus) << r.body;
    return base::TrimSpace(r.body);
  }
  // A reply that is no JSON object is recorded as a failure and gives an empty map.
  Map Status() {
    auto r = Do("GET", "/api/custom-management/public-results/status", "");
    EXPECT_EQ(r.status, 200);
    auto v = base::ParseJSON(r.body, base::NumberMode::AsWritten);
    EXPECT_TRUE(v && v->IsMap()) << r.body;
    return v && v->IsMap() ? v->AsMap() : Map{};
  }
  std::string StateFile() { return ReadFileOrEmpty(app_->paths().data / "config" / "custom_public_results_state.json"); }
  size_t Sends() {
    size_t n = 0;
    // Counts the uploads that reached the service, including those answered with 500, but not its
    // GET requests.
    for (const auto& r : service_->Requests()) n += r.method == "PUT";
    return n;
  }

  std::mutex mu_;
  int failures_ = 0;
  // Declared after mu_ and failures_, so it is destroyed before them; its handler uses both.
  std::unique_ptr<FakeHttpServer> service_;
};

TEST_F(PublicResultsProgram, ByHandAfterAMatchWithRetriesAndAcrossARestart) {
  EXPECT_EQ(base::WriteJSON(Value(Status())),
            R"({"status":{"api_configured":true,"last_custom_name":"","last_error":"","last_published_at":"",)"
            R"("last_via":"","pending":false,"pending_custom_name":"","pending_tournament_id":null},"success":true})");
  // Refusals, with their exact messages.
  EXPECT_EQ(Publish("", 502), R"({"error":"アクティブなトーナメントがありません","success":false})");
  // A malformed body is refused with 400. A well-formed request that cannot be carried out, such
  // as the one with an unknown id, gets 502.
  EXPECT_EQ(Publish("[1]", 400), R"({"error":"Invalid JSON body","success":false})");
  EXPECT_EQ(Publish("null", 400), R"({"error":"JSON body must be an object","success":false})");
  EXPECT_EQ(Publish(R"({"tournament_id": 999})", 502), R"({"error":"大会が見つかりません","success":false})");

  // The blank in custom_name is there for the check of the upload path, where it must appear as
  // %20.
  auto created = Do("POST", "/api/tournaments", R"({"name": "Spring Cup", "custom_name": "spring 1"})");
  ASSERT_EQ(created.status, 200) << created.body;
  int64_t id = base::ParseJSON(created.body, base::NumberMode::Int64OrDouble)->AsMap().at("tournament_id").AsInt();
  ASSERT_EQ(Do("POST", "/api/tournaments/" + std::to_string(id) + "/activate", "").status, 200);
  EXPECT_EQ(Publish("{}", 502),
            R"({"error":"公開できるマッチ結果がありません（勝者確定済みマッチなし）","success":false})");
  // The refusals above were decided before anything was uploaded.
  EXPECT_EQ(Sends(), 0u);

  // A match played into the active tournament is published by itself.
  ASSERT_TRUE(SendEvents(*game_, ShortMatch(1767225600, "pub-1").Events).has_value());
  ASSERT_TRUE(Eventually([&] { return Sends() == 1; }, std::chrono::seconds(20))) << app_->Output();
  auto sent = service_->Requests().back();
  EXPECT_EQ(sent.target, "/customs/spring%201/public-results");
  EXPECT_EQ(sent.Header("x-api-key"), "e2e-key");
  auto doc = base::ParseJSON(sent.body, base::NumberMode::Int64OrDouble);
  ASSERT_TRUE(doc && doc->IsMap());
  EXPECT_EQ((*doc)["custom_name"], Value("spring 1"));
  EXPECT_EQ((*doc)["match_count"], Value(int64_t{1}));
  // The service sees the upload before the program has its answer and saves the state, so the test
  // waits for the file before it asks for the status.
  ASSERT_TRUE(Eventually([&] { return StateFile().find(R"("last_via": "api")") != std::string::npos; }));
  EXPECT_EQ(Status()["status"]["last_custom_name"], Value("spring 1"));

  // By hand, the id as text with blanks; a server error is retried after its pause.
  {
    // The handler reads and lowers failures_ under the same lock.
    std::lock_guard lk(mu_);
    failures_ = 1;
  }
  EXPECT_EQ(Publish(R"({"tournament_id": " )" + std::to_string(id) + R"( "})", 200),
            R"({"custom_name":"spring 1","success":true,"via":"api"})");
  // One automatic upload, then the one answered with 500 and its retry: 1 + 2 = 3.
  EXPECT_EQ(Sends(), 3u);

  // A tournament without a custom whose name the service does not know: pending.
  auto lost = Do("POST", "/api/tournaments", R"({"name": "Lost Cup"})");
  int64_t lostID = base::ParseJSON(lost.body, base::NumberMode::Int64OrDouble)->AsMap().at("tournament_id").AsInt();
  EXPECT_EQ(Publish(R"({"tournament_id": )" + std::to_string(lostID) + "}", 502),
            R"({"error":"大会「Lost Cup」に Lobbykeeper のカスタムが紐付いていません。)"
            R"(大会詳細の「公開カスタム」でカスタムを選択してください","success":false})");
  Map before = Status();
  EXPECT_EQ(before["status"]["pending"], Value(true));
  EXPECT_EQ(before["status"]["pending_custom_name"], Value("Lost Cup"));
  // The failed publication sets the pending fields but leaves the last success in place.
  EXPECT_EQ(before["status"]["last_custom_name"], Value("spring 1"));

  // The state and the sealed key outlive a restart.
  EXPECT_EQ(ReadFileOrEmpty(app_->paths().data / "config" / "custom_management_settings.json").find("e2e-key"),
            std::string::npos);
  // The same folder is used again, so what the status shows afterwards must have been read from
  // disk.
  app_->Kill();
  startProgram();
  EXPECT_EQ(base::WriteJSON(Value(Status())), base::WriteJSON(Value(before)));
  EXPECT_EQ(app_->Output().find("e2e-key"), std::string::npos);
  // Searches the program's other files for the key as plain text, leaving out those that end in
  // .db.
  for (const auto& f : fs::recursive_directory_iterator(app_->paths().data)) {
    if (!f.is_regular_file() || f.path().extension() == ".db") continue;
    EXPECT_EQ(ReadFileOrEmpty(f.path()).find("e2e-key"), std::string::npos) << f.path();
  }
}

}  // namespace
}  // namespace velmora::testing
