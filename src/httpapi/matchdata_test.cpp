// The match data routes through the whole HTTP layer: real requests with the token to
// a running server over the match fixture database, and a match held by the recorder
// fed by the fake game.
#include "httpapi/matchdata.h"
#include "httpapi/tournament_transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/assets.h"
#include "base/convert.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "base/strings.h"
#include "database/database.h"
#include "database/rowmaps.h"
#include "app/compose.h"
#include "httpapi/server.h"
#include "liveapi/schema.h"
#include "liveapi/server.h"
#include "matchstate/session.h"
#include "store/store.h"
#include "httpapi/program_testing.h"
#include "tests/support/fake_game.h"
#include "tests/support/http_client.h"
#include "tests/support/match_fixture.h"
#include "tests/support/match_generator.h"
#include "tests/support/testsupport.h"
#include "web/router.h"
#include "web/server.h"

namespace velmora::httpapi {
namespace {

using base::Map;
using base::Value;
using namespace std::chrono_literals;

using velmora::testing::Eventually;

using testfixture::Program;


std::string Text(const Value& v) { return base::WriteJSON(v); }

// Pins the order and spelling of the 47 patterns that start at `GET /api/matches`. A route
// inserted, dropped or moved inside that run fails the test; one added behind the last entry does
// not. A deliberate change of the table has to update both the list and the number 47.
TEST(MatchDataRoutes, TableOrderAndStandIns) {
  Program p;
  std::vector<std::string> all = p.server().mux().Patterns();
  auto first = std::find(all.begin(), all.end(), "GET /api/matches");
  ASSERT_NE(first, all.end());
  // Without this stop, `first + 47` below could step past the end of the vector, which is
  // undefined behaviour rather than a failed check.
  ASSERT_GE(all.end() - first, 47);
  std::vector<std::string> group(first, first + 47);
  const std::vector<std::string> table = {
      "GET /api/matches", "GET /api/matches/current", "POST /api/matches/aggregate",
      "POST /api/matches/selected-teams", "GET /api/matches/export-full", "POST /api/matches/export-full/save",
      "POST /api/matches/import", "GET /api/match-bounty/settings", "PUT /api/match-bounty/settings",
      "POST /api/match-bounty/settings", "GET /api/matches/{match_id}", "DELETE /api/matches/{match_id}",
      "GET /api/matches/{match_id}/bounty", "PUT /api/matches/{match_id}/bounty",
      "GET /api/matches/{match_id}/players", "GET /api/matches/{match_id}/players/{nucleus_hash}",
      "GET /api/matches/{match_id}/combat", "GET /api/matches/{match_id}/weapons",
      "GET /api/matches/{match_id}/ring-stats", "GET /api/matches/{match_id}/positions",
      "GET /api/matches/{match_id}/items", "GET /api/matches/{match_id}/items-top",
      "GET /api/matches/{match_id}/team-stats", "GET /api/matches/{match_id}/kills",
      "GET /api/matches/{match_id}/movement-data", "GET /api/matches/{match_id}/observer-views",
      "GET /api/matches/{match_id}/inventories", "GET /api/players/{nucleus_hash}/history",
      "GET /api/realtime/stats", "GET /api/realtime/events", "GET /api/realtime/debug", "GET /api/realtime/weapons",
      "GET /api/map-mappings", "POST /api/map-mappings", "DELETE /api/map-mappings/{game_map_name}",
      "POST /api/map-mappings/{game_map_name}/reset", "GET /api/map-images", "GET /api/map-names",
      "GET /api/map-calibration/{game_map_name}", "POST /api/map-calibration/{game_map_name}",
      "GET /api/match-schedules", "POST /api/match-schedules", "PUT /api/match-schedules/{schedule_id}",
      "DELETE /api/match-schedules/{schedule_id}", "PUT /api/match-schedules/{schedule_id}/toggle",
      "POST /api/match-schedules/{schedule_id}/chat-messages", "DELETE /api/schedule-chat-messages/{message_id}",
  };
  EXPECT_EQ(group, table);

  // One bad id per shape: letters, zero, and a negative number. The last two rows carry a schedule
  // id and a message id, yet they get the same "Invalid match ID" text as the match routes, so
  // clients cannot tell the kinds apart by the message.
  struct Case {
    std::string method, target;
    int status;
  } cases[] = {
      {"GET", "/api/matches/x/movement-data", 400},
      {"PUT", "/api/matches/0/bounty", 400},
      {"PUT", "/api/match-schedules/abc/toggle", 400},
      {"DELETE", "/api/schedule-chat-messages/-1", 400},
  };
  for (const auto& c : cases) {
    auto a = p.Do(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(Text(a.json["success"]), "false") << c.target;
    if (c.status == 400) {
      EXPECT_EQ(Text(a.json["error"]), "\"Invalid match ID\"") << c.target;
    }
  }
}

// All rows run in order against one program. The two DELETE rows are refused with 400 and 404, so
// the fixture's six matches are still complete for the whole-reply checks and for the real delete
// at the end.
TEST(MatchDataRoutes, RecordedMatchViews) {
  Program p;
  // The rows pin how loose input is read. A `limit` of 0 gives one entry, 5000 gives all six,
  // `abc` counts as not given and an offset of -3 as none. A map name is trimmed and an empty one
  // filters nothing. Match 99 is a 404 itself, but its lists answer 200 and empty. A `ring` of
  // `abc` is refused with the match id message, while -1 passes.
  struct Case {
    std::string method, target, body;
    int status;
    std::string key, want;  // a member of the reply and its JSON
  } cases[] = {
      {"GET", "/api/matches", "", 200, "count", "6"},
      {"GET", "/api/matches?limit=0", "", 200, "count", "1"},
      {"GET", "/api/matches?limit=5000", "", 200, "count", "6"},
      {"GET", "/api/matches?limit=abc", "", 200, "count", "6"},
      {"GET", "/api/matches?limit=2&offset=-3", "", 200, "count", "2"},
      {"GET", "/api/matches?map=%20mp_rr_canyonlands_hu%20", "", 200, "count", "4"},
      {"GET", "/api/matches?map=", "", 200, "count", "6"},
      {"GET", "/api/matches/abc", "", 400, "error", "\"Invalid match ID\""},
      {"GET", "/api/matches/0", "", 400, "error", "\"Invalid match ID\""},
      {"GET", "/api/matches/-4", "", 400, "error", "\"Invalid match ID\""},
      {"GET", "/api/matches/99999999999999999999", "", 400, "error", "\"Invalid match ID\""},
      {"GET", "/api/matches/99", "", 404, "error", "\"Match not found\""},
      {"GET", "/api/matches/current", "", 200, "active", "false"},
      {"GET", "/api/matches/99/players", "", 200, "count", "0"},
      {"GET", "/api/matches/99/team-stats", "", 200, "teams", "[]"},
      {"GET", "/api/matches/99/inventories", "", 200, "inventories", "[]"},
      {"GET", "/api/matches/1/players", "", 200, "count", "7"},
      {"GET", "/api/matches/1/players/nobody", "", 404, "error", "\"Player not found in match\""},
      {"GET", "/api/matches/x/players/a1", "", 400, "error", "\"Invalid match ID\""},
      {"GET", "/api/matches/1/combat?ring=abc", "", 400, "error", "\"Invalid match ID\""},
      {"GET", "/api/matches/1/combat?ring=-1", "", 200, "count", "1"},
      {"GET", "/api/matches/1/combat?type=kill", "", 200, "count", "2"},
      {"GET", "/api/matches/1/combat?type=nothing", "", 200, "events", "[]"},
      {"GET", "/api/matches/1/weapons", "", 200, "count", "6"},
      {"GET", "/api/matches/1/ring-stats?player=b1", "", 200, "count", "1"},
      {"GET", "/api/matches/1/positions?limit=0", "", 200, "count", "4"},
      {"GET", "/api/matches/1/positions?limit=2000000", "", 200, "count", "4"},
      {"GET", "/api/matches/1/positions?limit=3&player=a1", "", 200, "count", "2"},
      {"GET", "/api/matches/1/items?player=a2", "", 200, "count", "2"},
      {"GET", "/api/matches/1/items-top?limit=0", "", 200, "count", "1"},
      {"GET", "/api/matches/1/items-top", "", 200, "count", "3"},
      {"GET", "/api/matches/1/kills?player=a2", "", 200, "count", "1"},
      {"GET", "/api/matches/1/team-stats", "", 200, "count", "4"},
      {"GET", "/api/matches/1/observer-views", "", 200, "count", "3"},
      {"GET", "/api/matches/1/inventories", "", 200, "count", "3"},
      {"GET", "/api/players/a1/history?limit=1", "", 200, "count", "1"},
      {"GET", "/api/players/a1/history?limit=0", "", 200, "count", "1"},
      {"GET", "/api/players/nobody/history", "", 200, "matches", "[]"},
      {"POST", "/api/matches/aggregate", R"({"match_ids":[1,1,"2",99]})", 200, "match_ids", "[1,2,99]"},
      {"POST", "/api/matches/aggregate", R"({"match_ids":[3]})", 200, "match_count", "1"},
      {"POST", "/api/matches/aggregate", R"({"match_ids":[1.5]})", 400, "error",
       "\"match_ids は正の整数のリストで指定してください\""},
      {"POST", "/api/matches/aggregate", R"({"match_ids":"1"})", 400, "error",
       "\"match_ids は数値のリストで指定してください\""},
      {"POST", "/api/matches/aggregate", R"({})", 400, "error", "\"No match IDs provided\""},
      {"POST", "/api/matches/aggregate", R"({"match_ids":[]})", 400, "error", "\"No match IDs provided\""},
      {"POST", "/api/matches/aggregate", "null", 400, "error", "\"JSON body must be an object\""},
      {"POST", "/api/matches/aggregate", "[1]", 400, "error", "\"Invalid JSON body\""},
      {"POST", "/api/matches/selected-teams", R"({"match_ids":null})", 200, "teams", "[]"},
      {"POST", "/api/matches/selected-teams", R"({"match_ids":[0]})", 400, "error",
       "\"match_ids は正の整数のリストで指定してください\""},
      {"POST", "/api/matches/selected-teams", R"({"match_ids":[3]})", 200, "success", "true"},
      {"GET", "/api/realtime/events?limit=abc", "", 200, "events", "[]"},
      {"GET", "/api/realtime/weapons", "", 200, "weapons", "[]"},
      {"GET", "/api/realtime/debug", "", 200, "lifecycle", "\"inactive\""},
      {"DELETE", "/api/matches/abc", "", 400, "error", "\"Invalid match ID\""},
      {"DELETE", "/api/matches/99", "", 404, "error", "\"Match not found\""},
  };
  // The rows have no names, so each failure message carries method, target and body to identify
  // the row that failed.
  for (const auto& c : cases) {
    auto a = p.Do(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.body << " -> " << a.body;
    EXPECT_EQ(Text(a.json[c.key]), c.want) << c.method << " " << c.target << " " << c.body;
  }

  // Whole replies where their form matters.
  EXPECT_EQ(p.Do("GET", "/api/realtime/stats").body, "{\"active\":false}\n");
  // Comparing the raw body also catches an added member, a changed key order or a lost final
  // newline, which a look at single members would miss. This reply carries `success`, while the
  // realtime stats one does not.
  EXPECT_EQ(p.Do("GET", "/api/matches/current").body, "{\"active\":false,\"match\":null,\"success\":true}\n");
  // Match 1 alone has seven players, as its row above says; together with match 2 the list holds
  // eight. The first team checked is the one the route ranks first, so this also pins the order of
  // teams.
  Value aggregate = p.Do("POST", "/api/matches/aggregate", R"({"match_ids":[1,2]})").json;
  EXPECT_EQ(Text(aggregate["teams"].AsList()[0]["team_name"]), "\"Team 2\"");
  EXPECT_EQ(aggregate["players"].AsList().size(), 8u);
  // A stored context that cannot be read costs the reply only that member. The summary itself must
  // still succeed, and `Find` returning null shows that the key is absent instead of being present
  // with a null value.
  Value summary = p.Get("/api/matches/2");
  EXPECT_EQ(Text(summary["success"]), "true");
  EXPECT_EQ(summary["match"].Find("recording_context"), nullptr);  // damaged: left out
  EXPECT_EQ(Text(p.Get("/api/matches/1")["match"]["recording_context"]["revision"]), "3");

  // The delete: once, then gone.
  EXPECT_EQ(p.Do("DELETE", "/api/matches/1").body, "{\"success\":true}\n");
  // The second delete must see that the row is gone and answer 404, not repeat the success of the
  // first.
  EXPECT_EQ(p.Do("DELETE", "/api/matches/1").status, 404);
  EXPECT_EQ(p.Do("GET", "/api/matches/1").status, 404);
  // The player list of an unknown match is an empty 200, so the count is the proof here: it was 7
  // before the delete, and 0 shows that the player rows no longer come back under this id.
  EXPECT_EQ(Text(p.Get("/api/matches/1/players")["count"]), "0");
}

// Moves two matches from a filled program to an empty one through the real download and import
// routes, compares the stored rows table by table, then sends the same document again to see that
// a repeat changes nothing.
TEST(MatchTransferRoutes, DownloadImportIntoFreshProgramAndSkipSecondTime) {
  Program from;
  // The fixture's inventory row without a player cannot travel: documents refuse it.
  ASSERT_TRUE(from.db().Exec(base::Context::Background(),
                             "DELETE FROM player_inventory_snapshots WHERE match_player_id IS NULL OR "
                             "match_player_id NOT IN (SELECT id FROM match_players)"));
  // The repeated 3 is dropped and the order asked for is kept: `3,3,1` becomes matches 3 and 1.
  // That is why `uuid-3` comes first in the document and the file name counts 2.
  auto download = from.Do("GET", "/api/matches/export-full?match_ids=3,3,1");
  ASSERT_EQ(download.status, 200) << download.body;
  EXPECT_EQ(download.disposition, "attachment; filename=\"matches_export_2.json\"");
  EXPECT_EQ(download.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(Text(download.json["matches"].AsList()[0]["match"]["match_uuid"]), "\"uuid-3\"");
  EXPECT_EQ(download.json["matches"].AsList().size(), 2u);
  EXPECT_TRUE(download.body.ends_with("}\n"));

  // `false` gives a program without the fixture's matches, so every match found there later came
  // from the import.
  Program to(false);
  auto first = to.Do("POST", "/api/matches/import", download.body);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Text(first.json), R"({"imported_matches":2,"message":"マッチを2件インポートしました","skipped_matches":[],"success":true})");
  // The rows are picked by match uuid because the database ids need not agree between the two
  // programs. A new table that belongs to the match document should be added here, or its loss in
  // transfer goes unnoticed.
  for (const char* table : {"matches", "match_players", "player_combat_stats", "combat_events", "weapon_stats",
                            "item_usage", "position_history", "ring_events", "ability_events", "observer_view_history",
                            "player_inventory_snapshots", "ring_stage_stats", "match_player_points",
                            "match_bounty_targets", "match_ai_analyses", "match_recording_context"}) {
    const std::vector<std::string> uuids = {"uuid-1", "uuid-3"};
    std::string want = testing::TransferableRows(from.db(), table, uuids);
    // Two empty dumps would be equal too. Requiring content on the source side makes sure that the
    // fixture really fills each listed table, so the comparison below tests something.
    EXPECT_NE(want, "") << table;
    EXPECT_EQ(testing::TransferableRows(to.db(), table, uuids), want) << table;
  }
  // A repeated import is no error: it answers 200, imports none and lists both matches as skipped
  // with a reason, so a user can send the same file twice without doubling data.
  auto second = to.Do("POST", "/api/matches/import", download.body);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(Text(second.json["imported_matches"]), "0");
  EXPECT_EQ(second.json["skipped_matches"].AsList().size(), 2u);
  EXPECT_EQ(Text(second.json["skipped_matches"].AsList()[1]["reason"]), "\"既に存在するマッチです\"");
}

// Documents that fail half way, as a match document and as a tournament document:
// cut in the middle, or with a bad value in the last entry's last row. Nothing of
// them is written.
TEST(MatchTransferRoutes, DocumentsThatFailLateWriteNothing) {
  Program from;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(from.db().Exec(ctx, "DELETE FROM player_inventory_snapshots WHERE match_player_id IS NULL OR "
                                  "match_player_id NOT IN (SELECT id FROM match_players)"));
  // Matches 1 and 3 are put under one tournament so that the match document and the tournament
  // document hold the same two matches, and both routes can be tried with the same damage.
  ASSERT_TRUE(from.db().Exec(ctx, "INSERT INTO tournaments (id, name, point_settings) VALUES (9, 'Cup', '{}')"));
  ASSERT_TRUE(from.db().Exec(ctx, "UPDATE matches SET tournament_id = 9 WHERE id IN (1, 3)"));
  auto matches = from.Do("GET", "/api/matches/export-full?match_ids=1,3");
  auto cup = from.Do("GET", "/api/tournaments/9/export-full");
  ASSERT_EQ(matches.status, 200);
  ASSERT_EQ(cup.status, 200);

  // Spoils a document as late as possible. Everything before the changed row stays valid, so an
  // import that wrote while it read would already have stored the first match when it reached the
  // string in `match_id`.
  auto badLastRow = [](Value doc) {
    // The last row of the last table that has one, in document order.
    Map& tables = doc.AsMap()["matches"].AsList().back().AsMap()["tables"].AsMap();
    // Walks the tables from the end, skips empty ones and stops at the first with rows, so that
    // exactly one value in the whole document is wrong.
    for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
      if (base::List* rows = it->second.IfList(); rows && !rows->empty()) {
        rows->back().AsMap()["match_id"] = "late";
        break;
      }
    }
    return base::WriteJSON(doc);
  };
  Program to(false);
  // `error` is only the beginning of the message, since the rest names the table and row that hold
  // the bad value. `matches[1]` in it is the second match, which shows that the first one had
  // passed its checks. For a body cut in half the two routes use different texts.
  struct Case {
    std::string target, body;
    std::string error;
  } cases[] = {
      {"/api/matches/import", matches.body.substr(0, matches.body.size() / 2), "JSONの読み込みに失敗しました"},
      {"/api/tournaments/import", cup.body.substr(0, cup.body.size() / 2), "Invalid JSON body"},
      {"/api/matches/import", badLastRow(matches.json), "インポートデータが不正です (matches[1].tables."},
      {"/api/tournaments/import", badLastRow(cup.json), "インポートデータが不正です (matches[1].tables."},
  };
  for (const auto& c : cases) {
    auto a = to.Do("POST", c.target, c.body);
    EXPECT_EQ(a.status, 400) << c.target << " " << a.body;
    EXPECT_TRUE(base::textOrEmpty(a.json["error"]).starts_with(c.error)) << c.target << " " << a.body;
  }
  // All four failed imports went to the same program, so a single count of zero after the loop
  // covers each of them. A row left behind by any one attempt would show here.
  auto left = database::QueryMaps(ctx, to.db(),
                                  "SELECT (SELECT COUNT(*) FROM matches) AS matches, "
                                  "(SELECT COUNT(*) FROM match_players) AS players, "
                                  "(SELECT COUNT(*) FROM tournaments) AS tournaments");
  EXPECT_EQ(Text(left.rows), R"([{"matches":0,"players":0,"tournaments":0}])");
  // The same documents whole go in.
  EXPECT_EQ(to.Do("POST", "/api/tournaments/import", cup.body).status, 200);
}

// First the refusals of the export, save and import routes, each checked as a whole reply, then a
// save that works and a second one to the same name that must not.
TEST(MatchTransferRoutes, RefusalsAndSave) {
  Program p;
  // The same unknown id 998 is a 404 for the download but a 400 for the save. An id inside a list
  // may be a string with blanks: `" 3 "` is accepted, since that row gets as far as the missing
  // path. Match 4 has not ended, and the refusal names it in brackets.
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/matches/export-full", "", 400, "match_ids を指定してください"},
      {"GET", "/api/matches/export-full?match_ids=1,,2", "", 400, "match_ids は数値のカンマ区切りで指定してください"},
      {"GET", "/api/matches/export-full?match_ids=0", "", 400, "match_ids は数値のカンマ区切りで指定してください"},
      {"GET", "/api/matches/export-full?match_ids=998", "", 404, "マッチが見つかりません"},
      {"GET", "/api/matches/export-full?match_ids=4", "", 400, "未終了のマッチはエクスポートできません: [4]"},
      {"POST", "/api/matches/export-full/save", "[]", 400, "JSONの読み込みに失敗しました"},
      {"POST", "/api/matches/export-full/save", R"({"match_ids":"1"})", 400, "match_ids は数値のリストで指定してください"},
      {"POST", "/api/matches/export-full/save", R"({"match_ids":[998]})", 400, "マッチが見つかりません"},
      {"POST", "/api/matches/export-full/save", R"({"match_ids":[" 3 "]})", 400, "保存先パスが指定されていません"},
      {"POST", "/api/matches/import", "nope", 400, "JSONの読み込みに失敗しました"},
      {"POST", "/api/matches/import", R"({"format":"velmora_matches","version":1,"matches":[]})", 400,
       "インポートデータが不正です (matches): 1件以上の配列である必要があります"},
  };
  for (const auto& c : cases) {
    auto a = p.Do(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body;
    // Building the expected reply from a map and comparing all of it ensures that a refusal holds
    // `error` and `success` and no third member.
    EXPECT_EQ(Text(a.json), Text(Map{{"error", c.error}, {"success", false}})) << c.target << " " << c.body;
  }

  // The path is given without an extension and the route adds `.json`, as the reply and the file
  // read below show. The id is sent as the string "3", which counts as the number.
  std::string path = (p.dir() / "export").string();
  std::string body = base::WriteJSON(Map{{"path", path}, {"match_ids", base::List{Value("3")}}});
  auto saved = p.Do("POST", "/api/matches/export-full/save", body);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Text(saved.json), Text(Map{{"match_count", 1}, {"path", path + ".json"}, {"success", true}}));
  // The reply alone does not prove that anything reached the disk, so the file is read back and
  // its `format` member checked.
  auto doc = base::ParseJSON(testing::ReadFileOrEmpty(path + ".json"), base::NumberMode::AsWritten);
  ASSERT_TRUE(doc && doc->IsMap());
  EXPECT_EQ(Text((*doc)["format"]), "\"velmora_matches\"");
  // The same request again finds the file from the first save. It is refused with a request for
  // another name, so an earlier export is not overwritten.
  auto again = p.Do("POST", "/api/matches/export-full/save", body);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Text(again.json["error"]), "\"同名のファイルが既に存在します。別の名前を指定してください\"");
}

// Exports a tournament with two matches and bounty targets, checks the document against its
// streamed form, and imports it twice. An import makes a new draft tournament with its own id,
// whatever state the source had.
TEST(TournamentTransferRoutes, WholeTournamentMovesAsANewDraft) {
  Program from;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(from.db().Exec(ctx, "DELETE FROM player_inventory_snapshots WHERE match_player_id IS NULL OR "
                                  "match_player_id NOT IN (SELECT id FROM match_players)"));
  // The values are chosen to be told apart later: id 9, `active` and `is_active` must not arrive
  // in the target, while the creation time must. The `<1>` in the name shows where HTML escaping
  // is applied.
  ASSERT_TRUE(from.db().Exec(ctx, "INSERT INTO tournaments (id, name, description, point_settings, status, is_active, "
                                  "created_at) VALUES (9, 'Cup <1>', 'd', '{}', 'active', 1, '2026-01-02 03:04:05')"));
  ASSERT_TRUE(from.db().Exec(ctx, "UPDATE matches SET tournament_id = 9 WHERE id IN (1, 3)"));
  ASSERT_TRUE(from.db().Exec(ctx, "INSERT INTO tournament_bounty_targets (tournament_id, nucleus_hash) "
                                  "VALUES (9, 'a1'), (9, 'b2')"));

  auto download = from.Do("GET", "/api/tournaments/9/export-full");
  ASSERT_EQ(download.status, 200) << download.body;
  EXPECT_EQ(download.disposition, "attachment; filename=\"tournament_9_full.json\"");
  // Only the beginning is compared, because the export time that follows changes with every run.
  // Targets were inserted but no bounty settings, so `enabled` reads false while both hashes are
  // still exported.
  EXPECT_TRUE(download.body.starts_with(R"({"bounty":{"enabled":false,"target_hashes":["a1","b2"]},"exported_at":)"))
      << download.body.substr(0, 120);
  const Value& info = download.json["tournament"];
  EXPECT_EQ(info.Find("id"), nullptr);
  EXPECT_EQ(info.Find("is_active"), nullptr);
  // The time was stored as `2026-01-02 03:04:05` and leaves as `2026-01-02T03:04:05Z`, marked as
  // UTC.
  EXPECT_EQ(Text(info["created_at"]), "\"2026-01-02T03:04:05Z\"");
  EXPECT_EQ(Text(info["match_count"]), "2");
  ASSERT_EQ(download.json["matches"].AsList().size(), 2u);
  // Ordered by start time: match 1 started before match 3.
  EXPECT_EQ(Text(download.json["matches"].AsList()[0]["match"]["match_uuid"]), "\"uuid-1\"");
  {
    // Written while read, the document has the bytes of the whole document's map.
    base::SetNowForTesting([] { return base::FromUnixSeconds(1780000000); });
    // The clock is fixed because the document holds its export time. With a moving clock the whole
    // document and the streamed ones could differ in that member alone and fail the byte
    // comparison.
    auto whole = tournamentFullDocument(ctx, from.db(), nullptr, 9);
    ASSERT_TRUE(whole) << whole.error().Text();
    // Both escape settings are tried because the name `Cup <1>` is written differently under each,
    // so a streamed writer that ignored the option would be caught.
    for (bool escape : {true, false}) {
      base::JsonWriter streamed({.final_newline = true, .escape_html = escape});
      auto n = writeTournamentFullDocument(ctx, from.db(), nullptr, 9, streamed);
      ASSERT_TRUE(n) << n.error().Text();
      // The writer returns the number of matches it wrote, here matches 1 and 3.
      EXPECT_EQ(*n, 2u);
      EXPECT_EQ(streamed.Release(), base::WriteJSON(*whole, {.final_newline = true, .escape_html = escape}));
    }
    // Hands the clock back to real time; a fixed one would otherwise carry over into the imports
    // below and into later tests of the same process.
    base::SetNowForTesting(nullptr);
  }

  Program to(false);
  auto first = to.Do("POST", "/api/tournaments/import", download.body);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Text(first.json), R"({"imported_matches":2,"linked_matches":0,"message":"大会「Cup \u003c1\u003e」をインポートしました",)"
                              R"("skipped_matches":[],"success":true,"tournament_id":1,"tournament_name":"Cup \u003c1\u003e"})");
  auto rows = database::QueryMaps(ctx, to.db(), "SELECT name, status, is_active, created_at FROM tournaments");
  EXPECT_EQ(Text(rows.rows), R"([{"created_at":"2026-01-02T03:04:05Z","is_active":0,"name":"Cup \u003c1\u003e","status":"draft"}])");
  // One tournament is all this database holds, so the first two subqueries need no condition. The
  // last one checks that both imported matches point at the new id.
  auto bounty = database::QueryMaps(ctx, to.db(),
                                    "SELECT (SELECT enabled FROM tournament_bounty_settings) AS enabled, "
                                    "(SELECT group_concat(nucleus_hash) FROM tournament_bounty_targets) AS targets, "
                                    "(SELECT COUNT(*) FROM matches WHERE tournament_id = 1) AS matches");
  EXPECT_EQ(Text(bounty.rows), R"([{"enabled":0,"matches":2,"targets":"a1,b2"}])");

