#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/json.h"
#include "overlay/hub.h"
#include "overlay/notices.h"
#include "overlay/settings.h"
#include "tests/support/scheduler_gate.h"
#include "tests/support/testsupport.h"

namespace velmora::overlay {
namespace {

using namespace std::chrono_literals;
using base::Map;
using testing::J;
using testing::ReadFileOrEmpty;
using testing::TempDir;
using testing::WriteFileOrDie;

const char* kDefaultFile = R"({
  "observer_hash": "",
  "observer_name": "",
  "saved_observers": null,
  "event_notifications": true,
  "live_team_standings": true,
  "live_player_stats": true,
  "latest_match_summary": true,
  "latest_weapon_stats": true,
  "latest_item_stats": true,
  "live_team_limit": 12,
  "live_player_limit": 10,
  "latest_weapon_limit": 8,
  "latest_item_limit": 8,
  "refresh_seconds": 5,
  "hud_tracker": true,
  "hud_match_bar": true,
  "hud_player": true,
  "hud_inventory": true,
  "hud_toasts": true,
  "hud_side": "left",
  "hud_scale": 100,
  "hud_accent": "#ff4655",
  "hud_total_games": 0,
  "hud_match_point": 0
}
)";

TEST(OverlaySettings, FirstStartWritesTheDefaultsInKeyOrder) {
  TempDir dir;
  auto path = dir / "cfg" / kSettingsFileName;
  auto hub = Hub::New(path, base::Logger::Discard());
  EXPECT_EQ(ReadFileOrEmpty(path), kDefaultFile);
  EXPECT_EQ(hub->SettingsCopy(), defaultOverlaySettings());
  EXPECT_EQ((std::filesystem::status(path).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(OverlaySettings, LoadNormalisesAndKeepsTheFileText) {
  TempDir dir;
  auto path = dir / kSettingsFileName;
  const std::string text =
      R"({"LIVE_TEAM_LIMIT": 0, "refresh_seconds": 1, "hud_scale": 300, "hud_side": "Right", "hud_accent": "red",)"
      R"( "observer_hash": "  abc ", "hud_total_games": -4, "live_player_limit": "x", "unknown": 1,)"
      R"( "hud_match_point": null, "saved_observers": [{"nucleus_hash": "h1", "name": "Obs"}]})";
  WriteFileOrDie(path, text);
  auto s = Hub::New(path, base::Logger::Discard())->SettingsCopy();
  EXPECT_EQ(s.LiveTeamLimit, 12);
  EXPECT_EQ(s.RefreshSeconds, 2);
  EXPECT_EQ(s.HudScale, 125);
  EXPECT_EQ(s.HudSide, "left");
  EXPECT_EQ(s.HudAccent, "#ff4655");
  EXPECT_EQ(s.ObserverHash, "abc");
  EXPECT_EQ(s.HudTotalGames, 0);
  EXPECT_EQ(s.LivePlayerLimit, 10);  // a value of the wrong kind keeps its default
  EXPECT_EQ(s.HudMatchPoint, 0);
  ASSERT_TRUE(s.SavedObservers);
  EXPECT_EQ(*s.SavedObservers, (std::vector<ObserverOption>{{"h1", "Obs", "", ""}}));
  EXPECT_EQ(ReadFileOrEmpty(path), text);
}

// An existing file that cannot be read or decoded is never replaced: the saved
// observers in it are what the operator's browser sources depend on.
TEST(OverlaySettings, UnreadableOrUndecodableFileKeepsItsBytes) {
  TempDir dir;
  auto bad = dir / "bad.json";
  WriteFileOrDie(bad, "{\"saved_observers\": [{\"nucleus_hash\": \"h\"");
  auto logger = base::Logger::Memory();
  EXPECT_EQ(Hub::New(bad, logger)->SettingsCopy(), defaultOverlaySettings());
  EXPECT_EQ(ReadFileOrEmpty(bad), "{\"saved_observers\": [{\"nucleus_hash\": \"h\"");
  ASSERT_EQ(logger->Lines().size(), 1u);
  EXPECT_NE(logger->Lines()[0].find("running on defaults"), std::string::npos);

  // A folder in the file's place cannot be read.
  auto folder = dir / "folder.json";
  std::filesystem::create_directories(folder / "inside");
  EXPECT_EQ(Hub::New(folder, logger)->SettingsCopy(), defaultOverlaySettings());
  EXPECT_TRUE(std::filesystem::is_directory(folder / "inside"));
  EXPECT_EQ(logger->Lines().size(), 2u);
}

TEST(OverlaySettings, StrictDecodeRefusesValuesOfTheWrongKind) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"live_player_limit": "5"})", false}, {R"({"live_player_limit": 5.5})", false},
      {R"({"live_player_limit": 1e2})", false}, {R"({"hud_tracker": 1})", false},
      {R"({"hud_side": 3})", false},           {R"({"live_player_limit": 7, "Hud_Tracker": false})", true},
      {R"({"hud_side": null})", true},         {R"({"other": [1]})", true},
  };
  for (const auto& c : cases) {
    Settings s;
    auto st = decodeSettingsOver(s, J(c.body).AsMap(), true);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.body;
  }
  Settings s;
  ASSERT_TRUE(decodeSettingsOver(s, J(R"({"live_player_limit": 7, "Hud_Tracker": false})").AsMap(), true));
  EXPECT_EQ(s.LivePlayerLimit, 7);
  EXPECT_FALSE(s.HudTracker);
}

