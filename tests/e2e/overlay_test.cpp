// The overlay channels of the running program: overlay pages connect on their three
// WebSocket paths, the fake game plays events, and the notices and refresh signals
// arrive member by member.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "tests/e2e/program_test.h"
#include "tests/e2e/velmora_process.h"
#include "tests/support/fake_game.h"
#include "tests/support/http_client.h"
#include "tests/support/testsupport.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Map;

// Keeps one page open on each of the three overlay channels while tests send game events or call
// the HTTP routes. The tests name a channel by its index, so they depend on the order in which
// SetUp connects.
class OverlayChannels : public ProgramTest {
 protected:
  void SetUp() override {
    StartProgram();
    // The order of the paths gives the channel numbers: 0 for notices, 1 for observer signals, 2
    // for HUD signals.
    for (const char* path : {"/overlay/ws", "/overlay/observer/ws", "/overlay/hud/ws"}) {
      FakeGame::Options p;
      p.port = app_->httpPort();
      p.path = path;
      auto c = FakeGame::Connect(p);
      ASSERT_TRUE(c.has_value()) << path << ": " << c.error().Text();
      pages_.push_back(std::move(*c));
    }
  }
  void TearDown() override {
    pages_.clear();
    ProgramTest::TearDown();
  }

  // Sends no token, as a browser opening a page would; it also serves to show that an API route
  // refuses such a request.
  std::optional<HttpReply> Get(std::string target) {
    HttpRequest r;
    r.target = std::move(target);
    return HttpDo(app_->httpPort(), r);
  }

  std::optional<HttpReply> Do(std::string method, std::string target, std::string body = "") {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    // Both headers go with every request, even a GET without a body.
    r.headers = {{"X-Hollowfall-Token", token_}, {"Content-Type", "application/json"}};
    return HttpDo(app_->httpPort(), r);
  }

  // The next message of a channel as a map (empty when none came in time).
  Map Next(int channel, std::chrono::milliseconds wait = 5s) {
    // A timeout and a text that isn't a JSON map look the same to the caller. Tests pass a short
    // wait where they retry or expect silence.
    auto t = pages_[channel]->NextText(wait);
    if (!t) return {};
    auto v = base::ParseJSON(*t, base::NumberMode::Int64OrDouble);
    return v && v->IsMap() ? v->AsMap() : Map{};
  }

  std::vector<std::unique_ptr<FakeGame>> pages_;
};

