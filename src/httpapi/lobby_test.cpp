/*
 * Runs the lobby routes over loopback HTTP and checks status codes, exact reply bodies and the
 * requests that reach a fake game. The fixture builds the store, an optional game link, the
 * routes, the router and the HTTP server in that order, and takes them down starting from the HTTP
 * side. Without a link, a 503 shows that a body got through its checks. With a fake game, tests
 * take decoded requests from its queue, so a request left unread would be met by a later read. The
 * Discord tests add a second local server that records the posts it receives.
 */
#include "httpapi/lobby.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "appconfig/playlist_modes.h"
#include "base/assets.h"
#include "base/json.h"
#include "httpapi/helpers.h"
#include "integrations/manager.h"
#include "liveapi/schema.h"
#include "liveapi/server.h"
#include "store/store.h"
#include "tests/support/fake_game.h"
#include "tests/support/http_client.h"
#include "tests/support/testsupport.h"
#include "web/router.h"
#include "web/server.h"

namespace velmora::httpapi {
namespace {

namespace fs = std::filesystem;
using base::List;
using base::Map;
using base::Number;
using base::Value;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Routes through a running server

// A server on a free loopback port with a handler of the test's choice.
class Served {
 public:
  // Port 0 lets the system choose a free port, which is read back from the listener. Returning
  // after WaitForPort means a test can connect at once.
  explicit Served(HandlerFunc h) {
    auto l = web::Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value());
    port = l->Port();
    server = std::make_unique<web::HttpServer>(std::move(h), web::ServerOptions{}, base::Logger::Discard());
    // The listener is moved into the thread's closure, and the lambda is mutable so that it can be
    // moved on into Serve.
    thread = std::thread([this, l = std::move(*l)]() mutable { (void)server->Serve(std::move(l)); });
    EXPECT_TRUE(testing::WaitForPort(port));
  }
  ~Served() {
    // Close must come before join, since the thread stays inside Serve until the server is closed.
    server->Close();
    thread.join();
  }
  int port = 0;
  std::unique_ptr<web::HttpServer> server;
  std::thread thread;
};

// Result of one call. A status of 0 means that no reply was received.
struct Answer {
  int status = 0;
  std::string body;
  std::string contentType;
  Value json;
};

// Sends one request and gathers the reply. A transport failure is recorded as a test failure and
// returns an empty Answer, so the caller's own checks still run.
Answer Call(int port, std::string method, std::string target, std::string body = "") {
  testing::HttpRequest req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.body = std::move(body);
  // Calls without a body carry no content type, as with the plain POST routes.
  if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  auto rep = testing::HttpDo(port, req);
  EXPECT_TRUE(rep.has_value());
  if (!rep) return {};
  Answer a{rep->status, rep->body, rep->Header("Content-Type"), Value()};
  // A body that is not JSON, such as the plain text POI error, leaves json at its default value.
  if (auto v = base::ParseJSON(rep->body, base::NumberMode::Int64OrDouble)) a.json = *v;
  return a;
}

// Parses expected JSON with the same number mode as Call, so that integers on both sides have the
// same representation when compared.
Value J(std::string_view text) { return velmora::testing::J(text, base::NumberMode::Int64OrDouble); }

// The lobby routes with a game link, a store and a configuration folder.
class LobbyRoutesTest : public ::testing::Test {
 protected:
  // Builds the parts each test needs and must run before the other helpers. Without a link the
  // routes receive a null pointer, which is how the disconnected replies are tested.
  void StartRoutes(bool withLink, integrations::IntegrationManager* integrations = nullptr) {
    store = std::make_shared<store::Store>();
    if (withLink) {
      auto schema = liveapi::loadSchema(*base::Asset("proto/events.pb"));
      ASSERT_TRUE(schema.has_value());
      link = std::make_unique<liveapi::Server>(*schema, store, base::Logger::Discard());
      gamePort = testing::FreePort();
      auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
      // Kept so that TearDown can end Serve, which runs on its own thread with this context.
      linkCancel = cancel;
      linkThread = std::thread([this, ctx = ctx] { (void)link->Serve(ctx, "127.0.0.1:" + std::to_string(gamePort)); });
    }
    // The null logger covers the constructor's fallback to a discarding one. The lambda gives
    // /pubsub-status a fixed answer.
    routes = std::make_unique<LobbyRoutes>(link.get(), *store, dir.path(), integrations, nullptr,
                                           [] { return Value(Map{{"mode", "local"}}); });
    ASSERT_TRUE(routes->Register(mux).has_value());
    // Started last, because from here on handlers can run on other threads and use the routes and
    // the router.
    served = std::make_unique<Served>([this](Request& r, Reply& w) { mux.ServeHTTP(r, w); });
  }