TEST(OverlaySettings, NormalisationTable) {
  struct Case {
    int64_t in, limit, refresh, scale, total, matchPoint;
  } cases[] = {
      {0, 12, 5, 100, 0, 0}, {-3, 1, 2, 80, 0, 0}, {31, 30, 31, 80, 30, 31}, {1000, 30, 60, 125, 30, 999},
  };
  for (const auto& c : cases) {
    Settings s;
    s.LiveTeamLimit = s.RefreshSeconds = s.HudScale = s.HudTotalGames = s.HudMatchPoint = c.in;
    s.HudSide = "right";
    s.HudAccent = "#A0b1C2";
    auto n = normalizeOverlay(s);
    EXPECT_EQ(n.LiveTeamLimit, c.limit) << c.in;
    EXPECT_EQ(n.RefreshSeconds, c.refresh) << c.in;
    EXPECT_EQ(n.HudScale, c.scale) << c.in;
    EXPECT_EQ(n.HudTotalGames, c.total) << c.in;
    EXPECT_EQ(n.HudMatchPoint, c.matchPoint) << c.in;
    EXPECT_EQ(n.HudSide, "right");
    EXPECT_EQ(n.HudAccent, "#A0b1C2");
  }
}

// A connection for the hub: its own write queue of kClientQueue messages, emptied in
// order by its writer, which records what it writes; writes can be held.
class FakeConn : public overlay::Socket {
 public:
  FakeConn() : writer_([this] { writeQueued(); }) {}
  ~FakeConn() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    writer_.join();
  }
  bool Read(const base::Context& ctx) override {
    std::unique_lock lk(mu_);
    auto id = ctx.OnDone([this] { cv_.notify_all(); });
    cv_.wait(lk, [&] { return closed_ || ctx.Done(); });
    lk.unlock();
    ctx.RemoveCallback(id);
    return false;
  }
  Queued Enqueue(const std::shared_ptr<const std::string>& text) override {
    std::lock_guard lk(mu_);
    if (closed_) return Queued::Closed;
    if (queue_.size() >= overlay::kClientQueue) return Queued::Full;
    queue_.push_back(text);
    cv_.notify_all();
    return Queued::Yes;
  }
  void Close(int code) override {
    std::lock_guard lk(mu_);
    if (!closed_) closeCode_ = code;
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  bool WaitWriting(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return writing_ >= n; });
  }
  bool WaitWritten(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return written_.size() >= n; });
  }
  std::vector<std::string> Written() {
    std::lock_guard lk(mu_);
    return written_;
  }
  int CloseCode() {
    std::lock_guard lk(mu_);
    return closeCode_;
  }

 private:
  // Takes the queued messages one after the other; a held write times out as a stuck
  // network write does, ending the connection.
  void writeQueued() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || closed_ || !queue_.empty(); });
      if (stop_ || closed_) return;
      auto text = std::move(queue_.front());
      queue_.pop_front();
      ++writing_;
      cv_.notify_all();
      if (!cv_.wait_for(lk, overlay::kWriteLimit, [&] { return !hold_ || closed_ || stop_; })) {
        closed_ = true;
        cv_.notify_all();
        return;
      }
      if (closed_ || stop_) return;
      written_.push_back(*text);
      cv_.notify_all();
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool closed_ = false;
  bool hold_ = false;
  bool stop_ = false;
  int writing_ = 0;
  int closeCode_ = 0;
  std::vector<std::string> written_;
  std::thread writer_;  // last: starts once the rest is there
};

