/*
 * Drives the HTTP layer end to end: most tests start a Running fixture, send real requests over a
 * loopback socket and compare status, headers and body with exact expected values. The fixture
 * owns the server, its store, its logger and a config folder, so a test can change what lies
 * behind a route (a store event, a settings file, a connected fake game) and read the effect
 * through the next request. Tests that bring their own game link or outside service run it on a
 * second thread and enclose the fixture in an inner block, so that the fixture is gone before that
 * service is stopped and its thread joined.
 */
#include "app/compose.h"
#include "httpapi/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "base/assets.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "httpapi/helpers.h"
#include "integrations/manager.h"
#include "itemfilter/itemfilter.h"
#include "liveapi/schema.h"
#include "liveapi/server.h"
#include "matchstate/session.h"
#include "points/calculator.h"
#include "store/store.h"
#include "tests/support/fake_game.h"
#include "tests/support/http_client.h"
#include "tests/support/testsupport.h"
#include "httpapi/server_testing.h"
#include "web/router.h"

namespace velmora::httpapi {
namespace {

using base::Map;
using base::Value;
using testing::HttpConn;
using testing::HttpReply;
using testing::HttpRequest;
using testfixture::Hdrs;
using testfixture::JSONBody;
using testfixture::Running;

// Compares whole header values, so an extra directive or a second policy fails as well as a
// missing header. It is called on refusals, on the 500 after a failing handler and on file
// replies, because the headers have to be there whichever part of the chain produced the answer.
void ExpectFrameHeaders(const HttpReply& r) {
  EXPECT_EQ(r.Header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(r.Header("Content-Security-Policy"), "frame-ancestors 'self'");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
}

// Texts the guard sends with its 403 replies: the Host header is not allowed, the Origin header is
// not allowed, the operation token is wrong. GuardMatrix compares them exactly, so a row also
// proves which of the three checks refused the request, which the shared status 403 could not
// tell.
constexpr const char* kHostRefused = "Host ヘッダが許可されていません。";
constexpr const char* kOriginRefused = "Origin ヘッダが許可されていません。";
constexpr const char* kTokenRefused = "操作トークンが不正です。";

// Two servers are alive at the same time, so the test can tell a token drawn for each server from
// one fixed for the program.
TEST(Server, TokenIsFreshURLSafeBase64) {
  Running a, b;
  // 43 characters is the length of 32 bytes in base64 without padding: 256 bits at 6 bits a
  // character is 42.67, rounded up to 43.
  EXPECT_EQ(a.server->Token().size(), 43u);
  // The alphabet has '-' and '_' in place of '+' and '/', and no '=', so padded or ordinary base64
  // fails here. The dashboard page writes the token into a script string, where these characters
  // need no escaping.
  EXPECT_EQ(a.server->Token().find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(a.server->Token(), b.server->Token());
  // The window token is a separate value with its own length; it decides on the window socket,
  // where the operation token is not asked for.
  EXPECT_EQ(a.server->window().token().size(), 36u);
}

// Builds the server by hand instead of through Running, because the test is about where the
// calculator comes from: only the session is given one, and services.points stays unset until the
// composition runs.
TEST(Server, TakesThePointSettingsFromTheRecorder) {
  testing::TempDir dir;
  auto calc = points::Calculator::NewCalculator(dir.path() / "point_settings.json");
  ASSERT_TRUE(calc) << calc.error().Text();
  std::shared_ptr<points::Calculator> shared = std::move(*calc);
  auto session = std::make_shared<matchstate::Session>(nullptr, base::Logger::Discard(), std::chrono::seconds(5),
                                                       matchstate::RecoveryStore(dir.path() / "pending.json"));
  // Has to come before composeServices, since the session is the only holder of the calculator
  // that the services can reach.
  session->SetPointCalculator(shared);
  appconfig::Config cfg;
  cfg.HTTPPort = 8080;
  cfg.ConfigDir = (dir.path() / "config").string();
  // The folder is created before the filter manager is given a settings path inside it.
  std::filesystem::create_directories(cfg.ConfigDir);
  auto items = itemfilter::Manager::New(std::filesystem::path(cfg.ConfigDir) / "item_filter_settings.json");
  ASSERT_TRUE(items) << items.error().Text();
  Services services;
  services.config = cfg;
  services.store = std::make_shared<store::Store>();
  services.matches = session;
  services.itemFilter = *items;
  // Fills in the components that were not set above. Server::New expects finished services, so
  // this step cannot be left until after it.
  ASSERT_TRUE(app::composeServices(services));
  auto s = Server::New(std::move(services));
  ASSERT_TRUE(s) << s.error().Text();
  // Compares pointers, not settings: a second calculator loaded from the same file would hold
  // equal values and still fail, because a change made through one would not reach the other.
  EXPECT_EQ((*s)->points(), shared);
  EXPECT_NE((*s)->itemFilter(), nullptr);
  // The server does not stop its components, so the test has to. It goes through the server's own
  // services because the local variable was moved from when the server was built.
  app::beginShutdown((*s)->services());
}

// Each row is one request, and together they fix the guard's order and exceptions. A final dot is
// accepted in "localhost." but not in "localhost.:<port>", and a host without a port passes while
// a wrong port does not. A foreign host is refused even for OPTIONS and the public health check.
// An origin on another loopback port is refused, except on the overlay sockets: there the 400
// shows that the guard let the request through and the route then refused it for not being an
// upgrade.
TEST(Server, GuardMatrix) {
  Running s;
  const std::string p = std::to_string(s.port);
  const std::string tok = s.server->Token();
  std::string changed = tok;
  // Swaps one character for another valid one: 'A' becomes 'B' and anything else becomes 'A'. The
  // result is always different from the real token but has the same length, so the comparison
  // itself has to refuse it and not a length check.
  changed[5] = changed[5] == 'A' ? 'B' : 'A';
  // Without the token a route may answer 403 where it would answer 405 or 301 with it, so several
  // targets appear twice. DELETE /static/a.js gives 403 and then 405: the token is checked before
  // the router looks at the method.
  struct Case {
    std::string name, method, target;
    Hdrs headers;  // "Host" given here replaces the default 127.0.0.1:<port>
    int status;
    std::string message;  // the refusal's message, when refused
  } cases[] = {
      {"dashboard without token", "GET", "/", {}, 200, ""},
      {"post to / needs the token", "POST", "/", {}, 403, kTokenRefused},
      {"upper-case host", "GET", "/", {{"Host", "LOCALHOST:" + p}}, 200, ""},
      {"host with final dot", "GET", "/", {{"Host", "localhost."}}, 200, ""},
      {"upper-case host with final dot", "GET", "/", {{"Host", "LOCALHOST."}}, 200, ""},
      {"address with final dot", "GET", "/", {{"Host", "127.0.0.1."}}, 200, ""},
      {"dot before the port", "GET", "/", {{"Host", "localhost.:" + p}}, 403, kHostRefused},
      {"origin with final dot", "GET", "/", {{"Origin", "http://localhost."}}, 200, ""},
      {"origin with dot before the port", "GET", "/", {{"Origin", "http://localhost.:" + p}}, 403,
       kOriginRefused},
      {"bare loopback host", "GET", "/", {{"Host", "127.0.0.1"}}, 200, ""},
      {"ipv6 host", "GET", "/", {{"Host", "[::1]:" + p}}, 200, ""},
      {"unbracketed ipv6 with port", "GET", "/", {{"Host", "::1:" + p}}, 403, kHostRefused},
      {"other port", "GET", "/", {{"Host", "127.0.0.1:" + std::to_string(s.port + 1)}}, 403, kHostRefused},
      {"empty host", "GET", "/", {{"Host", ""}}, 403, kHostRefused},
      {"foreign host", "GET", "/health-check", {{"Host", "evil.example:" + p}}, 403, kHostRefused},
      {"null origin", "GET", "/", {{"Origin", "null"}}, 403, kOriginRefused},
      {"file origin", "GET", "/", {{"Origin", "file:///tmp/x.html"}}, 403, kOriginRefused},
      {"foreign origin", "GET", "/", {{"Origin", "http://evil.example"}}, 403, kOriginRefused},
      {"origin on other port", "GET", "/", {{"Origin", "http://localhost:1"}}, 403, kOriginRefused},
      {"overlay socket from another loopback port", "GET", "/overlay/hud/ws", {{"Origin", "http://localhost:1"}}, 400,
       ""},
      {"overlay socket without an upgrade", "GET", "/overlay/ws", {}, 400, ""},
      {"overlay data from another loopback port", "GET", "/api/overlay/hud-data",
       {{"Origin", "http://localhost:1"}, {"X-Hollowfall-Token", tok}}, 403, kOriginRefused},
      {"own origin", "GET", "/", {{"Origin", "http://localhost:" + p}}, 200, ""},
      {"https loopback origin", "GET", "/", {{"Origin", "https://127.0.0.1"}}, 200, ""},
      {"empty origin is no origin", "GET", "/", {{"Origin", ""}}, 200, ""},
      {"options anywhere", "OPTIONS", "/api/anything", {}, 204, ""},
      {"options with foreign host", "OPTIONS", "/x", {{"Host", "evil.example"}}, 403, kHostRefused},
      {"head of a static file", "HEAD", "/static/js/dashboard.js", {}, 200, ""},
      {"static without slash needs token", "GET", "/static", {}, 403, kTokenRefused},
      {"static without slash with token", "GET", "/static", {{"X-Hollowfall-Token", tok}}, 301, ""},
      {"delete below static needs token", "DELETE", "/static/a.js", {}, 403, kTokenRefused},
      {"delete below static with token", "DELETE", "/static/a.js", {{"X-Hollowfall-Token", tok}}, 405, ""},
      {"features without token", "GET", "/api/features", {}, 403, kTokenRefused},
      {"token one short", "GET", "/api/features", {{"X-Hollowfall-Token", tok.substr(1)}}, 403, kTokenRefused},
      {"token one changed", "GET", "/api/features", {{"X-Hollowfall-Token", changed}}, 403, kTokenRefused},
      {"token in another header", "GET", "/api/features", {{"X-Token", tok}}, 403, kTokenRefused},
      {"features with token", "GET", "/api/features", {{"X-Hollowfall-Token", tok}}, 200, ""},
      {"unknown page without token", "GET", "/anything-unknown", {}, 403, kTokenRefused},
      {"unknown page with token", "GET", "/anything-unknown", {{"X-Hollowfall-Token", tok}}, 200, ""},
      {"health check is public", "GET", "/health-check", {}, 200, ""},
      {"favicon is public", "GET", "/favicon.ico", {}, base::Asset("static/icon.ico") ? 200 : 404, ""},
      // No operation token: the window's own token decides (not an upgrade here).
      {"window socket path is public", "GET", "/api/app/window?token=" + s.server->window().token(), {}, 400, ""},
      {"setup guide needs token", "GET", "/setup-guide/status", {}, 403, kTokenRefused},
      {"unknown method with token", "PUT", "/health-check", {{"X-Hollowfall-Token", tok}}, 405, ""},
      {"absolute target names the host", "GET", "http://evil.example/", {}, 403, kHostRefused},
      {"absolute target on loopback", "GET", "http://127.0.0.1:" + p + "/health-check", {}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.Do(c.method, c.target, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Runs for each row, so refusals, redirects and the empty 204 are held to the same headers as
    // ordinary pages.
    ExpectFrameHeaders(*r);
    if (!c.message.empty()) {
      EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(r->body, std::string("{\"message\":\"") + c.message + "\",\"success\":false}\n");
    }
    if (c.status == 204) {
      EXPECT_EQ(r->body, "");
    }
  }
}

// The page has to carry what its scripts need before their first API call: the token that the
// other routes demand and the feature flags. Both are searched for as exact script text, so
// spacing and key order count.
TEST(Server, DashboardCarriesTokenAndFlags) {
  Running s;
  auto r = s.Do("GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r->body.find("window.HOLLOWFALL_SECURITY_TOKEN = \"" + s.server->Token() + "\";"), std::string::npos);
  // These are the flags of a fresh configuration. custom_management is false here and turns true
  // once an address and a key are saved, as FeatureValidation shows.
  EXPECT_NE(r->body.find("window.INITIAL_FEATURE_STATUS = {\"audio_triggers\":false,\"custom_management\":false,"
                         "\"discord\":true,\"match_analysis\":true,\"match_data\":true,\"match_report\":false,"
                         "\"overlays\":true,\"points\":true,\"tournaments\":true};"),
            std::string::npos);
  // A "{{" left in the page would be a template placeholder that nothing replaced.
  EXPECT_EQ(r->body.find("{{"), std::string::npos);
  auto head = s.Do("HEAD", "/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // HEAD has to announce the length that GET sends, so the page must be rendered or measured for
  // HEAD too and not just answered with an empty body of length 0.
  EXPECT_EQ(head->Header("Content-Length"), r->Header("Content-Length"));
}

TEST(Server, FailingHandlerIsAnsweredAndServingGoesOn) {
  Running s;
  auto r = s.Do("GET", "/test/panic", s.Token());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  ExpectFrameHeaders(*r);
  EXPECT_EQ(r->body,
            "{\"error\":\"サーバー内部でエラーが発生しました。\",\"message\":\"サーバー内部でエラーが発生しました。\","
            "\"success\":false}\n");
  // The reply hides the cause from the client, so the log is the only place where "boom" may be
  // found. The search covers all lines, because other requests and start-up may log as well.
  bool logged = false;
  for (const auto& line : s.logger->Lines())
    if (line.find("msg=\"unhandled request panic\" method=GET path=/test/panic panic=boom") != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);
  // A new request after the failure proves that the exception ended with its own request and did
  // not take down the serving thread.
  auto again = s.Do("GET", "/health-check");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// Covers three ways a request can be unusable: a body that does not parse, a body over the size
// limit and headers that are too large. The first two reach the route and become its 400; the last
// is answered before any route runs.
TEST(Server, BadBodiesAreRefusedAndServingGoesOn) {
  Running s;
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"{\"a\":1,\"b\":2}", 200, "{\"keys\":2,\"success\":true}\n"},
      {"{\"a\":", 400, "{\"error\":\"Invalid JSON body\",\"success\":false}\n"},
      {"[1,2]", 400, "{\"error\":\"Invalid JSON body\",\"success\":false}\n"},
      {"null", 400, "{\"error\":\"JSON body must be an object\",\"success\":false}\n"},
      {"{}{}", 400, "{\"error\":\"Invalid JSON body\",\"success\":false}\n"},
      {"", 400, "{\"error\":\"Invalid JSON body\",\"success\":false}\n"},
  };
  // The parser has to use up the whole body, so "{}{}" is refused although its first half is
  // valid. "null" parses but is no object and gets its own message, while "[1,2]" gets the general
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = s.Do("POST", "/test/json", s.Token(), c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.reply);
  }
  // One byte over 64 MiB: the route sees an unreadable body.
  std::string big = "{\"a\":\"" + std::string((64u << 20) - 7, 'x') + "\"}";
  // The frame around the filler is 8 bytes, 6 for {"a":" and 2 for "}, so 64 MiB - 7 + 8 makes 64
  // MiB + 1. The check guards the test itself: with another length it would no longer probe the
  // edge of the limit.
  ASSERT_EQ(big.size(), (64u << 20) + 1);
  auto r = s.Do("POST", "/test/json", s.Token(), big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "{\"error\":\"Invalid JSON body\",\"success\":false}\n");
  ExpectFrameHeaders(*r);
  // Exactly 64 MiB is read.
  big.erase(big.size() - 3, 1);
  // The erase above took the third byte from the end, the last 'x' before the closing quote and
  // brace. The JSON stays valid and is now exactly 64 MiB, so only the size differs from the
  // refused body.
  auto ok = s.Do("POST", "/test/json", s.Token(), big);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // Huge headers are refused by the transport, and the server still answers.
  auto huge = s.Do("GET", "/health-check", {{"X-Big", std::string(2 << 20, 'h')}});
  // The header value is 2 MiB. The client must still get a reply, 431, and not just a closed
  // connection.
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 431);
  auto after = s.Do("GET", "/health-check");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// Fixes the shape of the report when no game link exists. Several facts appear twice, flat and
// nested (websocket_connected and websocket.connected), and both forms are checked because they
// have to agree.
TEST(Server, HealthCheckWithoutGame) {
  Running s;
  auto r = s.Do("GET", "/health-check");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  Map h = JSONBody(*r);
  EXPECT_EQ(member(h, "app_name"), Value("Velmora"));
  EXPECT_EQ(member(h, "status"), Value("disconnected"));
  EXPECT_EQ(member(h, "websocket_connected"), Value(false));
  // JSON numbers are read as doubles, so counts are compared with 0.0 and not with an integer.
  EXPECT_EQ(member(h, "websocket_count"), Value(0.0));
  EXPECT_EQ(member(h, "websocket"), Value(Map{{"connected", false}, {"responsive", false}, {"connections", 0.0}}));
  EXPECT_EQ(member(h, "data_freshness"), Value("unknown"));
  EXPECT_EQ(member(h, "game_data"), Value(Map{{"available", false}, {"freshness", "unknown"}}));
  EXPECT_EQ(member(h, "data_store_available"), Value(true));
  EXPECT_EQ(member(h, "data_store"), Value(Map{{"type", "in-memory"}, {"available", true}}));
  // Before the first event the time fields are null, not 0 or an empty string, so a reader can
  // tell "never" from "just now".
  EXPECT_EQ(member(h, "pubsub"), Value(Map{{"errors", 0.0},
                                            {"mode", "local"},
                                            {"last_publish", Value()},
                                            {"seconds_since_last", Value()},
                                            {"streaming", false},
                                            {"total_messages", 0.0}}));
  EXPECT_TRUE(member(h, "features").IsMap());
  EXPECT_TRUE(base::ParseRFC3339(textOrEmpty(member(h, "timestamp"))).has_value());

  // Data without a game: still disconnected, but the data is there.
  s.store->Update("rtech.liveapi.CustomMatch_LobbyPlayers", Value(Map{{"players", base::List{}}}));
  Map h2 = JSONBody(*s.Do("GET", "/health-check"));
  EXPECT_EQ(member(h2, "status"), Value("disconnected"));
  EXPECT_EQ(member(h2, "game_data_available"), Value(true));
  EXPECT_EQ(member(h2, "data_freshness"), Value("recent"));
  Map pub = member(h2, "pubsub").AsMap();
  EXPECT_EQ(member(pub, "streaming"), Value(true));
  EXPECT_EQ(member(pub, "total_messages"), Value(1.0));
  // The request follows the update at once, so the age is still 0; a long pause between the two
  // would break this line.
  EXPECT_EQ(member(pub, "seconds_since_last"), Value(0.0));
  EXPECT_TRUE(base::ParseRFC3339(textOrEmpty(member(pub, "last_publish"))).has_value());
}

// Uses a different route from the health check but the same store, so both have to count the
// single update as one message.
TEST(Server, LobbyRoutesSeeTheStreamStatistics) {
  Running s;
  s.store->Update("rtech.liveapi.MatchSetup", Value(Map{{"map", "x"}}));
  auto r = s.Do("GET", "/pubsub-status", s.Token());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("\"mode\":\"local\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"total_messages\":1"), std::string::npos) << r->body;
}

// Runs a real game link on its own port with a fake game connected to it, to show that being
// connected is not the same as being healthy.
TEST(Server, HealthCheckWithConnectedGame) {
  auto schema = liveapi::loadSchema(*base::Asset("proto/events.pb"));
  ASSERT_TRUE(schema);
  auto store = std::make_shared<store::Store>();
  liveapi::Server link(*schema, store, base::Logger::Discard());
  int game_port = testing::FreePort();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The thread gets its own copy of the context through the init capture, while link and game_port
  // are used by reference and therefore have to outlive the join below.
  std::thread serve([&, ctx = ctx] { (void)link.Serve(ctx, "127.0.0.1:" + std::to_string(game_port)); });
  {
    // The block ends the fixture, which holds a pointer to link, before the link is cancelled and
    // joined.
    Running s(&link, game_port);
    testing::FakeGame::Options opts;
    opts.port = game_port;
    auto game = testing::FakeGame::Connect(opts);
    ASSERT_TRUE(game) << game.error().Text();
    // The client side can finish connecting before the link has counted it, so the test waits for
    // the count instead of asking for the health at once.
    velmora::testing::Eventually([&] { return link.ConnectedCount() != 0; });

    Map before = JSONBody(*s.Do("GET", "/health-check"));
    EXPECT_EQ(member(before, "websocket_connected"), Value(true));
    EXPECT_EQ(member(before, "websocket_count"), Value(1.0));
    // Connected but nothing received yet: not responsive.
    EXPECT_EQ(member(before, "status"), Value("issues"));

    auto features = JSONBody(*s.Do("GET", "/api/features", s.Token()));
    Map caps = member(features, "capabilities").AsMap();
    // Compares with the link's own answer, so the line holds whether or not the loaded schema
    // supports coordinates; what counts is that the route passes it on.
    EXPECT_EQ(member(caps, "camera_coordinates"), Value(link.CameraCoordinatesSupported()));
    EXPECT_EQ(member(caps, "camera_modes"), Value(base::List{"poi", "player_name", "nucleus_hash"}));
    (*game)->Close();
  }
  // Serve returns only when its context is cancelled, so the cancel has to come before the join or
  // the test would hang.
  cancel.Cancel();
  serve.join();
}

TEST(Server, HealthCheckStatusFollowsTheStore) {
  // The store the server reads is the one the game link writes; here it is filled
  // directly, with a game link that has a client connected.
  auto schema = liveapi::loadSchema(*base::Asset("proto/events.pb"));
  ASSERT_TRUE(schema);
  // The link writes to a store of its own, separate from the fixture's. Nothing the fake game
  // sends can reach the store under test, so the only cause for the change of status is the update
  // below.
  auto linkStore = std::make_shared<store::Store>();
  liveapi::Server link(*schema, linkStore, base::Logger::Discard());
  int game_port = testing::FreePort();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread serve([&, ctx = ctx] { (void)link.Serve(ctx, "127.0.0.1:" + std::to_string(game_port)); });
  {
    Running s(&link, game_port);
    testing::FakeGame::Options opts;
    opts.port = game_port;
    auto game = testing::FakeGame::Connect(opts);
    ASSERT_TRUE(game) << game.error().Text();
    velmora::testing::Eventually([&] { return link.ConnectedCount() != 0; });
    EXPECT_EQ(member(JSONBody(*s.Do("GET", "/health-check")), "status"), Value("issues"));
    s.store->Update("rtech.liveapi.MatchSetup", Value(Map{{"map", "x"}}));
    Map h = JSONBody(*s.Do("GET", "/health-check"));
    EXPECT_EQ(member(h, "status"), Value("healthy"));
    EXPECT_EQ(member(member(h, "websocket").AsMap(), "responsive"), Value(true));
    // A MatchSetup event makes the link responsive and the status healthy but leaves the freshness
    // unknown. In HealthCheckWithoutGame a lobby player event made it "recent", so the two values
    // follow different data.
    EXPECT_EQ(member(h, "data_freshness"), Value("unknown"));
    (*game)->Close();
  }
  cancel.Cancel();
  serve.join();
}

// Shows that /api/features reports saved settings without calling out unless it is asked to
// validate, and that a failed check turns the flag off and adds a warning. The call counter tells
// a check that was skipped from one that ran and passed.
TEST(Server, FeatureValidation) {
  // A fake outside service that fails every call.
  auto fl = web::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(fl);
  int fake_port = fl->Port();
  // Atomic because the fake service counts on its own threads while the test reads from this one.
  std::atomic<int> calls{0};
  web::HttpServer fake(
      [&](Request& req, Reply& reply) {
        ++calls;
        writeJSON(reply, 500, Map{{"success", false}, {"error", "down"}});
      },
      {}, base::Logger::Discard());
  // The listener is moved into the lambda, which has to be mutable so that it can pass it on to
  // Serve by another move.
  std::thread ft([&, l = std::move(*fl)]() mutable { (void)fake.Serve(std::move(l)); });
  {
    Running s;
    auto* im = s.server->integrations();
    ASSERT_NE(im, nullptr);
    std::string base = "http://127.0.0.1:" + std::to_string(fake_port);
    ASSERT_TRUE(im->custom().update(Map{{"api_base_url", base}, {"api_key", "k"}}));
    ASSERT_TRUE(im->audio().update(Map{{"api_base_url", base}}));  // no key: flag off, no check

    // Settings alone decide here: custom has an address and a key and is on, audio has no key and
    // is off. The service is down, but with no call made nobody knows yet, so there is no warning.
    Map plain = JSONBody(*s.Do("GET", "/api/features", s.Token()));
    EXPECT_EQ(member(member(plain, "features").AsMap(), "custom_management"), Value(true));
    EXPECT_EQ(member(member(plain, "features").AsMap(), "audio_triggers"), Value(false));
    EXPECT_EQ(member(plain, "warnings"), Value(Map{}));
    EXPECT_EQ(calls.load(), 0);

    // Neither "yes" nor "0" asks for validation; a plain test for the parameter being present
    // would fail here.
    for (std::string q : {"?validate=yes", "?validate=0"}) {
      Map m = JSONBody(*s.Do("GET", "/api/features" + q, s.Token()));
      EXPECT_EQ(member(member(m, "features").AsMap(), "custom_management"), Value(true)) << q;
    }
    EXPECT_EQ(calls.load(), 0);

    // The value decodes to " TRUE " with a blank on each side, so it has to be trimmed and
    // compared without regard to case.
    Map checked = JSONBody(*s.Do("GET", "/api/features?validate=%20TRUE%20", s.Token()));
    EXPECT_EQ(member(checked, "success"), Value(true));
    EXPECT_EQ(member(member(checked, "features").AsMap(), "custom_management"), Value(false));
    EXPECT_TRUE(member(member(checked, "warnings").AsMap(), "custom_management").IsText());
    EXPECT_EQ(member(member(checked, "warnings").AsMap(), "audio_triggers"), Value());
    // One call, not two: audio has no key, so there is nothing to check, and it gets no warning
    // either.
    EXPECT_EQ(calls.load(), 1);
  }
  // Closing makes Serve return, which lets the join finish.
  fake.Close();
  ft.join();
}

// Follows the guide through its state file: first start, dismiss, a file edited by hand and a
// damaged file. The file is rewritten while the server runs, so the routes have to read it again
// for each request and not keep an old copy.
TEST(Server, SetupGuide) {
  Running s(nullptr, 7800);
  auto status = [&] {
    auto r = s.Do("GET", "/setup-guide/status", s.Token());
    EXPECT_EQ(r->status, 200);
    return JSONBody(*r);
  };
  Map first = status();
  EXPECT_EQ(member(first, "show"), Value(true));
  EXPECT_EQ(member(first, "seen_at"), Value(""));
  EXPECT_EQ(member(first, "liveapi_ws_port"), Value(7800.0));
  // The port in the address is the 7800 given to the fixture, not a fixed default, and the inner
  // quotes belong to the option the user copies.
  EXPECT_EQ(member(first, "launch_option"),
            Value("+cl_liveapi_enabled 1 +cl_liveapi_ws_servers \"ws://127.0.0.1:7800\""));
  auto file = s.ConfigFile("setup_guide_state.json");
  // Reading the status is what created the file. It holds an empty object, so having looked at the
  // guide does not count as having seen it.
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(base::ParseJSON(testing::ReadFileOrEmpty(file), base::NumberMode::Double).value(), Value(Map{}));

  auto d = s.Do("POST", "/setup-guide/dismiss", s.Token());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 200);
  EXPECT_EQ(d->body, "{\"success\":true}\n");
  Map after = status();
  EXPECT_EQ(member(after, "show"), Value(false));
  std::string seen = textOrEmpty(member(after, "seen_at"));
  // Local time without a zone, in the form 2024-05-06T07:08:09: 10 characters of date, the 'T' at
  // index 10 and 8 of time make 19.
  EXPECT_EQ(seen.size(), 19u);
  EXPECT_EQ(seen[10], 'T');
  EXPECT_TRUE(base::ParseDateTime(seen, base::Zone::Local).has_value());

  // Only the boolean true counts; other keys survive a dismiss.
  testing::WriteFileOrDie(file, "{\"hollowfall_launch_options_seen\": \"true\", \"keep\": 5}");
  EXPECT_EQ(member(status(), "show"), Value(true));
  ASSERT_EQ(s.Do("POST", "/setup-guide/dismiss", s.Token())->status, 200);
  auto saved = base::ParseJSON(testing::ReadFileOrEmpty(file), base::NumberMode::Double).value();
  EXPECT_EQ(saved["keep"], Value(5.0));
  EXPECT_EQ(saved["hollowfall_launch_options_seen"], Value(true));

  // A file that is not an object: the guide shows, the dismiss fails, nothing changes.
  testing::WriteFileOrDie(file, "[1, 2]");
  EXPECT_EQ(member(status(), "show"), Value(true));
  auto bad = s.Do("POST", "/setup-guide/dismiss", s.Token());
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  // A dismiss that cannot add its key must not replace the content, so the file has to be the same
  // byte for byte.
  EXPECT_EQ(testing::ReadFileOrEmpty(file), "[1, 2]");
}

// Plants a file outside the maps folder and tries to reach it through links, encoded dots and
// plain dots. No request carries a token, so the map files are public and the folder's limits are
// all that keeps the secret from being served.
TEST(Server, MapImagesStayInsideTheirFolder) {
  auto prepare = [](const std::filesystem::path& root) {
    auto maps = root / "webassets" / "maps";
    std::filesystem::create_directories(maps / "sub");
    testing::WriteFileOrDie(maps / "a.png", std::string("\x89PNG\r\n\x1a\n", 8) + "imagedata");
    testing::WriteFileOrDie(maps / "sub" / "b.txt", "hello maps");
    testing::WriteFileOrDie(root / "secret.txt", "top secret");
    // Two links lead out of the folder, one to the file itself and one to the parent folder. Both
    // must give 404 although the operating system would follow them, so checking the text of the
    // path alone is not enough.
    std::filesystem::create_symlink(root / "secret.txt", maps / "leak.txt");
    std::filesystem::create_directory_symlink(root, maps / "up");
  };
  Running s(nullptr, 7777, prepare);
  struct Case {
    std::string target;
    int status;
    std::string body;  // expected body, or "" to skip
    std::string location = "";
  } cases[] = {
      {"/maps/sub/b.txt", 200, "hello maps"},
      {"/maps/sub", 301, "", "sub/"},
      {"/maps/sub/b.txt/", 301, "", "../b.txt"},
      {"/maps/sub/", 200, "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
                          "<a href=\"b.txt\">b.txt</a>\n</pre>\n"},
      {"/maps/missing.png", 404, "404 page not found\n"},
      {"/maps/leak.txt", 404, "404 page not found\n"},
      {"/maps/up/secret.txt", 404, "404 page not found\n"},
      {"/maps/%2e%2e/secret.txt", 400, "invalid URL path\n"},
      {"/maps/sub/%2E%2E/%2e%2e/secret.txt", 400, "invalid URL path\n"},
      {"/maps/..%2fsecret.txt", 400, "invalid URL path\n"},
      {"/maps/../secret.txt", 301, "", "/secret.txt"},
  };
  // Encoded dots or slashes are refused with 400, while a plain "/maps/../secret.txt" is only
  // redirected to its shortened path, which lies outside /maps/. The client does not follow
  // redirects, so the 301 itself can be checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = s.Do("GET", c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
    // Checked for each row: where no redirect is expected the value is empty, so a stray Location
    // fails too.
    EXPECT_EQ(r->Header("Location"), c.location);
    EXPECT_EQ(r->body.find("top secret"), std::string::npos);
    ExpectFrameHeaders(*r);
  }
  auto png = s.Do("GET", "/maps/a.png");
  EXPECT_EQ(png->Header("Content-Type"), "image/png");
  EXPECT_EQ(png->Header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(png->Header("Last-Modified").empty());
  // "hello maps" is 10 bytes at positions 0 to 9. "bytes=6-" gives 6 to 9, "maps"; "bytes=-3"
  // gives the last three, "aps"; "bytes=50-" starts past the end, so it gets 416 and only the
  // total size.
  auto part = s.Do("GET", "/maps/sub/b.txt", {{"Range", "bytes=6-"}});
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "maps");
  EXPECT_EQ(part->Header("Content-Range"), "bytes 6-9/10");
  auto tail = s.Do("GET", "/maps/sub/b.txt", {{"Range", "bytes=-3"}});
  EXPECT_EQ(tail->body, "aps");
  auto none = s.Do("GET", "/maps/sub/b.txt", {{"Range", "bytes=50-"}});
  EXPECT_EQ(none->status, 416);
  EXPECT_EQ(none->Header("Content-Range"), "bytes */10");
  auto cached = s.Do("GET", "/maps/sub/b.txt", {{"If-Modified-Since", png->Header("Last-Modified")}});
  // The date comes from a.png, written just before b.txt, and HTTP dates count whole seconds. If
  // both files fall in the same second the answer is 304, otherwise b.txt is newer and comes
  // whole, so either is right.
  EXPECT_TRUE(cached->status == 200 || cached->status == 304);
}

// Map files are answered on the connection's own I/O thread: pipelined requests on
// one kept-alive connection (a whole file, its header alone, a range, a conditional
// request) come back in order, and a client that stops reading a large file holds
// up neither that thread nor other clients.
TEST(Server, MapFilesOnTheIOThreadKeepOrderAndASlowReaderHoldsNothingUp) {
  const std::string big(4 * 1024 * 1024, 'm');
  auto prepare = [&](const std::filesystem::path& root) {
    auto maps = root / "webassets" / "maps";
    std::filesystem::create_directories(maps);
    testing::WriteFileOrDie(maps / "b.txt", "hello maps");
    testing::WriteFileOrDie(maps / "big.png", big);
  };
  Running s(nullptr, 7777, prepare);
  for (std::string path : {"/maps/b.txt", "/health-check", "/static/js/common.js", "/favicon.ico"}) {
    // Only the method and path are filled in, because those have to be enough to decide which
    // thread answers.
    web::Request r;
    r.method = "GET";
    r.path = path;
    EXPECT_TRUE(Server::QuickRequest(r)) << path;
  }
  web::Request api;
  api.method = "GET";
  api.path = "/api/matches";
  EXPECT_FALSE(Server::QuickRequest(api));

  // A client that asked for the large file and reads nothing more.
  testing::HttpConn slow(s.port);
  // A small receive buffer fills soon when the client stops reading, so the server is left with
  // most of the 4 MiB unsent.
  int small = 4096;
  ASSERT_EQ(::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
  ASSERT_TRUE(slow.SendRaw("GET /maps/big.png HTTP/1.1\r\n" + host + "\r\n"));
  char first[16];
  // Waits for the first bytes of the reply, which proves that the large transfer has begun before
  // the other requests are sent. The connection then stays open and unread until the test ends.
  ASSERT_GT(::recv(slow.fd(), first, sizeof first, 0), 0);

  testing::HttpConn c(s.port);
  auto whole = s.Do("GET", "/maps/b.txt");
  ASSERT_TRUE(whole);
  std::string lastModified = whole->Header("Last-Modified");
  // All five requests go out in one write, before any reply is read. Their expected answers differ
  // in status, length or body, so replies in the wrong order would fail the checks below.
  ASSERT_TRUE(c.SendRaw("GET /maps/b.txt HTTP/1.1\r\n" + host + "\r\n" +     //
                        "HEAD /maps/big.png HTTP/1.1\r\n" + host + "\r\n" +  //
                        "GET /maps/b.txt HTTP/1.1\r\n" + host + "Range: bytes=6-\r\n\r\n" +
                        "GET /maps/b.txt HTTP/1.1\r\n" + host + "If-Modified-Since: " + lastModified + "\r\n\r\n" +
                        "GET /health-check HTTP/1.1\r\n" + host + "\r\n"));
  auto r1 = c.ReadReply();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "hello maps");
  ExpectFrameHeaders(*r1);
  // The argument marks a reply to HEAD: it announces 4194304 bytes but sends none, and a reader
  // that waited for them would swallow the replies that follow.
  auto r2 = c.ReadReply(true);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200);
  EXPECT_EQ(r2->Header("Content-Length"), std::to_string(big.size()));
  auto r3 = c.ReadReply();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 206);
  EXPECT_EQ(r3->body, "maps");
  auto r4 = c.ReadReply();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->status, 304);
  EXPECT_EQ(r4->body, "");
  auto r5 = c.ReadReply();
  ASSERT_TRUE(r5);
  EXPECT_EQ(r5->status, 200);

  // The whole large file still comes whole to a client that reads it.
  auto all = s.Do("GET", "/maps/big.png");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->body.size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 4 MiB.
  EXPECT_TRUE(all->body == big);
}

