// The point routes of the running program: the settings and their refusals, the live
// standings of a match the fake game plays, and the stored points of a seeded
// database (history, aggregation and recalculation).
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/context.h"
#include "base/json.h"
#include "database/database.h"
#include "points/match_points_store.h"
#include "tests/e2e/program_test.h"
#include "tests/e2e/velmora_process.h"
#include "tests/support/fake_game.h"
#include "tests/support/match_generator.h"
#include "tests/support/testsupport.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::List;
using base::Map;
using base::Value;

// A fixture without a SetUp of its own: a test calls Start() itself, so a derived fixture can fill
// the database through Seed() before the program opens it.
class PointRoutes : public ProgramTest {
 protected:

  // Starts the program on the data folder as it is.
  void Start() {
    // The process object has to exist before Seed() runs, because Seed() asks it for the database
    // path. StartProgram keeps an app_ that is already set, so the program then starts on the same
    // folder.
    app_ = std::make_unique<VelmoraProcess>(dir_.path());
    Seed();
    // With false no fake game is connected, so no match is running at the start. The live test
    // makes its own connection later.
    StartProgram({}, false);
  }
  // Database rows written before the program opens the file.
  virtual void Seed() {}

  // A body that does not parse is recorded as a failure and gives a default Value, so the test
  // goes on to its next check instead of stopping here.
  Value JSON(const HttpReply& r) {
    auto v = base::ParseJSON(r.body, base::NumberMode::Int64OrDouble);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v.value_or(Value());
  }
  // Refusals go through here too: with 400 or 404 as the second argument, one line checks both the
  // status and the error text of the returned body.
  Value Get(const std::string& target, int status = 200) {
    HttpReply r = Call("GET", target);
    EXPECT_EQ(r.status, status) << target << ": " << r.body;
    return JSON(r);
  }
  // The raw text of the file, so a comparison also notices a rewrite that changes nothing but the
  // layout.
  std::string settingsFile() { return ReadFileOrEmpty(app_->paths().data / "config" / "point_settings.json"); }

};

// ---- Settings ---------------------------------------------------------------