struct Served {
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>();
  std::thread thread;
  Served(Hub& hub, int channel) {
    size_t before = hub.ClientCount(channel);
    thread = std::thread([&hub, c = conn, channel] { hub.Serve(base::Context::Background(), c, channel); });
    velmora::testing::Eventually([&] { return hub.ClientCount(channel) != before; });
  }
  ~Served() {
    conn->Close(1000);
    thread.join();
  }
};

TEST(OverlayHub, AStalledClientIsDroppedWhenItsQueueIsFull) {
  TempDir dir;
  auto logger = base::Logger::Memory();
  auto hub = Hub::New(dir / kSettingsFileName, logger);
  Served slow(*hub, 0);
  Served fast(*hub, 0);
  Served other(*hub, 2);
  slow.conn->Hold();
  hub->Broadcast(Map{{"type", "n"}, {"i", 0}}, 0);
  ASSERT_TRUE(slow.conn->WaitWriting(1));  // its writer holds the first message
  // The other client keeps up: each broadcast waits until it was written there.
  for (int i = 1; i <= 32; ++i) {
    hub->Broadcast(Map{{"type", "n"}, {"i", i}}, 5);  // 5 goes to channel 0
    ASSERT_TRUE(fast.conn->WaitWritten(static_cast<size_t>(i) + 1));
  }
  EXPECT_EQ(hub->ClientCount(0), 2u);
  EXPECT_TRUE(logger->Lines().empty());
  hub->Broadcast(Map{{"type", "n"}, {"i", 33}}, 0);  // the 33rd finds the queue full
  EXPECT_EQ(hub->ClientCount(0), 1u);
  ASSERT_EQ(logger->Lines().size(), 1u);
  EXPECT_NE(logger->Lines()[0].find("overlay client fell behind and was disconnected"), std::string::npos);
  EXPECT_NE(logger->Lines()[0].find("channel=0"), std::string::npos);
  ASSERT_TRUE(fast.conn->WaitWritten(34));
  EXPECT_EQ(fast.conn->Written()[33], R"({"i":33,"type":"n"})");
  EXPECT_TRUE(other.conn->Written().empty());
  // The stuck write gives up after its time limit; the connection is closed.
  slow.thread.join();
  slow.thread = std::thread([] {});
  EXPECT_TRUE(slow.conn->Closed());
}

