#include "app/road.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/compose.h"
#include "autocamera/autocamera.h"
#include "base/assets.h"
#include "base/convert.h"
#include "database/database.h"
#include "integrations/manager.h"
#include "liveapi/schema.h"
#include "liveapi/server.h"
#include "matchstate/session.h"
#include "rawlog/rawlog.h"
#include "store/store.h"
#include "tests/support/testsupport.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;

liveapi::Event Ev(const std::string& type, base::Map data = {}) {
  liveapi::Event e;
  e.Type = type;
  e.Kind = liveapi::EventTypeOf(type);
  e.Data = std::move(data);
  return e;
}

// A recorder over the database, with its recovery file in dir.
std::shared_ptr<matchstate::Session> NewRecorder(std::shared_ptr<database::DB> db, const fs::path& dir) {
  return std::make_shared<matchstate::Session>(std::move(db), base::Logger::Discard(), std::chrono::seconds(5),
                                               matchstate::RecoveryStore(dir / "recovery" / "pending_match.json"));
}

// Every sink sees every event, in the order the sinks were added, whatever the sinks
// before it returned; the errors come back joined in sink order.
TEST(EventRoadTest, EverySinkSeesEveryEventInRoadOrder) {
  std::vector<std::string> seen;
  EventRoad road;
  for (std::string name : {"first", "second", "third"}) {
    road.Add(name, [&seen, name](const base::Context&, const liveapi::Event& ev) -> base::Status {
      seen.push_back(name + " " + ev.Type);
      if (name != "third" && ev.Type == "rtech.liveapi.PlayerKilled") return base::Fail(base::Error(name + " failed"));
      return {};
    });
  }
  EXPECT_EQ(road.Names(), (std::vector<std::string>{"first", "second", "third"}));

  auto ctx = base::Context::Background();
  EXPECT_TRUE(road.Deliver(ctx, Ev("rtech.liveapi.MatchSetup")));
  base::Status st = road.Deliver(ctx, Ev("rtech.liveapi.PlayerKilled"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "first failed\nsecond failed");
  EXPECT_EQ(seen, (std::vector<std::string>{"first rtech.liveapi.MatchSetup", "second rtech.liveapi.MatchSetup",
                                            "third rtech.liveapi.MatchSetup", "first rtech.liveapi.PlayerKilled",
                                            "second rtech.liveapi.PlayerKilled", "third rtech.liveapi.PlayerKilled"}));
}

// A sink that holds the rest of the road while it is busy: the sinks after it see the
// event once the held rest runs, and a sink that says it is not busy is not asked to
// hold (the rest runs at once).
TEST(EventRoadTest, ABusySinkHoldsTheRestAndAnIdleOneIsNotAsked) {
  std::vector<std::string> seen;
  std::vector<std::function<void()>> held;
  bool busy = false;
  int asked = 0;
  EventRoad road;
  road.Add(
      "holder", [&](const base::Context&, const liveapi::Event& ev) -> base::Status {
        seen.push_back("holder " + ev.Type);
        return {};
      },
      [&](std::function<void()> rest) {
        ++asked;
        held.push_back(std::move(rest));
        return true;
      },
      [&] { return busy; });
  road.Add("after", [&](const base::Context&, const liveapi::Event& ev) -> base::Status {
    seen.push_back("after " + ev.Type + (ev.Raw.empty() ? "" : " raw"));
    return {};
  });
  auto ctx = base::Context::Background();
  liveapi::Event idle = Ev("rtech.liveapi.PlayerKilled");
  idle.Raw = "bytes";
  EXPECT_TRUE(road.Deliver(ctx, idle));
  busy = true;
  liveapi::Event setup = Ev("rtech.liveapi.MatchSetup");
  setup.Raw = "bytes";
  EXPECT_TRUE(road.Deliver(ctx, setup));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"holder rtech.liveapi.PlayerKilled", "after rtech.liveapi.PlayerKilled raw",
                                            "holder rtech.liveapi.MatchSetup"}));
  ASSERT_EQ(held.size(), 1u);
  held[0]();
  EXPECT_EQ(seen.back(), "after rtech.liveapi.MatchSetup");  // the held rest sees no received bytes
}