// A missing maps folder is an ordinary state, not a server error: the folder itself and any path
// below it give the same plain 404.
TEST(Server, MapsWithoutFolderAnswerNotFound) {
  Running s;
  for (std::string t : {"/maps/", "/maps/a.png", "/maps/x/y.jpg"}) {
    auto r = s.Do("GET", t);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << t;
    EXPECT_EQ(r->body, "404 page not found\n");
  }
}

TEST(Server, EmbeddedStaticFiles) {
  Running s;
  auto paths = base::AssetPaths("static/");
  // The list of embedded files can be empty, and then there is no file to compare; the checks
  // after this block do not depend on it.
  if (!paths.empty()) {
    std::string p(paths.front());
    auto r = s.Do("GET", "/" + p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string(*base::Asset(p)));
  }
  auto missing = s.Do("GET", "/static/no/such/file.js");
  EXPECT_EQ(missing->status, 404);
  auto traversal = s.Do("GET", "/static/%2e%2e/templates/index.html");
  // Encoded dots are refused as a bad path with 400, before any lookup that could end in 404.
  EXPECT_EQ(traversal->status, 400);
  auto listing = s.Do("GET", "/static/");
  EXPECT_EQ(listing->status, 200);
  EXPECT_EQ(listing->Header("Content-Type"), "text/html; charset=utf-8");
}