// A connection with its own write queue: takes what the hub queues until its room
// is used up or it has ended.
class QueueingConn : public FakeConn {
 public:
  explicit QueueingConn(size_t room) : room_(room) {}
  Queued Enqueue(const std::shared_ptr<const std::string>& text) override {
    if (Closed()) return Queued::Closed;
    std::lock_guard lk(mu_);
    if (ended_) return Queued::Closed;
    if (queued_.size() >= room_) return Queued::Full;
    queued_.push_back(text);
    return Queued::Yes;
  }
  // The connection ends on its own (the peer went away); Read has not noticed yet.
  void End() {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  std::vector<std::shared_ptr<const std::string>> Queued_() {
    std::lock_guard lk(mu_);
    return queued_;
  }

 private:
  std::mutex mu_;
  size_t room_;
  bool ended_ = false;
  std::vector<std::shared_ptr<const std::string>> queued_;
};

// Connections with their own queue get the broadcast's one encoding, shared, on the
// caller's thread; one whose queue is full is closed and dropped with the warning,
// one that has ended leaves without it, the others go on.
TEST(OverlayHub, ConnectionsWithTheirOwnQueueShareEachMessage) {
  TempDir dir;
  auto logger = base::Logger::Memory();
  auto hub = Hub::New(dir / kSettingsFileName, logger);
  auto roomy = std::make_shared<QueueingConn>(100), tight = std::make_shared<QueueingConn>(2),
       leaving = std::make_shared<QueueingConn>(100);
  std::vector<std::thread> served;
  for (auto c : {roomy, tight, leaving}) {
    size_t before = hub->ClientCount(0);
    served.emplace_back([&hub, c] { hub->Serve(base::Context::Background(), c, 0); });
    velmora::testing::Eventually([&] { return hub->ClientCount(0) != before; });
  }
  hub->Broadcast(Map{{"i", 0}}, 0);
  hub->Broadcast(Map{{"i", 1}}, 0);
  leaving->End();
  hub->Broadcast(Map{{"i", 2}}, 0);  // tight is full, leaving has ended
  EXPECT_EQ(hub->ClientCount(0), 1u);
  ASSERT_EQ(logger->Lines().size(), 1u);
  EXPECT_NE(logger->Lines()[0].find("overlay client fell behind and was disconnected"), std::string::npos);
  EXPECT_EQ(tight->CloseCode(), 1000);
  EXPECT_EQ(leaving->CloseCode(), 0);
  auto all = roomy->Queued_();
  ASSERT_EQ(all.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*all[i], "{\"i\":" + std::to_string(i) + "}");
  EXPECT_EQ(all[0], tight->Queued_()[0]);  // one encoding for every client
  EXPECT_EQ(all[1], leaving->Queued_()[1]);
  leaving->Close(1000);
  roomy->Close(1000);
  for (auto& t : served) t.join();
  EXPECT_EQ(hub->ClientCount(0), 0u);
}

TEST(OverlayHub, ClosedClientLeavesItsSet) {
  TempDir dir;
  auto hub = Hub::New(dir / kSettingsFileName, base::Logger::Discard());
  for (int i = 0; i < 1000; ++i) {
    Served s(*hub, i % 3);
  }
  for (int c = 0; c < 3; ++c) EXPECT_EQ(hub->ClientCount(c), 0u);
}

TEST(OverlayHub, HUDSignalIsDebounced) {
  TempDir dir;
  auto hub = Hub::New(dir / kSettingsFileName, base::Logger::Discard());
  Served hud(*hub, 2);
  auto clock = std::make_shared<velmora::testing::ManualClock>();
  hub->SetClockForTesting([clock] { return clock->Now(); });
  hub->SignalHUD();
  ASSERT_TRUE(hud.conn->WaitWritten(1));
  // Signals spread over the quiet period (on the hub's clock) still give one more
  // update, once the rest of the gap has passed; the timers' thread is held while the
  // test looks, so that none comes early however slow the machine is.
  std::chrono::steady_clock::time_point second;
  {
    velmora::testing::SchedulerGate gate;
    clock->Advance(100ms);
    second = std::chrono::steady_clock::now();
    hub->SignalHUD();
    clock->Advance(100ms);
    hub->SignalHUD();
    EXPECT_EQ(hud.conn->Written().size(), 1u);
  }
  hub->WaitHUDIdle();
  auto elapsed = std::chrono::steady_clock::now() - second;
  ASSERT_TRUE(hud.conn->WaitWritten(2));
  EXPECT_EQ(hud.conn->Written(), (std::vector<std::string>{R"({"type":"hud_update"})", R"({"type":"hud_update"})"}));
  EXPECT_GE(elapsed, 400ms) << "the rest of the gap after the second signal";
}

liveapi::Event Ev(std::string type, std::string data) {
  liveapi::Event e;
  e.Type = std::move(type);
  e.Data = J(data, base::NumberMode::Int64OrDouble).AsMap();
  return e;
}

TEST(OverlayNotices, SingleEventNotices) {
  struct Case {
    const char* type;
    const char* data;
    const char* want;  // the notice without timestamp and duration
  } cases[] = {
      {"rtech.liveapi.PlayerKilled",
       R"({"awardedTo": {"name": "A", "teamName": "Red"}, "attacker": {"name": "B"}, "victim": {"name": "V"}})",
       R"({"type":"kill","title":"キル","message":"A が V を撃破","player_name":"A","team_name":"Red","accent":"gold"})"},
      {"rtech.liveapi.PlayerKilled", R"({"awardedTo": {}, "attacker": {"name": "B", "teamName": "Blue"}})",
       R"({"type":"kill","title":"キル","message":"B が 不明 を撃破","player_name":"B","team_name":"Blue","accent":"gold"})"},
      {"rtech.liveapi.PlayerKilled", R"({})",
       R"({"type":"kill","title":"キル","message":"不明 が 不明 を撃破","player_name":"不明","team_name":"不明","accent":"gold"})"},
      {"rtech.liveapi.SquadEliminated", R"({"players": []})",
       R"({"type":"squad_eliminated","title":"チーム全滅","message":"チームが全滅","accent":"red"})"},
      {"rtech.liveapi.SquadEliminated", R"({"players": [{"teamId": 5, "teamName": "Wolves"}], "placement": 4})",
       R"({"type":"squad_eliminated","title":"Wolves 全滅","message":"Wolves が全滅（4位）","team_name":"Wolves","placement":4,"accent":"red"})"},
      {"rtech.liveapi.SquadEliminated", R"({"players": [7]})",
       R"({"type":"squad_eliminated","title":"チーム -1 全滅","message":"チーム -1 が全滅","team_name":"チーム -1","accent":"red"})"},
      {"rtech.liveapi.PlayerRespawnTeam", R"({"player": {"name": "R"}})",
       R"({"type":"respawn","title":"リスポーン","message":"R がチームメイトをリスポーン","accent":"cyan"})"},
  };
  for (const auto& c : cases) {
    auto n = eventNotice(Ev(c.type, c.data), nullptr, 42);
    ASSERT_TRUE(n) << c.type;
    EXPECT_EQ(n->at("timestamp"), base::Value(42));
    EXPECT_EQ(n->at("duration"), base::Value(5200));
    n->erase("timestamp");
    n->erase("duration");
    EXPECT_EQ(base::WriteJSON(*n), base::WriteJSON(J(c.want))) << c.data;
  }
  EXPECT_FALSE(eventNotice(Ev("rtech.liveapi.RingStartClosing", "{}"), nullptr, 1));
}

TEST(OverlayNotices, EliminationTakesThePlacementFromTheLiveMatch) {
  matchstate::Snapshot snap;
  snap.MatchID = 9;
  matchstate::Player p;
  p.TeamID = 4;
  p.FinalPlacement = 3;
  snap.Players["h"] = p;
  auto n = eventNotice(Ev("rtech.liveapi.SquadEliminated", R"({"players": [{"teamId": 4}]})"),
                       [&] { return std::optional(snap); }, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->at("placement"), base::Value(3));
  std::string label = hudTeamLabel("", 4, &snap);
  EXPECT_EQ(n->at("message"), base::Value(label + " が全滅（3位）"));
}

TEST(OverlayNotices, TestNotices) {
  auto kill = testNotice("kill", 1);
  EXPECT_EQ(kill.at("type"), base::Value("kill"));
  EXPECT_EQ(kill.at("title"), base::Value("チーム 1 全滅"));
  auto leader = testNotice("kill_leader", 1);
  EXPECT_EQ(leader.at("message"), base::Value("Test_Player がキルリーダー / 7キル"));
  EXPECT_EQ(leader.at("kills"), base::Value(7));
  EXPECT_EQ(leader.at("team_name"), base::Value("チーム 1"));
  EXPECT_EQ(testNotice("", 1).at("type"), base::Value("squad_eliminated"));
  EXPECT_EQ(testNotice("respawn", 1).at("accent"), base::Value("cyan"));
  EXPECT_EQ(testNotice("kill_milestone", 1).at("kills"), base::Value(5));
}

TEST(OverlayNotices, RingNotice) {
  TempDir dir;
  auto hub = Hub::New(dir / kSettingsFileName, base::Logger::Discard());
  auto ring = hudNotices(*hub, Ev("rtech.liveapi.RingStartClosing", R"({"stage": 2, "shrinkDuration": 90.7})"), {},
                         Feeds{}, 1);
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].at("title"), base::Value("リング 2 縮小開始"));
  EXPECT_EQ(ring[0].at("message"), base::Value("1:30 で縮小完了"));
  EXPECT_EQ(ring[0].at("duration_seconds"), base::Value(90));
  auto plain = hudNotices(*hub, Ev("rtech.liveapi.RingStartClosing", R"({"stage": 1})"), {}, Feeds{}, 1);
  EXPECT_EQ(plain[0].at("message"), base::Value("リングの縮小が始まりました"));

  // A float the game sends is truncated by the one rule of event numbers: NaN and
  // values past the int64 range give its smallest value, so no time is shown.
  struct Case {
    double shrink;
    int64_t seconds;
    const char* message;
  } cases[] = {
      {-5.9, -5, "リングの縮小が始まりました"},
      {1e10, 10000000000, "166666666:40 で縮小完了"},
      {1e300, INT64_MIN, "リングの縮小が始まりました"},
      {-1e300, INT64_MIN, "リングの縮小が始まりました"},
      {std::numeric_limits<double>::infinity(), INT64_MIN, "リングの縮小が始まりました"},
      {std::numeric_limits<double>::quiet_NaN(), INT64_MIN, "リングの縮小が始まりました"},
  };
  for (const auto& c : cases) {
    liveapi::Event e = Ev("rtech.liveapi.RingStartClosing", "{}");
    e.Data = base::Map{{"stage", int64_t{3}}, {"shrinkDuration", c.shrink}};
    auto n = hudNotices(*hub, e, {}, Feeds{}, 1);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].at("duration_seconds"), base::Value(c.seconds)) << c.shrink;
    EXPECT_EQ(n[0].at("message"), base::Value(c.message)) << c.shrink;
  }
}

