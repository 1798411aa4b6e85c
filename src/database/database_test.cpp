/*
 * Exercises the SQLite handle against real files in temporary folders, from creating or migrating
 * a file at open through queries, transactions, retries, the connection pool and closing. Small
 * helpers open the handle, read single numbers or catalogue names through it, or go round it with
 * a plain SQLite connection when a test must prepare or inspect a file from outside. The schema
 * tests compare a new file with the documented tables of columns, keys and indexes, so a schema
 * change has to be made there too. Tests with several threads hand over through promises, which
 * fixes the order of events without relying on sleeps alone.
 */
#include "database/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "base/timeutil.h"
#include "database/dbtime.h"
#include "tests/support/testsupport.h"

namespace velmora::database {
namespace {

using base::Context;
using namespace std::chrono_literals;

// A failed open is recorded as a non-fatal failure and gives a null pointer, because the fatal
// ASSERT macros cannot be used in a function that returns a value. Tests that must stop in that
// case check the pointer themselves with ASSERT_TRUE.
std::shared_ptr<DB> MustOpen(const std::filesystem::path& p) {
  auto db = DB::Open(Context::Background(), p.string());
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Text());
  return db ? *db : nullptr;
}

// Runs SQL on the file through a plain SQLite connection, outside the handle under test,
// as an older program version or another process would.
void RawExec(const std::filesystem::path& p, const std::string& sql) {
  sqlite3* db = nullptr;
  // This function returns void, so ASSERT may be used here, but it ends just the helper. The
  // calling test goes on to its next statement even when the SQL could not be run.
  ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The message has to be copied before sqlite3_free releases its buffer, and sqlite3_exec leaves
  // the pointer null when nothing went wrong.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  // The result is judged after the connection is closed, since a failing ASSERT returns at once
  // and would otherwise leave the connection open while the test goes on to open the same file.
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// The name filter drops SQLite's own objects, such as the sqlite_sequence table that AUTOINCREMENT
// brings and the sqlite_autoindex entries behind UNIQUE constraints. What is left is the set of
// objects that were created by name, so callers can compare it with a complete expected set.
std::set<std::string> Names(DB& db, const std::string& type) {
  std::set<std::string> out;
  auto rows = db.Query(Context::Background(),
                       "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'", type);
  EXPECT_TRUE(rows.has_value());
  // EXPECT does not stop the function, so the result is checked again before use. After a failed
  // query the caller gets an empty set.
  if (rows)
    for (const Row& r : *rows) out.insert(r[0].AsText());
  return out;
}

int64_t Int(DB& db, const std::string& sql) {
  auto row = db.QueryRow(Context::Background(), sql);
  EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().Text());
  // If the query or the conversion fails, -1 goes back to the caller. No count or setting that the
  // tests expect is negative, so the caller's own comparison fails as well and shows where it
  // happened.
  int64_t v = -1;
  if (row) {
    EXPECT_TRUE(row->Scan(v).has_value());
  }
  return v;
}

// Gives one line per schema object with its type, name and SQL text. Sorting by name makes two
// dumps comparable as strings, whatever order the objects were created in.
std::string Dump(DB& db) {
  std::string out;
  auto rows = db.Query(Context::Background(), "SELECT type, name, sql FROM sqlite_master ORDER BY name");
  // Automatic indexes have a NULL sql column in sqlite_master. The IsText check writes them with
  // an empty text instead of reading a NULL as text.
  for (const Row& r : *rows)
    out += r[0].AsText() + " " + r[1].AsText() + " " + (r[2].IsText() ? r[2].AsText() : "") + "\n";
  return out;
}

// Compares complete sets of names, so an extra table or trigger fails the test just as a lacking
// one does. The columns behind the names are checked in ColumnsKeysAndIndexesAreAsDocumented.
TEST(SchemaTest, NewFileGetsEveryTableTriggerAndIndexAtVersionOne) {
  testing::TempDir dir;
  // The folder "sub" does not exist yet, so this open also has to create the parent folder of the
  // file.
  auto db = MustOpen(dir / "sub" / "match_data.db");
  ASSERT_TRUE(db);

  const std::set<std::string> tables = {
      "tournament_shared_context", "match_recording_context", "matches", "match_players",
      "player_combat_stats", "combat_events", "weapon_stats", "item_usage", "position_history",
      "ring_events", "ability_events", "observer_view_history", "player_inventory_snapshots",
      "match_report_send_history", "ring_stage_stats", "match_player_points", "tournaments",
      "point_templates", "map_mappings", "match_schedules", "schedule_chat_messages",
      "schedule_action_log", "match_ai_analyses", "match_bounty_targets",
      "tournament_bounty_settings", "tournament_bounty_targets"};
  EXPECT_EQ(tables.size(), 26u);
  EXPECT_EQ(Names(*db, "table"), tables);
  EXPECT_EQ(Names(*db, "trigger"), std::set<std::string>{"immutable_match_recording_context"});
  // The expected total is the 40 entries of kDocumentedIndexes plus the two tournament_id indexes
  // that come with the column migrations. Adding an index means changing this sum, the documented
  // list and the count in the later test.
  auto indexes = Names(*db, "index");
  // 39 of the original design, one for the match list filtered by map, two from migrations.
  EXPECT_EQ(indexes.size(), 40u + 2u);
  for (const char* name : {"idx_matches_tournament_id", "idx_match_schedules_tournament_id",
                           "idx_match_report_history_time", "idx_tournament_bounty_targets_tournament_id",
                           "idx_observer_views_match_time"})
    EXPECT_TRUE(indexes.contains(name)) << name;
  EXPECT_EQ(Int(*db, "PRAGMA user_version"), 1);

  auto mode = db->QueryRow(Context::Background(), "PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ((*mode)[0].AsText(), "wal");
  EXPECT_EQ(Int(*db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(Int(*db, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(Int(*db, "PRAGMA synchronous"), 1);  // NORMAL
}

// ---------------------------------------------------------------------------
// Every column, key and index as the schema documents them, checked through
// SQLite's own view of a new file (not through the schema text), so that a slip in
// a type, a default, a NOT NULL or a delete rule shows up here.

struct DocumentedColumn {
  // Entries are grouped by this name, so it must match the name in the file exactly.
  const char* table;
  const char* column;
  const char* type;
  // The test searches this text for NOT NULL, DEFAULT, PRIMARY KEY, AUTOINCREMENT, UNIQUE and
  // REFERENCES. A default value is read up to the next space, so it must not contain one, and ON
  // DELETE has to come last because the rest of the text is taken as the rule.
  const char* definition;  // "" for a plain nullable column
};
// A key written as a table constraint. There is no field for the target column because the test
// requires it to be "id".
struct DocumentedForeignKey {
  const char* table;
  const char* from;
  const char* target;
  const char* on_delete;
};
// A UNIQUE constraint over several columns. The columns are joined by a comma and one space in key
// order, exactly as IndexColumns builds its result, since the two are compared as whole strings.
struct DocumentedUnique {
  const char* table;
  const char* columns;  // "a, b"
};
// An index made by name. A descending column has to carry " DESC" here, because IndexColumns adds
// it when SQLite reports the column as descending.
struct DocumentedIndex {
  const char* name;
  const char* table;
  const char* columns;  // "a, b" or "a DESC"
};

// Within one table the order of the entries matters: the n-th entry is compared with the n-th
// column of the file. A new column therefore has to be added at the position it has in a new file.
// Keys and uniques that the schema writes beside the column stand in the definition; those written
// as table constraints stand in the lists further below.
const DocumentedColumn kDocumentedColumns[] = {
    {"matches", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"matches", "match_uuid", "TEXT", "UNIQUE NOT NULL"},
    {"matches", "server_id", "TEXT", ""},
    {"matches", "map", "TEXT", "NOT NULL"},
    {"matches", "playlist_name", "TEXT", ""},
    {"matches", "playlist_desc", "TEXT", ""},
    {"matches", "datacenter", "TEXT", ""},
    {"matches", "aim_assist_on", "BOOLEAN", "DEFAULT FALSE"},
    {"matches", "anonymous_mode", "BOOLEAN", "DEFAULT FALSE"},
    {"matches", "start_timestamp", "INTEGER", "NOT NULL"},
    {"matches", "end_timestamp", "INTEGER", ""},
    {"matches", "end_state", "TEXT", ""},
    {"matches", "current_ring_stage", "INTEGER", "DEFAULT 0"},
    {"matches", "created_at", "DATETIME", "DEFAULT CURRENT_TIMESTAMP"},
    {"matches", "tournament_id", "INTEGER", "REFERENCES tournaments(id)"},
    {"match_recording_context", "match_id", "INTEGER", "PRIMARY KEY REFERENCES matches(id) ON DELETE CASCADE"},
    {"match_recording_context", "context_json", "TEXT", "NOT NULL"},
    {"match_recording_context", "point_settings", "TEXT", "NOT NULL"},
    {"match_players", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"match_players", "match_id", "INTEGER", "NOT NULL"},
    {"match_players", "nucleus_hash", "TEXT", "NOT NULL"},
    {"match_players", "name", "TEXT", "NOT NULL"},
    {"match_players", "team_id", "INTEGER", "NOT NULL"},
    {"match_players", "team_name", "TEXT", ""},
    {"match_players", "squad_index", "INTEGER", ""},
    {"match_players", "character", "TEXT", ""},
    {"match_players", "skin", "TEXT", ""},
    {"match_players", "hardware_name", "TEXT", ""},
    {"match_players", "is_winner", "BOOLEAN", "DEFAULT FALSE"},
    {"match_players", "final_placement", "INTEGER", ""},
    {"match_players", "connected_at", "INTEGER", ""},
    {"match_players", "disconnected_at", "INTEGER", ""},
    {"player_combat_stats", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"player_combat_stats", "match_id", "INTEGER", "NOT NULL"},
    {"player_combat_stats", "match_player_id", "INTEGER", "NOT NULL"},
    {"player_combat_stats", "total_damage_dealt", "INTEGER", "DEFAULT 0"},
    {"player_combat_stats", "total_damage_taken", "INTEGER", "DEFAULT 0"},
    {"player_combat_stats", "kills", "INTEGER", "DEFAULT 0"},
    {"player_combat_stats", "deaths", "INTEGER", "DEFAULT 0"},
    {"player_combat_stats", "knocks", "INTEGER", "DEFAULT 0"},
    {"player_combat_stats", "times_knocked", "INTEGER", "DEFAULT 0"},
    {"player_combat_stats", "assists", "INTEGER", "DEFAULT 0"},
    {"player_combat_stats", "revives_given", "INTEGER", "DEFAULT 0"},
    {"player_combat_stats", "revives_received", "INTEGER", "DEFAULT 0"},
    {"player_combat_stats", "respawns_given", "INTEGER", "DEFAULT 0"},
    {"player_combat_stats", "grenades_thrown", "INTEGER", "DEFAULT 0"},
    {"player_combat_stats", "abilities_used", "INTEGER", "DEFAULT 0"},
    {"weapon_stats", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"weapon_stats", "match_id", "INTEGER", "NOT NULL"},
    {"weapon_stats", "match_player_id", "INTEGER", "NOT NULL"},
    {"weapon_stats", "weapon", "TEXT", "NOT NULL"},
    {"weapon_stats", "damage_dealt", "INTEGER", "DEFAULT 0"},
    {"weapon_stats", "kills", "INTEGER", "DEFAULT 0"},
    {"weapon_stats", "knocks", "INTEGER", "DEFAULT 0"},
    {"weapon_stats", "shots_fired", "INTEGER", "DEFAULT 0"},
    {"ring_stage_stats", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"ring_stage_stats", "match_id", "INTEGER", "NOT NULL"},
    {"ring_stage_stats", "match_player_id", "INTEGER", "NOT NULL"},
    {"ring_stage_stats", "ring_stage", "INTEGER", "NOT NULL"},
    {"ring_stage_stats", "damage_dealt", "INTEGER", "DEFAULT 0"},
    {"ring_stage_stats", "damage_taken", "INTEGER", "DEFAULT 0"},
    {"ring_stage_stats", "kills", "INTEGER", "DEFAULT 0"},
    {"ring_stage_stats", "knocks", "INTEGER", "DEFAULT 0"},
    {"ring_stage_stats", "items_used", "INTEGER", "DEFAULT 0"},
    {"ring_stage_stats", "abilities_used", "INTEGER", "DEFAULT 0"},
    {"combat_events", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"combat_events", "match_id", "INTEGER", "NOT NULL"},
    {"combat_events", "event_type", "TEXT", "NOT NULL"},
    {"combat_events", "timestamp", "INTEGER", "NOT NULL"},
    {"combat_events", "ring_stage", "INTEGER", "DEFAULT 0"},
    {"combat_events", "attacker_nucleus_hash", "TEXT", ""},
    {"combat_events", "victim_nucleus_hash", "TEXT", ""},
    {"combat_events", "weapon", "TEXT", ""},
    {"combat_events", "damage_amount", "INTEGER", ""},
    {"combat_events", "awarded_to_nucleus_hash", "TEXT", ""},
    {"combat_events", "attacker_pos_x", "REAL", ""},
    {"combat_events", "attacker_pos_y", "REAL", ""},
    {"combat_events", "attacker_pos_z", "REAL", ""},
    {"combat_events", "victim_pos_x", "REAL", ""},
    {"combat_events", "victim_pos_y", "REAL", ""},
    {"combat_events", "victim_pos_z", "REAL", ""},
    {"item_usage", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"item_usage", "match_id", "INTEGER", "NOT NULL"},
    {"item_usage", "match_player_id", "INTEGER", "NOT NULL"},
    {"item_usage", "timestamp", "INTEGER", "NOT NULL"},
    {"item_usage", "ring_stage", "INTEGER", "DEFAULT 0"},
    {"item_usage", "event_type", "TEXT", "NOT NULL"},
    {"item_usage", "item", "TEXT", "NOT NULL"},
    {"item_usage", "quantity", "INTEGER", "DEFAULT 1"},
    {"ability_events", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"ability_events", "match_id", "INTEGER", "NOT NULL"},
    {"ability_events", "match_player_id", "INTEGER", "NOT NULL"},
    {"ability_events", "timestamp", "INTEGER", "NOT NULL"},
    {"ability_events", "ring_stage", "INTEGER", "DEFAULT 0"},
    {"ability_events", "event_type", "TEXT", "NOT NULL"},
    {"ability_events", "linked_entity", "TEXT", "NOT NULL"},
    {"ring_events", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"ring_events", "match_id", "INTEGER", "NOT NULL"},
    {"ring_events", "event_type", "TEXT", "NOT NULL"},
    {"ring_events", "timestamp", "INTEGER", "NOT NULL"},
    {"ring_events", "stage", "INTEGER", "NOT NULL"},
    {"ring_events", "center_x", "REAL", ""},
    {"ring_events", "center_y", "REAL", ""},
    {"ring_events", "center_z", "REAL", ""},
    {"ring_events", "current_radius", "REAL", ""},
    {"ring_events", "end_radius", "REAL", ""},
    {"ring_events", "shrink_duration", "REAL", ""},
    {"position_history", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"position_history", "match_id", "INTEGER", "NOT NULL"},
    {"position_history", "match_player_id", "INTEGER", "NOT NULL"},
    {"position_history", "timestamp", "INTEGER", "NOT NULL"},
    {"position_history", "ring_stage", "INTEGER", "DEFAULT 0"},
    {"position_history", "pos_x", "REAL", "NOT NULL"},
    {"position_history", "pos_y", "REAL", "NOT NULL"},
    {"position_history", "pos_z", "REAL", "NOT NULL"},
    {"position_history", "angles_x", "REAL", ""},
    {"position_history", "angles_y", "REAL", ""},
    {"position_history", "angles_z", "REAL", ""},
    {"position_history", "current_health", "INTEGER", ""},
    {"position_history", "max_health", "INTEGER", ""},
    {"position_history", "shield_health", "INTEGER", ""},
    {"position_history", "shield_max_health", "INTEGER", ""},
    {"observer_view_history", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"observer_view_history", "match_id", "INTEGER", "NOT NULL"},
    {"observer_view_history", "observer_nucleus_hash", "TEXT", "NOT NULL"},
    {"observer_view_history", "observer_name", "TEXT", "DEFAULT ''"},
    {"observer_view_history", "target_nucleus_hash", "TEXT", "NOT NULL"},
    {"observer_view_history", "target_name", "TEXT", "DEFAULT ''"},
    {"observer_view_history", "target_team_id", "INTEGER", ""},
    {"observer_view_history", "target_display_team_id", "INTEGER", ""},
    {"observer_view_history", "target_squad_index", "INTEGER", "DEFAULT 0"},
    {"observer_view_history", "target_character", "TEXT", "DEFAULT ''"},
    {"observer_view_history", "timestamp", "INTEGER", "NOT NULL DEFAULT 0"},
    {"player_inventory_snapshots", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"player_inventory_snapshots", "match_id", "INTEGER", "NOT NULL"},
    {"player_inventory_snapshots", "match_player_id", "INTEGER", ""},
    {"player_inventory_snapshots", "nucleus_hash", "TEXT", "NOT NULL"},
    {"player_inventory_snapshots", "timestamp", "INTEGER", "NOT NULL DEFAULT 0"},
    {"player_inventory_snapshots", "inventory_json", "TEXT", "NOT NULL DEFAULT '[]'"},
    {"match_player_points", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"match_player_points", "match_id", "INTEGER", "NOT NULL"},
    {"match_player_points", "match_player_id", "INTEGER", "NOT NULL"},
    {"match_player_points", "nucleus_hash", "TEXT", "NOT NULL"},
    {"match_player_points", "team_id", "INTEGER", "NOT NULL"},
    {"match_player_points", "total_points", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "kill_points", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "assist_points", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "knockdown_points", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "damage_points", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "revive_points", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "respawn_points", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "item_points", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "weapon_bonus_points", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "placement_points", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "death_penalty", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "knocked_penalty", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "early_quit_penalty", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "self_damage_penalty", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "team_damage_penalty", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "suicide_penalty", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "total_penalty", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "kills", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "assists", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "knockdowns", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "damage_dealt", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "deaths", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "times_knocked", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "revives", "INTEGER", "DEFAULT 0"},
    {"match_player_points", "respawns", "INTEGER", "DEFAULT 0"},
    {"tournaments", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"tournaments", "name", "TEXT", "NOT NULL"},
    {"tournaments", "description", "TEXT", ""},
    {"tournaments", "custom_name", "TEXT", "DEFAULT ''"},
    {"tournaments", "custom_notification_channel", "TEXT", "DEFAULT ''"},
    {"tournaments", "point_settings", "TEXT", "NOT NULL"},
    {"tournaments", "created_at", "DATETIME", "DEFAULT CURRENT_TIMESTAMP"},
    {"tournaments", "updated_at", "DATETIME", "DEFAULT CURRENT_TIMESTAMP"},
    {"tournaments", "is_active", "BOOLEAN", "DEFAULT FALSE"},
    {"tournaments", "status", "TEXT", "DEFAULT 'draft'"},
    {"tournament_shared_context", "tournament_id", "INTEGER", "PRIMARY KEY REFERENCES tournaments(id) ON DELETE CASCADE"},
    {"tournament_shared_context", "context_json", "TEXT", "NOT NULL"},
    {"tournament_shared_context", "point_settings", "TEXT", "NOT NULL"},
    {"point_templates", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"point_templates", "name", "TEXT", "NOT NULL"},
    {"point_templates", "description", "TEXT", ""},
    {"point_templates", "point_settings", "TEXT", "NOT NULL"},
    {"point_templates", "created_at", "DATETIME", "DEFAULT CURRENT_TIMESTAMP"},
    {"tournament_bounty_settings", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"tournament_bounty_settings", "tournament_id", "INTEGER", "NOT NULL UNIQUE"},
    {"tournament_bounty_settings", "enabled", "INTEGER", "DEFAULT 0"},
    {"tournament_bounty_settings", "created_at", "DATETIME", "DEFAULT CURRENT_TIMESTAMP"},
    {"tournament_bounty_settings", "updated_at", "DATETIME", "DEFAULT CURRENT_TIMESTAMP"},
    {"tournament_bounty_targets", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"tournament_bounty_targets", "tournament_id", "INTEGER", "NOT NULL"},
    {"tournament_bounty_targets", "nucleus_hash", "TEXT", "NOT NULL"},
    {"tournament_bounty_targets", "created_at", "DATETIME", "DEFAULT CURRENT_TIMESTAMP"},
    {"match_bounty_targets", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"match_bounty_targets", "match_id", "INTEGER", "NOT NULL"},
    {"match_bounty_targets", "nucleus_hash", "TEXT", "NOT NULL"},
    {"match_bounty_targets", "created_at", "DATETIME", "DEFAULT CURRENT_TIMESTAMP"},
    {"map_mappings", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"map_mappings", "game_map_name", "TEXT", "UNIQUE NOT NULL"},
    {"map_mappings", "image_file_name", "TEXT", "NOT NULL DEFAULT ''"},
    {"map_mappings", "display_map_name", "TEXT", "DEFAULT ''"},
    {"map_mappings", "created_at", "DATETIME", "DEFAULT CURRENT_TIMESTAMP"},
    {"map_mappings", "updated_at", "DATETIME", "DEFAULT CURRENT_TIMESTAMP"},
    {"map_mappings", "affine_a", "REAL", ""},
    {"map_mappings", "affine_b", "REAL", ""},
    {"map_mappings", "affine_c", "REAL", ""},
    {"map_mappings", "affine_d", "REAL", ""},
    {"map_mappings", "affine_e", "REAL", ""},
    {"map_mappings", "affine_f", "REAL", ""},
    {"map_mappings", "calibration_points", "TEXT", ""},
    {"match_schedules", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"match_schedules", "scheduled_date", "TEXT", "DEFAULT ''"},
    {"match_schedules", "scheduled_time", "TEXT", "NOT NULL"},
    {"match_schedules", "playlist_name", "TEXT", "NOT NULL"},
    {"match_schedules", "mode_label", "TEXT", "DEFAULT ''"},
    {"match_schedules", "admin_chat", "INTEGER", "DEFAULT 0"},
    {"match_schedules", "team_rename", "INTEGER", "DEFAULT 0"},
    {"match_schedules", "self_assign", "INTEGER", "DEFAULT 1"},
    {"match_schedules", "aim_assist", "INTEGER", "DEFAULT 1"},
    {"match_schedules", "anon_mode", "INTEGER", "DEFAULT 0"},
    {"match_schedules", "enabled", "INTEGER", "DEFAULT 1"},
    {"match_schedules", "pre_apply_minutes", "INTEGER", "DEFAULT 2"},
    {"match_schedules", "created_at", "DATETIME", "DEFAULT CURRENT_TIMESTAMP"},
    {"match_schedules", "tournament_id", "INTEGER", "REFERENCES tournaments(id) ON DELETE CASCADE"},
    {"schedule_chat_messages", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"schedule_chat_messages", "schedule_id", "INTEGER", "NOT NULL REFERENCES match_schedules(id) ON DELETE CASCADE"},
    {"schedule_chat_messages", "minutes_before", "INTEGER", "NOT NULL DEFAULT 0"},
    {"schedule_chat_messages", "send_time", "TEXT", "DEFAULT ''"},
    {"schedule_chat_messages", "message", "TEXT", "NOT NULL"},
    {"schedule_chat_messages", "created_at", "DATETIME", "DEFAULT CURRENT_TIMESTAMP"},
    {"schedule_action_log", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"schedule_action_log", "schedule_id", "INTEGER", "NOT NULL"},
    {"schedule_action_log", "action_type", "TEXT", "NOT NULL"},
    {"schedule_action_log", "action_ref", "TEXT", "NOT NULL DEFAULT ''"},
    {"schedule_action_log", "scheduled_for", "TEXT", "NOT NULL"},
    {"schedule_action_log", "completed_at", "DATETIME", "DEFAULT CURRENT_TIMESTAMP"},
    {"match_report_send_history", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"match_report_send_history", "timestamp", "INTEGER", "NOT NULL"},
    {"match_report_send_history", "match_id", "INTEGER", "NOT NULL DEFAULT 0"},
    {"match_report_send_history", "success", "INTEGER", "NOT NULL DEFAULT 0"},
    {"match_report_send_history", "status_code", "INTEGER", "NOT NULL DEFAULT 0"},
    {"match_report_send_history", "response_json", "TEXT", "NOT NULL DEFAULT '{}'"},
    {"match_ai_analyses", "id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"match_ai_analyses", "match_id", "INTEGER", "NOT NULL UNIQUE"},
    {"match_ai_analyses", "model", "TEXT", "NOT NULL"},
    {"match_ai_analyses", "reasoning_effort", "TEXT", "DEFAULT ''"},
    {"match_ai_analyses", "response_id", "TEXT", ""},
    {"match_ai_analyses", "analysis_json", "TEXT", "NOT NULL"},
    {"match_ai_analyses", "input_summary_json", "TEXT", ""},
    {"match_ai_analyses", "generated_at", "DATETIME", "DEFAULT CURRENT_TIMESTAMP"},
};
// A key belongs either here or as REFERENCES in the column's definition above, not in both,
// because the test adds up the two counts and compares the sum with the keys of the file. The one
// rule here that is not CASCADE is on player_inventory_snapshots.match_player_id, which keeps a
// snapshot when its player row goes.
const DocumentedForeignKey kDocumentedTableForeignKeys[] = {
    {"match_players", "match_id", "matches", "CASCADE"},
    {"player_combat_stats", "match_id", "matches", "CASCADE"},
    {"player_combat_stats", "match_player_id", "match_players", "CASCADE"},
    {"weapon_stats", "match_id", "matches", "CASCADE"},
    {"weapon_stats", "match_player_id", "match_players", "CASCADE"},
    {"ring_stage_stats", "match_id", "matches", "CASCADE"},
    {"ring_stage_stats", "match_player_id", "match_players", "CASCADE"},
    {"combat_events", "match_id", "matches", "CASCADE"},
    {"item_usage", "match_id", "matches", "CASCADE"},
    {"item_usage", "match_player_id", "match_players", "CASCADE"},
    {"ability_events", "match_id", "matches", "CASCADE"},
    {"ability_events", "match_player_id", "match_players", "CASCADE"},
    {"ring_events", "match_id", "matches", "CASCADE"},
    {"position_history", "match_id", "matches", "CASCADE"},
    {"position_history", "match_player_id", "match_players", "CASCADE"},
    {"observer_view_history", "match_id", "matches", "CASCADE"},
    {"player_inventory_snapshots", "match_id", "matches", "CASCADE"},
    {"player_inventory_snapshots", "match_player_id", "match_players", "SET NULL"},
    {"match_player_points", "match_id", "matches", "CASCADE"},
    {"match_player_points", "match_player_id", "match_players", "CASCADE"},
    {"tournament_bounty_settings", "tournament_id", "tournaments", "CASCADE"},
    {"tournament_bounty_targets", "tournament_id", "tournaments", "CASCADE"},
    {"match_bounty_targets", "match_id", "matches", "CASCADE"},
    {"schedule_action_log", "schedule_id", "match_schedules", "CASCADE"},
    {"match_ai_analyses", "match_id", "matches", "CASCADE"},
};
// Single-column uniques are given by the word UNIQUE in the column definitions above. Listing one
// here too would count it twice and break the comparison of totals for its table.
const DocumentedUnique kDocumentedTableUniques[] = {
    {"match_players", "match_id, nucleus_hash"},
    {"player_combat_stats", "match_id, match_player_id"},
    {"weapon_stats", "match_id, match_player_id, weapon"},
    {"ring_stage_stats", "match_id, match_player_id, ring_stage"},
    {"player_inventory_snapshots", "match_id, nucleus_hash"},
    {"match_player_points", "match_id, nucleus_hash"},
    {"tournament_bounty_targets", "tournament_id, nucleus_hash"},
    {"match_bounty_targets", "match_id, nucleus_hash"},
    {"schedule_action_log", "schedule_id, action_type, action_ref, scheduled_for"},
};
// The two tournament_id indexes on matches and match_schedules are left out here, as they come
// from the migrations. The test adds their names by hand before it compares the full set.
const DocumentedIndex kDocumentedIndexes[] = {
    {"idx_matches_server_id", "matches", "server_id"},
    {"idx_matches_start_timestamp", "matches", "start_timestamp"},
    {"idx_matches_map", "matches", "map"},
    {"idx_matches_map_start", "matches", "map, start_timestamp"},
    {"idx_match_players_match_id", "match_players", "match_id"},
    {"idx_match_players_nucleus_hash", "match_players", "nucleus_hash"},
    {"idx_match_players_team_id", "match_players", "match_id, team_id"},
    {"idx_player_combat_stats_match_id", "player_combat_stats", "match_id"},
    {"idx_weapon_stats_match_id", "weapon_stats", "match_id"},
    {"idx_weapon_stats_weapon", "weapon_stats", "weapon"},
    {"idx_ring_stage_stats_match_id", "ring_stage_stats", "match_id"},
    {"idx_combat_events_match_id", "combat_events", "match_id"},
    {"idx_combat_events_timestamp", "combat_events", "timestamp"},
    {"idx_combat_events_ring_stage", "combat_events", "match_id, ring_stage"},
    {"idx_combat_events_type", "combat_events", "event_type"},
    {"idx_combat_events_attacker", "combat_events", "attacker_nucleus_hash"},
    {"idx_combat_events_victim", "combat_events", "victim_nucleus_hash"},
    {"idx_item_usage_match_id", "item_usage", "match_id"},
    {"idx_item_usage_ring_stage", "item_usage", "match_id, ring_stage"},
    {"idx_item_usage_item", "item_usage", "item"},
    {"idx_ability_events_match_id", "ability_events", "match_id"},
    {"idx_ability_events_type", "ability_events", "event_type"},
    {"idx_ring_events_match_id", "ring_events", "match_id"},
    {"idx_ring_events_stage", "ring_events", "match_id, stage"},
    {"idx_position_history_match_id", "position_history", "match_id"},
    {"idx_position_history_timestamp", "position_history", "timestamp"},
    {"idx_position_history_player", "position_history", "match_player_id"},
    {"idx_observer_views_match_time", "observer_view_history", "match_id, timestamp"},
    {"idx_inventory_snapshots_match", "player_inventory_snapshots", "match_id"},
    {"idx_match_player_points_match_id", "match_player_points", "match_id"},
    {"idx_match_player_points_nucleus_hash", "match_player_points", "nucleus_hash"},
    {"idx_match_player_points_team_id", "match_player_points", "match_id, team_id"},
    {"idx_tournaments_status", "tournaments", "status"},
    {"idx_tournaments_is_active", "tournaments", "is_active"},
    {"idx_tournament_bounty_settings_tournament_id", "tournament_bounty_settings", "tournament_id"},
    {"idx_tournament_bounty_targets_tournament_id", "tournament_bounty_targets", "tournament_id"},
    {"idx_match_bounty_targets_match_id", "match_bounty_targets", "match_id"},
    {"idx_schedule_action_log_time", "schedule_action_log", "scheduled_for"},
    {"idx_match_report_history_time", "match_report_send_history", "timestamp DESC"},
    {"idx_match_ai_analyses_match_id", "match_ai_analyses", "match_id"},
};


// Brings a value into a form that can be compared as text. NULL becomes the marker "<null>", which
// keeps a column without a default apart from one whose default is the quoted empty text ''.
std::string Text(const base::Value& v) { return v.IsNull() ? std::string("<null>") : v.IsText() ? v.AsText() : base::WriteJSON(v); }

// "a, b" of the columns of an index, with " DESC" on descending key columns.
std::string IndexColumns(DB& db, const std::string& index) {
  auto rows = db.Query(Context::Background(),
                       "SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno", index);
  EXPECT_TRUE(rows.has_value());
  std::string out;
  // After a failed query the text stays empty, which matches none of the documented column lists,
  // so the caller's check fails too.
  if (!rows) return out;
  for (const Row& r : *rows) {
    if (!out.empty()) out += ", ";
    out += r[0].AsText();
    // For the index on match_report_send_history this turns "timestamp" into "timestamp DESC", the
    // form used in the documented list.
    if (r[1].AsInt() == 1) out += " DESC";
  }
  return out;
}

// The column sets of the table's unique constraints (automatic indexes).
std::set<std::string> UniqueColumnSets(DB& db, const std::string& table) {
  std::set<std::string> out;
  // Origin 'u' marks indexes that SQLite made for a UNIQUE constraint. Those from CREATE INDEX
  // have origin 'c' and those for a primary key 'pk', so neither is counted as a unique set here.
  auto rows = db.Query(Context::Background(), "SELECT name FROM pragma_index_list(?) WHERE origin = 'u'", table);
  EXPECT_TRUE(rows.has_value());
  if (rows)
    for (const Row& r : *rows) out.insert(IndexColumns(db, r[0].AsText()));
  return out;
}

// Works table by table: first each column in order, then the keys and uniques written as table
// constraints, then the totals. The totals are what catches a key or unique that exists in the
// file but is not documented.
TEST(SchemaTest, ColumnsKeysAndIndexesAreAsDocumented) {
  testing::TempDir dir;
  auto db = MustOpen(dir / "match_data.db");
  ASSERT_TRUE(db);
  auto ctx = Context::Background();

  // Holds pointers into the constant array, which outlives the test, so nothing is copied.
  // Appending keeps the documented order within each table, and the comparison by position below
  // relies on that.
  std::map<std::string, std::vector<const DocumentedColumn*>> by_table;
  for (const auto& c : kDocumentedColumns) by_table[c.table].push_back(&c);
  EXPECT_EQ(by_table.size(), 26u);

  for (const auto& [table, cols] : by_table) {
    SCOPED_TRACE(table);
    // Sorting by cid gives the columns in the order of the table itself. The word notnull is
    // quoted because SQLite also knows it as an operator.
    auto info = db->Query(ctx, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid",
                          table);
    ASSERT_TRUE(info);
    // This has to be a fatal check, since the loop below uses the same index for both lists and
    // would read past the end of the shorter one.
    ASSERT_EQ(info->size(), cols.size());
    auto create = db->QueryRow(ctx, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", table);
    ASSERT_TRUE(create);
    auto fks = db->Query(ctx, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?)", table);
    ASSERT_TRUE(fks);
    std::set<std::string> uniques = UniqueColumnSets(*db, table);

    for (size_t i = 0; i < cols.size(); ++i) {
      const DocumentedColumn& want = *cols[i];
      const Row& got = (*info)[i];
      SCOPED_TRACE(want.column);
      std::string def = want.definition;
      EXPECT_EQ(got[0].AsText(), want.column);
      EXPECT_EQ(got[1].AsText(), want.type);
      // A primary key does not count as NOT NULL here. For an id column defined as "PRIMARY KEY
      // AUTOINCREMENT" the expected flag is 0, which is what SQLite reports unless NOT NULL is
      // written out.
      EXPECT_EQ(got[2].AsInt(), def.find("NOT NULL") != std::string::npos ? 1 : 0);
      std::string dflt = "<null>";
      // SQLite reports a default as its SQL text with the quotes kept, so the documented text can
      // be compared directly. For "NOT NULL DEFAULT '[]'" the word DEFAULT starts at 9, the value
      // is taken from 17 on, and as no space follows, the result is '[]' with its quotes.
      if (auto at = def.find("DEFAULT "); at != std::string::npos) {
        dflt = def.substr(at + 8);
        dflt = dflt.substr(0, dflt.find(' '));
      }
      EXPECT_EQ(Text(got[3]), dflt);
      // The pk column holds the position within the key, starting at 1, and 0 for columns outside
      // it. Comparing with 0 turns it into a yes or no.
      EXPECT_EQ(got[4].AsInt() != 0, def.find("PRIMARY KEY") != std::string::npos);
      if (def.find("AUTOINCREMENT") != std::string::npos) {
        // The text is searched as it was written in the CREATE statement, so a change of spacing
        // or case in the schema fails here even if the meaning stays the same.
        EXPECT_NE(create->values()[0].AsText().find(std::string(want.column) + " INTEGER PRIMARY KEY AUTOINCREMENT"),
                  std::string::npos);
      }
      if (def.find("UNIQUE") != std::string::npos) {
        // The set holds whole column lists, so a column that is unique just together with others
        // does not pass. For instance "nucleus_hash" is not found in a set that holds "match_id,
        // nucleus_hash".
        EXPECT_TRUE(uniques.contains(want.column));
      }

      // A reference written with the column: its target and delete rule.
      std::string expect_fk = "none";
      // For "REFERENCES tournaments(id) ON DELETE CASCADE" the reference starts after the 11
      // characters of "REFERENCES ", the target ends at the bracket, and the rule is what follows
      // the 10 characters of "ON DELETE ". The result is "tournaments(id) CASCADE". Without a
      // rule, as on matches.tournament_id, SQLite reports NO ACTION, so that is the expected word.
      if (auto at = def.find("REFERENCES "); at != std::string::npos) {
        std::string ref = def.substr(at + 11);
        std::string target = ref.substr(0, ref.find('('));
        std::string rule = "NO ACTION";
        if (auto od = ref.find("ON DELETE "); od != std::string::npos) rule = ref.substr(od + 10);
        expect_fk = target + "(id) " + rule;
      }
      std::string got_fk = "none";
      for (const Row& fk : *fks)
        if (fk[0].AsText() == want.column)
          got_fk = fk[1].AsText() + "(" + fk[2].AsText() + ") " + fk[3].AsText();
      // A column whose key is a table constraint has no REFERENCES in its definition, so the
      // expected text would be "none" while the file does have a key. Such columns are left to the
      // loop over the table constraints below.
      bool table_level = std::any_of(std::begin(kDocumentedTableForeignKeys), std::end(kDocumentedTableForeignKeys),
                                     [&](const DocumentedForeignKey& k) {
                                       // The column name is wrapped in a std::string because
                                       // comparing two char pointers would compare their addresses
                                       // and not their text.
                                       return table == k.table && std::string(want.column) == k.from;
                                     });
      if (!table_level) {
        EXPECT_EQ(got_fk, expect_fk);
      }
    }

    // Keys written as table constraints.
    size_t documented_fks = 0;
    for (const auto& k : kDocumentedTableForeignKeys) {
      if (table != k.table) continue;
      ++documented_fks;
      bool found = false;
      // The four parts must match within one and the same row. Target column and delete rule are
      // compared too, so a key that leads to the right table with another rule is not accepted.
      for (const Row& fk : *fks)
        found |= fk[0].AsText() == k.from && fk[1].AsText() == k.target && fk[2].AsText() == "id" &&
                 fk[3].AsText() == k.on_delete;
      EXPECT_TRUE(found) << k.from << " -> " << k.target << " " << k.on_delete;
    }
    size_t column_fks = 0;
    for (const auto* c : cols)
      if (std::string(c->definition).find("REFERENCES") != std::string::npos) ++column_fks;
    // Each documented key has been found by now, so equal totals mean that the table has no
    // further one. For schedule_chat_messages the sum is 0 from the table list plus 1 from its
    // column definition.
    EXPECT_EQ(fks->size(), documented_fks + column_fks);

    size_t unique_count = 0;
    for (const auto& u : kDocumentedTableUniques) {
      if (table != u.table) continue;
      ++unique_count;
      EXPECT_TRUE(uniques.contains(u.columns)) << u.columns;
    }
    // Adds the uniques given in column definitions, so that the total covers both ways of writing
    // them. For match_ai_analyses this gives 0 + 1.
    for (const auto* c : cols)
      if (std::string(c->definition).find("UNIQUE") != std::string::npos) ++unique_count;
    EXPECT_EQ(uniques.size(), unique_count);
  }

  // Every documented index on its table and columns, and no other index besides the
  // two that the column migrations add.
  std::set<std::string> names;
  for (const auto& idx : kDocumentedIndexes) {
    SCOPED_TRACE(idx.name);
    // The names are gathered in a set to be compared as a whole with the file after the loop,
    // where an index that is not documented would show up.
    names.insert(idx.name);
    auto tbl = db->QueryRow(ctx, "SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = ?", idx.name);
    ASSERT_TRUE(tbl);
    EXPECT_EQ((*tbl)[0].AsText(), idx.table);
    EXPECT_EQ(IndexColumns(*db, idx.name), idx.columns);
  }
  EXPECT_EQ(names.size(), 40u);
  // These two come from the migrations and not from the documented list, so their columns are
  // checked one by one and their names are added before the final comparison.
  EXPECT_EQ(IndexColumns(*db, "idx_matches_tournament_id"), "tournament_id");
  EXPECT_EQ(IndexColumns(*db, "idx_match_schedules_tournament_id"), "tournament_id");
  names.insert("idx_matches_tournament_id");
  names.insert("idx_match_schedules_tournament_id");
  EXPECT_EQ(Names(*db, "index"), names);

  // The trigger fires before every update of the recording context.
  auto trig = db->QueryRow(ctx, "SELECT tbl_name, sql FROM sqlite_master WHERE type = 'trigger'");
  // The query has no name in its condition because the file holds a single trigger, which the
  // first schema test makes sure of.
  ASSERT_TRUE(trig);
  EXPECT_EQ((*trig)[0].AsText(), "match_recording_context");
  EXPECT_NE((*trig)[1].AsText().find("BEFORE UPDATE ON match_recording_context"), std::string::npos);
}

// The initialisation at open has to be repeatable: on a file that is already up to date it must
// neither add nor rewrite a schema object. Only the schema is compared here, not the rows.
TEST(SchemaTest, ReopeningChangesNothing) {
  testing::TempDir dir;
  auto path = dir / "match_data.db";
  std::string before;
  {
    // The inner scope makes sure that the first handle is closed and gone before the file is
    // opened again, so the second open starts from the file alone.
    auto db = MustOpen(path);
    before = Dump(*db);
    ASSERT_TRUE(db->Close());
  }
  auto db = MustOpen(path);
  EXPECT_EQ(Dump(*db), before);
}

// An UPDATE has to be refused by the trigger, while a DELETE of the match must still get through
// to the context row.
TEST(SchemaTest, RecordingContextIsImmutable) {
  testing::TempDir dir;
  auto db = MustOpen(dir / "m.db");
  auto ctx = Context::Background();
  auto m = db->Exec(ctx, "INSERT INTO matches (match_uuid, map, start_timestamp) VALUES (?, ?, ?)", "u1",
                    "mp_rr_tropic_island", 1700000000);
  ASSERT_TRUE(m);
  // Names no columns, so the values go by position: match_id, context_json, point_settings. A
  // change of the column order in that table would break this insert.
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO match_recording_context VALUES (?, ?, ?)", m->last_insert_id,
                       "{}", "{\"a\":1}"));

  auto st = db->WithTx(ctx, [&](Tx& tx) -> base::Status {
    auto r = tx.Exec("UPDATE match_recording_context SET point_settings = ? WHERE match_id = ?", "{}",
                     m->last_insert_id);
    // The error is handed on unchanged, so WithTx rolls back and the test can look at exactly what
    // the statement reported.
    if (!r) return base::Fail(r.error());
    return {};
  });
  ASSERT_FALSE(st);
  // The text is the bare message, with nothing put before it by the transaction. The error can
  // still be told apart by kind, as the check for ErrConstraint shows.
  EXPECT_EQ(st.error().Text(), "Recording context is immutable");
  EXPECT_TRUE(st.error().Is(ErrConstraint));
  auto row = db->QueryRow(ctx, "SELECT point_settings FROM match_recording_context");
  ASSERT_TRUE(row);
  // The stored value is read again after the refused update, to show that the refusal left the row
  // as it was inserted.
  EXPECT_EQ((*row)[0].AsText(), "{\"a\":1}");

  // Deleting the match removes the context through the cascade.
  ASSERT_TRUE(db->Exec(ctx, "DELETE FROM matches WHERE id = ?", m->last_insert_id));
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM match_recording_context"), 0);
}

// SQLite leaves foreign keys unchecked unless they are switched on for the connection. This test
// would fail if the handle did not do that.
TEST(SchemaTest, ForeignKeysAreEnforcedAndCascade) {
  testing::TempDir dir;
  auto db = MustOpen(dir / "m.db");
  auto ctx = Context::Background();
  // The new file holds no match with the id 99, so the insert has no parent row and must be
  // refused.
  auto bad = db->Exec(ctx, "INSERT INTO match_players (match_id, nucleus_hash, name, team_id) VALUES (99, 'h', 'n', 1)");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrConstraint));

  auto m = db->Exec(ctx, "INSERT INTO matches (match_uuid, map, start_timestamp) VALUES ('u', 'm', 1)");
  ASSERT_TRUE(m);
  auto p = db->Exec(ctx, "INSERT INTO match_players (match_id, nucleus_hash, name, team_id) VALUES (?, 'h', 'n', 1)",
                    m->last_insert_id);
  ASSERT_TRUE(p);
  // This row and the weapon row below both point to the same player but have different delete
  // rules, so one DELETE can show both.
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO player_inventory_snapshots (match_id, match_player_id, nucleus_hash) VALUES (?, ?, 'h')",
                       m->last_insert_id, p->last_insert_id));
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO weapon_stats (match_id, match_player_id, weapon) VALUES (?, ?, 'R-99')",
                       m->last_insert_id, p->last_insert_id));
  ASSERT_TRUE(db->Exec(ctx, "DELETE FROM match_players WHERE id = ?", p->last_insert_id));
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM weapon_stats"), 0);
  // The snapshot still belongs to its match, which was not deleted. SET NULL clears just the link
  // to the player, so the row is found with match_player_id NULL.
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM player_inventory_snapshots WHERE match_player_id IS NULL"), 1);
}

