// The map routes of the running program: mappings over the built-in maps and a map
// image folder of small synthetic files, calibrations with their refusals, and the
// movement replay data of a match the fake game plays (activity stretches cut by a
// kill, a squad elimination and a respawn).
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "tests/e2e/program_test.h"
#include "tests/e2e/velmora_process.h"
#include "tests/support/fake_game.h"
#include "tests/support/match_generator.h"
#include "tests/support/testsupport.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using base::List;
using base::Map;
using base::Value;

// Drives the map and movement routes over HTTP and compares their JSON replies, mostly as exact
// text. SetUp fills a temporary resource folder, and each test calls Start itself, which hands
// that folder to the program. Send and Get check the status and parse the reply, and Mapping picks
// one map's entry out of the full list. The movement test also calls Connect, which needs the
// running program's port, and then PlayStoredMatch, which paces the events so that each position
// is sampled. The free functions further down build that match and shorten its reply to a
// comparable string.
class MapRoutes : public ProgramTest {
 protected:
  void SetUp() override {
    resources_ = dir_.path() / "resources";
    // A directory with an image extension, which the image listing has to leave out. Creating it
    // also creates the maps folder that the files below go into.
    fs::create_directories(resources_ / "maps" / "folder.png");
    // The upper-case .PNG has to be listed like the others, while the .gif and the .txt must not
    // appear.
    for (const char* name : {"Olympus.png", "Custom.PNG", "b.webp", "c.gif", "notes.txt"})
      WriteFileOrDie(resources_ / "maps" / name, "synthetic");
  }
  void Start() {
    // The sample interval of 1 ms lets events sent in quick succession each leave a position
    // sample; PlayStoredMatch spaces its events to match it.
    StartProgram({{"HOLLOWFALL_RESOURCE_DIR", resources_.string()}, {"POSITION_SAMPLE_INTERVAL_MS", "1"}}, false);
  }

  // Sends one request and returns the parsed reply. A wrong status or an unreadable body is
  // recorded as a failure but does not stop the test; in the second case the caller gets a null
  // value.
  Value Send(const std::string& method, const std::string& target, const std::string& body, int status = 200) {
    HttpReply r = Call(method, target, body);
    EXPECT_EQ(r.status, status) << method << " " << target << " " << body << ": " << r.body;
    auto v = base::ParseJSON(r.body, base::NumberMode::Int64OrDouble);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v.value_or(Value());
  }
  Value Get(const std::string& target, int status = 200) { return Send("GET", target, "", status); }
  // The entry of "mappings" for a map name, or null.
  Value Mapping(const std::string& name) {
    Value all = Get("/api/map-mappings");
    EXPECT_TRUE(all["mappings"].IsList()) << base::WriteJSON(all);
    // The failure is already recorded above; leaving here avoids walking a value that is not a
    // list.
    if (!all["mappings"].IsList()) return Value();
    for (const Value& e : all["mappings"].AsList())
      if (e["game_map_name"] == Value(name)) return e;
    return Value();
  }
  void Connect() {
    FakeGame::Options o;
    o.port = app_->livePort();
    auto g = FakeGame::Connect(o);
    // A failed assertion leaves just this helper, not the test that called it.
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    game_ = std::move(*g);
  }
  // Plays the events and waits until the match is stored with its end. The recorder
  // keeps one sample per player per millisecond of its clock: after each event it
  // has applied (a game state marker shows it), a bounded wait lets 2 ms pass.
  int64_t PlayStoredMatch(const std::vector<GameEvent>& events) {
    // Numbers the markers, so each one sets a state name not used before and an earlier marker
    // cannot satisfy a later wait.
    int marker = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_TRUE(SendEvents(*game_, {events[i]}).has_value());
      // The setup and the end event get no marker: the markers stay inside the match, and the end
      // is awaited through the match list below.
      if (i == 0 || i + 1 == events.size()) continue;
      const std::string state = "Playing-" + std::to_string(++marker);
      // The marker repeats the event's own timestamp, so it does not move game time. It is sent
      // after the event, so once its state shows in the stats, the event before it has been
      // applied.
      GameEvent mark{"rtech.liveapi.GameStateChanged", {{"state", state}, {"timestamp", events[i].Fields.at("timestamp")}}};
      EXPECT_TRUE(SendEvents(*game_, {mark}).has_value());
      EXPECT_TRUE(Eventually([&] { return Get("/api/realtime/stats")["game_state"] == Value(state); }));
      // The clock starts once the event is known to be applied. Two milliseconds from there exceed
      // the 1 ms sample interval, so the next event's position is not dropped as too early.
      const auto applied = std::chrono::steady_clock::now();
      EXPECT_TRUE(Eventually([&] { return std::chrono::steady_clock::now() - applied >= std::chrono::milliseconds(2); }));
    }
    // Zero means that no finished match was found; the caller asserts on it.
    int64_t id = 0;
    EXPECT_TRUE(Eventually([&] {
      Value list = Get("/api/matches");
      // The type check comes first because a match whose end is not stored yet may have no text in
      // end_state.
      for (const Value& m : list["matches"].AsList())
        if (m["end_state"].IsText() && m["end_state"].AsText() == "Resolution") id = m["id"].AsInt();
      return id > 0;
    }));
    return id;
  }

  // Set in SetUp and passed to the program by Start, so files must be in place before Start is
  // called.
  fs::path resources_;
};