TEST(OverlayNotices, KillLeader) {
  TempDir dir;
  auto hub = Hub::New(dir / kSettingsFileName, base::Logger::Discard());
  matchstate::Snapshot snap;
  snap.MatchID = 3;
  auto set = [&](const std::string& hash, int64_t team, int64_t kills) {
    auto& p = snap.Players[hash];
    p.NucleusHash = hash;
    p.Name = "N" + hash;
    p.TeamID = team;
    p.Kills = kills;
  };
  Feeds feeds;
  feeds.live = [&] { return std::optional(snap); };
  auto kill = [&] { return hudNotices(*hub, Ev("rtech.liveapi.PlayerKilled", "{}"), {}, feeds, 1); };
  set("obs", 1, 9);  // the observer side never counts
  set("a", 2, 2);
  EXPECT_TRUE(kill().empty());
  set("a", 2, 3);
  auto first = kill();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].at("message"), base::Value("Na がキルリーダー / 3キル"));
  EXPECT_EQ(first[0].at("team_name"), base::Value(hudTeamLabel("", 2, &snap)));
  set("a", 2, 4);
  EXPECT_TRUE(kill().empty());  // the leader's own next kill
  set("b", 3, 4);
  EXPECT_TRUE(kill().empty());  // a tie keeps the stored leader
  set("b", 3, 5);
  auto passed = kill();
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0].at("player_name"), base::Value("Nb"));
  hub->ResetHUDNotices();
  EXPECT_EQ(kill().size(), 1u);  // a new match announces again
}