TEST_F(PointRoutes, SettingsChangeAndRefusalsLeaveTheFileAsItWas) {
  Start();
  Value got = Get("/api/points/settings");
  EXPECT_EQ(got["success"], Value(true));
  // 100 is the default for a kill; the reset further down has to bring it back after the change to
  // 120.
  EXPECT_EQ(got["settings"]["basic_points"]["kill"].AsInt(), 100);

  struct Refused {
    std::string body, error;
  };
  // Pairs that look alike get different answers. The body null parses but is no object, while []
  // counts as invalid JSON. Unknown fields are named in alphabetical order, whatever their order
  // in the body. The text NaN is a number that is not finite, but 1e400, too large for a double,
  // is reported as not numeric. The two R-99 names clash because normalization drops the level
  // suffix.
  const std::vector<Refused> refused = {
      {"", "Invalid JSON body"},
      {"null", "JSON body must be an object"},
      {"[]", "Invalid JSON body"},
      {"{} {}", "Invalid JSON body"},
      {"{\"kill\":1", "Invalid JSON body"},
      {"{\"zeta\":1,\"alpha\":2}", "point_settings contains unsupported fields: alpha, zeta"},
      {"{\"enabled\":\"yes\"}", "point_settings.enabled must be true or false"},
      {"{\"version\":\"\"}", "point_settings.version must be a 1-32 character string"},
      {"{\"basic_points\":{\"kill\":1.5}}", "point_settings.basic_points.kill must be an integer"},
      {"{\"basic_points\":{\"kill\":true}}", "point_settings.basic_points.kill must be numeric"},
      {"{\"basic_points\":{\"kill\":\"abc\"}}", "point_settings.basic_points.kill must be numeric"},
      {"{\"basic_points\":{\"kill\":\"NaN\"}}", "point_settings.basic_points.kill must be finite"},
      {"{\"basic_points\":{\"kill\":\"-Inf\"}}", "point_settings.basic_points.kill must be finite"},
      {"{\"basic_points\":{\"kill\":\"1e400\"}}", "point_settings.basic_points.kill must be numeric"},
      {"{\"basic_points\":{\"kill\":2000000000}}",
       "point_settings.basic_points.kill must be between -1e+09 and 1e+09"},
      {"{\"basic_points\":{\"damage_per_point\":-1}}",
       "point_settings.basic_points.damage_per_point must be between 0 and 1e+09"},
      {"{\"basic_points\":{\"speed\":1}}", "point_settings.basic_points contains unsupported fields: speed"},
      {"{\"placement_points\":{\"points_by_placement\":{\"01\":5}}}",
       "point_settings.placement_points.points_by_placement.01 must be a placement of 1 or greater"},
      {"{\"ring_multipliers\":{\"multipliers\":{\"32\":1}}}",
       "point_settings.ring_multipliers.multipliers.32 must be a ring stage from 0 to 31"},
      {"{\"item_points\":{\"items\":{\"Syringe\":{}}}}", "point_settings.item_points.items.Syringe has no point value"},
      {"{\"weapon_points\":{\"specific_weapons\":{\"R-99\":1,\"R-99 (Level 2)\":2}}}",
       "point_settings.weapon_points.specific_weapons contains ambiguous names \"R-99\" and \"R-99 (Level 2)\" "
       "after normalization"},
  };
  std::string before = settingsFile();
  // Without this check two empty reads would compare equal, and the loop would prove nothing about
  // a file that does not exist.
  ASSERT_FALSE(before.empty());
  // The cases run against one program and one snapshot, so a refused body that was partly saved
  // would show up in its own case and in those after it.
  for (const auto& c : refused) {
    HttpReply r = Call("PUT", "/api/points/settings", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    // JSONString escapes the quotes inside the message about ambiguous names. The comparison
    // covers the whole reply, with its key order and closing newline.
    EXPECT_EQ(r.body, "{\"error\":" + base::JSONString(c.error) + ",\"success\":false}\n") << c.body;
    EXPECT_EQ(settingsFile(), before) << c.body;
  }

  // A number may come as text, so "120" is accepted where "abc" was refused. The body names only
  // the kill value and is merged into the settings: assist keeps its 50.
  HttpReply ok = Call("PUT", "/api/points/settings", "{\"basic_points\":{\"kill\":\"120\"}}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  Value v = JSON(ok);
  EXPECT_EQ(v["message"].AsText(), "Settings updated successfully");
  EXPECT_EQ(v["settings"]["basic_points"]["kill"].AsInt(), 120);
  EXPECT_EQ(v["settings"]["basic_points"]["assist"].AsInt(), 50);
  EXPECT_NE(settingsFile(), before);
  // A second request shows that the new value is in force and was not merely echoed in the reply
  // to the PUT.
  EXPECT_EQ(Get("/api/points/settings")["settings"]["basic_points"]["kill"].AsInt(), 120);

  HttpReply reset = Call("POST", "/api/points/settings/reset");
  ASSERT_EQ(reset.status, 200);
  EXPECT_EQ(JSON(reset)["message"].AsText(), "Settings reset to default");
  EXPECT_EQ(JSON(reset)["settings"]["basic_points"]["kill"].AsInt(), 100);

  // Reloading with the file gone is no error: the route still answers 200 and the file is there
  // again afterwards.
  fs::remove(app_->paths().data / "config" / "point_settings.json");
  HttpReply reload = Call("POST", "/api/points/settings/reload");
  ASSERT_EQ(reload.status, 200) << reload.body;
  EXPECT_EQ(JSON(reload)["message"].AsText(), "Settings reloaded from file");
  EXPECT_TRUE(fs::exists(app_->paths().data / "config" / "point_settings.json"));
}

TEST_F(PointRoutes, NamesAndItemFilter) {
  Start();
  // Two entries here are accepted but not listed at first: the _note key, which is no weapon, and
  // the backpack, which the item filter leaves out until it is classified further down.
  ASSERT_EQ(Call("PUT", "/api/points/settings",
                 "{\"weapon_points\":{\"specific_weapons\":{\"Wingman\":{\"kill_bonus\":3},\"_note\":\"x\"}},"
                 "\"item_points\":{\"items\":{\"Phoenix Kit\":4,\"Backpack バックパック\":2}}}")
                .status,
            200);
  Value weapons = Get("/api/points/weapons");
  ASSERT_EQ(weapons["count"].AsInt(), 1);
  // The listed points are the kill_bonus of the weapon, 3 here.
  EXPECT_EQ(base::WriteJSON(weapons["weapons"]), "[{\"configured\":true,\"name\":\"Wingman\",\"points\":3}]");
  Value items = Get("/api/points/items");
  ASSERT_EQ(items["count"].AsInt(), 1) << base::WriteJSON(items);  // the backpack is no candidate
  EXPECT_EQ(items["items"].AsList()[0]["name"].AsText(), "Phoenix Kit");
  EXPECT_EQ(items["items"].AsList()[0]["points"].AsInt(), 4);

  Value filter = Get("/api/points/item-filter");
  EXPECT_EQ(filter["success"], Value(true));
  EXPECT_TRUE(filter["filter"]["categories"].IsMap());
  EXPECT_FALSE(filter["items"].AsList().empty());

  HttpReply bad = Call("PUT", "/api/points/item-filter", "[1]");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(JSON(bad)["error"].AsText(), "Invalid JSON body");
  // Only the item filter changes; the 2 points for the backpack have been in the point settings
  // since the first PUT.
  HttpReply changed =
      Call("PUT", "/api/points/item-filter", "{\"classifications\":{\"Backpack バックパック\":\"recovery\"}}");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(JSON(changed)["message"].AsText(), "Item filter settings updated");
  EXPECT_EQ(JSON(changed)["filter"]["classifications"]["Backpack バックパック"].AsText(), "recovery");
  // The count rises from 1 to 2 without another change to the point settings, so the filter is
  // applied to the stored items when the list is asked for.
  EXPECT_EQ(Get("/api/points/items")["count"].AsInt(), 2);
}

// ---- Live standings -----------------------------------------------------------

// Renames a player in every event that carries it.
void Rename(Value& v, const std::string& hash, const std::string& name) {
  // Walks maps and lists to any depth, since a player can sit inside another object of an event.
  // Values that are neither map nor list end the recursion.
  if (Map* m = v.IfMap()) {
    // The hash decides, not the old name, and a missing name is added. The insertion is done
    // before the loop below starts to walk the same map.
    if (auto h = m->find("nucleusHash"); h != m->end() && h->second == Value(hash)) (*m)["name"] = name;
    for (auto& [k, child] : *m) Rename(child, hash, name);
  } else if (List* l = v.IfList()) {
    for (auto& child : *l) Rename(child, hash, name);
  }
}

TEST_F(PointRoutes, LiveStandingsWhileTheMatchRunsAreTheStoredPointsAfter) {
  Start();
  Value none = Get("/api/points/realtime");
  // With no match the route answers 200 with match id 0 and empty lists, not an error. The whole
  // text is compared, so a new or lost key fails as well.
  EXPECT_EQ(base::WriteJSON(none),
            "{\"match_id\":0,\"player_count\":0,\"players\":[],\"ring_stage\":0,\"success\":true,\"team_count\":0,"
            "\"teams\":[]}");
  EXPECT_EQ(Get("/api/points/realtime/standings")["count"].AsInt(), 0);
  HttpReply emptyCSV = Call("GET", "/api/points/export?format=csv");
  EXPECT_EQ(emptyCSV.body,
            "Rank,Name,Team,Total Points,Kill Points,Assist Points,Knockdown Points,Damage Points,Weapon Bonus,"
            "Item Points,Revive Points,Respawn Points,Placement Points,Penalties,Kills,Assists,Knockdowns,Damage,"
            "Deaths\n");
  // A reset with nothing to clear succeeds; during the match below the same call is refused with
  // 409.
  EXPECT_EQ(Call("POST", "/api/points/reset").status, 200);

  FakeGame::Options o;
  o.port = app_->livePort();
  auto g = FakeGame::Connect(o);
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  // Handing the connection to the fixture keeps it open for the whole test and lets TearDown drop
  // it before the program is killed.
  game_ = std::move(*g);
  GeneratedMatch m = ShortMatch();
  // Rename works on a Value, so the fields of an event are moved into one and moved back
  // afterwards. The new names test the CSV export: one starts like a spreadsheet formula, the
  // other hides its plus sign behind a blank and holds a comma.
  for (auto& e : m.Events) {
    Value fields(std::move(e.Fields));
    Rename(fields, "short-a1", "=SUM(A1)");
    Rename(fields, "short-b2", " +cmd, x");
    e.Fields = std::move(fields.AsMap());
  }
  // The last event ends the match. Holding it back keeps the match running while the live routes
  // are checked.
  std::vector<GameEvent> beforeEnd(m.Events.begin(), m.Events.end() - 1);
  ASSERT_TRUE(SendEvents(*game_, beforeEnd).has_value());

  // The squad elimination is the last event before the end: once b2 has its
  // placement, everything sent has been applied.
  Value standings;
  // The events are applied while the test already asks, so the route is polled. The lambda assigns
  // the outer variable, and the checks below use the reply that met the condition. A reply with
  // fewer than four players, or without b2, counts as not ready.
  ASSERT_TRUE(Eventually([&] {
    standings = Get("/api/points/realtime/standings");
    if (standings["count"] != Value(int64_t{4})) return false;
    for (const Value& s : standings["standings"].AsList())
      if (s["nucleus_hash"].AsText() == "short-b2") return s["final_placement"] == Value(int64_t{2});
    return false;
  }));
  std::map<std::string, int64_t> live;
  for (const Value& s : standings["standings"].AsList()) live[s["nucleus_hash"].AsText()] = s["total_points"].AsInt();
  // The totals follow from the default settings: a1 has 100 for a kill, 25 for a knockdown and 1
  // for 150 damage, together 126. a2 has 50 for an assist, b1 loses 60 for a death, and b2 has
  // nothing.
  EXPECT_EQ(live, (std::map<std::string, int64_t>{
                      {"short-a1", 126}, {"short-a2", 50}, {"short-b1", -60}, {"short-b2", 0}}));
  const Value& first = standings["standings"].AsList()[0];
  EXPECT_EQ(first["rank"].AsInt(), 1);
  EXPECT_EQ(first["name"].AsText(), "=SUM(A1)");
  EXPECT_EQ(first["kills"].AsInt(), 1);
  EXPECT_EQ(first["damage"].AsInt(), 150);

  Value all = Get("/api/points/realtime");
  // The id is kept now because the live routes report 0 after the reset, while the history at the
  // end needs it.
  int64_t matchID = all["match_id"].AsInt();
  EXPECT_GT(matchID, 0);
  EXPECT_EQ(all["player_count"].AsInt(), 4);
  EXPECT_EQ(all["team_count"].AsInt(), 2);
  Value teams = Get("/api/points/realtime/teams");
  ASSERT_EQ(teams["count"].AsInt(), 2);
  // Teams are ordered by points, so Alpha leads with 126 + 50 = 176. Its team_id is the number
  // shown to people, one less than the data_team_id that the game sends.
  const Value& alpha = teams["teams"].AsList()[0];
  EXPECT_EQ(alpha["team_id"].AsInt(), 1);
  EXPECT_EQ(alpha["data_team_id"].AsInt(), 2);
  EXPECT_EQ(alpha["team_name"].AsText(), "Alpha");
  EXPECT_EQ(alpha["total_points"].AsInt(), 176);
  EXPECT_EQ(alpha["player_count"].AsInt(), 2);
  EXPECT_EQ(alpha["breakdown"]["assist_points"].AsInt(), 50);
  EXPECT_EQ(alpha["players"].AsList().size(), 2u);

  // The path takes the shown team number: 2 is Bravo, whose data id is 3. A plus sign is accepted.
  // Text that is no number gives 400, while -1 is read as a number and gives 404 because no such
  // team exists.
  EXPECT_EQ(Get("/api/points/realtime/team/2")["team"]["total_points"].AsInt(), -60);
  EXPECT_EQ(Get("/api/points/realtime/team/+2")["team"]["team_name"].AsText(), "Bravo");
  EXPECT_EQ(Get("/api/points/realtime/team/abc", 400)["error"].AsText(), "Invalid match ID");
  EXPECT_EQ(Get("/api/points/realtime/team/-1", 404)["error"].AsText(), "Team not found");
  EXPECT_EQ(Get("/api/points/realtime/player/short-a2")["player"]["total_points"].AsInt(), 50);
  EXPECT_EQ(Get("/api/points/realtime/player/nobody", 404)["error"].AsText(), "Player not found");

  HttpReply csv = Call("GET", "/api/points/export?format=csv");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.Header("Content-Disposition"), "attachment; filename=points.csv");
  // Names that a spreadsheet would run as a formula get an apostrophe in front, also when a blank
  // comes before the sign. The comma in the name of b2 puts that cell in quotes. Numbers stay as
  // they are, so -60 has no apostrophe. The rows run from the highest total to the lowest.
  EXPECT_EQ(csv.body,
            "Rank,Name,Team,Total Points,Kill Points,Assist Points,Knockdown Points,Damage Points,Weapon Bonus,"
            "Item Points,Revive Points,Respawn Points,Placement Points,Penalties,Kills,Assists,Knockdowns,Damage,"
            "Deaths\n"
            "1,'=SUM(A1),Team 1,126,100,0,25,1,0,0,0,0,0,0,1,0,1,150,0\n"
            "2,Alpha Two,Team 1,50,0,50,0,0,0,0,0,0,0,0,0,1,0,0,0\n"
            "3,\"' +cmd, x\",Team 2,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n"
            "4,Bravo One,Team 2,-60,0,0,0,0,0,0,0,0,0,-60,0,0,0,0,1\n");
  // The format is compared with its case: CSV in capitals is not recognised and gives the same
  // JSON export as no format at all. That export has no success key, unlike the other replies.
  for (std::string target : {"/api/points/export", "/api/points/export?format=CSV"}) {
    Value json = Get(target);
    EXPECT_FALSE(json.Find("success")) << target;
    EXPECT_EQ(json["player_count"].AsInt(), 4) << target;
  }
  Value debug = Get("/api/points/debug");
  EXPECT_EQ(debug["enabled"], Value(true));
  EXPECT_EQ(debug["player_count"].AsInt(), 4);

  // The match has not ended yet, so its points must not be cleared; the reply is 409 and the
  // standings stay for the save at the end.
  HttpReply refused = Call("POST", "/api/points/reset");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "{\"error\":\"進行中のマッチポイントはリセットできません。\",\"success\":false}\n");

  ASSERT_TRUE(SendEvents(*game_, {m.Events.back()}).has_value());
  // The reset is both the probe and the action: it is refused until the end of the match has been
  // processed, and the first 200 has already cleared the standings. That is why match_id is 0 on
  // the next line.
  ASSERT_TRUE(Eventually([&] { return Call("POST", "/api/points/reset").status == 200; }));
  EXPECT_EQ(Get("/api/points/realtime")["match_id"].AsInt(), 0);

  Value history = Get("/api/points/history/" + std::to_string(matchID));
  EXPECT_EQ(history["source"].AsText(), "saved");
  std::map<std::string, int64_t> stored;
  for (const Value& p : history["players"].AsList()) stored[p["nucleus_hash"].AsText()] = p["total_points"].AsInt();
  // Compared by hash, so the order of the players does not matter. The stored totals must equal
  // the last live ones, as the end event adds no points here.
  EXPECT_EQ(stored, live);
  ASSERT_EQ(history["teams"].AsList().size(), 2u);
  EXPECT_EQ(history["teams"].AsList()[0]["total_points"].AsInt(), 176);
}