// Fills a row into each table that hangs on a match or a tournament, then deletes the two parents
// one after the other. A new table that refers to either of them needs an insert here and its name
// in the matching list below.
TEST(SchemaTest, DeletingAMatchOrTournamentFollowsTheDeleteRules) {
  testing::TempDir dir;
  auto db = MustOpen(dir / "m.db");
  auto ctx = Context::Background();
  // The inserts are ordered with parents before children, since these keys are checked at the end
  // of each statement and not at commit. Running them in one transaction means that a mistake in
  // any of them leaves nothing behind, and the failing SQL is put before the error text.
  auto st = db->WithTx(ctx, [&](Tx& tx) -> base::Status {
    for (const char* sql : {
             "INSERT INTO tournaments (id, name, point_settings) VALUES (1, 'Cup', '{}')",
             "INSERT INTO matches (id, match_uuid, map, start_timestamp, tournament_id) VALUES (1, 'u', 'm', 1, NULL)",
             "INSERT INTO match_players (id, match_id, nucleus_hash, name, team_id) VALUES (1, 1, 'h', 'n', 1)",
             "INSERT INTO match_recording_context VALUES (1, '{}', '{}')",
             "INSERT INTO player_combat_stats (match_id, match_player_id) VALUES (1, 1)",
             "INSERT INTO combat_events (match_id, event_type, timestamp) VALUES (1, 'kill', 1)",
             "INSERT INTO weapon_stats (match_id, match_player_id, weapon) VALUES (1, 1, 'w')",
             "INSERT INTO item_usage (match_id, match_player_id, timestamp, event_type, item) VALUES (1, 1, 1, 'use', 'i')",
             "INSERT INTO position_history (match_id, match_player_id, timestamp, pos_x, pos_y, pos_z) VALUES (1, 1, 1, 0, 0, 0)",
             "INSERT INTO ring_events (match_id, event_type, timestamp, stage) VALUES (1, 'ring', 1, 1)",
             "INSERT INTO ability_events (match_id, match_player_id, timestamp, event_type, linked_entity) VALUES (1, 1, 1, 'a', 'e')",
             "INSERT INTO observer_view_history (match_id, observer_nucleus_hash, target_nucleus_hash) VALUES (1, 'o', 't')",
             "INSERT INTO player_inventory_snapshots (match_id, match_player_id, nucleus_hash) VALUES (1, 1, 'h')",
             "INSERT INTO ring_stage_stats (match_id, match_player_id, ring_stage) VALUES (1, 1, 1)",
             "INSERT INTO match_player_points (match_id, match_player_id, nucleus_hash, team_id) VALUES (1, 1, 'h', 1)",
             "INSERT INTO match_bounty_targets (match_id, nucleus_hash) VALUES (1, 'h')",
             "INSERT INTO match_ai_analyses (match_id, model, analysis_json) VALUES (1, 'm', '{}')",
             "INSERT INTO match_report_send_history (timestamp, match_id) VALUES (1, 1)",
             "INSERT INTO tournament_shared_context VALUES (1, '{}', '{}')",
             "INSERT INTO tournament_bounty_settings (tournament_id) VALUES (1)",
             "INSERT INTO tournament_bounty_targets (tournament_id, nucleus_hash) VALUES (1, 'h')",
             "INSERT INTO match_schedules (id, scheduled_time, playlist_name, tournament_id) VALUES (1, '20:00', 'p', 1)",
             "INSERT INTO schedule_chat_messages (schedule_id, message) VALUES (1, 'hi')",
             "INSERT INTO schedule_action_log (schedule_id, action_type, scheduled_for) VALUES (1, 'apply', 'x')",
         })
      if (auto r = tx.Exec(sql); !r) return base::Fail(base::Wrapf(r.error(), "{}", sql));
    return {};
  });
  ASSERT_TRUE(st) << st.error().Text();

  // A tournament that a match points to cannot be deleted.
  ASSERT_TRUE(db->Exec(ctx, "UPDATE matches SET tournament_id = 1"));
  auto refused = db->Exec(ctx, "DELETE FROM tournaments WHERE id = 1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrConstraint));

  // Removing the match has to come before the second attempt to delete the tournament, as it takes
  // away the reference that blocked the first one.
  ASSERT_TRUE(db->Exec(ctx, "DELETE FROM matches WHERE id = 1"));
  for (const char* table :
       {"match_players", "match_recording_context", "player_combat_stats", "combat_events", "weapon_stats",
        "item_usage", "position_history", "ring_events", "ability_events", "observer_view_history",
        "player_inventory_snapshots", "ring_stage_stats", "match_player_points", "match_bounty_targets",
        "match_ai_analyses"})
    EXPECT_EQ(Int(*db, fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
  // The send history stores a match_id but has no foreign key, so its row outlives the match.
  // Giving that column a key with CASCADE would lose the record of what was sent.
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM match_report_send_history"), 1);

  // Succeeds now that no match refers to the tournament. The chat message and the action log have
  // no key to tournaments; they go because their schedule goes, so the cascade runs over two
  // levels here.
  ASSERT_TRUE(db->Exec(ctx, "DELETE FROM tournaments WHERE id = 1"));
  for (const char* table : {"tournament_shared_context", "tournament_bounty_settings", "tournament_bounty_targets",
                            "match_schedules", "schedule_chat_messages", "schedule_action_log"})
    EXPECT_EQ(Int(*db, fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
}

// An older file: tables as they were before the migrated columns existed.
constexpr const char* kOldSchema = R"sql(
CREATE TABLE tournaments (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, description TEXT,
  point_settings TEXT NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP, is_active BOOLEAN DEFAULT FALSE, status TEXT DEFAULT 'draft');
CREATE TABLE matches (id INTEGER PRIMARY KEY AUTOINCREMENT, match_uuid TEXT UNIQUE NOT NULL, server_id TEXT,
  map TEXT NOT NULL, start_timestamp INTEGER NOT NULL, end_timestamp INTEGER, end_state TEXT);
CREATE TABLE match_schedules (id INTEGER PRIMARY KEY AUTOINCREMENT, scheduled_time TEXT NOT NULL,
  playlist_name TEXT NOT NULL);
CREATE TABLE map_mappings (id INTEGER PRIMARY KEY AUTOINCREMENT, game_map_name TEXT UNIQUE NOT NULL);
INSERT INTO tournaments (name, point_settings) VALUES ('Cup', '{}');
INSERT INTO match_schedules (scheduled_time, playlist_name) VALUES ('20:00', 'private_match');
INSERT INTO map_mappings (game_map_name) VALUES ('mp_rr_desertlands');
PRAGMA user_version = 1;
)sql";

TEST(MigrationTest, OlderFileGainsMissingColumnsWithDefaults) {
  testing::TempDir dir;
  auto path = dir / "old.db";
  // The old file already carries user_version 1, the same number as a current one. The missing
  // columns must therefore be found by looking at the tables, because the version number alone
  // would say that there is nothing to do.
  RawExec(path, kOldSchema);
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  auto ctx = Context::Background();

  // One column that the old tables lack and that opening the file has to add.
  struct Case {
    const char* table;
    const char* column;
  };
  for (Case c : {Case{"matches", "tournament_id"}, Case{"tournaments", "custom_name"},
                 Case{"tournaments", "custom_notification_channel"}, Case{"match_schedules", "scheduled_date"},
                 Case{"match_schedules", "pre_apply_minutes"}, Case{"match_schedules", "tournament_id"},
                 Case{"map_mappings", "image_file_name"}, Case{"map_mappings", "affine_f"},
                 Case{"map_mappings", "calibration_points"}}) {
    auto n = Int(*db, fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = '{}'", c.table,
                                  c.column));
    EXPECT_EQ(n, 1) << c.table << "." << c.column;
  }
  // Columns added in their listed order after the old ones.
  auto cols = db->Query(ctx, "SELECT name FROM pragma_table_info('match_schedules')");
  // The order differs from that of a new file, where scheduled_date comes directly after id. Code
  // that reads match_schedules by position with SELECT * would therefore see different columns in
  // an old and in a new file.
  ASSERT_TRUE(cols);
  std::vector<std::string> names;
  for (const Row& r : *cols) names.push_back(r[0].AsText());
  // The comparison is exact, so it also shows which columns are not added to an old table:
  // mode_label, admin_chat and enabled, for example, are in a new file but not here.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "scheduled_time", "playlist_name", "scheduled_date",
                                              "pre_apply_minutes", "tournament_id"}));

  auto row = db->QueryRow(ctx, "SELECT pre_apply_minutes, scheduled_date FROM match_schedules");
  ASSERT_TRUE(row);
  int64_t pre = 0;
  std::string date;
  ASSERT_TRUE(row->Scan(pre, date));
  // The row existed before the column did. SQLite gives such a row the default of the added
  // column, so the 2 is there without an UPDATE.
  EXPECT_EQ(pre, 2);
  // The date is taken in the local zone, unlike CURRENT_TIMESTAMP values, which are in UTC. A
  // schedule added by an older file without a date so becomes one for today.
  EXPECT_EQ(date, base::FormatTime(base::Now(), "%Y-%m-%d", base::Zone::Local));

  auto t = db->QueryRow(ctx, "SELECT custom_name FROM tournaments");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)[0].AsText(), "");
  auto m = db->QueryRow(ctx, "SELECT image_file_name, affine_a FROM map_mappings");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[0].AsText(), "");
  // The affine columns have no default, so a mapping that was never given any values reads as NULL
  // and not as 0.
  EXPECT_TRUE((*m)[1].IsNull());

  // These indexes cover columns that the old file did not have, so they can be made only after the
  // columns have been added. Creating them together with the first part of the schema would fail
  // on such a file.
  auto idx = Names(*db, "index");
  EXPECT_TRUE(idx.contains("idx_matches_tournament_id"));
  EXPECT_TRUE(idx.contains("idx_match_schedules_tournament_id"));
  EXPECT_EQ(Int(*db, "PRAGMA user_version"), 1);
}