// Checks that a change touches only the fields it names and that a refused one changes nothing.
TEST(Server, AutoCameraRoutes) {
  Running s;
  auto get = s.Do("GET", "/api/auto-camera", s.Token());
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  Map g = JSONBody(*get);
  EXPECT_EQ(member(g, "settings"),
            Value(Map{{"cooldown_seconds", 8.0}, {"enabled", false}, {"minimum_damage", 1.0}, {"target", "attacker"}}));
  EXPECT_EQ(member(member(g, "status").AsMap(), "engagement_phase"), Value("searching"));

  auto put = s.Do("PUT", "/api/auto-camera", s.Token(), R"({"cooldown_seconds": 2.5})");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  Map p = JSONBody(*put);
  EXPECT_EQ(member(p, "message"), Value("自動カメラ設定を保存しました。"));
  EXPECT_EQ(member(member(p, "settings").AsMap(), "cooldown_seconds"), Value(2.5));
  // The request named only the cooldown, so the minimum damage keeps its default of 1.0 instead of
  // being cleared.
  EXPECT_EQ(member(member(p, "settings").AsMap(), "minimum_damage"), Value(1.0));

  struct {
    std::string body;
    int status;
    std::string error;
  } refused[] = {
      {"[1]", 400, "JSON形式の設定を送信してください。"},
      {"{", 400, "JSON形式の設定を送信してください。"},
      {R"({"target": "both"})", 400, "target は attacker または victim を指定してください。"},
      {R"({"x": 1})", 400, "未対応の設定項目です: x"},
  };
  for (const auto& c : refused) {
    auto r = s.Do("PUT", "/api/auto-camera", s.Token(), c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(r->body, "{\"error\":" + base::JSONString(c.error) + ",\"success\":false}\n");
  }
  auto after = s.Do("GET", "/api/auto-camera", s.Token());
  ASSERT_TRUE(after);
  // Read again after the four refusals: the target is still the default and the cooldown still the
  // 2.5 saved earlier, so a refused body leaves no partial change and does not reset the settings.
  EXPECT_EQ(member(member(JSONBody(*after), "settings").AsMap(), "target"), Value("attacker"));
  EXPECT_EQ(member(member(JSONBody(*after), "settings").AsMap(), "cooldown_seconds"), Value(2.5));
}

}  // namespace
}  // namespace velmora::httpapi
