/*
 * Seeds a database with a small fixed set of matches and turns query results into text that tests
 * can compare. OpenMatchFixture opens the file and runs the seed script, and
 * MatchFixtureTest::SetUp keeps the resulting handle in db_ for the test body. Text and Column
 * write rows as JSON in the order the query gave them, so they also check ordering.
 * TransferableRows instead drops database-local ids and sorts, so the same matches can be compared
 * between two databases that number their rows differently.
 */
#include "tests/support/match_fixture.h"

#include <algorithm>

#include "base/context.h"
#include "base/json.h"
#include "database/database.h"
#include "database/rowmaps.h"

namespace velmora::testing {

namespace {

// Parents come first: matches, then players, then the rows that point at them. Player ids start
// with the match number, so 102 belongs to match 1 and 202 to match 2. Many rows are deliberate
// edge cases: match 4 has no end, match 5 ends at 0, match 6 starts at 0, and none of these three
// has players. Player a1 is on team 2 in match 1 but team 3 in match 2, attacker 'ghost' has no
// player row, one weapon name has odd case and spaces, and two JSON texts do not parse. Changing a
// number can shift totals that tests expect.
constexpr const char* kFixture = R"sql(
INSERT INTO matches (id, match_uuid, server_id, map, playlist_name, playlist_desc, datacenter, aim_assist_on,
                     start_timestamp, end_timestamp, end_state, current_ring_stage, created_at) VALUES
 (1, 'uuid-1', 'srv-1', 'mp_rr_canyonlands_hu', 'Custom Trios', 'Trios', 'tokyo', 0, 1767225600, 1767227100, 'Resolution', 5, '2026-01-01 00:30:00'),
 (2, 'uuid-2', 'srv-2', 'mp_rr_canyonlands_hu', 'Custom Trios', NULL, NULL, NULL, 1767229200, 1767230400, 'Resolution', 4, '2026-01-01 01:30:00'),
 (3, 'uuid-3', 'srv-3', 'mp_rr_arena_phase_runner', 'Team Deathmatch', NULL, NULL, 0, 1767232800, 1767233400, 'Resolution', 0, '2026-01-01 02:30:00'),
 (4, 'uuid-4', 'srv-4', 'mp_rr_tropic_island_mu2', 'Custom Trios', NULL, NULL, 1, 1767240000, NULL, NULL, 2, '2026-01-01 04:00:00'),
 (5, 'uuid-5', 'srv-5', 'mp_rr_canyonlands_hu', 'Custom Trios', NULL, NULL, 0, 1767100000, 0, 'Interrupted', 0, '2025-12-30 13:06:40'),
 (6, 'uuid-6', 'srv-6', 'mp_rr_canyonlands_hu', NULL, NULL, NULL, 0, 0, 100, 'Resolution', 0, '2026-01-01 00:00:00');

INSERT INTO match_players (id, match_id, nucleus_hash, name, team_id, team_name, squad_index, character, skin,
                           hardware_name, is_winner, final_placement, connected_at, disconnected_at) VALUES
 (101, 1, 'obs1', 'Observer One', 1, '', 0, '', '', 'PC', 0, 0, 1767225500, 0),
 (102, 1, 'a1', 'Alpha One', 2, 'Alpha', 0, 'bangalore', 'Default', 'PC', 1, 1, 1767225500, 0),
 (103, 1, 'a2', 'Alpha Two', 2, 'Alpha', 1, 'wraith', 'Default', 'PS5', 1, 1, 1767225500, 0),
 (104, 1, 'b1', 'Bravo One', 3, '', 0, 'lifeline', 'Default', 'PC', 0, 2, 1767225500, 0),
 (105, 1, 'b2', 'Bravo Two', 3, NULL, 1, NULL, NULL, 'PC', 0, 2, 1767225500, 1767226000),
 (106, 1, 'c1', 'Charlie One', 4, 'Charlie', 0, 'gibraltar', 'Default', 'PC', 0, 3, 1767225500, 0),
 (107, 1, 'z1', 'Zero Team', 0, '', 0, '', '', 'PC', 0, 0, 1767225500, 0),
 (201, 2, 'obs1', 'Observer One', 1, 'Observers', 0, '', '', 'PC', 0, 0, 1767229100, 0),
 (202, 2, 'a1', 'Alpha One', 3, 'Bravo', 0, 'bangalore', 'Default', 'PC', 1, 1, 1767229100, 0),
 (203, 2, 'd1', 'Delta One', 2, 'Delta', 0, 'octane', 'Default', 'PC', 0, 2, 1767229100, 0),
 (204, 2, 'a2x', 'Alpha Two', 2, 'Delta', 1, 'lifeline', 'Default', 'PC', 0, 2, 1767229100, 0),
 (301, 3, 't2', 'Red Player', 2, 'Red', 0, 'ash', '', 'PC', 0, 0, 1767232700, 0),
 (302, 3, 't3', 'Blue Player', 3, 'Blue', 0, 'horizon', '', 'PC', 0, 0, 1767232700, 0),
 (303, 3, 't4', 'Plain Player', 4, '', 0, 'crypto', '', 'PC', 0, 0, 1767232700, 0),
 (304, 3, 't5', 'Gold Player', 5, 'Gold', 0, 'seer', '', 'PC', 0, 0, 1767232700, 0);

INSERT INTO player_combat_stats (match_id, match_player_id, total_damage_dealt, total_damage_taken, kills, deaths,
                                 knocks, times_knocked, assists, revives_given, revives_received, respawns_given,
                                 grenades_thrown, abilities_used) VALUES
 (1, 101, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
 (1, 102, 300, 50, 1, 0, 1, 0, 0, 1, 0, 0, 2, 3),
 (1, 103, 150, 20, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1),
 (1, 104, 80, 210, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0),
 (1, 105, 120, 100, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0),
 (1, 107, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
 (2, 202, 400, 90, 2, 0, 2, 0, 1, 0, 0, 0, 0, 0),
 (2, 203, 100, 150, 0, 1, 0, 1, 0, 2, 0, 0, 0, 0),
 (3, 301, 100, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0),
 (3, 302, 200, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0),
 (3, 303, 300, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0),
 (3, 304, 400, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0);

INSERT INTO combat_events (id, match_id, event_type, timestamp, ring_stage, attacker_nucleus_hash, victim_nucleus_hash,
                           weapon, damage_amount, awarded_to_nucleus_hash, attacker_pos_x, attacker_pos_y,
                           attacker_pos_z, victim_pos_x, victim_pos_y, victim_pos_z) VALUES
 (1001, 1, 'damage', 1767225700, 1, 'a1', 'b1', 'mp_weapon_rspn101', 60, '', 1, 2, 3, 4, 5, 6),
 (1002, 1, 'knockdown', 1767225710, 1, 'a1', 'b1', 'mp_weapon_rspn101', 0, '', 1, 2, 3, 4, 5, 6),
 (1003, 1, 'kill', 1767225720, 1, 'a1', 'b1', 'mp_weapon_rspn101', 0, 'a2', 1.5, 2.5, 3.5, 4.5, 5.5, 6.5),
 (1004, 1, 'assist', 1767225720, 1, 'a2', 'b1', '', 0, '', NULL, NULL, NULL, NULL, NULL, NULL),
 (1005, 1, 'damage', 1767225790, -1, 'ghost', 'c1', 'mp_weapon_wingman', 45, '', NULL, NULL, NULL, 7, 8, 9),
 (1006, 1, 'kill', 1767225800, 2, 'b2', 'c1', 'mp_weapon_wingman', 0, NULL, 10, 20, 30, 7, 8, 9),
 (2001, 2, 'kill', 1767229300, 1, 'a1', 'd1', 'mp_weapon_r97', 0, '', NULL, NULL, NULL, NULL, NULL, NULL);

INSERT INTO weapon_stats (match_id, match_player_id, weapon, damage_dealt, kills, knocks, shots_fired) VALUES
 (1, 102, 'mp_weapon_rspn101', 200, 1, 1, 40),
 (1, 102, 'mp_weapon_shotgun', 100, 0, 0, 5),
 (1, 103, ' MP_WEAPON_RSPN101 ', 100, 1, 0, 20),
 (1, 104, 'R-301', 80, 1, 0, 30),
 (1, 105, 'EVA-8オート', 70, 0, 0, 10),
 (1, 105, 'mp_weapon_new_gun', 50, 0, 0, 3),
 (2, 202, 'mp_weapon_r97', 400, 2, 2, 90);

INSERT INTO ring_stage_stats (match_id, match_player_id, ring_stage, damage_dealt, damage_taken, kills, knocks,
                              items_used, abilities_used) VALUES
 (1, 102, 1, 200, 10, 1, 1, 2, 1),
 (1, 102, 2, 100, 40, 0, 0, 0, 2),
 (1, 104, 1, 80, 210, 1, 0, 0, 0);

INSERT INTO item_usage (match_id, match_player_id, timestamp, ring_stage, event_type, item, quantity) VALUES
 (1, 102, 1767225750, 1, 'use', 'Syringe', 2),
 (1, 103, 1767225760, 1, 'use', 'Syringe', 1),
 (1, 103, 1767225860, 2, 'use', 'Shield Cell', 3),
 (1, 104, 1767225650, 1, 'pickup', 'Syringe', 5),
 (1, 102, 1767225870, 2, 'use', 'Phoenix Kit', 1);

INSERT INTO ability_events (match_id, match_player_id, timestamp, ring_stage, event_type, linked_entity) VALUES
 (1, 102, 1767225705, 1, 'tactical', 'smoke');

INSERT INTO position_history (id, match_id, match_player_id, timestamp, ring_stage, pos_x, pos_y, pos_z, angles_x,
                              angles_y, angles_z, current_health, max_health, shield_health, shield_max_health) VALUES
 (1, 1, 102, 1767225660, 1, 10, 20, 30, 0, 90, 0, 100, 100, 75, 75),
 (2, 1, 103, 1767225640, 1, 11, 21, 31, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
 (3, 1, 102, 1767225680, 1, 12, 22, 32, 0, 180, 0, 80, 100, 0, 75),
 (4, 1, 104, 1767225650, 1, 13, 23, 33, 0, 0, 0, 100, 100, 50, 50);

INSERT INTO ring_events (match_id, event_type, timestamp, stage, center_x, center_y, center_z, current_radius,
                         end_radius, shrink_duration) VALUES
 (1, 'start_closing', 1767225900, 1, 0, 0, 0, 1000, 800, 60),
 (1, 'finished_closing', 1767225960, 1, 0, 0, 0, 800, 800, 0),
 (2, 'start_closing', 1767229500, 1, 0, 0, 0, 1000, 800, 60);

INSERT INTO observer_view_history (id, match_id, observer_nucleus_hash, observer_name, target_nucleus_hash,
                                   target_name, target_team_id, target_display_team_id, target_squad_index,
                                   target_character, timestamp) VALUES
 (1, 1, 'obs1', 'Observer One', 'b1', 'Bravo One', 3, 2, 0, 'lifeline', 1767225710),
 (2, 1, 'obs1', 'Observer One', 'a1', 'Alpha One', 2, 1, 0, 'bangalore', 1767225700),
 (3, 1, 'obs1', 'Observer One', 'a2', 'Alpha Two', 2, 1, 1, 'wraith', 1767225710);

INSERT INTO player_inventory_snapshots (match_id, match_player_id, nucleus_hash, timestamp, inventory_json) VALUES
 (1, 102, 'a1', 1767225870, '[{"item":"Syringe","quantity":2}]'),
 (1, 104, 'b1', 1767225700, 'not json'),
 (1, NULL, 'stranger', 1767225600, '[]');

INSERT INTO match_recording_context (match_id, context_json, point_settings) VALUES
 (1, '{"custom_name":"Cup","operator":"op","revision":3}', '{}'),
 (2, '{broken', '{}');

INSERT INTO match_player_points (match_id, match_player_id, nucleus_hash, team_id, total_points) VALUES
 (1, 102, 'a1', 2, 126),
 (2, 202, 'a1', 3, 50);
INSERT INTO match_ai_analyses (match_id, model, analysis_json) VALUES (1, 'model', '{}');
INSERT INTO match_bounty_targets (match_id, nucleus_hash) VALUES (1, 'a1');
INSERT INTO match_report_send_history (timestamp, match_id, success) VALUES (1767227200, 1, 1);
)sql";

}  // namespace

// The script only inserts, so the tables must exist already; OpenMatchFixture relies on DB::Open
// having created them. The ids are fixed so that tests can name rows directly, which means the
// script is meant to run once, on a database without these rows.
base::Status SeedMatchFixture(database::DB& db) {
  auto r = db.Exec(base::Context::Background(), kFixture);
  if (!r) return base::Fail(r.error());
  return {};
}

// Fails with the error of whichever step went wrong, opening or seeding. When seeding fails the
// handle is not passed on, so a caller that gets a database can count on the script having
// succeeded.
base::Result<std::shared_ptr<database::DB>> OpenMatchFixture(const std::filesystem::path& file) {
  auto db = database::DB::Open(base::Context::Background(), file.string());
  if (!db) return base::Fail(db.error());
  if (auto st = SeedMatchFixture(**db); !st) return base::Fail(st.error());
  return *db;
}

void MatchFixtureTest::SetUp() {
  auto db = OpenMatchFixture(dir_.path() / "match_data.db");
  // A failed ASSERT leaves SetUp at once, before the result is dereferenced, and GoogleTest then
  // skips the test body, so tests can use db_ without checking it.
  ASSERT_TRUE(db) << db.error().Text();
  db_ = *db;
}

std::string MatchFixtureTest::Text(const base::Value& v) { return base::WriteJSON(v); }

// EXPECT records the failure but lets the test go on, so the result has to be checked again before
// it is dereferenced. A failed query gives "", which differs from the JSON written for an empty
// list.
std::string MatchFixtureTest::Text(const base::Result<base::List>& rows) {
  EXPECT_TRUE(rows) << rows.error().Text();
  return rows ? Text(base::Value(*rows)) : "";
}

// Gathers one field from each row into a JSON list, keeping row order. Rows whose final_placement
// is 1, 1 and 2 give a list of 1, 1, 2, so a single string comparison covers the values, their
// order and the number of rows.
std::string MatchFixtureTest::Column(const base::List& rows, std::string_view key) {
  base::List out;
  for (const base::Value& row : rows) out.push_back(row[key]);
  return Text(base::Value(out));
}

// Takes a query result directly: a failed query is recorded as a test failure and gives "", as in
// Text.
std::string MatchFixtureTest::Column(const base::Result<base::List>& rows, std::string_view key) {
  EXPECT_TRUE(rows) << rows.error().Text();
  return rows ? Column(*rows, key) : "";
}

// Gives the rows of one table that belong to the listed matches, one JSON object per line. The
// table name is pasted into the SQL, so it must be "matches" or a table with a match_id column.
std::string TransferableRows(database::DB& db, const std::string& table, const std::vector<std::string>& uuids) {
  // A match row carries its own match_uuid, while other tables have to reach it through match_id.
  // Both forms name it uuid, so the loop below can treat them alike. The inner join leaves out
  // rows whose match_id matches no match.
  std::string sql = table == "matches" ? "SELECT *, match_uuid AS uuid FROM matches"
                                       : "SELECT t.*, m.match_uuid AS uuid FROM " + table +
                                             " t JOIN matches m ON m.id = t.match_id";
  auto rows = database::QueryMaps(base::Context::Background(), db, sql);
  // The error comes back as text because an empty string would read as a table without matching
  // rows.
  if (!rows.ok()) return "error: " + rows.error->Text();
  std::vector<std::string> out;
  for (auto& r : rows.rows) {
    base::Map m = r.AsMap();
    const base::Value& uuid = m["uuid"];
    // The filter uses the uuid because it stays the same across databases, unlike the numeric
    // match id. An empty uuids list therefore selects nothing.
    if (!uuid.IsText() || std::find(uuids.begin(), uuids.end(), uuid.AsText()) == uuids.end()) continue;
    // These numbers depend on the database a row lives in, so keeping them would make equal rows
    // look different. The uuid stays in the map and still ties the row to its match: combat event
    // 1003 loses its id and match_id 1 but keeps "uuid-1". The erasing comes after the last use of
    // the uuid reference, which points into this map.
    for (const char* k : {"id", "match_id", "match_player_id", "tournament_id"}) m.erase(k);
    out.push_back(base::WriteJSON(m));
  }
  // The query has no ORDER BY, so row order is not fixed; sorting the finished lines makes the
  // text depend only on content. Duplicates are kept, so a row stored twice shows up as two equal
  // lines.
  std::sort(out.begin(), out.end());
  std::string all;
  for (auto& line : out) all += line + "\n";
  return all;
}

}  // namespace velmora::testing