// Object keys come out sorted and without spaces, so expected strings in the tests list them
// alphabetically, whatever order the request used.
std::string J(const Value& v) { return base::WriteJSON(v); }

TEST_F(MapRoutes, MappingsOverBuiltinMapsAndTheImageFolder) {
  Start();
  EXPECT_EQ(J(Get("/api/map-images")["images"]), R"(["Custom.PNG","Olympus.png","b.webp"])");

  Value all = Get("/api/map-mappings");
  ASSERT_EQ(all["default_rules"].AsList().size(), 14u);
  // The built-in rule for this map has an empty image name because the folder holds no file for
  // it, whereas rule 3 below names Olympus.png, which exists.
  const Value& kings = all["default_rules"].AsList()[1];
  EXPECT_EQ(J(kings), R"({"display_map_name":"キングスキャニオン","image_file_name":"","prefixes":["mp_rr_canyonlands"]})");
  EXPECT_EQ(all["default_rules"].AsList()[3]["image_file_name"].AsText(), "Olympus.png");
  EXPECT_EQ(J(all["mappings"]), "[]");

  // Values equal to the defaults fall back to the defaults.
  Value same = Send("POST", "/api/map-mappings",
                    R"({"game_map_name":"mp_rr_olympus_mu2","image_file_name":"Olympus.png","display_map_name":" オリンパス "})");
  // The display name was sent with spaces around it and still counts as the default, so it is
  // trimmed before the comparison. The empty name list below shows that no row was stored.
  EXPECT_EQ(J(same), R"({"reset":true,"success":true})");
  EXPECT_EQ(Get("/api/map-names")["map_names"], Value(List{}));

  // Another display name with the default image stores only the display name.
  EXPECT_EQ(J(Send("POST", "/api/map-mappings",
                   R"({"game_map_name":"mp_rr_olympus_mu2","image_file_name":"Olympus.png","display_map_name":"Oly"})")),
            R"({"success":true})");
  // The entry shows three layers: the manual values as stored, the built-in defaults, and the
  // effective values. The manual image is empty here, so the effective image falls back to
  // Olympus.png, while the manual "Oly" wins over the default name.
  Value oly = Mapping("mp_rr_olympus_mu2");
  EXPECT_EQ(oly["source"].AsText(), "manual");
  EXPECT_EQ(oly["manual_image_file_name"].AsText(), "");
  EXPECT_EQ(oly["manual_display_map_name"].AsText(), "Oly");
  EXPECT_EQ(oly["image_file_name"].AsText(), "Olympus.png");
  EXPECT_EQ(oly["display_map_name"].AsText(), "Oly");
  EXPECT_EQ(oly["default_display_map_name"].AsText(), "オリンパス");
  EXPECT_EQ(oly["saved"], Value(true));
  EXPECT_EQ(oly["calibrated"], Value(false));
  EXPECT_TRUE(oly["affine"].IsNull());
  // The times differ from run to run, so only their presence is checked.
  EXPECT_TRUE(oly.Find("created_at") && oly.Find("updated_at"));

  // A map without built-in entry.
  struct Refusal {
    // The request body and the exact error text it must produce with status 400. The cases go from
    // unparsable text through a wrong top-level type to a blank map name and a known name with
    // neither value; blanks and null count as missing.
    std::string body, error;
  } refused[] = {
      {"[]", "Invalid JSON body"},
      {"null", "JSON body must be an object"},
      {R"({"game_map_name":"  ","display_map_name":"x"})", "game_map_name is required"},
      {R"({"game_map_name":"custom_map","image_file_name":null,"display_map_name":" "})",
       "game_map_name and either image_file_name or display_map_name are required"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(Send("POST", "/api/map-mappings", c.body, 400)["error"].AsText(), c.error) << c.body;
  // A reset goes back to built-in values, so a map that has none is refused.
  EXPECT_EQ(Send("POST", "/api/map-mappings/custom_map/reset", "", 400)["error"].AsText(),
            "このマップには既定の設定がありません");
  // An image alone is enough for a row; the display name then stays empty, as there is no default
  // to fill it.
  Send("POST", "/api/map-mappings", R"({"game_map_name":"custom_map","image_file_name":"Custom.PNG"})");
  Value custom = Mapping("custom_map");
  EXPECT_EQ(custom["source"].AsText(), "manual");
  EXPECT_EQ(custom["has_default"], Value(false));
  EXPECT_EQ(custom["display_map_name"].AsText(), "");
  EXPECT_EQ(J(Get("/api/map-names")["map_names"]), R"(["custom_map","mp_rr_olympus_mu2"])");

  // Reset drops the manual values; delete drops the row.
  EXPECT_EQ(J(Send("POST", "/api/map-mappings/mp_rr_olympus_mu2/reset", "")), R"({"success":true})");
  // Without manual values or a calibration nothing is left to keep, so the reset removes the entry
  // from the list.
  EXPECT_TRUE(Mapping("mp_rr_olympus_mu2").IsNull());
  EXPECT_EQ(J(Send("DELETE", "/api/map-mappings/custom_map", "")), R"({"success":true})");
  // Deleting a map that is already gone also reports success, so the call can be repeated.
  EXPECT_EQ(J(Send("DELETE", "/api/map-mappings/custom_map", "")), R"({"success":true})");
  EXPECT_EQ(J(Get("/api/map-mappings")["mappings"]), "[]");
  // The folder is served only under /maps/ and stays confined there.
  EXPECT_EQ(HttpGet(app_->httpPort(), "/maps/Olympus.png")->body, "synthetic");
  // Decoded, the path is ../../data/match_data.db, which leads from the maps folder up to the
  // test's root and into the data folder. Any status but 200 is accepted.
  EXPECT_NE(HttpGet(app_->httpPort(), "/maps/..%2f..%2fdata%2fmatch_data.db")->status, 200);
}

TEST_F(MapRoutes, CalibrationIsValidatedStoredWithItsPointsAndKeptOverAReset) {
  Start();
  // Numbers and numeric strings are mixed on purpose; both have to come back as numbers. The
  // values fit the points below: gameX -1024 gives 0.5 * -1024 + 512 = 0, and gameY -1024 gives
  // -0.5 * -1024 + 512 = 1024.
  const std::string affine = R"("affine":{"a":0.5,"b":"0","c":"512","d":0,"e":-0.5,"f":512})";
  // Three points are the minimum. The first also carries ringStage and viewX, which are not needed
  // for the calibration but have to be stored with it.
  const std::string three =
      R"("points":[{"imgX":0,"imgY":0,"gameX":-1024,"gameY":1024,"ringStage":2,"viewX":3.5},)"
      R"({"imgX":"512","imgY":512,"gameX":0,"gameY":0},{"imgX":1024,"imgY":1024,"gameX":1024,"gameY":-1024}])";
  struct Refusal {
    // Each body breaks one rule, and the error names the first offender. Coefficients must be an
    // object of six finite numbers, so the string "1e400", beyond the range of a double, is
    // refused like "NaN". Points are numbered from 1: with a third entry of 7 the message names
    // point 3, and with gameY missing in the second and everything missing in the third it names
    // point 2.
    std::string body, error;
  } refused[] = {
      {"{", "Invalid JSON body"},
      {"{" + three + "}", "補正係数が指定されていません"},
      {R"({"affine":[1,2,3,4,5,6],)" + three + "}", "補正係数が指定されていません"},
      {R"({"affine":{"a":1,"b":2,"c":"NaN","d":4,"e":5,"f":6},)" + three + "}", "補正係数 c が有効な数値ではありません"},
      {R"({"affine":{"a":1,"b":2,"c":"1e400","d":4,"e":5,"f":6},)" + three + "}",
       "補正係数 c が有効な数値ではありません"},
      {R"({"affine":{"a":1,"b":2,"c":3,"d":4,"e":5},)" + three + "}", "補正係数 f が有効な数値ではありません"},
      {"{" + affine + R"(,"points":[{"imgX":0,"imgY":0,"gameX":0,"gameY":0},{"imgX":1,"imgY":1,"gameX":1,"gameY":1}]})",
       "基準点を3点以上指定してください"},
      {"{" + affine + R"(,"points":{}})", "基準点を3点以上指定してください"},
      {"{" + affine +
           R"(,"points":[{"imgX":0,"imgY":0,"gameX":0,"gameY":0},{"imgX":1,"imgY":1,"gameX":1,"gameY":1},7]})",
       "基準点 3 の形式が正しくありません"},
      {"{" + affine +
           R"(,"points":[{"imgX":0,"imgY":0,"gameX":0,"gameY":0},{"imgX":1,"imgY":1,"gameX":1},{}]})",
       "基準点 2 の gameY が有効な数値ではありません"},
      {"{" + affine +
           R"(,"points":[{"imgX":"Inf","imgY":0,"gameX":0,"gameY":0},{},{}]})",
       "基準点 1 の imgX が有効な数値ではありません"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(Send("POST", "/api/map-calibration/mp_rr_desertlands_mu4", c.body, 400)["error"].AsText(), c.error)
        << c.body;
  // None of the refused requests may leave a row behind, not even one whose coefficients were
  // valid.
  EXPECT_TRUE(Mapping("mp_rr_desertlands_mu4").IsNull());

  // A map without built-in entry and without row: nothing written.
  EXPECT_EQ(Send("POST", "/api/map-calibration/custom_map", "{" + affine + "," + three + "}", 404)["error"].AsText(),
            "指定されたマップ設定が見つかりません");
  // Reading the calibration of an unknown map is not an error: it gives null and an empty list,
  // although writing to it gives 404.
  EXPECT_EQ(J(Get("/api/map-calibration/custom_map")), R"({"affine":null,"points":[],"success":true})");

  // This map has a built-in entry, so saving a calibration creates its row without any mapping
  // being posted first.
  Value saved = Send("POST", "/api/map-calibration/mp_rr_desertlands_mu4", "{" + affine + "," + three + "}");
  EXPECT_EQ(J(saved["affine"]), R"({"a":0.5,"b":0,"c":512,"d":0,"e":-0.5,"f":512})");
  const std::string points =
      R"([{"gameX":-1024,"gameY":1024,"imgX":0,"imgY":0,"ringStage":2,"viewX":3.5},)"
      R"({"gameX":0,"gameY":0,"imgX":512,"imgY":512},{"gameX":1024,"gameY":-1024,"imgX":1024,"imgY":1024}])";
  // The string "512" has become a number, and the extra fields appear just on the point that had
  // them.
  EXPECT_EQ(J(saved["points"]), points);
  Value back = Get("/api/map-calibration/mp_rr_desertlands_mu4");
  EXPECT_EQ(J(back["affine"]), J(saved["affine"]));
  EXPECT_EQ(J(back["points"]), points);

  Value desert = Mapping("mp_rr_desertlands_mu4");
  EXPECT_EQ(desert["saved"], Value(true));
  EXPECT_EQ(desert["calibrated"], Value(true));
  // The row is saved, but it holds no manual name or image, so the source is still the default.
  EXPECT_EQ(desert["source"].AsText(), "default");
  EXPECT_EQ(desert["display_map_name"].AsText(), "ワールズエッジ");
  EXPECT_EQ(desert["default_image_file_name"].AsText(), "");  // "Worlds Edge.png" is not in the folder

  // A manual mapping, then a reset: the calibration stays.
  Send("POST", "/api/map-mappings", R"({"game_map_name":"mp_rr_desertlands_mu4","display_map_name":"WE"})");
  EXPECT_EQ(Mapping("mp_rr_desertlands_mu4")["calibrated"], Value(true));
  Send("POST", "/api/map-mappings/mp_rr_desertlands_mu4/reset", "");
  // Fetched again because the value above is a copy from before the reset. This row survives the
  // reset, unlike the uncalibrated one in the test before, because it still carries a calibration.
  desert = Mapping("mp_rr_desertlands_mu4");
  EXPECT_EQ(desert["source"].AsText(), "default");
  EXPECT_EQ(desert["calibrated"], Value(true));
  EXPECT_EQ(J(Get("/api/map-calibration/mp_rr_desertlands_mu4")["points"]), points);
  // A delete takes the calibration with it.
  Send("DELETE", "/api/map-mappings/mp_rr_desertlands_mu4", "");
  EXPECT_EQ(J(Get("/api/map-calibration/mp_rr_desertlands_mu4")), R"({"affine":null,"points":[],"success":true})");
}

// ---- Movement replay data ---------------------------------------------------------

constexpr int64_t kStart = 1767225600;

FakePlayer Player(std::string hash, int64_t team, double x) {
  FakePlayer p;
  p.NucleusHash = hash;
  p.Name = "Name " + hash;
  p.TeamID = team;
  p.TeamName = team == 2 ? "Alpha" : "Bravo";
  // The last character of the hash gives the index, so "a1" is 0 and "a2" is 1; a hash has to end
  // in a digit from 1 up.
  p.SquadIndex = hash.back() - '1';
  p.X = x;
  p.Y = 1000;
  return p;
}
// The entity without a position: no sample is taken from it.
Value Bare(const FakePlayer& p) {
  Map m = PlayerEntity(p);
  m.erase("pos");
  return m;
}
GameEvent At(int64_t t, std::string type, Map fields) {
  // Times are given as seconds after kStart, so At(150, ...) is stamped 1767225750. A timestamp
  // already in the fields is overwritten.
  fields["timestamp"] = kStart + t;
  return GameEvent{"rtech.liveapi." + type, std::move(fields)};
}

std::vector<GameEvent> IntervalMatch() {
  // a1 and a2 form team 2, b1 and b2 team 3. a2 is connected, hit and credited with a kill but
  // never acts itself, which makes it the player without any activity.
  FakePlayer a1 = Player("a1", 2, 100), a2 = Player("a2", 2, 200), b1 = Player("b1", 3, 300),
             b2 = Player("b2", 3, 400);
  std::vector<GameEvent> ev{SetupEvent(kStart, "movement-server", "mp_rr_olympus_mu2")};
  // These carry positions at 10, long before any activity, so their samples must not appear in the
  // reply.
  for (const auto* p : {&a1, &a2, &b1, &b2}) ev.push_back(At(10, "PlayerConnected", {{"player", PlayerEntity(*p)}}));
  // Samples one second before the first own action are dropped, at it kept.
  ev.push_back(At(99, "CharacterSelected", {{"player", PlayerEntity(a1)}}));
  // The first own action of a1, b1 and b2, which opens their stretch 0 at 100. a2 is left out on
  // purpose.
  for (const auto* p : {&a1, &b1, &b2})
    ev.push_back(At(100, "InventoryPickUp", {{"player", PlayerEntity(*p)}, {"item", "Shield Cell"}, {"quantity", 1}}));
  // a1 carries a position and gets a sample at 140; b1 is bare, so being hit gives it none.
  ev.push_back(At(140, "PlayerDamaged", {{"attacker", PlayerEntity(a1)}, {"victim", Bare(b1)},
                                         {"weapon", "R-99"}, {"damageInflicted", int64_t{40}}}));
  // Both players are on team 2, so this hit must be missing from the damage events.
  ev.push_back(At(141, "PlayerDamaged", {{"attacker", Bare(a1)}, {"victim", Bare(a2)},
                                         {"weapon", "R-99"}, {"damageInflicted", int64_t{5}}}));
  // b1 killed at 150 (credited to a2): its sample at 150 is kept.
  ev.push_back(At(150, "PlayerKilled", {{"attacker", Bare(a1)}, {"victim", PlayerEntity(b1)},
                                        {"awardedTo", Bare(a2)}, {"weapon", "R-99"}}));
  // b2's squad eliminated at 150: its sample at 150 is dropped.
  ev.push_back(At(150, "CharacterSelected", {{"player", PlayerEntity(b2)}}));
  // b1 is listed as well, but its stretch was already closed by the kill; the elimination must not
  // turn that inclusive end into an exclusive one.
  ev.push_back(At(150, "SquadEliminated", {{"players", List{Bare(b1), Bare(b2)}}, {"placement", int64_t{2}}}));
  // b1 is dead between 150 and 200, so this sample falls between its two stretches and is dropped.
  ev.push_back(At(170, "CharacterSelected", {{"player", PlayerEntity(b1)}}));
  // b1 respawned at 200: the sample at 200 is dropped, the next one opens stretch 1.
  ev.push_back(At(200, "PlayerRespawnTeam", {{"player", Bare(b2)}, {"respawnedTeammates", List{PlayerEntity(b1)}}}));
  ev.push_back(At(210, "CharacterSelected", {{"player", PlayerEntity(b1)}}));
  ev.push_back(At(220, "RingStartClosing", {{"stage", 0}, {"center", Map{{"x", 1.0}, {"y", 2.0}, {"z", 0.0}}},
                                            {"currentRadius", 5000.0}, {"endRadius", 3000.0}}));
  // The end of the match does not close open stretches: a1 and the respawned b1 keep an end of
  // null.
  ev.push_back(At(300, "MatchStateEnd", {{"state", "Resolution"}, {"winners", List{Bare(a1), Bare(a2)}}}));
  return ev;
}

// "hash@t/segment" of every kept sample.
std::string Samples(const Value& data) {
  std::string out;
  // Every entry ends with a space, the last one too, so expected strings need it. A sample of b1
  // at kStart + 210 in stretch 1 reads "b1@210/1 ".
  for (const Value& p : data["positions"].AsList())
    out += p["nucleus_hash"].AsText() + "@" + std::to_string(p["timestamp"].AsInt() - kStart) + "/" +
           std::to_string(p["movement_segment"].AsInt()) + " ";
  return out;
}

// Plays IntervalMatch once and reads its movement data in several ways: whole, filtered by player,
// and again after a calibration. The times in the checks are the offsets used in IntervalMatch.
TEST_F(MapRoutes, MovementDataCutsTracksToActivity) {
  Start();
  Connect();
  const int64_t id = PlayStoredMatch(IntervalMatch());
  ASSERT_GT(id, 0);
  const std::string route = "/api/matches/" + std::to_string(id) + "/movement-data";

  Value data = Get(route);
  EXPECT_EQ(data["success"], Value(true));
  EXPECT_EQ(data["movement_start_rule"].AsText(), "first_player_activity");
  EXPECT_EQ(data["map_name"].AsText(), "mp_rr_olympus_mu2");
  EXPECT_EQ(data["map_image"].AsText(), "Olympus.png");
  EXPECT_EQ(data["mapped_image"].AsText(), "Olympus.png");
  EXPECT_TRUE(data["affine"].IsNull());
  // The samples at 10, a1 at 99, b2 at 150 and b1 at 170 and 200 are missing. At 150 b1 stays and
  // b2 goes, although both stretches end at that second: a kill includes its own second, a squad
  // elimination does not.
  EXPECT_EQ(Samples(data), "a1@100/0 b1@100/0 b2@100/0 a1@140/0 b1@150/0 b1@210/1 ");
  const int64_t s = kStart;
  EXPECT_EQ(J(data["activity_start_timestamps"]),
            J(Map{{"a1", s + 100}, {"b1", s + 100}, {"b2", s + 100}}));
  const Value intervals = data["movement_active_intervals"];
  EXPECT_EQ(J(intervals["a1"]),
            J(List{Map{{"start_timestamp", s + 100}, {"start_inclusive", true}, {"end_timestamp", nullptr},
                       {"end_inclusive", false}}}));
  // The second stretch begins at 200 but excludes it, so the sample taken at the respawn is
  // dropped and the one at 210 is the first of stretch 1.
  EXPECT_EQ(J(intervals["b1"]),
            J(List{Map{{"start_timestamp", s + 100}, {"start_inclusive", true}, {"end_timestamp", s + 150},
                       {"end_inclusive", true}},
                   Map{{"start_timestamp", s + 200}, {"start_inclusive", false}, {"end_timestamp", nullptr},
                       {"end_inclusive", false}}}));
  EXPECT_EQ(J(intervals["b2"]),
            J(List{Map{{"start_timestamp", s + 100}, {"start_inclusive", true}, {"end_timestamp", s + 150},
                       {"end_inclusive", false}}}));
  // A player who never acted has no key at all, rather than an empty list.
  EXPECT_FALSE(intervals.Find("a2"));

  // Counters from the kept samples; a2 never acted.
  std::map<std::string, std::string> players;
  // Each row is reduced to the four fields under test, so that other fields of the player do not
  // matter to the comparison.
  for (const Value& p : data["players"].AsList())
    players[p["nucleus_hash"].AsText()] = J(Map{{"n", p["position_count"]}, {"first", p["first_timestamp"]},
                                                {"last", p["last_timestamp"]}, {"start", p["activity_start_timestamp"]}});
  // a2 is still listed as a player, with a count of 0 and null times.
  EXPECT_EQ(players["a2"], R"({"first":null,"last":null,"n":0,"start":null})");
  // The three samples are those at 100, 150 and 210, counted across both stretches.
  EXPECT_EQ(players["b1"], J(Map{{"n", 3}, {"first", s + 100}, {"last", s + 210}, {"start", s + 100}}));

  // The kill names the credited player; hits only between teams.
  ASSERT_EQ(data["kills"].AsList().size(), 1u);
  // a1 fired, but awardedTo named a2, and the credited player is the one reported.
  EXPECT_EQ(data["kills"].AsList()[0]["attacker_nucleus_hash"].AsText(), "a2");
  EXPECT_EQ(data["kills"].AsList()[0]["attacker_name"].AsText(), "Name a2");
  // The hit of 40 from a1 on b1 remains; the 5 damage between teammates is left out.
  ASSERT_EQ(data["damage_events"].AsList().size(), 1u);
  EXPECT_EQ(data["damage_events"].AsList()[0]["victim_nucleus_hash"].AsText(), "b1");
  EXPECT_EQ(data["damage_events"].AsList()[0]["damage"].AsInt(), 40);
  ASSERT_EQ(data["ring_events"].AsList().size(), 1u);
  EXPECT_EQ(J(data["ring_events"].AsList()[0]["end_radius"]), "3000");
  // The bounds are the first and last kept samples: 210 - 100 = 110 seconds. The ring event at 220
  // and the match end at 300 do not stretch them.
  EXPECT_EQ(J(data["timeline"]), J(Map{{"start_timestamp", s + 100}, {"end_timestamp", s + 210},
                                       {"duration_seconds", 110}}));

  // One player: only that player's rows and maps.
  Value one = Get(route + "?player=b1");
  EXPECT_EQ(Samples(one), "b1@100/0 b1@150/0 b1@210/1 ");
  EXPECT_EQ(J(one["activity_start_timestamps"]), J(Map{{"b1", s + 100}}));
  // The kill stays in the filtered reply because b1 is its victim.
  EXPECT_EQ(one["kills"].AsList().size(), 1u);
  // The other players keep their rows, but their counters follow the filtered samples and are 0.
  for (const Value& p : one["players"].AsList())
    if (p["nucleus_hash"].AsText() != "b1") {
      EXPECT_EQ(p["position_count"].AsInt(), 0);
    }
  Value idle = Get(route + "?player=a2");
  EXPECT_EQ(J(idle["positions"]), "[]");
  EXPECT_EQ(J(idle["movement_active_intervals"]), "{}");
  // %20 decodes to a single space. The blank name matches no player for positions and kills, yet
  // the activity map is not narrowed and still has its three entries.
  Value blank = Get(route + "?player=%20");
  EXPECT_EQ(J(blank["positions"]), "[]");
  EXPECT_EQ(J(blank["kills"]), "[]");
  EXPECT_EQ(blank["activity_start_timestamps"].AsMap().size(), 3u);

  // A calibration shows up in the reply.
  Send("POST", "/api/map-calibration/mp_rr_olympus_mu2",
       R"({"affine":{"a":1,"b":0,"c":0,"d":0,"e":1,"f":0},"points":[{"imgX":0,"imgY":0,"gameX":0,"gameY":0},)"
       R"({"imgX":1,"imgY":0,"gameX":1,"gameY":0},{"imgX":0,"imgY":1,"gameX":0,"gameY":1}]})");
  // The affine is looked up for each request, so a calibration saved after the match shows up in
  // its data.
  EXPECT_EQ(J(Get(route)["affine"]), R"({"a":1,"b":0,"c":0,"d":0,"e":1,"f":0})");

  // An id that is not a number gives 400, while a well-formed id without a match gives 404.
  EXPECT_EQ(Get("/api/matches/abc/movement-data", 400)["error"].AsText(), "Invalid match ID");
  EXPECT_EQ(Get("/api/matches/999/movement-data", 404)["error"].AsText(), "Match not found");
}

}  // namespace
}  // namespace velmora::testing