// The road's match points: worked out with a kill when no points run started within
// the gap, else once for every kill inside it on the hub's task; a champion waits for
// a pending run, and a new match drops one.
TEST(OverlayNotices, TheRoadWorksOutMatchPointsOnTheDebouncedRun) {
  TempDir dir;
  WriteFileOrDie(dir / kSettingsFileName, R"({"hud_match_point": 40})");
  auto hub = Hub::New(dir / kSettingsFileName, base::Logger::Discard());
  // The hub's clock stands still: every kill after the first run is inside its gap.
  auto clock = std::make_shared<velmora::testing::ManualClock>();
  hub->SetClockForTesting([clock] { return clock->Now(); });
  Served page(*hub, 0);
  std::mutex mu;  // the runs on the hub's task read what the test changes
  matchstate::Snapshot snap;
  snap.MatchID = 5;
  snap.TournamentID = 1;
  std::vector<points::Result> results;
  for (auto [hash, team, name] : {std::tuple{"a", 2, "Alpha"}, {"b", 3, "Bravo"}, {"c", 4, "Charlie"}}) {
    auto& p = snap.Players[hash];
    p.NucleusHash = hash;
    p.TeamID = team;
    p.TeamName = name;
    p.Alive = true;
  }
  auto points = [&](std::initializer_list<std::pair<int64_t, int64_t>> totals) {
    std::lock_guard lk(mu);
    results.clear();
    for (auto [team, total] : totals) {
      points::Result r;
      r.TeamID = team;
      r.TotalPoints = total;
      results.push_back(r);
    }
  };
  std::atomic<int> scored{0};
  Feeds feeds;
  feeds.live = [&] {
    std::lock_guard lk(mu);
    return std::optional(snap);
  };
  feeds.points = [&] {
    ++scored;
    std::lock_guard lk(mu);
    matchstate::LivePoints lp;
    lp.Results = results;
    lp.Match = snap;
    return base::Result<matchstate::LivePoints>(lp);
  };
  feeds.prior = [](const base::Context&, const matchstate::Snapshot*) {
    return base::Result<HUDPriorPtr>(std::make_shared<HUDPrior>());
  };
  auto send = [&](const char* type, const char* data = "{}") { handleLiveEvent(*hub, Ev(type, data), feeds); };
  // The notices the page got from the n-th on: their types, and the match point's team.
  auto seen = [&](size_t from) {
    std::string out;
    auto written = page.conn->Written();
    for (size_t i = from; i < written.size(); ++i) {
      Map n = J(written[i]).AsMap();
      out += (out.empty() ? "" : ",") + n.at("type").AsText();
      if (n.at("type") == base::Value("match_point")) out += ":" + n.at("team_name").AsText();
    }
    return out;
  };
  const char* kill = "rtech.liveapi.PlayerKilled";

  // A lone kill: its notice, then at once the match point with its own figures.
  points({{2, 40}});
  send(kill);
  ASSERT_TRUE(page.conn->WaitWritten(2));
  EXPECT_EQ(seen(0), "kill,match_point:Alpha");
  EXPECT_EQ(scored.load(), 1);

  // Kills right after it wait for the end of the gap, and one run covers them all
  // (the timers' thread held meanwhile: the run cannot start while the test looks).
  points({{2, 45}, {3, 41}});
  {
    velmora::testing::SchedulerGate gate;
    send(kill);
    send(kill);
    send(kill);
    EXPECT_EQ(scored.load(), 1);
  }
  hub->WaitHUDIdle();
  ASSERT_TRUE(page.conn->WaitWritten(6));
  EXPECT_EQ(seen(2), "kill,kill,kill,match_point:Bravo");
  EXPECT_EQ(scored.load(), 2);

  // The elimination that crowns Charlie waits for the run its kill asked for.
  points({{2, 45}, {3, 41}, {4, 50}});
  {
    std::lock_guard lk(mu);
    snap.Players["a"].Alive = false;
    snap.Players["b"].Alive = false;
  }
  send(kill);
  send("rtech.liveapi.SquadEliminated", R"({"players": [{"teamId": 3, "teamName": "Bravo"}]})");
  ASSERT_TRUE(page.conn->WaitWritten(10));
  std::string last = seen(6);
  EXPECT_NE(last.find("match_point:Charlie"), std::string::npos) << last;
  EXPECT_LT(last.find("match_point:Charlie"), last.find("champion")) << last;

  // A kill inside the gap of that run, then a new match: the run is dropped.
  hub->WaitHUDIdle();
  size_t before = page.conn->Written().size();
  {
    std::lock_guard lk(mu);
    snap = matchstate::Snapshot{};
    snap.MatchID = 6;
    snap.TournamentID = 1;
    snap.Players["d"].TeamID = 5;
  }
  points({{5, 60}});
  {
    velmora::testing::SchedulerGate gate;  // the run cannot start before the new match
    send(kill);
    send("rtech.liveapi.MatchSetup");
  }
  hub->WaitHUDIdle();
  ASSERT_TRUE(page.conn->WaitWritten(before + 1));
  EXPECT_EQ(seen(before), "kill");
}

}  // namespace
}  // namespace velmora::overlay