// The fill is not a one-time migration: the rows are inserted into a file that is already current,
// and it is the next open that gives them a date.
TEST(MigrationTest, EmptyScheduleDatesGetTodayAtEveryStart) {
  testing::TempDir dir;
  auto path = dir / "m.db";
  {
    // The scope ends the first handle before the file is opened again. Without a second open the
    // rows would keep what was inserted.
    auto db = MustOpen(path);
    ASSERT_TRUE(db->Exec(Context::Background(),
                         "INSERT INTO match_schedules (scheduled_date, scheduled_time, playlist_name) "
                         "VALUES (?, '20:00', 'p'), (NULL, '21:00', 'p'), ('2026-01-02', '22:00', 'p')",
                         ""));
  }
  auto db = MustOpen(path);
  auto rows = db->Query(Context::Background(), "SELECT scheduled_date FROM match_schedules ORDER BY id");
  ASSERT_TRUE(rows);
  // Taken in the local zone, to match how the open fills the date.
  std::string today = base::FormatTime(base::Now(), "%Y-%m-%d", base::Zone::Local);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0][0].AsText(), today);
  EXPECT_EQ((*rows)[1][0].AsText(), today);
  // A date that is set must be kept, even though it differs from today.
  EXPECT_EQ((*rows)[2][0].AsText(), "2026-01-02");
}