TEST_F(OverlayChannels, NoticesAndSignalsFromTheGame) {
  // A page is in its set once it receives; the test notice proves channel 0.
  ASSERT_TRUE(Eventually([&] {
    // Each try asks for a new notice, because one sent before the page joined its set never
    // reaches it. Several may therefore still be on their way when the wait ends.
    auto r = Do("POST", "/api/overlay/test", R"({"type": "kill_leader"})");
    return r && r->status == 200 && !Next(0, 300ms).empty();
  }));
  // Read up to a marker: the test notices the wait above asked for, however late they
  // come, are all behind.
  auto marker = Do("POST", "/api/overlay/test", R"({"type": "marker"})");
  ASSERT_TRUE(marker && marker->status == 200);
  for (;;) {
    // Notices come in the order they were sent, so once the marker is read the next one belongs to
    // the game events below. An empty map means that nothing came within the default wait.
    Map n = Next(0);
    ASSERT_FALSE(n.empty()) << "no marker";
    if (n["type"] == base::Value("marker")) break;
  }
  // The event is sent again on each try, since the page may not have joined its set for the first.
  // The whole map is compared: the signal has a type and no other member.
  ASSERT_TRUE(Eventually([&] {
    (void)game_->SendEvent("ObserverSwitched", Map{{"timestamp", 1}});
    return Next(1, 300ms) == Map{{"type", "observer_update"}};
  }));
  // Nothing is sent here; the HUD signal has to follow from what the steps above sent.
  ASSERT_TRUE(Eventually([&] { return Next(2, 700ms) == Map{{"type", "hud_update"}}; }));
  for (int c = 1; c < 3; ++c) {
    // Reads until a channel has been silent for 600 ms. A signal left over from the repeated
    // events would otherwise pass for the one the kill causes.
    while (!Next(c, 600ms).empty()) {
    }
  }

  // A missing member reads as a null value, so the comparison fails with a message instead of at()
  // throwing.
  auto member = [](const Map& m, const char* k) { return m.contains(k) ? m.at(k) : base::Value(); };
  // Attacker and awardedTo differ on purpose: the notice has to name Cred of Red, who is given the
  // kill, and not Att.
  ASSERT_TRUE(game_->SendEvent("PlayerKilled", Map{{"timestamp", 2},
                                                   {"attacker", Map{{"name", "Att"}, {"teamId", 3}}},
                                                   {"awardedTo", Map{{"name", "Cred"}, {"teamName", "Red"}}},
                                                   {"victim", Map{{"name", "Vic"}}}}));
  Map kill = Next(0);
  EXPECT_EQ(member(kill, "type"), base::Value("kill"));
  EXPECT_EQ(member(kill, "title"), base::Value("キル"));
  EXPECT_EQ(member(kill, "message"), base::Value("Cred が Vic を撃破"));
  EXPECT_EQ(member(kill, "player_name"), base::Value("Cred"));
  EXPECT_EQ(member(kill, "team_name"), base::Value("Red"));
  EXPECT_EQ(member(kill, "accent"), base::Value("gold"));
  EXPECT_EQ(member(kill, "duration"), base::Value(5200));
  EXPECT_TRUE(member(kill, "timestamp").IsInt());
  EXPECT_EQ(Next(2), (Map{{"type", "hud_update"}}));

  // The event has no team name of its own, so the title's Wolves can only come from the player in
  // its list. The placement of 6 shows both in the message and as a member.
  ASSERT_TRUE(game_->SendEvent("SquadEliminated",
                               Map{{"timestamp", 3}, {"players", base::List{Map{{"name", "P"}, {"teamId", 4}, {"teamName", "Wolves"}}}},
                                   {"placement", 6}}));
  Map squad = Next(0);
  EXPECT_EQ(member(squad, "title"), base::Value("Wolves 全滅"));
  EXPECT_EQ(member(squad, "message"), base::Value("Wolves が全滅（6位）"));
  EXPECT_EQ(member(squad, "placement"), base::Value(6));
  EXPECT_EQ(member(squad, "accent"), base::Value("red"));

  // The fraction is cut, not rounded: 90.7 becomes 90, which the message shows as 1:30.
  ASSERT_TRUE(game_->SendEvent("RingStartClosing", Map{{"timestamp", 4}, {"stage", 2}, {"shrinkDuration", 90.7}}));
  Map ring = Next(0);
  EXPECT_EQ(member(ring, "type"), base::Value("ring"));
  EXPECT_EQ(member(ring, "title"), base::Value("リング 2 縮小開始"));
  EXPECT_EQ(member(ring, "message"), base::Value("1:30 で縮小完了"));
  EXPECT_EQ(member(ring, "duration_seconds"), base::Value(90));

  ASSERT_TRUE(game_->SendEvent("PlayerRespawnTeam", Map{{"timestamp", 5}, {"player", Map{{"name", "Medic"}}}}));
  Map respawn = Next(0);
  EXPECT_EQ(member(respawn, "message"), base::Value("Medic がチームメイトをリスポーン"));
  EXPECT_EQ(member(respawn, "accent"), base::Value("cyan"));
}

TEST_F(OverlayChannels, PagesSettingsAndOrigins) {
  // The pages open without a token header, but the served HTML carries the token so that the
  // page's script can call the guarded routes.
  for (auto [path, attr] : {std::pair{"/overlay/latest", "data-overlay-type=\"latest\""},
                            std::pair{"/overlay/champion", "data-mode=\"champion\""},
                            std::pair{"/overlay", "Hollowfall オーバーレイ"}}) {
    auto r = Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_NE(r->body.find(attr), std::string::npos) << path;
    EXPECT_NE(r->body.find("HOLLOWFALL_SECURITY_TOKEN = \"" + token_ + "\""), std::string::npos) << path;
  }
  auto guarded = Get("/api/overlay/settings");
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->status, 403);

  auto got = Do("GET", "/api/overlay/settings");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  auto v = base::ParseJSON(got->body, base::NumberMode::Int64OrDouble);
  ASSERT_TRUE(v && v->IsMap()) << got->body;
  EXPECT_EQ(v->AsMap().at("success"), base::Value(true));
  EXPECT_EQ(v->AsMap().at("urls").AsList().size(), 7u);
  EXPECT_EQ(v->AsMap().at("urls").AsList()[1].AsMap().at("url"),
            base::Value("http://127.0.0.1:" + std::to_string(app_->httpPort()) + "/overlay/live"));
  // The raw text is searched because it also fixes the order of the members and shows that the
  // saved observers start as null, not as an empty list.
  EXPECT_NE(got->body.find(R"("settings":{"observer_hash":"","observer_name":"","saved_observers":null,"event_notifications":true)"),
            std::string::npos)
      << got->body;

  auto bad = Do("POST", "/api/overlay/settings", R"({"live_player_limit": "5", "observer_hash": "x"})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // The limit has the right type this time, unlike the string in the body before, so the refusal
  // is due to the observer alone. The message confirms it.
  auto noObserver = Do("POST", "/api/overlay/settings", R"({"live_player_limit": 5, "observer_hash": "nobody"})");
  ASSERT_TRUE(noObserver);
  EXPECT_EQ(noObserver->status, 400);
  EXPECT_NE(noObserver->body.find("ロビーのオブザーバーを選択してください。"), std::string::npos);

  // A page from a loopback origin on another port connects on every overlay socket; a
  // foreign one is refused.
  for (const char* path : {"/overlay/ws", "/overlay/observer/ws", "/overlay/hud/ws"}) {
    FakeGame::Options local;
    local.port = app_->httpPort();
    local.path = path;
    // Nothing has to listen on that port, since the origin is only a header the client sends.
    local.origin = "http://127.0.0.1:" + std::to_string(app_->httpPort() + 1);
    auto page = FakeGame::Connect(local);
    EXPECT_TRUE(page.has_value()) << path << ": " << (page ? "" : page.error().Text());
  }
  FakeGame::Options o;
  o.port = app_->httpPort();
  o.path = "/overlay/hud/ws";
  o.origin = "http://evil.example";
  FakeGame::Refusal refusal;
  // A refused handshake fills in the refusal, which gives the HTTP status to check.
  EXPECT_FALSE(FakeGame::Connect(o, &refusal).has_value());
  EXPECT_EQ(refusal.status, 403);
}

}  // namespace
}  // namespace velmora::testing

