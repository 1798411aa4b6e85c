// The overlay data routes of the running program and the match point and champion
// notices: the fake game plays short matches (one into an active tournament), and the
// live, latest and HUD documents and the notices on the notice channel are checked
// member by member.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/json.h"
#include "tests/e2e/program_test.h"
#include "tests/e2e/velmora_process.h"
#include "tests/support/fake_game.h"
#include "tests/support/http_client.h"
#include "tests/support/match_generator.h"
#include "tests/support/testsupport.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using base::List;
using base::Map;
using base::Value;

// The short match's first player, as its events carry him.
FakePlayer AlphaOne() {
  FakePlayer p;
  p.NucleusHash = "short-a1";
  p.Name = "Alpha One";
  p.TeamID = 2;
  p.TeamName = "Alpha";
  p.SquadIndex = 0;
  p.Character = "wraith";
  p.X = 100;
  p.Y = 1000;
  p.Z = 50;
  return p;
}

// A short match cut in three: everything before the squad elimination plus a few
// pick-ups, one use and an observer switch to Alpha One; the elimination; the end.
struct ShortMatchParts {
  std::vector<GameEvent> play, elimination, end;
  std::string serverID;
};
ShortMatchParts SplitShortMatch(int64_t start, const std::string& serverID) {
  GeneratedMatch m = ShortMatch(start, serverID);
  ShortMatchParts parts;
  parts.serverID = serverID;
  // The cut point is the index of the first SquadEliminated event, which the generated match has
  // to contain. Everything before it goes to play, the event itself to elimination and the rest to
  // end.
  size_t at = 0;
  while (m.Events[at].Type != "rtech.liveapi.SquadEliminated") ++at;
  parts.play.assign(m.Events.begin(), m.Events.begin() + static_cast<std::ptrdiff_t>(at));
  // The added events take the elimination's own timestamp, so none of them is dated later than the
  // event that follows them in the match.
  Value when = m.Events[at].Fields.at("timestamp");
  Map a1 = PlayerEntity(AlphaOne());
  // Takes the fields by value, so stamping them leaves the caller's map alone, and puts the event
  // type's common prefix in front of the short name.
  auto add = [&](const char* type, Map fields) {
    fields["timestamp"] = when;
    parts.play.push_back(GameEvent{std::string("rtech.liveapi.") + type, std::move(fields)});
  };
  // Each item exercises one rule of the inventory checked later: a level inside the name, a shield
  // with no level, one item in two spellings, and one that gets no slot.
  for (auto [item, quantity] : {std::pair{"Backpack Lv.3", 1}, std::pair{"Knockdown Shield", 1},
                                std::pair{"Shield Cell", 4}, std::pair{"SHIELD CELL", 2}, std::pair{"Evac Tower", 1}})
    add("InventoryPickUp", {{"player", a1}, {"item", item}, {"quantity", int64_t{quantity}}});
  add("InventoryUse", {{"player", a1}, {"item", "Shield Cell"}, {"quantity", int64_t{1}}});
  // The observer has a hash and team number of its own, so a document that mixed up observer and
  // target would fail the checks on either.
  FakePlayer caster;
  caster.NucleusHash = "obs-1";
  caster.Name = "Caster";
  caster.TeamID = 1;
  add("ObserverSwitched", {{"observer", PlayerEntity(caster)}, {"target", a1}});
  parts.elimination.push_back(m.Events[at]);
  parts.end.assign(m.Events.begin() + static_cast<std::ptrdiff_t>(at) + 1, m.Events.end());
  return parts;
}