// The version has to be read before anything is written to the file, including the switch of the
// journal mode. The refusal protects data that this program version does not know how to handle.
TEST(MigrationTest, NewerVersionIsRefusedAndFileLeftUnchanged) {
  testing::TempDir dir;
  auto path = dir / "new.db";
  // A file in the default rollback-journal mode: opening it as usual would switch it
  // to the write-ahead log and so rewrite its header.
  RawExec(path, "CREATE TABLE x (a); INSERT INTO x VALUES (1); PRAGMA user_version = 2;");
  // Keeps the whole file as bytes, so that even a changed counter in the header would be noticed
  // afterwards.
  std::string before = testing::ReadFileOrEmpty(path);
  // Without this check a file that could not be read would give an empty text both times, and the
  // comparison below would pass without showing anything.
  ASSERT_FALSE(before.empty());
  auto db = DB::Open(Context::Background(), path.string());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Text(), "database schema version 2 is newer than supported version 1");
  EXPECT_EQ(testing::ReadFileOrEmpty(path), before);
  // Files beside the database would mean that the refused open had begun to work on it, for
  // instance by entering the write-ahead log mode or starting a transaction.
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-shm"));
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-journal"));
}

// Here the header already asks for the write-ahead log, so SQLite may need its side files just to
// read the version. For that reason the test compares the main file alone and makes no statement
// about files beside it.
TEST(MigrationTest, NewerVersionInWriteAheadLogModeIsRefusedToo) {
  testing::TempDir dir;
  auto path = dir / "wal.db";
  // When the last connection to a file closes, SQLite moves the log into the main file. The bytes
  // read next therefore hold the whole database, version number included.
  RawExec(path, "PRAGMA journal_mode=WAL; CREATE TABLE x (a); PRAGMA user_version = 3;");
  std::string before = testing::ReadFileOrEmpty(path);
  auto db = DB::Open(Context::Background(), path.string());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Text(), "database schema version 3 is newer than supported version 1");
  EXPECT_EQ(testing::ReadFileOrEmpty(path), before);
}