  // Needs StartRoutes(true) first, since it uses the link and its port.
  void ConnectGame() {
    testing::FakeGame::Options opts;
    opts.port = gamePort;
    auto g = testing::FakeGame::Connect(opts);
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    game = std::move(*g);
    // The link registers the game on another thread, so the count is polled. Sending a command
    // before it is counted could give a 503.
    velmora::testing::Eventually([&] { return link->ConnectedCount() != 0; });
    ASSERT_EQ(link->ConnectedCount(), 1);
  }

  void TearDown() override {
    // The HTTP server goes first so that no handler is left using the link. The game follows, and
    // then the link is cancelled and closed before its thread is joined.
    served.reset();
    game.reset();
    if (link) {
      linkCancel.Cancel();
      (void)link->Close(base::Context::Background());
      linkThread.join();
    }
  }

  Answer Post(std::string target, std::string body = "") { return Call(served->port, "POST", std::move(target), std::move(body)); }
  Answer Get(std::string target) { return Call(served->port, "GET", std::move(target)); }

  testing::TempDir dir;
  std::shared_ptr<store::Store> store;
  std::unique_ptr<liveapi::Server> link;
  int gamePort = 0;
  base::Context::CancelHandle linkCancel;
  std::thread linkThread;
  std::unique_ptr<LobbyRoutes> routes;
  // Holds handlers that point into routes, so both must stay alive until served has stopped.
  web::Router mux;
  std::unique_ptr<Served> served;
  std::unique_ptr<testing::FakeGame> game;
};

// Expected text has "message" before "success" because a Map writes its keys in ascending order.
constexpr const char* kNotConnected = R"({"message":"WebSocket未接続のため送信できません。","success":false})";

// Sends good and bad bodies with no link present. Bad ones must get their own error; a good one
// must get as far as dispatchCommand, which then answers with kNotConnected.
TEST_F(LobbyRoutesTest, BodyChecks) {
  StartRoutes(false);
  // The rows also fix the order of checks. A blank playlistName wins over an unknown key, an
  // unknown force method gives 400 rather than 503, and the camera position route answers 501
  // before reading "garbage".
  struct Case {
    std::string route, body;
    int status;
    std::string want;  // the exact reply body without the final line feed
  } cases[] = {
      {"/change_camera", "[]", 400, R"({"error":"Invalid JSON body"})"},
      {"/change_camera", "null", 400, R"({"error":"JSON body must be an object"})"},
      {"/change_camera", R"({"name":5})", 400, R"({"error":"name must be a string"})"},
      {"/change_camera", R"({"poi":"next"})", 400, "Invalid POI value. Must be an integer."},
      {"/change_camera", R"({"poi":""})", 503, kNotConnected},
      {"/pause_toggle", R"({"preTimer":"x"})", 400, R"({"error":"preTimer must be a valid integer"})"},
      {"/pause_toggle", R"({"preTimer":1.5})", 400, R"({"error":"preTimer must be a valid integer"})"},
      {"/pause_toggle", R"({"preTimer":" 5 "})", 503, kNotConnected},
      {"/set_ready", R"({"isReady":"true"})", 400, R"({"error":"isReady must be a boolean"})"},
      {"/set_ready", R"({"isReady":1})", 400, R"({"error":"isReady must be a boolean"})"},
      {"/set_ready", R"({"isReady":false})", 503, kNotConnected},
      {"/set_matchmaking", "", 400, R"({"message":"Invalid JSON body","success":false})"},
      {"/set_matchmaking", R"({"enabled":"maybe"})", 400, R"({"message":"'enabled' must be a boolean","success":false})"},
      {"/set_matchmaking", R"({"enabled":"yes"})", 503, kNotConnected},
      {"/set_team", R"({"teamId":"a"})", 400, R"({"error":"teamId must be a valid integer"})"},
      {"/set_team", R"({"teamId":2,"targetHardwareName":"PC"})", 400,
       R"({"error":"targetHardwareName and targetNucleusHash are required"})"},
      {"/set_team", R"({"teamId":2,"targetHardwareName":"PC","targetNucleusHash":7})", 503, kNotConnected},
      {"/kick_player", R"({"targetNucleusHash":"h"})", 400,
       R"({"error":"targetHardwareName and targetNucleusHash are required"})"},
      {"/set_settings", "{}", 400, R"({"error":"設定は空でないJSON objectで指定してください","success":false})"},
      {"/set_settings", "[1]", 400, R"({"error":"設定は空でないJSON objectで指定してください","success":false})"},
      {"/set_settings", R"({"playlistName":"  ","zzz":1})", 400,
       R"({"error":"playlistName は空でない文字列で指定してください","success":false})"},
      {"/set_settings", R"({"aimAssist":true,"zeta":1,"beta":true})", 400,
       R"({"error":"未対応の設定項目があります","fields":["beta","zeta"],"success":false})"},
      {"/set_settings", R"({"aimAssist":"true","anonMode":1,"adminChat":false})", 400,
       R"({"error":"booleanで指定する必要がある設定項目があります","fields":["aimAssist","anonMode"],"success":false})"},
      {"/set_settings", R"({"playlistName":" des_hu_cm ","aimAssist":true})", 503, kNotConnected},
      {"/send_chat", R"({"txt":"x"})", 400, R"({"error":"text is required"})"},
      {"/send_chat", R"({"text":12.50})", 503, kNotConnected},
      {"/set_team_name", R"({"teamId":1,"teamName":3})", 400, R"({"error":"teamId and teamName are required"})"},
      {"/set_team_name", R"({"teamId":1,"teamName":""})", 503, kNotConnected},
      {"/set_spawn_point", R"({"teamId":1,"spawnPoint":"x"})", 400,
       R"({"error":"teamId and spawnPoint must be valid integers"})"},
      {"/set_end_ring_exclusion", "{}", 400, R"({"error":"sectionToExclude is required"})"},
      {"/set_end_ring_exclusion", R"({"sectionToExclude":"2"})", 503, kNotConnected},
      {"/set_legend_ban", "1", 400, R"({"error":"Invalid JSON body"})"},
      {"/set_legend_ban", R"({"legendRefs":[]})", 503, kNotConnected},
      {"/change_camera_nucleus_hash", R"({"nucleusHash":"  "})", 400, R"({"error":"nucleusHash is required"})"},
      {"/change_camera_nucleus_hash", R"({"nucleusHash":1})", 400, R"({"error":"nucleusHash is required"})"},
      {"/force_match_end", "[]", 400, R"({"message":"Invalid JSON body","success":false})"},
      {"/force_match_end", R"({"method":"kick_all"})", 400,
       R"({"message":"Unknown force end method: kick_all","success":false})"},
      {"/force_match_end", R"({"method":" leave_lobby "})", 503,
       R"({"actions":[{"action":"leave_lobby","sent":false}],"message":"強制終了操作の一部が実行できませんでした。","method":"leave_lobby","success":false})"},
      {"/force_match_end", "{}", 503,
       R"({"actions":[{"action":"set_matchmaking_false","sent":false},{"action":"leave_lobby","sent":false}],"message":"強制終了操作の一部が実行できませんでした。","method":"stop_then_leave","success":false})"},
      {"/create_lobby", "not json at all", 503, kNotConnected},
      {"/set_camera_position", "garbage", 501,
       R"({"error":"set_camera_position is not supported by the current events.proto","success":false,"supported":false,"supported_camera_modes":["poi","player_name","nucleus_hash"]})"},
      {"/add_playlist_mode", "[]", 400, R"({"message":"Invalid JSON body","success":false})"},
      {"/add_playlist_mode", R"({"modeName":"m","playlistName":"p"})", 400,
       R"({"message":"modeName と mapName と playlistName は必須です","success":false})"},
      {"/add_playlist_mode", R"({"modeName":"m","mapName":null,"playlistName":"p"})", 400,
       R"({"message":"modeName と mapName と playlistName は必須です","success":false})"},
      {"/schedule_autostart", "[]", 400, R"({"message":"Invalid JSON body: Invalid JSON body","success":false})"},
      {"/schedule_autostart", "{}", 200, R"({"message":"Discord未設定のためオートスタートを送信できません。","success":false})"},
      {"/send_discord_token", "", 503, R"({"message":"WebSocket未接続のためロビートークンを取得できません。","success":false})"},
  };
  for (const auto& c : cases) {
    auto a = Post(c.route, c.body);
    EXPECT_EQ(a.status, c.status) << c.route << " " << c.body;
    // Compares the complete body, so key order and the final line feed are checked as well.
    EXPECT_EQ(a.body, c.want + "\n") << c.route << " " << c.body;
  }
  // The bad POI value is the one case answered as plain text, which the body comparison above
  // cannot show.
  auto poi = Post("/change_camera", R"({"poi":"x"})");
  EXPECT_EQ(poi.contentType, "text/plain; charset=utf-8");

  // The read routes use separate texts for the disconnected case, so each is listed with its own.
  struct ReadCase {
    std::string route, want;
  } reads[] = {
      {"/get_players", R"({"message":"WebSocket未接続のためプレイヤーを取得できません。","success":false})"},
      {"/get_settings", R"({"message":"WebSocket未接続のため設定を取得できません。","success":false})"},
      {"/get_legend_ban_status", R"({"message":"WebSocket未接続のためレジェンドBAN状態を取得できません。","success":false})"},
  };
  for (const auto& c : reads) {
    auto a = Get(c.route);
    EXPECT_EQ(a.status, 503) << c.route;
    EXPECT_EQ(a.body, c.want + "\n") << c.route;
  }
  // A characterName needs the current bans first, so this fails in the read step with that step's
  // message and not with kNotConnected.
  auto ban = Post("/set_legend_ban", R"({"characterName":"wraith"})");
  EXPECT_EQ(ban.status, 503);
  EXPECT_EQ(ban.body, R"({"message":"WebSocket未接続のため現在のBAN状態を取得できません。","success":false})"
                      "\n");
  // The cached lists need no link: an empty store gives an empty list with no error.
  EXPECT_EQ(Get("/get_nucleus_hashes").body, "[]\n");
  EXPECT_EQ(Get("/pubsub-status").body, R"({"mode":"local"})"
                                        "\n");
}

// Follows commands from the HTTP body to the request decoded by the fake game, then covers refused
// values and the forced end.
TEST_F(LobbyRoutesTest, CommandsReachTheGame) {
  StartRoutes(true);
  // Without a game connected the link cannot send.
  auto a = Post("/create_lobby");
  // Here the link object exists but has no game, so the 503 comes from the failed send and not
  // from the null check.
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, std::string(kNotConnected) + "\n");
  ConnectGame();

