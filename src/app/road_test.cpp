#include "app/road.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/compose.h"
#include "database/database.h"
#include "httpapi/integration_manager.h"
#include "matchstate/session.h"
#include "rawlog/rawlog.h"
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

// The program's road: the raw event log, the recorder, the camera and the overlays, in
// this order. A recorder that fails (here: its database is closed) is reported as
// "record match event: ..." and the raw log has the event all the same.
TEST(EventRoadTest, ProgramRoadRunsRawLogRecorderCameraOverlays) {
  velmora::testing::TempDir dir;
  auto ctx = base::Context::Background();
  auto db = database::Open(ctx, (dir / "match_data.db").string());
  ASSERT_TRUE(db) << db.error().Text();
  auto session = std::make_shared<matchstate::Session>(
      *db, base::Logger::Discard(), std::chrono::seconds(5),
      matchstate::RecoveryStore(dir / "recovery" / "pending_match.json"));
  auto raw = rawlog::New(dir / "logs", base::Logger::Discard());
  ASSERT_TRUE(raw) << raw.error().Text();
  httpapi::Services services;
  services.config.ConfigDir = (dir / "config").string();
  fs::create_directories(services.config.ConfigDir);
  services.db = *db;
  services.matches = session;
  ASSERT_TRUE(composeServices(services));
  auto road = newEventRoad(*raw, services);
  EXPECT_EQ(road->Names(),
            (std::vector<std::string>{"raw event log", "match recorder", "automatic camera", "overlays"}));

  ASSERT_TRUE((*db)->Close());
  base::Status st = road->Deliver(
      ctx, Ev("rtech.liveapi.MatchSetup", base::Map{{"timestamp", int64_t{1700000000}}, {"serverId", "road"}}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("record match event: create match: ")) << st.error().Text();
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

}  // namespace
}  // namespace velmora::app