// The schema text and the migrations have to share one transaction. If they did not, the tables
// made before the failing step would stay in the file, and the count below would not be 0.
TEST(MigrationTest, FailedInitialisationRollsBackCompletely) {
  testing::TempDir dir;
  auto path = dir / "bad.db";
  // A view named like a migrated table makes "ALTER TABLE" fail after the schema text ran.
  RawExec(path, "CREATE VIEW match_ai_analyses AS SELECT 1 AS id;");
  auto db = DB::Open(Context::Background(), path.string());
  ASSERT_FALSE(db);
  // Either step may be the one that trips over the view, so both prefixes are accepted. What
  // matters is that the error says in which phase the open failed.
  EXPECT_TRUE(db.error().Text().starts_with("create database schema: ") ||
              db.error().Text().starts_with("migrate database schema: "))
      << db.error().Text();
  // The file is inspected through plain SQLite because opening it with DB::Open would run the same
  // initialisation again and fail in the same way.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'", -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // The view was there before and is still in the file, but it has the type 'view' and is not
  // counted.
  EXPECT_EQ(sqlite3_column_int(st, 0), 0);
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

// A path of nothing but white space is treated like an empty one. Without the check such a path
// could create a folder or file with a blank name.
TEST(OpenTest, BlankPathIsRefusedBeforeAnyFolderIsMade) {
  for (const char* p : {"", "   ", "\t\n"}) {
    auto db = DB::Open(Context::Background(), p);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Text(), "database path is empty");
  }
}