// Runs the program with prepared overlay settings and holds one overlay page open on the notice
// channel. Tests send events through the game connection, poll the HTTP documents until the effect
// shows, and use Marker as a fence on the notice channel to know which notices came before a given
// moment.
class OverlayData : public ProgramTest {
 protected:
  void SetUp() override {
    // The process object is made before StartProgram because its paths say where the settings file
    // goes, and that file has to be there when the program starts.
    app_ = std::make_unique<VelmoraProcess>(dir_.path());
    // Short lists, so the cuts show, and a match point the third game reaches.
    std::filesystem::create_directories(app_->paths().data / "config");
    // Two teams and four players meet limits of 1 and 3, so both lists are cut. Alpha earns 176
    // points a game: 176 and 352 stay under the match point of 400, and 528 passes it.
    WriteFileOrDie(app_->paths().data / "config" / "overlay_settings.json",
                   R"({"live_team_limit": 1, "live_player_limit": 3, "latest_weapon_limit": 1,)"
                   R"( "hud_match_point": 400})");
    StartProgram();
    // The fake game's WebSocket client doubles as an overlay page here; only the path makes the
    // difference.
    FakeGame::Options p;
    p.port = app_->httpPort();
    p.path = "/overlay/ws";
    auto c = FakeGame::Connect(p);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    notices_ = std::move(*c);
    // The page is in the notice set once it receives.
    ASSERT_TRUE(Eventually([&] { return Marker(); }));
  }
  // The page's connection is closed before the base class takes down what the fixture started.
  void TearDown() override {
    notices_.reset();
    ProgramTest::TearDown();
  }