// The program's road: the raw event log, the recorder, the camera and the overlays, in
// this order. A recorder that fails (here: its database is closed, which its worker
// finds) is reported as the game link reports a failed road, "record match event:
// ...", and the raw log has the event all the same.
TEST(EventRoadTest, ProgramRoadRunsRawLogRecorderCameraOverlays) {
  velmora::testing::TempDir dir;
  auto ctx = base::Context::Background();
  auto db = database::Open(ctx, (dir / "match_data.db").string());
  ASSERT_TRUE(db) << db.error().Text();
  auto session = NewRecorder(*db, dir.path());
  auto raw = rawlog::New(dir / "logs", base::Logger::Discard());
  ASSERT_TRUE(raw) << raw.error().Text();
  httpapi::Services services;
  services.config.ConfigDir = (dir / "config").string();
  fs::create_directories(services.config.ConfigDir);
  services.db = *db;
  services.matches = session;
  auto log = base::Logger::Memory();
  services.logger = log;
  ASSERT_TRUE(composeServices(services));
  auto road = newEventRoad(*raw, services);
  EXPECT_EQ(road->Names(),
            (std::vector<std::string>{"raw event log", "match recorder", "automatic camera", "overlays"}));

  ASSERT_TRUE((*db)->Close());
  base::Status st = road->Deliver(
      ctx, Ev("rtech.liveapi.MatchSetup", base::Map{{"timestamp", int64_t{1700000000}}, {"serverId", "road"}}));
  EXPECT_TRUE(st);
  session->Flush();
  std::string failure;
  for (const auto& l : log->Lines())
    if (l.find("LiveAPI event handler failed") != std::string::npos) failure = l;
  EXPECT_NE(failure.find("type=rtech.liveapi.MatchSetup"), std::string::npos) << failure;
  EXPECT_NE(failure.find("record match event: create match: "), std::string::npos) << failure;
  EXPECT_EQ(session->Lifecycle(), matchstate::kLifecycleInactive);

  size_t lines = 0;
  for (const auto& e : fs::directory_iterator(dir / "logs")) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) lines += line.find("rtech.liveapi.MatchSetup") != std::string::npos;
  }
  EXPECT_EQ(lines, 1u);
  (*raw)->Close();
  services.integrations->stopBackground();
}

// A game that completes the WebSocket handshake and then never reads again: once the
// socket buffers are full, every write to it stalls. The socket, or -1.
int StuckGame(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string reply;
  char c;
  while (reply.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) reply.push_back(c);
  if (reply.find(" 101 ") == std::string::npos) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The camera's request goes on the game link's write queue: while a write to the game
// is stuck, the camera still takes its decision, and the road goes on to the recorder
// with the next events.
TEST(EventRoadTest, AStuckCameraRequestDoesNotHoldUpTheRecorder) {
  velmora::testing::TempDir dir;
  auto ctx = base::Context::Background();
  auto db = database::Open(ctx, (dir / "match_data.db").string());
  ASSERT_TRUE(db) << db.error().Text();
  auto session = NewRecorder(*db, dir.path());
  auto schema = liveapi::loadSchema(base::Asset("proto/events.pb").value_or(std::string_view()));
  ASSERT_TRUE(schema) << schema.error().Text();
  liveapi::Server link(*schema, std::make_shared<store::Store>(), base::Logger::Discard());
  int port = velmora::testing::FreePort();
  std::thread serving([&] { (void)link.Serve(ctx, "127.0.0.1:" + std::to_string(port)); });
  int game = -1;
  ASSERT_TRUE(velmora::testing::Eventually([&] { return (game = StuckGame(port)) >= 0; }));
  ASSERT_TRUE(velmora::testing::Eventually([&] { return link.ConnectedCount() == 1; }));
  // A message far larger than the socket buffers keeps the write queue busy.
  ASSERT_TRUE(link.QueueRequest(std::string(64 << 20, 'x'), std::chrono::seconds(60)));

  httpapi::Services services;
  services.config.ConfigDir = (dir / "config").string();
  fs::create_directories(services.config.ConfigDir);
  std::ofstream(dir / "config" / "auto_camera_settings.json") << R"({"enabled": true})";
  services.db = *db;
  services.matches = session;
  services.liveAPI = &link;
  ASSERT_TRUE(composeServices(services));
  auto road = newEventRoad(nullptr, services);

  auto player = [](const std::string& hash, int64_t team) {
    return base::Value(base::Map{{"nucleusHash", hash}, {"name", hash}, {"teamId", team}});
  };
  ASSERT_TRUE(road->Deliver(ctx, Ev("rtech.liveapi.MatchSetup",
                                    base::Map{{"timestamp", int64_t{1700000000}}, {"serverId", "stuck"}})));
  ASSERT_TRUE(road->Deliver(ctx, Ev("rtech.liveapi.PlayerDamaged",
                                    base::Map{{"timestamp", int64_t{1700000010}},
                                              {"attacker", player("a1", 2)},
                                              {"victim", player("b1", 3)},
                                              {"damageInflicted", 40}})));
  // The setup's row is the recorder's worker's; the camera sees the events after it.
  session->Flush();
  // The camera chose the attacker and handed its request on.
  base::Value pending = base::member(services.camera->Status(), "pending_switch");
  ASSERT_TRUE(pending.IsMap());
  EXPECT_EQ(base::textOrEmpty(base::member(pending.AsMap(), "player_hash")), "a1");
  // The next event reaches the recorder while the write to the game is still stuck.
  ASSERT_TRUE(road->Deliver(ctx, Ev("rtech.liveapi.PlayerKilled",
                                    base::Map{{"timestamp", int64_t{1700000011}},
                                              {"attacker", player("a1", 2)},
                                              {"victim", player("b1", 3)}})));
  auto held = session->LiveSnapshot();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Players.at("a1").Kills, 1);
  EXPECT_EQ(link.ConnectedCount(), 1);

  ::close(game);  // the stuck write fails and drops the game
  ASSERT_TRUE(velmora::testing::Eventually([&] { return link.ConnectedCount() == 0; }));
  auto [closeCtx, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(5));
  (void)link.Close(closeCtx);
  cancel.Cancel();
  serving.join();
  services.integrations->stopBackground();
}