TEST(OpenTest, FileThatIsNotSQLiteGivesWrappedErrorAndStaysUntouched) {
  testing::TempDir dir;
  auto path = dir / "match_data.db";
  // SQLite recognises its files by the first 16 bytes. The text below replaces the first 20, and
  // the rest of the 4096 bytes is filled, so the file is neither empty nor too short, either of
  // which SQLite may take for a new database.
  std::string junk(4096, 'x');
  junk.replace(0, 20, "this is not sqlite!!");
  testing::WriteFileOrDie(path, junk);
  auto db = DB::Open(Context::Background(), path.string());
  ASSERT_FALSE(db);
  // The text joins the step that failed with SQLite's own message. This also fixes where the
  // problem is noticed: at the start of the initialisation, before any schema is written.
  EXPECT_EQ(db.error().Text(), "begin database initialization: file is not a database");
  // The SQLite result code has to survive the wrapping, so that callers can go by the code and
  // need not read the text.
  EXPECT_EQ(SQLiteCode(db.error()), SQLITE_NOTADB);
  // Written as a comparison inside EXPECT_TRUE, so that a failure does not print two texts of 4096
  // characters.
  EXPECT_TRUE(testing::ReadFileOrEmpty(path) == junk);
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
}

// The parent of the database path is a regular file here, so the folder cannot be made. The error
// has to name that step and not come later as a failed open.
TEST(OpenTest, FolderInTheWayGivesDirectoryError) {
  testing::TempDir dir;
  testing::WriteFileOrDie(dir / "file", "x");
  auto db = DB::Open(Context::Background(), (dir / "file" / "m.db").string());
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Text().starts_with("create database directory: ")) << db.error().Text();
}

TEST(OpenTest, NewFileAndItsLogFilesAreForThisUserOnly) {
  // Whatever the umask and however open the folder, the file that holds every player's
  // data is created 0600, and so are the files SQLite keeps beside it.
  testing::TempDir dir;
  auto folder = dir / "shared";
  std::filesystem::create_directory(folder);
  // chmod is called separately because the mode given when a folder is created is reduced by the
  // umask. 02777 lets everyone write and adds the set-group-ID bit.
  ASSERT_EQ(::chmod(folder.c_str(), 02777), 0);
  // With a umask of 0 no permission bits are taken away, so the modes checked below are the ones
  // the code asked for. The umask belongs to the whole process, so the old one is put back right
  // after the open, before an ASSERT could leave the test.
  mode_t old = ::umask(0);
  auto path = folder / "match_data.db";
  auto db = DB::Open(Context::Background(), path.string());
  ::umask(old);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  // The log and shared-memory files exist while the handle is open and may be removed by SQLite at
  // the last close, so they have to be looked at before Close is called.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((path.string() + suffix).c_str(), &st), 0) << suffix;
    // The mask 07777 keeps the three special bits along with the permissions, so a set-group-ID
    // bit on the file would be noticed as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << suffix;
  }
  ASSERT_TRUE((*db)->Close());
}

// A link in place of the database file or a file beside it is never followed, whether
// it leads to a file or nowhere: the open fails, nothing is made or written where it
// leads, and the link stays. Links in the folders above the file are followed.
TEST(OpenTest, LinksInPlaceOfTheFilesAreNotFollowed) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  testing::TempDir outside;
  // The folder is resolved first because the temporary folder may itself be reached through a
  // link. The error texts and path() give the resolved path, and the comparisons below would fail
  // with the other one.
  const fs::path path = fs::canonical(dir.path()) / "match_data.db";
  // A complete database is made and closed first, so that each case starts from a file that would
  // open without trouble if it were not for the link.
  ASSERT_TRUE(MustOpen(path)->Close());
  struct Case {
    // What is added to the database path to name the file under test; the first case has nothing
    // added and so means the database itself.
    std::string suffix;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "open database file: open " + path.string() + ": a link, not a regular file"},
      {"-wal", "open database file: " + path.string() + "-wal: a link, not a regular file"},
      {"-shm", "open database file: " + path.string() + "-shm: a link, not a regular file"},
      {"-journal", "open database file: " + path.string() + "-journal: a link, not a regular file"},
  };
  // Kept to show at the end that all eight refused opens, four files with two kinds of link each,
  // left the database as it was.
  const std::string original = testing::ReadFileOrEmpty(path);
  for (const auto& c : cases) {
    for (const bool leadsToAFile : {true, false}) {
      SCOPED_TRACE(c.suffix + (leadsToAFile ? " to a file" : " to nowhere"));
      const fs::path linked = path.string() + c.suffix;
      const fs::path target = outside / ("target" + c.suffix);
      // The database itself is moved out (and linked back when the link leads to a
      // file); beside it, a file of another SQLite database would be taken for its log.
      const fs::path kept = c.suffix.empty() ? (leadsToAFile ? target : outside / "kept") : fs::path();
      // In the first case the real database has to make way for the link. When the link leads to a
      // file, the database becomes its target, so the open is refused even though a valid database
      // lies at the other end. For a side file the database stays in place and the target is an
      // ordinary file with a known content.
      if (!kept.empty()) fs::rename(path, kept);
      else if (leadsToAFile) testing::WriteFileOrDie(target, "outside");
      // For a link to nowhere the target does not exist and this is an empty text. The later
      // comparison then goes together with the check that the target still does not exist.
      const std::string before = testing::ReadFileOrEmpty(target);
      fs::create_symlink(target, linked);
      auto db = DB::Open(Context::Background(), path.string());
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(db.error().Text(), c.message);
      EXPECT_TRUE(fs::is_symlink(linked));
      // For a link to nowhere this is the check that matters most: opening through it in the usual
      // way would create the missing target outside the folder.
      EXPECT_EQ(fs::exists(target), leadsToAFile);
      EXPECT_EQ(testing::ReadFileOrEmpty(target), before);
      // Removing a link takes away the link and leaves its target alone. It has to go first, so
      // that the name is free when the database is moved back.
      fs::remove(linked);
      // Each round has to leave the folder as it found it, since the next one uses the same path.
      // In the other branch the target may not exist, which std::filesystem::remove does not treat
      // as an error.
      if (!kept.empty()) fs::rename(kept, path);
      else fs::remove(target);
    }
  }
  EXPECT_EQ(testing::ReadFileOrEmpty(path), original);

  // Through a linked folder the same file opens.
  fs::create_directory_symlink(dir.path(), outside / "folder");
  auto db = DB::Open(Context::Background(), (outside / "folder" / "match_data.db").string());
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  // The handle reports the real location and not the one through the link, so two ways to the same
  // file give the same path.
  EXPECT_EQ((*db)->path(), path);
  ASSERT_TRUE((*db)->Close());
}

// Two things decide the type of a value that is read: how SQLite stored it and, for text, the
// declared type of its column. Text in a DATETIME, DATE or TIMESTAMP column becomes a time if it
// can be read as one.
TEST(QueryTest, ValuesComeBackByStorageClassAndDateColumnsAsTimes) {
  testing::TempDir dir;
  auto db = MustOpen(dir / "m.db");
  auto ctx = Context::Background();
  ASSERT_TRUE(db->Exec(ctx, "CREATE TABLE v (i INTEGER, r REAL, t TEXT, b BLOB, n TEXT, d DATETIME, "
                            "e DATE, s TIMESTAMP, x DATETIME)"));
  // The length 2 is given for the blob because a string made from the literal alone would end at
  // its first zero byte and be empty.
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", int64_t{-7}, 2.5, "テキスト",
                       base::Bytes{std::string("\0\x01", 2)}, nullptr, "2026-04-01 09:05:00",
                       "2026-04-01", "2026-04-01T18:05:00.5+09:00", "not a time"));
  auto row = db->QueryRow(ctx, "SELECT * FROM v");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0], base::Value(int64_t{-7}));
  EXPECT_EQ((*row)[1], base::Value(2.5));
  EXPECT_EQ((*row)[2], base::Value("テキスト"));
  EXPECT_EQ((*row)[3], base::Value(base::Bytes{std::string("\0\x01", 2)}));
  EXPECT_TRUE((*row)[4].IsNull());
  ASSERT_TRUE((*row)[5].IsTime());
  // A date and time without a zone is taken as UTC, which is how CURRENT_TIMESTAMP writes it. No
  // local offset may be applied here.
  EXPECT_EQ(base::FormatRFC3339((*row)[5].AsTime().at, base::Zone::UTC), "2026-04-01T09:05:00Z");
  EXPECT_TRUE((*row)[5].AsTime().utc);
  ASSERT_TRUE((*row)[6].IsTime());
  // A date on its own stands for midnight UTC of that day.
  EXPECT_EQ(base::FormatRFC3339((*row)[6].AsTime().at, base::Zone::UTC), "2026-04-01T00:00:00Z");
  ASSERT_TRUE((*row)[7].IsTime());
  // The offset is applied and the fraction kept: 18:05:00.5 at +09:00 is 09:05:00.500 in UTC.
  EXPECT_EQ(base::FormatRFC3339((*row)[7].AsTime().at, base::Zone::UTC, base::Fraction::Millis),
            "2026-04-01T09:05:00.500Z");
  // Text that cannot be read as a time comes back as the text itself, despite the column's type.
  // One bad value therefore does not make the whole row unreadable, but callers must be ready for
  // text in such a column.
  EXPECT_EQ((*row)[8], base::Value("not a time"));

  ASSERT_EQ(row->columns().size(), 9u);
  EXPECT_EQ(row->columns()[5].name, "d");
  EXPECT_EQ(row->columns()[5].decl_type, "DATETIME");
  // Find gives a pointer, which is checked here before the next line reads through it.
  ASSERT_NE(row->Find("t"), nullptr);
  EXPECT_EQ(*row->Find("t"), base::Value("テキスト"));

  // A default CURRENT_TIMESTAMP reads back as a UTC time.
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO point_templates (name, point_settings) VALUES ('t', '{}')"));
  // The same value is selected twice: once as the column and once joined with an empty text, which
  // makes it an expression. Queries that wrap a date column in a function or operator get text in
  // the same way.
  auto created = db->QueryRow(ctx, "SELECT created_at, created_at || '' AS plain FROM point_templates");
  ASSERT_TRUE(created);
  EXPECT_TRUE((*created)[0].IsTime());
  EXPECT_TRUE((*created)[1].IsText());  // an expression has no declared type

  // Rows of an empty result still name their columns.
  auto none = db->Query(ctx, "SELECT i, r AS real_value FROM v WHERE i = ?", 12345);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The column list comes from the statement and not from a first row, so it can be used for a
  // header even if nothing was found. An alias takes the place of the column's own name.
  ASSERT_EQ(none->columns().size(), 2u);
  EXPECT_EQ(none->columns()[1].name, "real_value");
}