  a = Post("/create_lobby");
  EXPECT_EQ(a.status, 200);
  // customMatchCreateLobby and withAck come from decoding the sent request; message and success
  // are added by the route.
  EXPECT_EQ(a.body,
            R"({"customMatchCreateLobby":{},"message":"ロビー作成要求を送信しました。","success":true,"withAck":true})"
            "\n");
  // Taking this request off the queue keeps the table below in step with its own commands.
  auto req = game->NextRequest(5s);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->Action, "customMatch_CreateLobby");
  EXPECT_TRUE(req->WithAck);

  // Fields are compared as the game decodes them. The poi "3" arrives as the name KILL_LEADER, the
  // team "2" as a number, the hash " abc " trimmed, and the playlist name with its spaces. An
  // empty legend list arrives as no field at all.
  struct Case {
    std::string route, body, action;
    Value fields;
  } cases[] = {
      {"/set_matchmaking", R"({"enabled":"yes"})", "customMatch_SetMatchmaking", Map{{"enabled", true}}},
      {"/change_camera", R"({"poi":""})", "changeCam", Map{}},
      {"/change_camera", R"({"poi":"3"})", "changeCam", Map{{"poi", "KILL_LEADER"}}},
      {"/change_camera", R"({"name":"p1"})", "changeCam", Map{{"name", "p1"}}},
      {"/change_camera_nucleus_hash", R"({"nucleusHash":" abc "})", "changeCam", Map{{"nucleusHash", "abc"}}},
      {"/send_chat", R"({"text":"gl"})", "customMatch_SendChat", Map{{"text", "gl"}}},
      {"/set_team", R"({"teamId":"2","targetHardwareName":"PC","targetNucleusHash":"h"})", "customMatch_SetTeam",
       Map{{"teamId", 2}, {"targetHardwareName", "PC"}, {"targetNucleusHash", "h"}}},
      {"/set_legend_ban", R"({"legend_references":"wraith"})", "customMatch_SetLegendBan",
       Map{{"legendRefs", List{"wraith"}}}},
      {"/set_legend_ban", R"({"legendRefs":["a","",3,"b"]})", "customMatch_SetLegendBan",
       Map{{"legendRefs", List{"a", "b"}}}},
      {"/set_legend_ban", R"({"legendRefs":[]})", "customMatch_SetLegendBan", Map{}},
      {"/set_settings", R"({"playlistName":" des_hu_cm ","aimAssist":true})", "customMatch_SetSettings",
       Map{{"playlistName", " des_hu_cm "}, {"aimAssist", true}}},
  };
  for (const auto& c : cases) {
    auto r = Post(c.route, c.body);
    EXPECT_EQ(r.status, 200) << c.route << " " << r.body;
    EXPECT_EQ(r.json["success"], Value(true)) << c.route;
    // One request is read per command, so a row that sent nothing, or sent twice, would show up
    // here or in the next row.
    auto got = game->NextRequest(5s);
    ASSERT_TRUE(got.has_value()) << c.route;
    EXPECT_EQ(got->Action, c.action) << c.route;
    EXPECT_EQ(Value(got->Fields), c.fields) << c.route << " " << c.body;
  }

  // The request builder refuses what the protocol cannot hold.
  auto bad = Post("/set_team", R"({"teamId":4294967296,"targetHardwareName":"PC","targetNucleusHash":"h"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["success"], Value(false));
  EXPECT_TRUE(bad.json["error"].IsText());
  // 9 also parses as an integer, so the 400 comes from the request builder and not from the POI
  // text check.
  bad = Post("/change_camera", R"({"poi":9})");
  EXPECT_EQ(bad.status, 400);

  // Forced end sends both steps and answers with the note.
  auto end = Post("/force_match_end", "{}");
  EXPECT_EQ(end.status, 200);
  // The reported order must match the sending order that is checked below.
  EXPECT_EQ(end.json["actions"], J(R"([{"action":"set_matchmaking_false","sent":true},{"action":"leave_lobby","sent":true}])"));
  EXPECT_EQ(end.json["errors"], Value(List{}));
  EXPECT_EQ(end.json["method"], Value("stop_then_leave"));
  // These reads also show that the two refused commands above left nothing in the queue: the first
  // request found is the matchmaking stop.
  auto s1 = game->NextRequest(5s);
  auto s2 = game->NextRequest(5s);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->Action, "customMatch_SetMatchmaking");
  EXPECT_EQ(s2->Action, "customMatch_LeaveLobby");
}

