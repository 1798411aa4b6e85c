// The whole HTTP layer serving on a free port over a temporary data folder, for the
// tests of this package. Header-only, for test binaries only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "base/json.h"
#include "httpapi/helpers.h"
#include "app/compose.h"
#include "httpapi/server.h"
#include "store/store.h"
#include "tests/support/http_client.h"
#include "tests/support/testsupport.h"
#include "web/router.h"

namespace velmora::httpapi::testfixture {

using Hdrs = std::vector<std::pair<std::string, std::string>>;
using velmora::testing::HttpReply;
using velmora::testing::HttpRequest;

// The whole HTTP layer serving on a free port over a temporary data folder.
class Running {
 public:
  // prepare runs on the data folder before the server is built; customize may add
  // services to the ones built here; transport may change the transport's options.
  explicit Running(liveapi::Server* link = nullptr, int liveapi_port = 7777,
                   std::function<void(const std::filesystem::path&)> prepare = nullptr,
                   std::function<void(Services&)> customize = nullptr,
                   std::function<void(web::ServerOptions&)> transport = nullptr) {
    // Port 0 lets the system choose a free port. Binding comes first because the configuration
    // below needs the real number.
    auto l = web::Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l);
    port = l->Port();
    appconfig::Config cfg;
    cfg.HTTPHost = "127.0.0.1";
    cfg.HTTPPort = port;
    cfg.LiveAPIHost = "127.0.0.1";
    cfg.LiveAPIPort = liveapi_port;
    cfg.DataDir = dir.path().string();
    cfg.ConfigDir = (dir.path() / "config").string();
    cfg.LogDir = (dir.path() / "logs").string();
    cfg.ResourceDir = (dir.path() / "webassets").string();
    // The config folder has to exist before prepare runs, so that prepare can put files straight
    // into it. The log and web asset folders are only named here, not created.
    std::filesystem::create_directories(cfg.ConfigDir);
    if (prepare) prepare(dir.path());
    store = std::make_shared<store::Store>();
    logger = base::Logger::Memory();
    Services services;
    services.config = cfg;
    services.logger = logger;
    services.store = store;
    services.liveAPI = link;
    // customize runs before the composition, so composeServices sees what it set. If it swaps the
    // store or the logger in services, the fixture's own store and logger members still point to
    // the ones built above.
    if (customize) customize(services);
    EXPECT_TRUE(app::composeServices(services));
    auto s = Server::New(std::move(services));
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    server = std::move(*s);
    // The local services were moved into the server, so from here on they are reached through
    // server->services().
    app::startCollaborationSync(server->services());
    // Test-only routes that read a body and that fail.
    EXPECT_TRUE(server->mux().Handle("POST /test/json", [](Request& req, Reply& reply) {
      auto m = readJSONObject(req);
      if (!m) return badJSON(reply, m.error());
      writeJSON(reply, 200, base::Map{{"success", true}, {"keys", static_cast<int>(m->size())}});
    }));
    // Sends a status and part of a body before throwing, so a test can see how a failure is
    // handled once the reply has begun.
    EXPECT_TRUE(server->mux().Handle("GET /test/panic", [](Request&, Reply& reply) {
      reply.WriteHeader(202);
      reply.Write("partial");
      throw std::runtime_error("boom");
    }));
    web::ServerOptions opts = server->TransportOptions();
    if (transport) transport(opts);
    http = std::make_unique<web::HttpServer>(server->Handler(), std::move(opts), logger);
    // The listener is moved into the thread and on into Serve, which is why the lambda is mutable.
    // The thread uses http through this, so http must be set before it starts.
    thread = std::thread([this, l = std::move(*l)]() mutable { (void)http->Serve(std::move(l)); });
    EXPECT_TRUE(velmora::testing::WaitForPort(port));
  }
  // The join waits for Serve to return, so Close has to come first. The transport is gone before
  // the services it was serving are shut down, and closing those gets a context limited to five
  // seconds.
  ~Running() {
    http->Close();
    thread.join();
    http.reset();
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    app::beginShutdown(server->services());
    (void)app::closeServices(server->services(), ctx);
  }

  std::optional<HttpReply> Do(std::string method, std::string target, Hdrs headers = {}, std::string body = "") {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return velmora::testing::HttpDo(port, r);
  }
  Hdrs Token() const { return {{"X-Hollowfall-Token", server->Token()}}; }
  std::filesystem::path ConfigFile(const std::string& name) const { return dir.path() / "config" / name; }

  // Declared first and so destroyed last: the store, the logger and the server are released before
  // the folder's object is.
  velmora::testing::TempDir dir;
  int port = 0;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<base::Logger> logger;
  std::unique_ptr<Server> server;
  std::unique_ptr<web::HttpServer> http;
  std::thread thread;
};

// Numbers are read as doubles. A body that is not a JSON object fails the test but still returns
// an empty map, so the caller can go on with its checks.
inline base::Map JSONBody(const HttpReply& r) {
  auto v = base::ParseJSON(r.body, base::NumberMode::Double);
  EXPECT_TRUE(v && v->IsMap()) << r.body;
  return v && v->IsMap() ? v->AsMap() : base::Map{};
}

}  // namespace velmora::httpapi::testfixture