// ---- Stored points --------------------------------------------------------------

// Three matches: 1 "Team Deathmatch" and 2 "Custom Trios" with stored points, 3 with
// players and statistics but no points yet.
class StoredPointRoutes : public PointRoutes {
 protected:
  // Runs before the program starts, so no other process has the file open. The rows go in without
  // any CREATE TABLE here; opening the database has to provide the tables.
  void Seed() override {
    auto ctx = base::Context::Background();
    auto db = database::Open(ctx, app_->paths().db().string());
    ASSERT_TRUE(db) << db.error().Text();
    // Returns the id of the inserted row, which the helpers below use to link their rows. A failed
    // statement is recorded and gives 0.
    auto exec = [&](const std::string& sql, database::Params p = {}) -> int64_t {
      auto r = (*db)->Exec(ctx, sql, p);
      EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().Text());
      return r ? r->last_insert_id : 0;
    };
    // In a new database the ids follow the order of the calls, and the tests rely on this when
    // they write 1, 2 and 3 into their paths. The uuid is built from the start time, so two
    // matches need different starts.
    auto match = [&](int64_t start, const char* playlist) {
      return exec("INSERT INTO matches (match_uuid, map, playlist_name, start_timestamp, end_timestamp) "
                  "VALUES (?, 'mp_rr_x', ?, ?, ?)",
                  {"u-" + std::to_string(start), playlist, start, start + 600});
    };
    // Writes the player and the combat statistics that a recalculation works from. The returned
    // row id ties stored points to this player.
    auto player = [&](int64_t m, const std::string& hash, int64_t team, const char* teamName, int64_t kills,
                      int64_t damage) {
      int64_t id = exec("INSERT INTO match_players (match_id, nucleus_hash, name, team_id, team_name) "
                        "VALUES (?, ?, ?, ?, ?)",
                        {m, hash, "Player " + hash, team, teamName});
      exec("INSERT INTO player_combat_stats (match_id, match_player_id, kills, total_damage_dealt) "
           "VALUES (?, ?, ?, ?)",
           {m, id, kills, damage});
      return id;
    };
    // The whole total is booked as kill points, so breakdown and total agree. The result carries
    // no name: a name in a reply has to come from match_players.
    auto points = [&](int64_t m, int64_t playerID, const std::string& hash, int64_t team, int64_t total) {
      // The lambda is itself called points, but in front of :: C++ looks only for namespaces,
      // types and templates, so this still means the namespace.
      points::Result r;
      r.MatchPlayerID = playerID;
      r.NucleusHash = hash;
      r.TeamID = team;
      r.TotalPoints = total;
      r.Breakdown.KillPoints = total;
      r.Stats.Kills = 1;
      auto st = (*db)->WithTx(ctx, [&](database::Tx& tx) { return points::insertResult(tx, m, r); });
      EXPECT_TRUE(st) << st.error().Text();
    };
    int64_t m1 = match(1700000000, "Team Deathmatch");
    points(m1, player(m1, "p1", 2, "Red", 1, 100), "p1", 2, 100);
    // Team ids 2 and 4 belong to the same side in this playlist, which the history has to join:
    // 100 + 30 = 130. The aggregation keeps them apart.
    points(m1, player(m1, "p2", 4, "Red 2", 1, 100), "p2", 4, 30);
    points(m1, player(m1, "p3", 3, "Blue", 1, 100), "p3", 3, 60);
    int64_t m2 = match(1700003600, "Custom Trios");
    points(m2, player(m2, "p1", 5, "Red", 2, 300), "p1", 5, 200);
    // A negative total and an empty team name: match 2 sums to 200 - 10 = 190.
    points(m2, player(m2, "p4", 6, "", 0, 0), "p4", 6, -10);
    int64_t m3 = match(1700007200, "Custom Trios");
    player(m3, "q1", 2, "Q", 2, 250);
    player(m3, "q2", 3, "R", 0, 0);
    // Closed before the program is started, so the program is the next to open the file.
    ASSERT_TRUE((*db)->Close());
  }
};