// While the recorder's worker waits for a database another program has locked, the
// road goes on: the sink before the recorder has every event at once; the sinks after
// it get each event once the recorder has applied it, in arrival order; after that the
// road runs straight through again.
TEST(EventRoadTest, SinksAfterABusyRecorderSeeEachEventAfterIt) {
  velmora::testing::TempDir dir;
  auto ctx = base::Context::Background();
  auto db = database::Open(ctx, (dir / "match_data.db").string());
  ASSERT_TRUE(db) << db.error().Text();
  auto session = NewRecorder(*db, dir.path());
  std::mutex mu;
  std::vector<std::string> before, after;
  EventRoad road;
  road.Add("before", [&](const base::Context&, const liveapi::Event& ev) {
    std::lock_guard lk(mu);
    before.push_back(ev.Type);
    return base::Status();
  });
  road.Add(
      "recorder", [&](const base::Context& c, const liveapi::Event& ev) { return session->Handle(c, ev); },
      [&](std::function<void()> rest) { return session->RunAfterLastEvent(std::move(rest)); });
  road.Add("after", [&](const base::Context&, const liveapi::Event& ev) {
    auto held = session->LivePlayers();
    std::string kills = "none";
    if (held && held->Players.contains("a")) kills = std::to_string(held->Players.at("a").Kills);
    std::lock_guard lk(mu);
    after.push_back(ev.Type + (held && held->MatchID > 0 ? " held " : " - ") + kills);
    return base::Status();
  });
  auto player = [](const std::string& hash, int64_t team) {
    return base::Value(base::Map{{"nucleusHash", hash}, {"name", hash}, {"teamId", team}});
  };
  auto kill = [&](int64_t t, const std::string& victim) {
    return Ev("rtech.liveapi.PlayerKilled",
              base::Map{{"timestamp", t}, {"attacker", player("a", 2)}, {"victim", player(victim, 3)}});
  };

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir / "match_data.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
  EXPECT_TRUE(road.Deliver(ctx, Ev("rtech.liveapi.MatchSetup",
                                   base::Map{{"timestamp", int64_t{1700000000}}, {"serverId", "busy"}})));
  EXPECT_TRUE(road.Deliver(ctx, kill(1700000001, "b")));
  EXPECT_TRUE(road.Deliver(ctx, kill(1700000002, "c")));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(before.size(), 3u);
    EXPECT_TRUE(after.empty());
  }
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  session->Flush();
  EXPECT_TRUE(road.Deliver(ctx, kill(1700000003, "d")));
  std::lock_guard lk(mu);
  EXPECT_EQ(after, (std::vector<std::string>{"rtech.liveapi.MatchSetup held none", "rtech.liveapi.PlayerKilled held 1",
                                             "rtech.liveapi.PlayerKilled held 2", "rtech.liveapi.PlayerKilled held 3"}));
}

}  // namespace
}  // namespace velmora::app