// Covers the routes that ask the game and wait, including a stale stored message and ban changes
// computed from the game's current list.
TEST_F(LobbyRoutesTest, FreshRepliesFromTheGame) {
  StartRoutes(true);
  ConnectGame();
  // The second player has no nucleusHash, which lets the hash list below come out shorter than the
  // other two.
  Map lobby{{"playerToken", "ABC123"},
            {"players", List{Value(Map{{"name", "p1"}, {"hardwareName", "PC"}, {"nucleusHash", "h1"}}),
                             Value(Map{{"name", "p2"}, {"hardwareName", "PC"}})}}};
  // Sets the answer the fake game gives when it receives this action; it stays in use for later
  // requests.
  game->Reply("customMatch_GetLobbyPlayers", "CustomMatch_LobbyPlayers", lobby);
  auto a = Get("/get_players");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["playerToken"], Value("ABC123"));
  // Read routes pass the game's data through, so no "success" member is added.
  EXPECT_EQ(a.json.Find("success"), nullptr);

  // These lists come from the store, so they depend on the /get_players call above having put the
  // lobby message there.
  EXPECT_EQ(Get("/get_player_names").body, "[\"p1\",\"p2\"]\n");
  EXPECT_EQ(Get("/get_hardware_names").body, "[\"PC\",\"PC\"]\n");
  EXPECT_EQ(Get("/get_nucleus_hashes").body, "[\"h1\"]\n");

  // A settings reply stored before the request is not the answer to it.
  ASSERT_TRUE(game->SendEvent("CustomMatch_SetSettings", Map{{"playlistName", "old"}, {"aimAssist", true}}).has_value());
  // The event has to be stored before the request is made. If it arrived during the wait it could
  // pass for the answer.
  velmora::testing::Eventually([&] { return store->Counter("rtech.liveapi.CustomMatch_SetSettings") != 0; });
  // No reply is set for this action yet, so the route waits out its limit and returns the
  // defaults, although the store holds "old" and aimAssist=true.
  auto s = Get("/get_settings");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body,
            R"({"settings":{"adminChat":false,"aimAssist":false,"anonMode":false,"playlistName":"","selfAssign":false,"teamRename":false}})"
            "\n");
  // Just two settings are sent, so the checks below cover both copied values and a default that
  // fills a gap.
  game->Reply("customMatch_GetSettings", "CustomMatch_SetSettings", Map{{"playlistName", "des_hu_cm"}, {"anonMode", true}});
  s = Get("/get_settings");
  EXPECT_EQ(s.json["settings"]["playlistName"], Value("des_hu_cm"));
  EXPECT_EQ(s.json["settings"]["anonMode"], Value(true));
  EXPECT_EQ(s.json["settings"]["aimAssist"], Value(false));

  // Legend bans relative to the game's current list.
  game->Reply("customMatch_GetLegendBanStatus", "CustomMatch_LegendBanStatus",
              Map{{"legends", List{Value(Map{{"name", "Wraith"}, {"reference", "wraith"}, {"banned", true}}),
                                   Value(Map{{"name", "Bangalore"}, {"reference", "bangalore"}})}}});
  // want is the full list expected in the request, given that wraith is the one legend banned at
  // the start. Since the fake's answer does not change, the cases do not build on one another.
  // "nope" removes the legend, and the reference "x" is dropped in favour of the game's list.
  struct Ban {
    std::string body;
    List want;
  } bans[] = {
      {R"({"characterName":"bangalore"})", List{"wraith", "bangalore"}},
      {R"({"characterName":"wraith"})", List{"wraith"}},
      {R"({"characterName":"wraith","isBanned":false})", List{}},
      {R"({"characterName":"wraith","isBanned":"nope"})", List{}},
      {R"({"characterName":"lifeline","isBanned":"yes","legendRefs":["x"]})", List{"wraith", "lifeline"}},
  };
  // Empties the queue of the read requests made so far, so that the loop below starts with its
  // own.
  while (game->NextRequest(100ms)) {
  }
  for (const auto& b : bans) {
    auto r = Post("/set_legend_ban", b.body);
    EXPECT_EQ(r.status, 200) << b.body << r.body;
    std::optional<testing::ReceivedRequest> sent;
    // Each ban change sends a status request before the SetLegendBan, so up to two requests are
    // read to reach it.
    for (int i = 0; i < 2 && (!sent || sent->Action != "customMatch_SetLegendBan"); ++i) sent = game->NextRequest(5s);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->Action, "customMatch_SetLegendBan");
    const Value& refs = sent->Fields["legendRefs"];
    // An empty list is not present in the decoded request, so a null here stands for it and is
    // compared as [].
    EXPECT_EQ(base::WriteJSON(refs.IsNull() ? Value(List{}) : refs), base::WriteJSON(Value(b.want))) << b.body;
  }
  auto status = Get("/get_legend_ban_status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.json["legends"].AsList().size(), 2u);
}