  // The second import still creates a tournament, with id 2, but its matches exist already and
  // belong to the first. They are skipped with that reason instead of being moved over.
  auto second = to.Do("POST", "/api/tournaments/import", download.body);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(Text(second.json["tournament_id"]), "2");
  EXPECT_EQ(Text(second.json["imported_matches"]), "0");
  EXPECT_EQ(Text(second.json["skipped_matches"].AsList()[0]["reason"]), "\"既存の大会に所属済み\"");

  // The match import takes a tournament document's matches; the tournament route
  // refuses a match document.
  auto plain = to.Do("POST", "/api/matches/import", download.body);
  // The document is accepted although its format is the tournament's. Zero is right because both
  // matches are in the target already; a refusal would carry no count at all.
  EXPECT_EQ(Text(plain.json["imported_matches"]), "0");
  auto matchDoc = from.Do("GET", "/api/matches/export-full?match_ids=1");
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/tournaments/import", matchDoc.body, 400, "大会エクスポートファイルではありません"},
      {"POST", "/api/tournaments/import", R"({"format":"velmora_tournament","version":1,"matches":[]})", 400,
       "大会情報がありません"},
      {"POST", "/api/tournaments/import",
       R"({"format":"velmora_tournament","version":1,"matches":[],"tournament":{"name":" "}})", 400,
       "エクスポートデータに大会名がありません"},
      {"GET", "/api/tournaments/0/export-full", "", 400, "Invalid match ID"},
      {"GET", "/api/tournaments/77/export-full", "", 404, "Tournament not found"},
      {"POST", "/api/tournaments/77/export-full/save", "{}", 400, "sql: no rows in result set"},
      {"POST", "/api/tournaments/9/export-full/save", "{}", 400, "保存先パスが指定されていません"},
  };
  for (const auto& c : cases) {
    // Tournament 9 exists only in the source program, so the paths with an id in them go to
    // `from`, and the imports go to `to`. A new row with another id has to be added to this
    // choice.
    auto a = (c.target.find("/9/") != std::string::npos || c.target.find("/77/") != std::string::npos ||
              c.target.find("/0/") != std::string::npos ? from : to).Do(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body.substr(0, 80);
    EXPECT_EQ(Text(a.json), Text(Map{{"error", c.error}, {"success", false}})) << c.target;
  }
  std::string path = (from.dir() / "cup").string();
  auto saved = from.Do("POST", "/api/tournaments/9/export-full/save", base::WriteJSON(Map{{"path", path}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Text(saved.json), Text(Map{{"match_count", 2}, {"path", path + ".json"}, {"success", true}}));
  EXPECT_NE(testing::ReadFileOrEmpty(path + ".json").find("\"name\":\"Cup <1>\""), std::string::npos);
}

// Follows one live match through its life: recorded and active, refused for delete and export,
// ending, and finally saved and served by the same routes as the fixture's matches.
TEST(MatchDataRoutes, MatchHeldByTheRecorder) {
  Program p;
  auto match = testing::ShortMatch(1767300000, "held-server");
  // The last event ends the match. Holding it back keeps the recorder active for as long as the
  // live checks need.
  std::vector<testing::GameEvent> beforeEnd(match.Events.begin(), match.Events.end() - 1);
  ASSERT_TRUE(testing::SendEvents(p.Game(), beforeEnd));
  // Sending only puts the events on the connection; the recorder handles them later. The
  // elimination is the sign that the last of them has been applied, and without the wait the views
  // below could show a half-fed match. The snapshot can be null, hence the first test.
  ASSERT_TRUE(Eventually([&] {
    auto s = p.session().LiveSnapshot();
    return s && !s->Combat.empty() && s->Combat.back().Type == "squad_eliminated";
  }));
  const int64_t id = p.session().CurrentMatchID();
  // The fixture already holds six matches, so the live one must have a new row of its own and not
  // reuse one of theirs.
  ASSERT_GT(id, 6);

  // The stored row exists from the setup; the players come with the save.
  Value current = p.Get("/api/matches/current");
  EXPECT_EQ(Text(current["active"]), "true");
  EXPECT_EQ(Text(current["match"]["id"]), std::to_string(id));
  EXPECT_EQ(Text(current["match"]["map_name"]), "\"mp_rr_canyonlands_hu\"");
  EXPECT_EQ(Text(current["players"]), "[]");

  Value stats = p.Get("/api/realtime/stats");
  EXPECT_EQ(stats.Find("success"), nullptr);
  EXPECT_EQ(Text(stats["active"]), "true");
  EXPECT_EQ(Text(stats["match_id"]), std::to_string(id));
  // Four players are counted here while the list in `current` above is still empty: these figures
  // come from the recorder's live state, the other list from stored rows.
  EXPECT_EQ(Text(stats["player_count"]), "4");
  EXPECT_EQ(Text(stats["teams"].AsList()[0]), R"({"alive":2,"damage":150,"display_team_id":1,"kills":1,"player_count":2,)"
                                     R"("team_id":1,"team_name":"Alpha"})");
  // The newest event comes first. The elimination was the last one applied, so with a limit of 2
  // it stands at index 0.
  Value events = p.Get("/api/realtime/events?limit=2");
  ASSERT_EQ(events["events"].AsList().size(), 2u);
  EXPECT_EQ(Text(events["events"].AsList()[0]["type"]), "\"squad_eliminated\"");
  EXPECT_EQ(Text(events["events"].AsList()[0]["team_id"]), "2");
  Value weapons = p.Get("/api/realtime/weapons");
  EXPECT_EQ(Text(weapons["weapons"].AsList()[0]["damage"]), "150");
  Value debug = p.Get("/api/realtime/debug");
  EXPECT_EQ(Text(debug["lifecycle"]), "\"active\"");
  EXPECT_EQ(Text(debug["websocket_count"]), "1");
  EXPECT_NE(Text(debug["data_store_keys"]).find("rtech.liveapi.MatchSetup"), std::string::npos);

  auto refused = p.Do("DELETE", "/api/matches/" + std::to_string(id));
  EXPECT_EQ(refused.status, 409);
  // One held match refuses the whole export, even though match 1 could be exported. The message
  // names just the held id, so the user knows which one to leave out.
  auto exportHeld = p.Do("GET", "/api/matches/export-full?match_ids=1," + std::to_string(id));
  EXPECT_EQ(exportHeld.status, 400);
  EXPECT_EQ(Text(exportHeld.json["error"]), "\"進行中または保存処理中のマッチはエクスポートできません: [" + std::to_string(id) + "]\"");
  EXPECT_EQ(Text(refused.json["error"]), "\"Active match cannot be deleted\"");

  // After the end the match is still held while it ends, then saved and released.
  ASSERT_TRUE(p.Game().SendEvent(match.Events.back().Type, match.Events.back().Fields));
  ASSERT_TRUE(Eventually([&] { return p.session().Lifecycle() != matchstate::kLifecycleActive; }));
  // The ending phase can be over before the wait above returns, so its view is checked only if the
  // phase is still seen. Requiring it would make the test depend on timing.
  if (p.session().Lifecycle() == matchstate::kLifecycleEnding) {
    EXPECT_EQ(Text(p.Get("/api/matches/current")["active"]), "true");
  }
  // The stored rows are read only after the recorder is inactive again. The save comes before the
  // release, so from here the players, kills and totals are complete.
  ASSERT_TRUE(Eventually([&] { return p.session().Lifecycle() == matchstate::kLifecycleInactive; }));
  EXPECT_EQ(p.Do("GET", "/api/matches/current").body, "{\"active\":false,\"match\":null,\"success\":true}\n");
  EXPECT_EQ(p.Do("GET", "/api/realtime/stats").body, "{\"active\":false}\n");
  Value saved = p.Get("/api/matches/" + std::to_string(id));
  EXPECT_EQ(Text(saved["match"]["player_count"]), "4");
  EXPECT_EQ(Text(saved["match"]["total_kills"]), "1");
  EXPECT_EQ(Text(p.Get("/api/matches/" + std::to_string(id) + "/kills")["kills"].AsList()[0]["attacker_name"]),
            "\"Alpha One\"");
  EXPECT_EQ(Text(p.Get("/api/matches")["matches"].AsList()[0]["id"]), std::to_string(id));
  Value players = p.Get("/api/matches/" + std::to_string(id) + "/players");
  ASSERT_EQ(players["players"].AsList().size(), 4u);
  for (const Value& player : players["players"].AsList()) {
    // Saved rows and live views number teams differently: Alpha has `team_id` 1 in the live stats
    // above but 2 here, and the live id 2 belonged to the eliminated squad. Ids from the two views
    // must not be compared directly.
    bool alpha = Text(player["team_id"]) == "2";
    EXPECT_EQ(Text(player["is_winner"]), alpha ? "1" : "0") << Text(player);
  }
}

}  // namespace
}  // namespace velmora::httpapi