// The first part reads seven columns into seven different target types in one call, the second
// part shows what is refused.
TEST(QueryTest, ScanConvertsAndReportsMismatches) {
  testing::TempDir dir;
  auto db = MustOpen(dir / "m.db");
  auto ctx = Context::Background();
  auto row = db->QueryRow(ctx, "SELECT 42, '17', 1.0, 1, NULL, 'x', 2.5");
  ASSERT_TRUE(row);
  int64_t a = 0;
  int b = 0;
  double c = 0;
  bool d = false;
  // Starts with a value, so that the check below proves that a NULL clears it and does not merely
  // leave it untouched.
  std::optional<std::string> e = "set";
  std::string f;
  base::Value g;
  // The targets are filled by position. The text '17' is converted to a number for the int, while
  // a base::Value takes over whatever was read.
  ASSERT_TRUE(row->Scan(a, b, c, d, e, f, g));
  EXPECT_EQ(a, 42);
  EXPECT_EQ(b, 17);
  EXPECT_EQ(c, 1.0);
  EXPECT_TRUE(d);
  EXPECT_FALSE(e.has_value());
  EXPECT_EQ(f, "x");
  EXPECT_EQ(g, base::Value(2.5));

  auto nul = db->QueryRow(ctx, "SELECT NULL AS n");
  ASSERT_TRUE(nul);
  int64_t n = 0;
  auto st = nul->Scan(n);
  ASSERT_FALSE(st);
  // A plain integer has no way to express NULL, so reading one is an error and not a 0; a column
  // that may be NULL needs an optional or a base::Value. The column is counted from 0 in this
  // text.
  EXPECT_EQ(st.error().Text(), "sql: Scan error on column index 0, name \"n\": converting NULL to int64 is unsupported");
  int64_t x = 0, y = 0;
  // The row has one column and there are two targets. The numbers must agree, so nothing is
  // quietly left unset.
  EXPECT_FALSE(nul->Scan(x, y));
  auto frac = db->QueryRow(ctx, "SELECT 2.5");
  // 2.5 has no exact integer form and is refused instead of being cut to 2. In the first part 1.0
  // was read into a double, which loses nothing.
  EXPECT_FALSE(frac->Scan(n));
}

TEST(QueryTest, NoRowsAndBadStatementsAreTellable) {
  testing::TempDir dir;
  auto db = MustOpen(dir / "m.db");
  auto ctx = Context::Background();
  auto none = db->QueryRow(ctx, "SELECT id FROM matches WHERE id = ?", 1);
  ASSERT_FALSE(none);
  // No row is reported as an error of its own kind, so callers can tell "not found" from a real
  // failure, as the syntax error below shows.
  EXPECT_TRUE(none.error().Is(ErrNoRows));

  auto syntax = db->QueryRow(ctx, "SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_FALSE(syntax.error().Is(ErrNoRows));
  EXPECT_EQ(SQLiteCode(syntax.error()), SQLITE_ERROR);
  EXPECT_NE(syntax.error().Text().find("syntax error"), std::string::npos);

  // A statement that must be refused because of its parameters, with the exact text of the error.
  struct Case {
    const char* sql;
    Params params;
    const char* text;
  };
  // The number of arguments must fit exactly, in both directions. The last case is 2 to the power
  // of 63, or 9223372036854775808, which is one more than the largest signed 64-bit integer that
  // SQLite can store. Arguments are counted from 1 in these texts, unlike the columns in a Scan
  // error.
  for (const Case& c : std::vector<Case>{
           {"SELECT ?", {}, "sql: expected 1 arguments, got 0"},
           {"SELECT 1", {base::Value(1)}, "sql: expected 0 arguments, got 1"},
           {"SELECT :name", {base::Value(1)}, "sql: named parameter :name is not supported; use ?"},
           {"SELECT ?", {base::Value(uint64_t{1} << 63)},
            "sql: argument 1: uint64 values with high bit set are not supported"},
       }) {
    auto r = db->Query(ctx, c.sql, c.params);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // The same statement text again, now from the statement cache, binds afresh.
  auto a = db->QueryRow(ctx, "SELECT ? + 1", 1);
  // If the value bound by the first call were still in place, the result would be 2 and not 42.
  auto b = db->QueryRow(ctx, "SELECT ? + 1", 41);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*b)[0].AsInt(), 42);
}

// A prepared statement has one cursor. If the inner query took the very statement that the outer
// loop is stepping through, it would reset that loop, so a cached statement in use must not be
// handed out a second time.
TEST(QueryTest, RowCallbacksMayRunTheSameStatementAgain) {
  testing::TempDir dir;
  auto db = MustOpen(dir / "m.db");
  auto ctx = Context::Background();
  ASSERT_TRUE(db->Exec(ctx, "CREATE TABLE n (v INTEGER); INSERT INTO n VALUES (1), (2), (3);"));
  const char* sql = "SELECT v FROM n WHERE v >= ? ORDER BY v";
  std::vector<int64_t> seen;
  // Both queries run on the one connection of this transaction, which is what makes them meet in
  // the same statement cache.
  auto st = db->WithReadTx(ctx, [&](Tx& tx) -> base::Status {
    return tx.ForEach(sql, {base::Value(1)}, [&](const Row& r) -> base::Status {
      seen.push_back(r[0].AsInt());
      auto inner = tx.Query(sql, r[0].AsInt());  // same text while the outer one steps
      if (!inner) return base::Fail(inner.error());
      // Adds the number of rows after the value itself. For the value 1 the inner query finds 1, 2
      // and 3, for 2 it finds two rows and for 3 one, which gives the pairs 1 3, 2 2 and 3 1 in
      // the list expected below.
      seen.push_back(static_cast<int64_t>(inner->size()));
      return {};
    });
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 3, 2, 2, 3, 1}));
  // Runs the same text once more after the nested use, to show that the statement has been reset
  // and takes a new parameter.
  auto first = db->QueryRow(ctx, sql, 2);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0].AsInt(), 2);
}

TEST(QueryTest, EndedContextInterruptsALongQuery) {
  testing::TempDir dir;
  auto db = MustOpen(dir / "m.db");
  // The query below counts upwards without an end, so the deadline is the only thing that can
  // finish it. A context checked just before or after the statement would not be enough; the
  // running statement has to be interrupted.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  auto r = db->QueryRow(ctx,
                        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                        "SELECT COUNT(*) FROM c");
  ASSERT_FALSE(r);
  // The caller is told about the deadline and not about SQLite's interrupt, so it can check for
  // one kind of error wherever the time ran out.
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().Text();
  // The connection is fine for the next caller.
  EXPECT_EQ(Int(*db, "SELECT 5"), 5);
}