// ---------------------------------------------------------------------------
// Playlist mode routes

TEST_F(LobbyRoutesTest, PlaylistModes) {
  // No link is needed, because these routes work on the configuration folder alone.
  StartRoutes(false);
  // A missing file reads as an empty list and not as an error.
  EXPECT_EQ(Get("/get_playlist_modes").body, "{\"modes\":[]}\n");
  // Starts from the default file, which holds two modes; the new mode below is therefore the
  // third.
  testing::WriteFileOrDie(dir / "playlist_modes.json", std::string(*base::Asset("config_defaults/playlist_modes.json")));

  // The spaces around the mode and map names must be gone in both the reply and the file.
  auto a = Post("/add_playlist_mode", R"({"modeName":" ランク ","mapName":" Olympus ","playlistName":"oly_rank"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["message"], Value("マップを追加しました"));
  EXPECT_EQ(a.json["updated"], Value(false));
  ASSERT_EQ(a.json["modes"].AsList().size(), 3u);
  EXPECT_EQ(a.json["modes"].AsList()[2], J(R"({"mode_name":"ランク","maps":[{"map_name":"Olympus","playlist_name":"oly_rank"}]})"));
  // Record members in declared order.
  EXPECT_NE(a.body.find(R"({"mode_name":"ランク","maps":[{"map_name":"Olympus","playlist_name":"oly_rank"}]})"),
            std::string::npos);
  // The file's bytes are kept to show that adding the same entry again writes identical content.
  std::string after = testing::ReadFileOrEmpty(dir / "playlist_modes.json");

  auto same = Post("/add_playlist_mode", R"({"modeName":"ランク","mapName":"Olympus","playlistName":"oly_rank"})");
  EXPECT_EQ(same.json["message"], Value("マップを追加しました"));
  // Nothing changed, so updated is false and the message is the one for an added map.
  EXPECT_EQ(same.json["updated"], Value(false));
  EXPECT_EQ(testing::ReadFileOrEmpty(dir / "playlist_modes.json"), after);

  // Both the mode and the map exist already, so only the playlist name changes.
  auto upd = Post("/add_playlist_mode", R"({"modeName":"バトロワ：トリオ","mapName":"Olympus","playlistName":"oly_new"})");
  EXPECT_EQ(upd.json["message"], Value("マップを更新しました"));
  EXPECT_EQ(upd.json["updated"], Value(true));
  auto modes = appconfig::loadPlaylistModes(dir.path());
  ASSERT_EQ(modes.size(), 3u);
  // The neighbouring map and the same map in the second mode are checked too, to show that the
  // change touched one entry.
  EXPECT_EQ(modes[0].Maps[4].PlaylistName, "oly_new");
  EXPECT_EQ(modes[0].Maps[3].PlaylistName, "district_cm");
  EXPECT_EQ(modes[1].Maps[4].PlaylistName, "duo_oly_mu3_cm");

  auto list = Get("/get_playlist_modes");
  EXPECT_EQ(list.json["modes"].AsList().size(), 3u);
}

// Covers the branch that moves an undecodable file away before writing a new one.
TEST_F(LobbyRoutesTest, UnreadablePlaylistFileIsSetAsideNotReplaced) {
  StartRoutes(false);
  // Cut off inside the maps list, so it exists and can be read but does not decode.
  std::string broken = "[{\"mode_name\": \"mine\", \"maps\": [ ";
  testing::WriteFileOrDie(dir / "playlist_modes.json", broken);
  // Listing shows such a file as empty and leaves it where it is; the add that follows still finds
  // it.
  EXPECT_EQ(Get("/get_playlist_modes").body, "{\"modes\":[]}\n");

  auto a = Post("/add_playlist_mode", R"({"modeName":"m","mapName":"x","playlistName":"p"})");
  EXPECT_EQ(a.status, 200);
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("playlist_modes.json.corrupt-")) aside.push_back(e.path());
  // Exactly one file may have been set aside, and its content must equal the original text byte
  // for byte.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing::ReadFileOrEmpty(aside[0]), broken);
  auto modes = appconfig::loadPlaylistModes(dir.path());
  // The new file starts from an empty list, so it holds the added mode and nothing from the broken
  // one.
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].ModeName, "m");
}