  // Sends the request with the token header that the API routes demand. A request without a reply
  // fails the test but still returns an empty HttpReply, so callers can read status and body
  // without a null check.
  HttpReply Do(const std::string& method, const std::string& target, const std::string& body = "") {
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.body = body;
    r.headers = {{"X-Hollowfall-Token", token_}};
    if (!body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    auto reply = HttpDo(app_->httpPort(), r);
    EXPECT_TRUE(reply) << method << " " << target;
    return reply ? *reply : HttpReply{};
  }
  // Fetches a document and parses it with whole numbers kept as integers, so they compare equal to
  // Value(1) and the like. The checks don't stop the test, but they do count: a bad status or body
  // during a polling loop fails the test even if a later try succeeds.
  Value Get(const std::string& target) {
    HttpReply r = Do("GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    auto v = base::ParseJSON(r.body, base::NumberMode::Int64OrDouble);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : Value();
  }

  // The next notice (an empty map when none came in time).
  Map Next(std::chrono::milliseconds wait = 5s) {
    // A text that isn't a JSON map also ends as the empty map, so callers can't tell it from a
    // timeout.
    auto t = notices_->NextText(wait);
    if (!t) return {};
    auto v = base::ParseJSON(*t, base::NumberMode::Int64OrDouble);
    return v && v->IsMap() ? v->AsMap() : Map{};
  }
  // Sends a test notice and reads up to it: true when it came, and every notice before
  // it is in *before.
  bool Marker(std::vector<Map>* before = nullptr) {
    // The marker travels the same channel as the real notices, so whatever was sent before it has
    // been read once it arrives. A false result means that the request was refused or that no
    // notice came within the wait of Next.
    if (Do("POST", "/api/overlay/test", R"({"type": "marker"})").status != 200) return false;
    for (;;) {
      Map n = Next();
      if (n.empty()) return false;
      if (n["type"] == Value("marker")) return true;
      // Notices are appended and the vector isn't cleared first, so a caller that reuses it has to
      // empty it. Without a vector they are dropped.
      if (before) before->push_back(std::move(n));
    }
  }

  // Success only means that the events were sent. The program takes them in on its own time, so
  // tests poll or use Marker before they check results. The ASSERT macros need a helper that
  // returns void.
  void Send(const std::vector<GameEvent>& events) { ASSERT_TRUE(SendEvents(*game_, events).has_value()); }
  // Waits until the match of that server is saved and no match is held any more.
  void WaitSaved(const std::string& serverID) {
    // The database is opened again for each try, so every look is a fresh read. The end state is
    // part of the query because the row already exists while the match is being played.
    ASSERT_TRUE(Eventually([&] {
      DatabaseFile db(app_->paths().db());
      return db.Scalar("SELECT COUNT(*) FROM matches WHERE server_id = '" + serverID +
                       "' AND end_state = 'Resolution'") == "1";
    }, 60s)) << app_->Output();
    // Being saved isn't enough: the HUD counts a match among the earlier games only when it is no
    // longer held, so the next step has to wait for this too.
    ASSERT_TRUE(Eventually([&] { return Get("/api/overlay/live-data")["active"] == Value(false); }));
  }
  // Needs a match whose row exists already, which is so during play: the tests compare this ID
  // with the live documents before the match ends.
  int64_t MatchID(const std::string& serverID) {
    DatabaseFile db(app_->paths().db());
    return std::stoll(db.Scalar("SELECT id FROM matches WHERE server_id = '" + serverID + "'"));
  }

  // The page connected in SetUp. Next takes notices off it one by one, so those a test doesn't
  // read are still there for its next Marker call.
  std::unique_ptr<FakeGame> notices_;
};

TEST_F(OverlayData, LiveDataDuringAMatchAndLatestDataAfterIt) {
  // This request goes around Do on purpose, as it has to arrive without the token header.
  HttpRequest bare;
  bare.target = "/api/overlay/live-data";
  auto refused = HttpDo(app_->httpPort(), bare);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);

  Value idle = Get("/api/overlay/live-data");
  EXPECT_EQ(idle["success"], Value(true));
  EXPECT_EQ(idle["active"], Value(false));
  EXPECT_EQ(idle["settings"]["live_team_limit"], Value(1));
  // An idle reply has success, active and settings and nothing else, so pages can't count on teams
  // or players being there.
  EXPECT_EQ(idle.AsMap().size(), 3u);
  EXPECT_EQ(base::WriteJSON(Get("/api/overlay/latest-data")["match"]), "null");

  ShortMatchParts m = SplitShortMatch(1767225600, "live-1");
  Send(m.play);
  Value live;
  // The observer switch is the last event of the play part, so its view is the sign that the whole
  // part has arrived. IsList comes first because an idle reply has no observer_views.
  ASSERT_TRUE(Eventually([&] {
    live = Get("/api/overlay/live-data");
    return live["active"] == Value(true) && live["observer_views"].IsList() && live["observer_views"].AsList().size() == 1;
  })) << base::WriteJSON(live);

  Value match = live["match"];
  EXPECT_EQ(match["match_id"], Value(MatchID("live-1")));
  EXPECT_EQ(match["map_name"], Value("mp_rr_canyonlands_hu"));
  EXPECT_EQ(match["raw_map_name"], Value("mp_rr_canyonlands_hu"));
  EXPECT_EQ(match["playlist_name"], Value("Custom Duos"));
  EXPECT_EQ(match["is_mixtape"], Value(false));
  EXPECT_EQ(match["mixtape_mode"], Value(""));
  EXPECT_EQ(match["player_count"], Value(4));      // all rows, though three are listed
  EXPECT_EQ(match["alive_team_count"], Value(2));  // both teams, though one is listed
  EXPECT_EQ(match["total_kills"], Value(1));
  EXPECT_EQ(match["total_damage"], Value(150));
  EXPECT_TRUE(match["elapsed_seconds"].IsInt());

  // The first team row: the points engine's team with the row's figures.
  ASSERT_EQ(live["teams"].AsList().size(), 1u);
  Value alpha = live["teams"].AsList()[0];
  EXPECT_EQ(alpha["rank"], Value(1));
  EXPECT_EQ(alpha["team_name"], Value("Alpha"));
  EXPECT_EQ(alpha["display_name"], Value("Alpha"));
  // The game's team number 2 is shown as 1. In this document team_id is the shown number and
  // data_team_id the game's own, while the HUD document below uses the game's number as team_id.
  EXPECT_EQ(alpha["team_id"], Value(1));
  EXPECT_EQ(alpha["display_team_id"], Value(1));
  EXPECT_EQ(alpha["data_team_id"], Value(2));
  EXPECT_EQ(alpha["total_points"], Value(176));
  EXPECT_EQ(alpha["player_count"], Value(2));
  EXPECT_EQ(alpha["kills"], Value(1));
  EXPECT_EQ(alpha["damage"], Value(150));
  EXPECT_EQ(alpha["assists"], Value(1));
  EXPECT_EQ(alpha["alive"], Value(2));
  // Zero stands for no placement yet, as both teams are still playing.
  EXPECT_EQ(alpha["placement"], Value(0));
  EXPECT_EQ(alpha["players"].AsList().size(), 2u);

  // Player rows: the result's members first, then the row's own.
  ASSERT_EQ(live["players"].AsList().size(), 3u);
  Value first = live["players"].AsList()[0];
  EXPECT_EQ(first["nucleus_hash"], Value("short-a1"));
  EXPECT_EQ(first["total_points"], Value(126));
  EXPECT_EQ(first["rank"], Value(1));
  EXPECT_EQ(first["display_team_id"], Value(1));
  EXPECT_EQ(first["display_team_name"], Value("Alpha"));
  EXPECT_EQ(first["kills"], Value(1));
  EXPECT_EQ(first["damage_dealt"], Value(150));
  EXPECT_EQ(first["assists"], Value(0));
  EXPECT_EQ(first["is_alive"], Value(true));
  // The order of members is checked on the raw text, since looking up parsed members says nothing
  // about it. The search string includes the first row's opening member to land on the player list
  // itself, and the finds after it start from there.
  std::string body = Do("GET", "/api/overlay/live-data").body;
  std::string row = body.substr(body.find("\"players\":[{\"match_player_id\""));
  EXPECT_LT(row.find("\"stats\""), row.find("\"rank\"")) << row;
  EXPECT_LT(row.find("\"total_points\""), row.find("\"stats\"")) << row;
  // The limit of 3 leaves out one of the four players. The last listed place has to go to a living
  // one.
  Value third = live["players"].AsList()[2];
  EXPECT_EQ(third["nucleus_hash"], Value("short-b2"));
  EXPECT_EQ(third["is_alive"], Value(true));

  Value view = live["observer_views"].AsList()[0];
  EXPECT_EQ(view["observer_hash"], Value("obs-1"));
  EXPECT_EQ(view["observer_name"], Value("Caster"));
  EXPECT_EQ(view["target_hash"], Value("short-a1"));
  // An observer view carries both numbers under their own names: 2 as the game sent it and 1 as
  // shown.
  EXPECT_EQ(view["target_team_id"], Value(2));
  EXPECT_EQ(view["target_display_team_id"], Value(1));
  EXPECT_EQ(view["target_character"], Value("wraith"));

  Send(m.elimination);
  Send(m.end);
  WaitSaved("live-1");

  Value latest = Get("/api/overlay/latest-data");
  EXPECT_EQ(latest["success"], Value(true));
  EXPECT_EQ(latest["settings"]["latest_weapon_limit"], Value(1));
  EXPECT_EQ(latest["match"]["id"], Value(MatchID("live-1")));
  EXPECT_EQ(latest["match"]["map_name"], Value("mp_rr_canyonlands_hu"));
  EXPECT_EQ(latest["match"]["total_kills"], Value(1));
  ASSERT_EQ(latest["weapons"].AsList().size(), 1u);
  Value weapon = latest["weapons"].AsList()[0];
  // The name and the kills each appear under two member names, and both spellings have to carry
  // the same value.
  EXPECT_EQ(weapon["weapon"], Value("R-301 Carbine"));
  EXPECT_EQ(weapon["weapon_name"], Value("R-301 Carbine"));
  EXPECT_EQ(weapon["total_damage"], Value(150));
  EXPECT_EQ(weapon["total_kills"], Value(1));
  EXPECT_EQ(weapon["kills"], Value(1));
  EXPECT_EQ(weapon["user_count"], Value(1));
  EXPECT_EQ(base::FormatValue(weapon["usage_rate"]), "25");  // one of the four players
  // This weapon's 150 damage is the whole damage of the match, hence 150 / 150 = 100 percent.
  EXPECT_EQ(base::FormatValue(weapon["damage_rate"]), "100");
  // Only uses count: one row for the shield cell, none for the pick-ups.
  ASSERT_EQ(latest["items"].AsList().size(), 1u) << base::WriteJSON(latest["items"]);
  Value item = latest["items"].AsList()[0];
  EXPECT_EQ(item["item"], Value("Shield Cell"));
  EXPECT_EQ(item["item_name"], Value("Shield Cell"));
  // Counts the quantity of the InventoryUse event, not the 4 + 2 cells picked up.
  EXPECT_EQ(item["total_used"], Value(1));
  EXPECT_EQ(item["user_count"], Value(1));
  EXPECT_EQ(base::FormatValue(item["usage_rate"]), "25");
}

TEST_F(OverlayData, HUDDataAndNoticesThroughATournament) {
  Value idle = Get("/api/overlay/hud-data");
  EXPECT_EQ(idle["success"], Value(true));
  EXPECT_EQ(base::WriteJSON(idle["match"]), R"({"active":false})");
  EXPECT_EQ(base::WriteJSON(idle["observer"]), "null");
  // The threshold comes from the settings file, so it is reported even with no tournament active.
  EXPECT_EQ(base::WriteJSON(idle["tournament"]),
            R"({"active":false,"game":0,"match_point":400,"name":"","total_games":0})");
  EXPECT_EQ(idle["teams"].AsList().size(), 0u);
  EXPECT_EQ(idle["settings"]["toasts"], Value(true));

  // The blanks around the name are deliberate: the HUD has to show it without them.
  auto created = Do("POST", "/api/tournaments", R"({"name": " Spring Cup "})");
  ASSERT_EQ(created.status, 200) << created.body;
  int64_t id = base::ParseJSON(created.body, base::NumberMode::Int64OrDouble)->Find("tournament_id")->AsInt();
  std::string tournament = "/api/tournaments/" + std::to_string(id);
  // Activation has to come before the matches are played, because they join the tournament that is
  // active.
  ASSERT_EQ(Do("POST", tournament + "/activate").status, 200);
  Value empty = Get("/api/overlay/hud-data");
  EXPECT_EQ(empty["tournament"]["active"], Value(true));
  EXPECT_EQ(empty["tournament"]["name"], Value("Spring Cup"));
  EXPECT_EQ(empty["tournament"]["game"], Value(0));

  for (const char* server : {"cup-1", "cup-2"}) {
    // Start times lie 3600 seconds apart, and each match has its own server ID so that WaitSaved
    // and MatchID find exactly one row. The name is compared as a std::string because comparing
    // two char pointers would compare addresses.
    GeneratedMatch m = ShortMatch(server == std::string("cup-1") ? 1767225600 : 1767229200, server);
    Send(m.Events);
    WaitSaved(server);
  }
  // Left unread, those notices would end up in the list collected during the third game and spoil
  // its exact count.
  ASSERT_TRUE(Marker());  // the notices of the first two games are read

  // Two earlier games, no match held: the tournament's teams with their history.
  Value between = Get("/api/overlay/hud-data");
  EXPECT_EQ(between["tournament"]["game"], Value(2));
  ASSERT_EQ(between["teams"].AsList().size(), 2u);
  Value alpha = between["teams"].AsList()[0];
  EXPECT_EQ(alpha["team_id"], Value(2));
  EXPECT_EQ(alpha["name"], Value("Alpha"));
  EXPECT_EQ(alpha["in_match"], Value(false));
  // Two games of 176 points make 352, still below 400, so the match point flag stays off.
  EXPECT_EQ(alpha["prior_points"], Value(352));
  EXPECT_EQ(alpha["total_points"], Value(352));
  EXPECT_EQ(alpha["prior_rank"], Value(1));
  EXPECT_EQ(alpha["match_point"], Value(false));
  // Both sides go through WriteJSON, so the layout of the expected text doesn't matter. The
  // history runs from the older game to the newer one.
  EXPECT_EQ(base::WriteJSON(alpha["history"]),
            base::WriteJSON(J(fmt::format(R"([{{"kills":1,"match_id":{},"placement":1,"points":176}},
                                               {{"kills":1,"match_id":{},"placement":1,"points":176}}])",
                                          MatchID("cup-1"), MatchID("cup-2")),
                              base::NumberMode::Int64OrDouble)));
  Value bravo = between["teams"].AsList()[1];
  // Totals may be negative: the same match played twice gives −60 a game.
  EXPECT_EQ(bravo["prior_points"], Value(-120));
  EXPECT_EQ(bravo["rank"], Value(2));
  EXPECT_EQ(bravo["history"].AsList()[1]["placement"], Value(2));

  // A new name is a new cache key.
  ASSERT_EQ(Do("PUT", tournament, R"({"name": "Summer Cup"})").status, 200);
  EXPECT_EQ(Get("/api/overlay/hud-data")["tournament"]["name"], Value("Summer Cup"));

  ShortMatchParts third = SplitShortMatch(1767232800, "cup-3");
  Send(third.play);
  Value hud;
  // As in the live test, a filled observer card shows that the play part has arrived up to its
  // last event.
  ASSERT_TRUE(Eventually([&] {
    hud = Get("/api/overlay/hud-data?observer=obs-1");
    return hud["match"]["active"] == Value(true) && !hud["observer"].IsNull();
  })) << base::WriteJSON(hud);
  EXPECT_EQ(hud["tournament"]["game"], Value(3));
  Value match = hud["match"];
  EXPECT_EQ(match["match_id"], Value(MatchID("cup-3")));
  EXPECT_EQ(match["ended"], Value(false));
  EXPECT_EQ(match["map_name"], Value("mp_rr_canyonlands_hu"));
  EXPECT_EQ(match["map_display"], Value("KINGS CANYON"));
  EXPECT_EQ(match["alive_teams"], Value(2));
  // Four players less the one killed.
  EXPECT_EQ(match["alive_players"], Value(3));
  EXPECT_EQ(match["total_teams"], Value(2));
  EXPECT_EQ(match["winner_team_id"], Value(0));
  alpha = hud["teams"].AsList()[0];
  EXPECT_EQ(alpha["in_match"], Value(true));
  EXPECT_EQ(alpha["match_points"], Value(176));
  EXPECT_EQ(alpha["prior_points"], Value(352));
  // 352 from the earlier games plus 176 from the running one, which passes 400 and turns the flag
  // on.
  EXPECT_EQ(alpha["total_points"], Value(528));
  EXPECT_EQ(alpha["match_point"], Value(true));
  // The running game counts in total_points but not yet in the history, which still holds the two
  // saved games.
  EXPECT_EQ(alpha["history"].AsList().size(), 2u);
  EXPECT_EQ(alpha["players"].AsList()[0]["name"], Value("Alpha One"));
  EXPECT_EQ(alpha["players"].AsList()[1]["name"], Value("Alpha Two"));
  bravo = hud["teams"].AsList()[1];
  // One of Bravo's two players is dead, and a team with a living player isn't eliminated.
  EXPECT_EQ(bravo["alive"], Value(1));
  EXPECT_EQ(bravo["eliminated"], Value(false));
  EXPECT_EQ(bravo["players"].AsList()[0]["status"], Value("dead"));

  Value card = hud["observer"];
  EXPECT_EQ(card["observer_hash"], Value("obs-1"));
  EXPECT_EQ(card["observer_name"], Value("Caster"));
  EXPECT_EQ(card["target_hash"], Value("short-a1"));
  EXPECT_EQ(card["player"]["name"], Value("Alpha One"));
  EXPECT_EQ(card["player"]["status"], Value("alive"));
  EXPECT_EQ(card["team_id"], Value(2));
  EXPECT_EQ(card["team_name"], Value("Alpha"));
  EXPECT_EQ(card["character"], Value("wraith"));
  // The observed player isn't listed among the teammates, so a team of two leaves one.
  ASSERT_EQ(card["teammates"].AsList().size(), 1u);
  EXPECT_EQ(card["teammates"].AsList()[0]["hash"], Value("short-a2"));
  // The backpack's level from its name, the shield without one at level 1, the two
  // spellings of shield cells in one slot (4 + 2 − 1 used), no slot for the tower.
  EXPECT_EQ(base::WriteJSON(card["inventory"]),
            R"([{"id":"backpack","level":3,"quantity":1},{"id":"knockdownshield","level":1,"quantity":1},)"
            R"({"id":"syringe","level":0,"quantity":2},{"id":"shieldcell","level":0,"quantity":5}])");
  // An unknown observer gives no card, whereas leaving the parameter out falls back to an observer
  // that has a target.
  EXPECT_EQ(base::WriteJSON(Get("/api/overlay/hud-data?observer=nobody")["observer"]), "null");
  EXPECT_EQ(Get("/api/overlay/hud-data")["observer"]["target_hash"], Value("short-a1"));

  // The kill took Alpha over the threshold in this game: the kill, then the match point.
  std::vector<Map> seen;
  ASSERT_TRUE(Marker(&seen));
  // Exactly two: the added pick-ups, the use and the observer switch make no notice on this
  // channel.
  ASSERT_EQ(seen.size(), 2u) << base::WriteJSON(Value(List(seen.begin(), seen.end())));
  EXPECT_EQ(seen[0]["type"], Value("kill"));
  Map point = seen[1];
  EXPECT_EQ(point["type"], Value("match_point"));
  EXPECT_EQ(point["title"], Value("Alpha マッチポイント到達"));
  // The notice keeps the total of the moment it was made: 352 + 126 = 478. The HUD was read after
  // the whole play part, when the game had brought 176 and the total was 528.
  EXPECT_EQ(point["message"], Value("総合 478pt（マッチポイント 400pt）"));
  EXPECT_EQ(point["team_name"], Value("Alpha"));
  EXPECT_EQ(point["points"], Value(478));
  EXPECT_EQ(point["accent"], Value("gold"));
  EXPECT_EQ(point["duration"], Value(5200));

  // The elimination leaves one team of two: Alpha is champion, once.
  Send(third.elimination);
  seen.clear();
  // The first marker may overtake the elimination's notices, so tries go on and their notices add
  // up in the same vector. The exact count after the loop then catches a champion notice sent
  // twice.
  ASSERT_TRUE(Eventually([&] { return Marker(&seen) && seen.size() >= 2; })) << seen.size();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["type"], Value("squad_eliminated"));
  Map champion = seen[1];
  EXPECT_EQ(champion["type"], Value("champion"));
  EXPECT_EQ(champion["title"], Value("Alpha チャンピオン"));
  EXPECT_EQ(champion["message"], Value("Alpha がチャンピオン / 1キル"));
  EXPECT_EQ(champion["team_name"], Value("Alpha"));
  EXPECT_EQ(champion["kills"], Value(1));
  EXPECT_EQ(champion["duration"], Value(7000));
  EXPECT_EQ(champion["accent"], Value("gold"));
  // The winner was 0 while two teams were alive and is now Alpha's number as the game gives it.
  EXPECT_EQ(Get("/api/overlay/hud-data")["match"]["winner_team_id"], Value(2));

  Send(third.end);
  WaitSaved("cup-3");
  // The match is saved by now, so its closing events have been handled. They must not announce the
  // champion again.
  seen.clear();
  ASSERT_TRUE(Marker(&seen));
  EXPECT_TRUE(seen.empty()) << base::WriteJSON(Value(List(seen.begin(), seen.end())));

  // The third game joins the earlier games once it is saved and no longer held.
  Value after = Get("/api/overlay/hud-data");
  EXPECT_EQ(after["tournament"]["game"], Value(3));
  // Three games of 176 points: what was the running total has become the prior total.
  EXPECT_EQ(after["teams"].AsList()[0]["prior_points"], Value(528));
  EXPECT_EQ(after["teams"].AsList()[0]["history"].AsList().size(), 3u);
}

}  // namespace
}  // namespace velmora::testing