// Three ways out of a transaction function are shown in turn: a returned error, an exception and
// success. The count of rows after each tells whether the insert was kept.
TEST(TxTest, ErrorOfTheFunctionRollsBackAndIsReturnedUnchanged) {
  testing::TempDir dir;
  auto db = MustOpen(dir / "m.db");
  auto ctx = Context::Background();
  base::Error mine("stop here");
  auto st = db->WithTx(ctx, [&](Tx& tx) -> base::Status {
    EXPECT_TRUE(tx.Exec("INSERT INTO point_templates (name, point_settings) VALUES ('a', '{}')"));
    // The insert above has already succeeded when this error is returned, so the count of 0 below
    // can come only from a rollback.
    return base::Fail(mine);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "stop here");
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM point_templates"), 0);

  // An exception must roll back as well and then reach the caller with its own type. If the
  // transaction stayed open, the connection would go back with it and the count below could see
  // the row.
  EXPECT_THROW(db->WithTx(ctx,
                          [&](Tx& tx) -> base::Status {
                            EXPECT_TRUE(tx.Exec("INSERT INTO point_templates (name, point_settings) VALUES ('b', '{}')"));
                            throw std::runtime_error("fault");
                          }),
               std::runtime_error);
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM point_templates"), 0);

  ASSERT_TRUE(db->WithTx(ctx, [&](Tx& tx) -> base::Status {
    auto r = tx.Exec("INSERT INTO point_templates (name, point_settings) VALUES (?, ?)", "c", "{}");
    if (!r) return base::Fail(r.error());
    // Reads through the same transaction, which sees its own insert before the commit.
    auto row = tx.QueryRow("SELECT name FROM point_templates WHERE id = ?", r->last_insert_id);
    if (!row) return base::Fail(row.error());
    EXPECT_EQ((*row)[0].AsText(), "c");
    return {};
  }));
  ASSERT_TRUE(db->WithReadTx(ctx, [&](Tx& tx) -> base::Status {
    auto rows = tx.Query("SELECT name FROM point_templates");
    EXPECT_TRUE(rows && rows->size() == 1);
    return {};
  }));
  // Of the three inserts just "c" is left, the one whose function returned without an error.
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM point_templates"), 1);
}

// Covers the rule for trying again with made-up errors, so no second connection is needed and the
// test stays quick. The two tests with WriteLockHolder below do the same with a lock that is
// really held.
TEST(TxRetryTest, RetriesOnlyBusyErrorsUntilTheWaitHasPassed) {
  testing::TempDir dir;
  auto db = MustOpen(dir / "m.db");
  auto ctx = Context::Background();

  int tries = 0;
  // The allowed wait of 10 s plays no part here: an error that is not a busy one ends the call
  // after the first try.
  auto plain = db->WithTxRetry(ctx, 10s, [&](Tx&) -> base::Status {
    ++tries;
    return base::Fail("ordinary");
  });
  EXPECT_FALSE(plain);
  EXPECT_EQ(tries, 1);

  tries = 0;
  // The extended code SQLITE_BUSY_SNAPSHOT has to count as busy like the plain one, even below a
  // wrapping text. When the wait is over, the last error comes back with its wrapping kept.
  auto busy = db->WithTxRetry(ctx, 350ms, [&](Tx&) -> base::Status {
    ++tries;
    return base::Fail(base::Wrapf(SQLiteError(SQLITE_BUSY_SNAPSHOT, "database is locked"), "save match"));
  });
  ASSERT_FALSE(busy);
  EXPECT_TRUE(IsBusy(busy.error()));
  EXPECT_EQ(busy.error().Text(), "save match: database is locked");
  // However slow the machine, the wait ends it; the pauses between tries keep their
  // number small. That a busy try is tried again shows the case below.
  EXPECT_GE(tries, 1);
  EXPECT_LE(tries, 6);

  tries = 0;
  // The first two tries fail as busy and the third inserts its row, so the counter ends at 3 and
  // one row is stored. Since the function may run several times, whatever it does outside the
  // transaction happens once per try.
  auto ok = db->WithTxRetry(ctx, 30s, [&](Tx& tx) -> base::Status {
    if (++tries < 3) return base::Fail(SQLiteError(SQLITE_BUSY, "database is locked"));
    auto r = tx.Exec("INSERT INTO point_templates (name, point_settings) VALUES ('x', '{}')");
    if (!r) return base::Fail(r.error());
    return {};
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM point_templates"), 1);
}

// The function cancels its own context and then reports busy. The wait of 60 s would leave plenty
// of room for more tries, so a second one would mean that the context is not looked at between
// them. The caller gets the busy error and not one about the cancellation.
TEST(TxRetryTest, CancelledContextStopsAtOnce) {
  testing::TempDir dir;
  auto db = MustOpen(dir / "m.db");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int tries = 0;
  auto st = db->WithTxRetry(ctx, 60s, [&](Tx&) -> base::Status {
    ++tries;
    cancel.Cancel();
    return base::Fail(SQLiteError(SQLITE_BUSY, "database is locked"));
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsBusy(st.error()));
  EXPECT_EQ(tries, 1);
}

// Another handle on the same file holds the write lock until `release` is set.
class WriteLockHolder {
 public:
  // When the constructor returns, the lock is already held. The work is done on a thread of its
  // own because the transaction function has to stay inside until Release, while the test goes on.
  explicit WriteLockHolder(const std::filesystem::path& path) : db_(MustOpen(path)) {
    th_ = std::thread([this] {
      (void)db_->WithTx(Context::Background(), [&](Tx& tx) -> base::Status {
        (void)tx.Exec("INSERT INTO point_templates (name, point_settings) VALUES ('holder', '{}')");
        // Signalled after the insert, as it is the first write that makes sure of the lock.
        // Signalling earlier would let the test start while the file is still free.
        held_.set_value();
        // Waiting inside the function keeps the transaction open and with it the lock. Returning
        // success afterwards commits, so the 'holder' row stays in the file, and tests that count
        // rows have to allow for it.
        release_.get_future().wait();
        return {};
      });
    });
    held_.get_future().wait();
  }
  void Release() {
    // Setting a promise twice throws, and the destructor calls Release again after a test has done
    // so. The flag is a plain bool, so a thread that calls Release must be joined before this
    // object is destroyed.
    if (!released_) release_.set_value();
    released_ = true;
  }
  ~WriteLockHolder() {
    // The lock has to be released first. Joining without that would wait forever on a thread that
    // is itself waiting for the release.
    Release();
    th_.join();
  }

 private:
  // A handle of its own on the same file, so its connections compete with those of the test as
  // another process would.
  std::shared_ptr<DB> db_;
  // The first promise goes from the thread to the constructor and says that the lock is held, the
  // second goes the other way and ends the transaction.
  std::promise<void> held_, release_;
  bool released_ = false;
  std::thread th_;
};

TEST(TxRetryTest, RealBusyDatabaseIsRetriedUntilReleased) {
  testing::TempDir dir;
  auto path = dir / "m.db";
  auto db = MustOpen(path);
  WriteLockHolder holder(path);
  // Released after the first try has waited out its 5 s busy timeout.
  std::thread releaser([&] {
    // Must be longer than the busy timeout of 5 s, or SQLite's own waiting would be enough and the
    // retry would not be reached.
    std::this_thread::sleep_for(6s);
    holder.Release();
  });
  std::atomic<int> calls = 0;
  auto st = db->WithTxRetry(Context::Background(), 60s, [&](Tx& tx) -> base::Status {
    ++calls;
    auto r = tx.Exec("INSERT INTO point_templates (name, point_settings) VALUES ('retry', '{}')");
    if (!r) return base::Fail(r.error());
    return {};
  });
  // Joined before the fatal check below, because an ASSERT that fails leaves the test at once, and
  // destroying a thread that was not joined ends the whole program.
  releaser.join();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(calls, 1);  // begin failed while busy, so the function ran only once it held the lock
  // The condition on the name leaves out the row that the lock holder has committed to the same
  // table.
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM point_templates WHERE name = 'retry'"), 1);
}

// The lock is kept for the whole call, so the wait of 1 s is what ends it. The error must still be
// recognisable as busy, both through IsBusy and through ErrBusy.
TEST(TxRetryTest, RealBusyDatabaseGivesUpAfterTheWait) {
  testing::TempDir dir;
  auto path = dir / "m.db";
  auto db = MustOpen(path);
  WriteLockHolder holder(path);
  int calls = 0;
  auto st = db->WithTxRetry(Context::Background(), 1s, [&](Tx&) -> base::Status {
    ++calls;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsBusy(st.error())) << st.error().Text();
  EXPECT_TRUE(st.error().Is(ErrBusy));
  EXPECT_EQ(st.error().Text(), "database is locked");
  // The function was not entered, because beginning the transaction already needs the lock. Work
  // inside it can therefore rely on being allowed to write.
  EXPECT_EQ(calls, 0);
  holder.Release();
}

TEST(PoolTest, AtMostFiveConnectionsAndWaitersHonourTheirContext) {
  testing::TempDir dir;
  auto db = MustOpen(dir / "m.db");
  std::promise<void> release;
  // A shared future lets all five threads wait for the same signal, which a plain future does not
  // allow.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding = 0;
  std::vector<std::thread> holders;
  for (int i = 0; i < 5; ++i)
    holders.emplace_back([&] {
      (void)db->WithReadTx(Context::Background(), [&](Tx&) -> base::Status {
        // Counted inside the transaction, so the number reaches 5 when all five connections are
        // really taken.
        ++holding;
        released.wait();
        return {};
      });
    });
  // The sixth request must not start before the pool is used up, or it would simply be served.
  EXPECT_TRUE(velmora::testing::Eventually([&] { return holding == 5; }));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  // No connection is free and none will be until the release below, so this call can end just
  // through its deadline of 100 ms. A pool that opened a sixth connection would answer it.
  auto r = db->QueryRow(ctx, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded));
  release.set_value();
  for (auto& t : holders) t.join();
  // Shows that the connections have come back, and that the caller whose wait was given up has not
  // used up a place in the pool.
  EXPECT_EQ(Int(*db, "SELECT 1"), 1);
}

TEST(CloseTest, CallsAfterCloseFailAndConnectionsInUseCloseOnRelease) {
  testing::TempDir dir;
  auto db = MustOpen(dir / "m.db");
  auto ctx = Context::Background();
  // The two signals put the close exactly into the middle of the transaction: the first says that
  // the function is running, the second that Close has returned.
  std::promise<void> inside, closed;
  std::thread th([&] {
    auto st = db->WithTx(ctx, [&](Tx& tx) -> base::Status {
      inside.set_value();
      closed.get_future().wait();
      // The transaction that was running goes on to its end.
      auto r = tx.Exec("INSERT INTO point_templates (name, point_settings) VALUES ('late', '{}')");
      if (!r) return base::Fail(r.error());
      return {};
    });
    EXPECT_TRUE(st) << st.error().Text();
  });
  inside.get_future().wait();
  // Close neither waits for the running transaction nor fails because of it. If it waited, this
  // test would hang, since the function goes on only after the signal on the next line.
  ASSERT_TRUE(db->Close());
  closed.set_value();
  th.join();

  auto e = db->Exec(ctx, "SELECT 1");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(ErrClosed));
  EXPECT_EQ(e.error().Text(), "database is closed");
  EXPECT_FALSE(db->Query(ctx, "SELECT 1"));
  EXPECT_FALSE(db->QueryRow(ctx, "SELECT 1"));
  auto tx = db->WithTx(ctx, [](Tx&) -> base::Status { return {}; });
  ASSERT_FALSE(tx);
  EXPECT_TRUE(tx.error().Is(ErrClosed));
  // A closed handle is not a busy one, so this comes back with ErrClosed and there is no point in
  // trying again for the 5 s.
  auto retry = db->WithTxRetry(ctx, 5s, [](Tx&) -> base::Status { return {}; });
  EXPECT_TRUE(!retry && retry.error().Is(ErrClosed));
  // Closing a second time is allowed and succeeds, so an owner need not remember whether it has
  // already done so.
  EXPECT_TRUE(db->Close());

  auto again = MustOpen(dir / "m.db");
  // Read through a new handle, as the old one refuses all calls. The row shows that the
  // transaction that was running at the close has been committed.
  EXPECT_EQ(Int(*again, "SELECT COUNT(*) FROM point_templates WHERE name = 'late'"), 1);
}

TEST(DBTimeTest, ReadsTheDateTimeForms) {
  struct Case {
    const char* text;
    const char* want;  // RFC 3339 UTC with nanoseconds, or "" for not a time
  };
  // Offsets are turned into UTC: 00:30 at -01:30 is 02:00 on the same day. Refused are dates that
  // do not exist, such as 29 February in 2026, the hour 24, a fraction of ten digits or of none,
  // months of one digit and a space before the offset. The reader takes a text as a whole or not
  // at all.
  for (const Case& c : std::vector<Case>{
           {"2026-04-01 09:05:00", "2026-04-01T09:05:00Z"},
           {"2026-04-01T09:05", "2026-04-01T09:05:00Z"},
           {"2026-04-01 09:05:00Z", "2026-04-01T09:05:00Z"},
           {"2026-04-01 09:05:00.123456789", "2026-04-01T09:05:00.123456789Z"},
           {"2026-04-01 18:05:00+09:00", "2026-04-01T09:05:00Z"},
           {"2026-04-01T00:30:00-01:30", "2026-04-01T02:00:00Z"},
           {"2026-04-01", "2026-04-01T00:00:00Z"},
           {"2024-02-29 00:00:00", "2024-02-29T00:00:00Z"},
           {"2026-02-29 00:00:00", ""},
           {"2026-04-01 24:00:00", ""},
           {"2026-04-01 09:05:00.1234567891", ""},
           {"2026-04-01 09:05:00.", ""},
           {"2026-04-01 09", ""},
           {"2026-4-01", ""},
           {"2026-04-01 09:05:00 +09:00", ""},
           {"hello", ""},
           {"", ""},
       }) {
    auto t = ParseDBTime(c.text);
    // An expected text without any characters marks a case that must be refused, so there is
    // nothing to format and the loop goes on with the next one.
    if (!*c.want) {
      EXPECT_FALSE(t.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.text;
    // The fraction is written without trailing zeros, so whole seconds show none and the
    // nine-digit case keeps all its digits.
    EXPECT_EQ(base::FormatRFC3339(*t, base::Zone::UTC, base::Fraction::NanosTrimmed), c.want) << c.text;
  }
}

// A time passed as a parameter has the same form as one written by CURRENT_TIMESTAMP. Both can
// therefore stand in one column and be compared as text by SQLite.
TEST(DBTimeTest, TimeParametersAreStoredLikeCurrentTimestamp) {
  auto t = ParseDBTime("2026-04-01 09:05:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatDBTime(*t), "2026-04-01 09:05:00");
  // The fraction appears only when there is one and loses its trailing zeros, so 250 milliseconds
  // become .25.
  EXPECT_EQ(FormatDBTime(*t + std::chrono::milliseconds(250)), "2026-04-01 09:05:00.25");
  // Writing and reading back must not lose anything, down to a single nanosecond; a form cut to
  // milliseconds or microseconds would fail here.
  EXPECT_EQ(ParseDBTime(FormatDBTime(*t + std::chrono::nanoseconds(7))), *t + std::chrono::nanoseconds(7));
}

}  // namespace
}  // namespace velmora::database