namespace velmora::testing {
namespace {

TEST_F(OverlayChannels, SavedObserversOnlyGrowWhateverTheBodySays) {
  // Scripts the lobby the program will be told about: two entries in team 1, which the test
  // selects as observers, and a player in team 2.
  game_->Reply("customMatch_GetLobbyPlayers", "CustomMatch_LobbyPlayers",
               Map{{"players", base::List{Map{{"name", "Caster"}, {"teamId", 1}, {"nucleusHash", "obs-1"}},
                                          Map{{"name", "Second"}, {"teamId", 1}, {"nucleusHash", "obs-2"}},
                                          Map{{"name", "Player"}, {"teamId", 2}, {"nucleusHash", "p-1"}}}}});
  // The refresh has to come before the saves below, because an observer can be chosen only if the
  // lobby has that hash, and the lobby's names are the ones stored.
  auto fresh = Do("GET", "/api/overlay/settings?refresh=1");
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->status, 200) << fresh->body;
  // An empty message shows that the lobby was read without a problem.
  ASSERT_NE(fresh->body.find(R"("observer_message":"")"), std::string::npos) << fresh->body;

  // Writes the list back as compact JSON so that it compares as text. A body that isn't a JSON map
  // gives an empty string, which matches none of the expected lists.
  auto saved = [](const HttpReply& r) {
    auto v = base::ParseJSON(r.body, base::NumberMode::Int64OrDouble);
    if (!v || !v->IsMap()) return std::string();
    return base::WriteJSON(v->AsMap().at("settings").AsMap().at("saved_observers"));
  };
  // Each case: the body, then the saved observers and the name after it.
  struct Case {
    const char* body;
    const char* savedAfter;
    const char* nameAfter;
  };
  // The cases build on each other and can't be reordered. The first saves Caster, the second adds
  // Second despite the empty list sent, the third changes nothing, and the fourth ignores the
  // made-up X and only selects Caster again.
  const Case cases[] = {
      {R"({"observer_hash": "obs-1", "observer_name": "Mine"})", R"([{"name":"Caster","nucleus_hash":"obs-1"}])",
       "Caster"},
      {R"({"observer_hash": "obs-2", "saved_observers": []})",
       R"([{"name":"Caster","nucleus_hash":"obs-1"},{"name":"Second","nucleus_hash":"obs-2"}])", "Second"},
      // Keys are matched without regard to case; the stored list still only grows.
      {R"({"observer_hash": "obs-2", "Saved_Observers": [], "OBSERVER_NAME": "Mine"})",
       R"([{"name":"Caster","nucleus_hash":"obs-1"},{"name":"Second","nucleus_hash":"obs-2"}])", "Second"},
      {R"({"observer_hash": "obs-1", "SAVED_OBSERVERS": [{"nucleus_hash": "x", "name": "X"}]})",
       R"([{"name":"Caster","nucleus_hash":"obs-1"},{"name":"Second","nucleus_hash":"obs-2"}])", "Caster"},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/overlay/settings", c.body);
    ASSERT_TRUE(r) << c.body;
    ASSERT_EQ(r->status, 200) << c.body << " → " << r->body;
    EXPECT_EQ(saved(*r), c.savedAfter) << c.body;
    // The name has to be the lobby's for the chosen hash, even where the body sends Mine.
    EXPECT_NE(r->body.find(std::string(R"("observer_name":")") + c.nameAfter + "\""), std::string::npos)
        << c.body << " → " << r->body;
  }
  // The file holds what the last reply said.
  auto file = ReadFileOrEmpty(app_->paths().data / "config" / "overlay_settings.json");
  // The file is written with a blank after the colon, unlike the replies, so the search text
  // differs from the one used on them.
  EXPECT_NE(file.find("\"nucleus_hash\": \"obs-1\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"nucleus_hash\": \"obs-2\""), std::string::npos) << file;
}

}  // namespace
}  // namespace velmora::testing