// ---------------------------------------------------------------------------
// Discord autostart against a local fake of Discord

struct FakeDiscord {
  // Records each request and answers with the current status. The handler runs on a server thread,
  // so the list is guarded by a lock.
  FakeDiscord()
      : served([this](Request& r, Reply& w) {
          std::lock_guard lk(mu);
          posts.push_back({r.method, r.path, r.header.Get("Authorization"), r.body});
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(status);
          w.Write("{\"id\":\"1\"}");
        }) {}
  struct Post {
    std::string method, path, auth, body;
  };
  // Returns a copy made under the lock, so a test can inspect it while the server keeps running.
  std::vector<Post> Posts() {
    std::lock_guard lk(mu);
    return posts;
  }
  std::mutex mu;
  std::vector<Post> posts;
  // Atomic because the test changes it while the server thread may read it.
  std::atomic<int> status{200};
  // Declared last so that the lock, the list and the status exist before the server starts, and
  // are destroyed after it has stopped.
  Served served;
};

// Adds an integration manager whose Discord calls go to the local fake.
class DiscordRoutesTest : public LobbyRoutesTest {
 protected:
  void SetUp() override {
    // Points the API base at the fake's port. This is done before the manager is created, so no
    // call can go to the real service.
    discordEnv = std::make_unique<testing::ScopedEnv>(
        integrations::kDiscordAPIBaseEnv, "http://127.0.0.1:" + std::to_string(discord.served.port) + "/api/v10");
    integrations = std::make_unique<integrations::IntegrationManager>(dir.path(), base::Logger::Discard());
  }
  // Left to the tests, because some begin with Discord unconfigured. The channel is given as a
  // mention, <#123456789012>, and the bare number must appear in the posted path.
  void Configure() {
    ASSERT_TRUE(integrations->discord()
                    .update(Map{{"bot_token", "bot-secret"}, {"channels", Map{{"autostart", "<#123456789012>"}}}})
                    .has_value());
  }
  void TearDown() override {
    // The routes hold a plain pointer to the manager, so the HTTP server must be stopped before
    // the manager is destroyed.
    LobbyRoutesTest::TearDown();
    integrations.reset();
  }
  testing::TempDir state;
  // Keeps state files out of the user's own folder. Its initialiser uses state, which therefore
  // has to be declared first.
  testing::ScopedEnv stateEnv{"XDG_STATE_HOME", state.path().string()};
  FakeDiscord discord;
  std::unique_ptr<testing::ScopedEnv> discordEnv;
  std::unique_ptr<integrations::IntegrationManager> integrations;
};