TEST_F(StoredPointRoutes, HistoryAndAggregation) {
  Start();
  // The blank, sent as %20, is trimmed and the second 2 is dropped, so match 2 is not counted
  // twice.
  Value agg = Get("/api/points/aggregate?match_ids=1,%202,2");
  EXPECT_EQ(base::WriteJSON(agg["match_ids"]), "[1,2]");
  EXPECT_EQ(agg["match_count"].AsInt(), 2);
  ASSERT_EQ(agg["player_count"].AsInt(), 4);
  const Value& top = agg["players"].AsList()[0];
  EXPECT_EQ(top["nucleus_hash"].AsText(), "p1");
  // p1 played both matches: 100 + 200 = 300. The team id 5 is the one from match 2, the later of
  // the two.
  EXPECT_EQ(top["total_points"].AsInt(), 300);
  EXPECT_EQ(top["team_id"].AsInt(), 5);
  EXPECT_EQ(top["name"].AsText(), "Player p1");

  // Without ids the matches with stored points are taken, the newest first; match 3 has none and
  // is left out. Named directly, it still counts as a match but brings no players.
  Value fallback = Get("/api/points/aggregate");
  EXPECT_EQ(base::WriteJSON(fallback["match_ids"]), "[2,1]");
  Value withEmpty = Get("/api/points/aggregate?match_ids=3");
  EXPECT_EQ(withEmpty["match_count"].AsInt(), 1);
  EXPECT_EQ(withEmpty["player_count"].AsInt(), 0);

  std::string many;
  // Builds 1,2,3 and so on up to 101. Each id is valid in itself, so only their number can be the
  // reason for the refusal.
  for (int i = 1; i <= 101; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
  struct Bad {
    std::string query, error;
  };
  for (const Bad& b : std::vector<Bad>{{"0", "invalid match ID"},
                                       {"-1", "invalid match ID"},
                                       {"abc", "invalid match ID"},
                                       {"1,,2", "invalid match ID"},
                                       {many, "too many match IDs"}}) {
    // Both routes have to refuse a bad list in the same way, so each query is sent to both.
    for (std::string route : {"/api/points/aggregate", "/api/points/aggregate/teams"}) {
      HttpReply r = Call("GET", route + "?match_ids=" + b.query);
      EXPECT_EQ(r.status, 400) << route << " " << b.query;
      EXPECT_EQ(r.body, "{\"error\":\"" + b.error + "\",\"success\":false}\n") << route << " " << b.query;
    }
  }

  Value teams = Get("/api/points/aggregate/teams?match_ids=1,2");
  ASSERT_EQ(teams["teams"].AsList().size(), 5u);  // grouped by the stored team id
  EXPECT_EQ(teams["teams"].AsList()[0]["team_id"].AsInt(), 5);
  EXPECT_FALSE(teams.Find("player_count"));

  Value list = Get("/api/points/matches");
  ASSERT_EQ(list["count"].AsInt(), 2);
  // Newest first, so match 2 leads, with 200 - 10 = 190. Match 3 is missing because it has no
  // stored points.
  EXPECT_EQ(list["matches"].AsList()[0]["id"].AsInt(), 2);
  EXPECT_EQ(list["matches"].AsList()[0]["player_count"].AsInt(), 2);
  EXPECT_EQ(list["matches"].AsList()[0]["total_points"].AsInt(), 190);
  EXPECT_TRUE(list["matches"].AsList()[0]["start_time"].IsText());
  // A limit of 0 is raised to 1, while a limit that is no number is ignored and both matches come
  // back.
  EXPECT_EQ(Get("/api/points/matches?limit=0")["count"].AsInt(), 1);
  EXPECT_EQ(Get("/api/points/matches?limit=abc")["count"].AsInt(), 2);

  // Team deathmatch: teams 2 and 4 are one side.
  Value h1 = Get("/api/points/history/1");
  EXPECT_EQ(h1["source"].AsText(), "saved");
  EXPECT_EQ(h1["player_count"].AsInt(), 3);
  ASSERT_EQ(h1["teams"].AsList().size(), 2u);
  const Value& side = h1["teams"].AsList()[0];
  EXPECT_EQ(side["team_id"].AsInt(), 1);
  // The joined side carries the data id 2, and its shown number is again one less.
  EXPECT_EQ(side["data_team_id"].AsInt(), 2);
  EXPECT_EQ(side["team_name"].AsText(), "Red");
  EXPECT_EQ(side["total_points"].AsInt(), 130);
  EXPECT_EQ(side["player_count"].AsInt(), 2);
  const Value& p1 = h1["players"].AsList()[0];
  EXPECT_EQ(p1["name"].AsText(), "Player p1");
  EXPECT_EQ(p1["team_name"].AsText(), "Red");
  EXPECT_EQ(p1["breakdown"]["kill_points"].AsInt(), 100);

  // A match without points is no error: the reply is 200 with source none, and can_calculate is
  // true because players and statistics are there.
  Value h3 = Get("/api/points/history/3");
  EXPECT_EQ(base::WriteJSON(h3),
            "{\"can_calculate\":true,\"match_id\":3,\"message\":\"ポイントが保存されていません。計算ボタンで現在の設定に基づいて計算できます。\","
            "\"players\":[],\"source\":\"none\",\"success\":true,\"teams\":[]}");
  // The last id is one more than the largest int64 and must be refused, not wrapped into another
  // number. Reading and calculating use the same rule.
  for (std::string id : {"0", "-3", "abc", "9223372036854775808"}) {
    EXPECT_EQ(Get("/api/points/history/" + id, 400)["error"].AsText(), "Invalid match ID") << id;
    HttpReply r = Call("POST", "/api/points/history/" + id + "/calculate");
    EXPECT_EQ(r.status, 400) << id;
  }
}

TEST_F(StoredPointRoutes, RecalculationOutcomes) {
  Start();
  // 99 is a valid id without a match, so the answer is 404 and not the 400 for a malformed one.
  HttpReply missing = Call("POST", "/api/points/history/99/calculate");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"マッチデータが見つかりません\",\"success\":false}\n");

  HttpReply done = Call("POST", "/api/points/history/3/calculate");
  ASSERT_EQ(done.status, 200) << done.body;
  Value v = JSON(done);
  EXPECT_EQ(v["message"].AsText(), "ポイントを計算して保存しました");
  EXPECT_EQ(v["player_count"].AsInt(), 2);
  EXPECT_EQ(v["players"].AsList()[0]["nucleus_hash"].AsText(), "q1");
  EXPECT_EQ(v["players"].AsList()[0]["total_points"].AsInt(), 200 + 2);  // two kills, 250 damage
  EXPECT_EQ(Get("/api/points/history/3")["source"].AsText(), "saved");

  // Looks into the database file directly, so the checks below do not depend on what the history
  // route reports. The query sorts by hash to make two results comparable.
  DatabaseFile file(app_->paths().db());
  auto storedRows = [&] {
    return file.Query("SELECT nucleus_hash, total_points FROM match_player_points WHERE match_id = 3 ORDER BY 1");
  };
  auto before = storedRows();
  ASSERT_EQ(before.size(), 2u);

  // Two changes in one request: the calculation is switched off, and a kill is worth 1 from now
  // on. The second shows only in the last calculation of this test.
  ASSERT_EQ(Call("PUT", "/api/points/settings", "{\"enabled\":false,\"basic_points\":{\"kill\":1}}").status, 200);
  HttpReply off = Call("POST", "/api/points/history/3/calculate");
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(JSON(off)["error"].AsText(),
            "ポイント計算が無効になっています。設定でポイント計算を有効にしてから計算してください。");
  EXPECT_EQ(storedRows(), before);

  // While another writer holds the database the save cannot happen: the route answers
  // its error and the stored points stay.
  ASSERT_EQ(Call("PUT", "/api/points/settings", "{\"enabled\":true}").status, 200);
  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open(app_->paths().db().c_str(), &locker), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write. The lock is
  // held while the request runs, so the program cannot save its result.
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  HttpReply busy = Call("POST", "/api/points/history/3/calculate");
  // The lock is released before the reply is checked, so a failed check cannot leave the database
  // locked for the queries that follow.
  sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(locker);
  EXPECT_EQ(busy.status, 500) << busy.body;
  EXPECT_EQ(JSON(busy)["error"].AsText(), "サーバー内部でエラーが発生しました。");
  EXPECT_EQ(storedRows(), before);

  HttpReply again = Call("POST", "/api/points/history/3/calculate");
  ASSERT_EQ(again.status, 200);
  // With the lock gone the same call succeeds and replaces the old 202: two kills at 1 point and
  // 250 damage at 2 points give 4. The kill value from the earlier PUT has survived the one that
  // only set enabled.
  EXPECT_EQ(JSON(again)["players"].AsList()[0]["total_points"].AsInt(), 2 + 2);
}

}  // namespace
}  // namespace velmora::testing
