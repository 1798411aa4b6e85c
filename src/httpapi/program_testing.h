// The program's HTTP layer with a database, a recorder and a game link of its own, for
// the tests of this package that need recorded matches, a held match or lobby replies
// from the fake game. Header-only, for test binaries only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/compose.h"
#include "base/assets.h"
#include "base/json.h"
#include "database/database.h"
#include "httpapi/server.h"
#include "liveapi/schema.h"
#include "liveapi/server.h"
#include "matchstate/session.h"
#include "store/store.h"
#include "tests/support/fake_game.h"
#include "tests/support/http_client.h"
#include "tests/support/match_fixture.h"
#include "tests/support/testsupport.h"
#include "web/router.h"
#include "web/server.h"

namespace velmora::httpapi::testfixture {

using base::Value;
using namespace std::chrono_literals;
using velmora::testing::Eventually;

// The program's HTTP layer over the fixture database, with a recorder fed by a game
// link on its own port.
class Program {
 public:
  // withFixture false: an empty database, as on a fresh installation.
  explicit Program(bool withFixture = true) {
    // Both ways of opening give a database in a file under dir_, so a test can write to it freely
    // without touching another fixture's data. The session, the services and the test code then
    // share this one handle.
    auto db = withFixture ? testing::OpenMatchFixture(dir_.path() / "match_data.db")
                          : database::Open(ctx_, (dir_.path() / "match_data.db").string());
    EXPECT_TRUE(db) << db.error().Text();
    db_ = *db;

    matchstate::SessionTimings timings;
    timings.endDelay = 1500ms;  // long enough to look at the "ending" state
    // The recovery file sits next to the database in the fixture's own directory, so a match held
    // by one test is not picked up by another fixture.
    session_ = std::make_shared<matchstate::Session>(db_, base::Logger::Discard(), 5s,
                                                     matchstate::RecoveryStore(dir_.path() / "pending_match.json"),
                                                     timings);
    store_ = std::make_shared<store::Store>();
    auto schema = liveapi::loadSchema(*base::Asset("proto/events.pb"));
    EXPECT_TRUE(schema);
    link_ = std::make_unique<liveapi::Server>(std::move(*schema), store_, base::Logger::Discard());
    // The handler holds its own shared pointer to the session instead of reaching it through this,
    // so the session lives at least as long as the handler. What Handle returns goes straight back
    // to the link.
    link_->SetEventHandler([session = session_](const base::Context& ctx, const liveapi::Event& ev) {
      return session->Handle(ctx, ev);
    });
    // Serve takes the address as text and reports no port back, so the number is chosen beforehand
    // and kept for Game() to connect to.
    gamePort_ = testing::FreePort();
    // The link gets a context of its own. Cancelling it stops the link alone and leaves ctx_
    // usable for the closing calls in the destructor.
    auto [linkCtx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancelLink_ = cancel;
    linkThread_ = std::thread([this, c = linkCtx] { (void)link_->Serve(c, "127.0.0.1:" + std::to_string(gamePort_)); });

    // Port 0 lets the system choose a free port. It is read here because the configuration needs
    // it, and because the listener is moved into the HTTP thread further down.
    auto l = web::Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l);
    port_ = l->Port();
    appconfig::Config cfg;
    cfg.HTTPHost = "127.0.0.1";
    cfg.HTTPPort = port_;
    cfg.DataDir = dir_.path().string();
    cfg.ConfigDir = (dir_.path() / "config").string();
    cfg.LogDir = (dir_.path() / "logs").string();
    std::filesystem::create_directories(cfg.ConfigDir);
    Services services;
    services.config = cfg;
    services.logger = base::Logger::Memory();
    services.store = store_;
    services.db = db_;
    // This is a borrowed pointer. link_ is declared before server_ and so destroyed after it,
    // which keeps the pointer valid for as long as the server holds it.
    services.liveAPI = link_.get();
    services.matches = session_;
    // The services are completed in place before they are moved into the server. From then on they
    // must be reached through server_->services(), since the local object has been moved from.
    EXPECT_TRUE(app::composeServices(services));
    auto s = Server::New(std::move(services));
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    server_ = std::move(*s);
    app::startCollaborationSync(server_->services());
    http_ = std::make_unique<web::HttpServer>(server_->Handler(), server_->TransportOptions(), base::Logger::Discard());
    // The lambda is mutable because Serve takes the listener by move out of the lambda's own
    // capture.
    httpThread_ = std::thread([this, l = std::move(*l)]() mutable { (void)http_->Serve(std::move(l)); });
    // Without this wait a test's first request could arrive before the HTTP thread accepts
    // connections.
    EXPECT_TRUE(testing::WaitForPort(port_));
  }
  // The order matters. The game client goes first, then the HTTP server is closed and its thread
  // joined before the services close. The session is shut down last, once the link's Serve has
  // returned.
  ~Program() {
    game_.reset();
    http_->Close();
    httpThread_.join();
    app::beginShutdown(server_->services());
    (void)app::closeServices(server_->services(), ctx_);
    // The join waits for Serve to return, so the cancel has to come before it.
    cancelLink_.Cancel();
    linkThread_.join();
    (void)session_->Shutdown(ctx_);
  }

  // Status 0 means that no reply came. The raw body is kept beside the parsed one, so a reply that
  // is not JSON can still be examined.
  struct Answer {
    int status = 0;
    std::string body;
    Value json;
    std::string contentType, disposition, cacheControl;
  };
  // Sends the request with the server's own token. A missing reply fails the test without stopping
  // it and yields an empty Answer; a body that does not parse leaves json at its default and is no
  // failure.
  Answer Do(std::string method, std::string target, std::string body = "") {
    testing::HttpRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.headers = {{"X-Hollowfall-Token", server_->Token()}};
    req.body = std::move(body);
    auto rep = testing::HttpDo(port_, req);
    EXPECT_TRUE(rep);
    if (!rep) return {};
    auto json = base::ParseJSON(rep->body, base::NumberMode::Int64OrDouble);
    return {rep->status, rep->body, json ? *json : Value(), rep->Header("Content-Type"),
            rep->Header("Content-Disposition"), rep->Header("Cache-Control")};
  }
  Value Get(std::string target) { return Do("GET", std::move(target)).json; }

  // Connects on the first call and returns the same game afterwards, so tests that need no game
  // never open a connection. There is no lock, so call it from the test's thread only.
  testing::FakeGame& Game() {
    if (!game_) {
      testing::FakeGame::Options opts;
      opts.port = gamePort_;
      auto g = testing::FakeGame::Connect(opts);
      EXPECT_TRUE(g) << g.error().Text();
      game_ = std::move(*g);
      // The client's connect can finish before the link has counted the connection, so a test that
      // went on at once might find no game there.
      EXPECT_TRUE(Eventually([&] { return link_->ConnectedCount() == 1; }));
    }
    return *game_;
  }

  Server& server() { return *server_; }
  matchstate::Session& session() { return *session_; }
  database::DB& db() { return *db_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  base::Context ctx_ = base::Context::Background();
  // Declared before the members that keep files in it, so it is destroyed after them.
  testing::TempDir dir_;
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<matchstate::Session> session_;
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<liveapi::Server> link_;
  int gamePort_ = 0;
  base::Context::CancelHandle cancelLink_;
  std::thread linkThread_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::unique_ptr<web::HttpServer> http_;
  std::thread httpThread_;
  std::unique_ptr<testing::FakeGame> game_;
};

}  // namespace velmora::httpapi::testfixture