// Walks through the checks in the route's order: no Discord setup, no game, success in both
// command forms, then a post that Discord refuses.
TEST_F(DiscordRoutesTest, ScheduleAutostart) {
  StartRoutes(true, integrations.get());
  auto a = Post("/schedule_autostart", "{}");
  EXPECT_EQ(a.body, R"({"message":"Discord未設定のためオートスタートを送信できません。","success":false})"
                    "\n");
  Configure();
  a = Post("/schedule_autostart", "{}");
  // With Discord configured the first check passes, and the missing game becomes the reason for
  // the failure.
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.json["message"], Value("WebSocket未接続のためロビートークンを取得できません。"));

  ConnectGame();
  game->Reply("customMatch_GetLobbyPlayers", "CustomMatch_LobbyPlayers", Map{{"playerToken", "ABC123"}});
  a = Post("/schedule_autostart", "{}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"({"message":"既定のコマンドでオートスタートを送信しました","playerToken":"ABC123","success":true})"
            "\n");
  // The four channel, team and time values select the long command and its different success text.
  a = Post("/schedule_autostart",
           R"({"lobby_channel_name":"main","min_max_teams":2,"min_max_team_size":3,"time_to_wait":60,"keep_autostart":true})");
  EXPECT_EQ(a.json["message"], Value("オートスタートをスケジュールしました"));
  auto posts = discord.Posts();
  // Two posts for two successes: the attempts that failed earlier must not have posted anything.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].path, "/api/v10/channels/123456789012/messages");
  EXPECT_EQ(posts[0].auth, "Bot bot-secret");
  // The short form has the token and the keep flag, false by default. The long form below adds the
  // four values and an empty private message.
  EXPECT_EQ(posts[0].body, R"({"content":"!schedule_autostart \"ABC123\" false"})");
  EXPECT_EQ(posts[1].body, R"({"content":"!schedule_autostart \"main\" 2 3 60 \"ABC123\" \"\" true"})");

  discord.status = 403;
  a = Post("/schedule_autostart", "{}");
  // Discord's 403 is not passed through; the route reports a failed post as 502.
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body,
            R"({"message":"Discordへのオートスタート送信に失敗しました。設定とBot権限を確認してください。","success":false})"
            "\n");
}

// Checks that the token reply depends on the game alone, whether Discord is configured,
// unconfigured or failing.
TEST_F(DiscordRoutesTest, LobbyTokenIsAnsweredAndPosted) {
  StartRoutes(true, integrations.get());
  ConnectGame();
  Configure();
  // The game is connected but has no lobby: no code within the wait.
  auto none = Post("/send_discord_token");
  // Discord is configured at this point, so the empty post list shows that nothing is sent without
  // a code.
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "{}\n");
  EXPECT_TRUE(discord.Posts().empty());
  // An empty bot token makes the configuration incomplete again, while the autostart channel was
  // not part of this update.
  ASSERT_TRUE(integrations->discord().update(Map{{"bot_token", ""}}).has_value());

  game->Reply("customMatch_GetLobbyPlayers", "CustomMatch_LobbyPlayers", Map{{"playerToken", "XYZ"}});
  auto a = Post("/send_discord_token");
  EXPECT_EQ(a.body, "{\"key\":\"XYZ\"}\n");
  EXPECT_TRUE(discord.Posts().empty());  // Discord not configured
  Configure();
  discord.status = 500;  // a failed post does not change the reply
  a = Post("/send_discord_token");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"key\":\"XYZ\"}\n");
  auto posts = discord.Posts();
  // Of the three calls, only the one with both a code and a full Discord setup posted. The failed
  // attempt is counted because the fake records a request before answering it.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"content":"!schedule_autostart \"XYZ\" false"})");
}

}  // namespace
}  // namespace velmora::httpapi
