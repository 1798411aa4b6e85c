/*
 * Holds the SQL that creates the database and the list of columns to add to older files, each
 * handed out by one function. CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a
 * new column must be entered in both the table text and the list, with the same definition. Most
 * tables hang from matches, and their rows go when the match is deleted, provided foreign keys are
 * enforced on the connection. Two differ: match_report_send_history has no foreign key, so its
 * rows outlive the match, and an inventory snapshot whose player is deleted stays with
 * match_player_id set to NULL.
 */
#include "database/schema.h"

namespace velmora::database {

namespace {

// Every statement is IF NOT EXISTS: the text runs at every start, also on a file that
// already has the schema. Tables may reference tables created further down; SQLite
// resolves foreign keys when rows are written.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS tournament_shared_context (
    tournament_id INTEGER PRIMARY KEY REFERENCES tournaments(id) ON DELETE CASCADE,
    context_json TEXT NOT NULL,
    point_settings TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS match_recording_context (
    match_id INTEGER PRIMARY KEY REFERENCES matches(id) ON DELETE CASCADE,
    context_json TEXT NOT NULL,
    point_settings TEXT NOT NULL
);

CREATE TRIGGER IF NOT EXISTS immutable_match_recording_context
BEFORE UPDATE ON match_recording_context
BEGIN
    SELECT RAISE(ABORT, 'Recording context is immutable');
END;

CREATE TABLE IF NOT EXISTS matches (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    match_uuid TEXT UNIQUE NOT NULL,
    server_id TEXT,
    map TEXT NOT NULL,
    playlist_name TEXT,
    playlist_desc TEXT,
    datacenter TEXT,
    aim_assist_on BOOLEAN DEFAULT FALSE,
    anonymous_mode BOOLEAN DEFAULT FALSE,
    start_timestamp INTEGER NOT NULL,
    end_timestamp INTEGER,
    end_state TEXT,
    current_ring_stage INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    tournament_id INTEGER REFERENCES tournaments(id)
);

CREATE TABLE IF NOT EXISTS match_players (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    match_id INTEGER NOT NULL,
    nucleus_hash TEXT NOT NULL,
    name TEXT NOT NULL,
    team_id INTEGER NOT NULL,
    team_name TEXT,
    squad_index INTEGER,
    character TEXT,
    skin TEXT,
    hardware_name TEXT,
    is_winner BOOLEAN DEFAULT FALSE,
    final_placement INTEGER,
    connected_at INTEGER,
    disconnected_at INTEGER,
    FOREIGN KEY (match_id) REFERENCES matches(id) ON DELETE CASCADE,
    UNIQUE (match_id, nucleus_hash)
);

CREATE TABLE IF NOT EXISTS player_combat_stats (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    match_id INTEGER NOT NULL,
    match_player_id INTEGER NOT NULL,
    total_damage_dealt INTEGER DEFAULT 0,
    total_damage_taken INTEGER DEFAULT 0,
    kills INTEGER DEFAULT 0,
    deaths INTEGER DEFAULT 0,
    knocks INTEGER DEFAULT 0,
    times_knocked INTEGER DEFAULT 0,
    assists INTEGER DEFAULT 0,
    revives_given INTEGER DEFAULT 0,
    revives_received INTEGER DEFAULT 0,
    respawns_given INTEGER DEFAULT 0,
    grenades_thrown INTEGER DEFAULT 0,
    abilities_used INTEGER DEFAULT 0,
    FOREIGN KEY (match_id) REFERENCES matches(id) ON DELETE CASCADE,
    FOREIGN KEY (match_player_id) REFERENCES match_players(id) ON DELETE CASCADE,
    UNIQUE (match_id, match_player_id)
);

CREATE TABLE IF NOT EXISTS combat_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    match_id INTEGER NOT NULL,
    event_type TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    ring_stage INTEGER DEFAULT 0,
    attacker_nucleus_hash TEXT,
    victim_nucleus_hash TEXT,
    weapon TEXT,
    damage_amount INTEGER,
    awarded_to_nucleus_hash TEXT,
    attacker_pos_x REAL,
    attacker_pos_y REAL,
    attacker_pos_z REAL,
    victim_pos_x REAL,
    victim_pos_y REAL,
    victim_pos_z REAL,
    FOREIGN KEY (match_id) REFERENCES matches(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS weapon_stats (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    match_id INTEGER NOT NULL,
    match_player_id INTEGER NOT NULL,
    weapon TEXT NOT NULL,
    damage_dealt INTEGER DEFAULT 0,
    kills INTEGER DEFAULT 0,
    knocks INTEGER DEFAULT 0,
    shots_fired INTEGER DEFAULT 0,
    FOREIGN KEY (match_id) REFERENCES matches(id) ON DELETE CASCADE,
    FOREIGN KEY (match_player_id) REFERENCES match_players(id) ON DELETE CASCADE,
    UNIQUE (match_id, match_player_id, weapon)
);

CREATE TABLE IF NOT EXISTS item_usage (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    match_id INTEGER NOT NULL,
    match_player_id INTEGER NOT NULL,
    timestamp INTEGER NOT NULL,
    ring_stage INTEGER DEFAULT 0,
    event_type TEXT NOT NULL,
    item TEXT NOT NULL,
    quantity INTEGER DEFAULT 1,
    FOREIGN KEY (match_id) REFERENCES matches(id) ON DELETE CASCADE,
    FOREIGN KEY (match_player_id) REFERENCES match_players(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS position_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    match_id INTEGER NOT NULL,
    match_player_id INTEGER NOT NULL,
    timestamp INTEGER NOT NULL,
    ring_stage INTEGER DEFAULT 0,
    pos_x REAL NOT NULL,
    pos_y REAL NOT NULL,
    pos_z REAL NOT NULL,
    angles_x REAL,
    angles_y REAL,
    angles_z REAL,
    current_health INTEGER,
    max_health INTEGER,
    shield_health INTEGER,
    shield_max_health INTEGER,
    FOREIGN KEY (match_id) REFERENCES matches(id) ON DELETE CASCADE,
    FOREIGN KEY (match_player_id) REFERENCES match_players(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS ring_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    match_id INTEGER NOT NULL,
    event_type TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    stage INTEGER NOT NULL,
    center_x REAL,
    center_y REAL,
    center_z REAL,
    current_radius REAL,
    end_radius REAL,
    shrink_duration REAL,
    FOREIGN KEY (match_id) REFERENCES matches(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS ability_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    match_id INTEGER NOT NULL,
    match_player_id INTEGER NOT NULL,
    timestamp INTEGER NOT NULL,
    ring_stage INTEGER DEFAULT 0,
    event_type TEXT NOT NULL,
    linked_entity TEXT NOT NULL,
    FOREIGN KEY (match_id) REFERENCES matches(id) ON DELETE CASCADE,
    FOREIGN KEY (match_player_id) REFERENCES match_players(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS observer_view_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    match_id INTEGER NOT NULL,
    observer_nucleus_hash TEXT NOT NULL,
    observer_name TEXT DEFAULT '',
    target_nucleus_hash TEXT NOT NULL,
    target_name TEXT DEFAULT '',
    target_team_id INTEGER,
    target_display_team_id INTEGER,
    target_squad_index INTEGER DEFAULT 0,
    target_character TEXT DEFAULT '',
    timestamp INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (match_id) REFERENCES matches(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS player_inventory_snapshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    match_id INTEGER NOT NULL,
    match_player_id INTEGER,
    nucleus_hash TEXT NOT NULL,
    timestamp INTEGER NOT NULL DEFAULT 0,
    inventory_json TEXT NOT NULL DEFAULT '[]',
    FOREIGN KEY (match_id) REFERENCES matches(id) ON DELETE CASCADE,
    FOREIGN KEY (match_player_id) REFERENCES match_players(id) ON DELETE SET NULL,
    UNIQUE (match_id, nucleus_hash)
);

CREATE TABLE IF NOT EXISTS match_report_send_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp INTEGER NOT NULL,
    match_id INTEGER NOT NULL DEFAULT 0,
    success INTEGER NOT NULL DEFAULT 0,
    status_code INTEGER NOT NULL DEFAULT 0,
    response_json TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE IF NOT EXISTS ring_stage_stats (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    match_id INTEGER NOT NULL,
    match_player_id INTEGER NOT NULL,
    ring_stage INTEGER NOT NULL,
    damage_dealt INTEGER DEFAULT 0,
    damage_taken INTEGER DEFAULT 0,
    kills INTEGER DEFAULT 0,
    knocks INTEGER DEFAULT 0,
    items_used INTEGER DEFAULT 0,
    abilities_used INTEGER DEFAULT 0,
    FOREIGN KEY (match_id) REFERENCES matches(id) ON DELETE CASCADE,
    FOREIGN KEY (match_player_id) REFERENCES match_players(id) ON DELETE CASCADE,
    UNIQUE (match_id, match_player_id, ring_stage)
);

CREATE TABLE IF NOT EXISTS match_player_points (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    match_id INTEGER NOT NULL,
    match_player_id INTEGER NOT NULL,
    nucleus_hash TEXT NOT NULL,
    team_id INTEGER NOT NULL,
    total_points INTEGER DEFAULT 0,
    kill_points INTEGER DEFAULT 0,
    assist_points INTEGER DEFAULT 0,
    knockdown_points INTEGER DEFAULT 0,
    damage_points INTEGER DEFAULT 0,
    revive_points INTEGER DEFAULT 0,
    respawn_points INTEGER DEFAULT 0,
    item_points INTEGER DEFAULT 0,
    weapon_bonus_points INTEGER DEFAULT 0,
    placement_points INTEGER DEFAULT 0,
    death_penalty INTEGER DEFAULT 0,
    knocked_penalty INTEGER DEFAULT 0,
    early_quit_penalty INTEGER DEFAULT 0,
    self_damage_penalty INTEGER DEFAULT 0,
    team_damage_penalty INTEGER DEFAULT 0,
    suicide_penalty INTEGER DEFAULT 0,
    total_penalty INTEGER DEFAULT 0,
    kills INTEGER DEFAULT 0,
    assists INTEGER DEFAULT 0,
    knockdowns INTEGER DEFAULT 0,
    damage_dealt INTEGER DEFAULT 0,
    deaths INTEGER DEFAULT 0,
    times_knocked INTEGER DEFAULT 0,
    revives INTEGER DEFAULT 0,
    respawns INTEGER DEFAULT 0,
    FOREIGN KEY (match_id) REFERENCES matches(id) ON DELETE CASCADE,
    FOREIGN KEY (match_player_id) REFERENCES match_players(id) ON DELETE CASCADE,
    UNIQUE (match_id, nucleus_hash)
);

CREATE TABLE IF NOT EXISTS tournaments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    description TEXT,
    custom_name TEXT DEFAULT '',
    custom_notification_channel TEXT DEFAULT '',
    point_settings TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    is_active BOOLEAN DEFAULT FALSE,
    status TEXT DEFAULT 'draft'
);

CREATE TABLE IF NOT EXISTS point_templates (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    description TEXT,
    point_settings TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS map_mappings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    game_map_name TEXT UNIQUE NOT NULL,
    image_file_name TEXT NOT NULL DEFAULT '',
    display_map_name TEXT DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    affine_a REAL,
    affine_b REAL,
    affine_c REAL,
    affine_d REAL,
    affine_e REAL,
    affine_f REAL,
    calibration_points TEXT
);

CREATE TABLE IF NOT EXISTS match_schedules (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    scheduled_date TEXT DEFAULT '',
    scheduled_time TEXT NOT NULL,
    playlist_name TEXT NOT NULL,
    mode_label TEXT DEFAULT '',
    admin_chat INTEGER DEFAULT 0,
    team_rename INTEGER DEFAULT 0,
    self_assign INTEGER DEFAULT 1,
    aim_assist INTEGER DEFAULT 1,
    anon_mode INTEGER DEFAULT 0,
    enabled INTEGER DEFAULT 1,
    pre_apply_minutes INTEGER DEFAULT 2,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    tournament_id INTEGER REFERENCES tournaments(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS schedule_chat_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    schedule_id INTEGER NOT NULL REFERENCES match_schedules(id) ON DELETE CASCADE,
    minutes_before INTEGER NOT NULL DEFAULT 0,
    send_time TEXT DEFAULT '',
    message TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS schedule_action_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    schedule_id INTEGER NOT NULL,
    action_type TEXT NOT NULL,
    action_ref TEXT NOT NULL DEFAULT '',
    scheduled_for TEXT NOT NULL,
    completed_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (schedule_id) REFERENCES match_schedules(id) ON DELETE CASCADE,
    UNIQUE (schedule_id, action_type, action_ref, scheduled_for)
);

CREATE TABLE IF NOT EXISTS match_ai_analyses (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    match_id INTEGER NOT NULL UNIQUE,
    model TEXT NOT NULL,
    reasoning_effort TEXT DEFAULT '',
    response_id TEXT,
    analysis_json TEXT NOT NULL,
    input_summary_json TEXT,
    generated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (match_id) REFERENCES matches(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS match_bounty_targets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    match_id INTEGER NOT NULL,
    nucleus_hash TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (match_id) REFERENCES matches(id) ON DELETE CASCADE,
    UNIQUE (match_id, nucleus_hash)
);

CREATE TABLE IF NOT EXISTS tournament_bounty_settings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    tournament_id INTEGER NOT NULL UNIQUE,
    enabled INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (tournament_id) REFERENCES tournaments(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS tournament_bounty_targets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    tournament_id INTEGER NOT NULL,
    nucleus_hash TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (tournament_id) REFERENCES tournaments(id) ON DELETE CASCADE,
    UNIQUE (tournament_id, nucleus_hash)
);

CREATE INDEX IF NOT EXISTS idx_matches_server_id ON matches(server_id);
CREATE INDEX IF NOT EXISTS idx_matches_start_timestamp ON matches(start_timestamp);
CREATE INDEX IF NOT EXISTS idx_matches_map ON matches(map);
CREATE INDEX IF NOT EXISTS idx_matches_map_start ON matches(map, start_timestamp);
CREATE INDEX IF NOT EXISTS idx_match_players_match_id ON match_players(match_id);
CREATE INDEX IF NOT EXISTS idx_match_players_nucleus_hash ON match_players(nucleus_hash);
CREATE INDEX IF NOT EXISTS idx_match_players_team_id ON match_players(match_id, team_id);
CREATE INDEX IF NOT EXISTS idx_player_combat_stats_match_id ON player_combat_stats(match_id);
CREATE INDEX IF NOT EXISTS idx_combat_events_match_id ON combat_events(match_id);
CREATE INDEX IF NOT EXISTS idx_combat_events_timestamp ON combat_events(timestamp);
CREATE INDEX IF NOT EXISTS idx_combat_events_ring_stage ON combat_events(match_id, ring_stage);
CREATE INDEX IF NOT EXISTS idx_combat_events_type ON combat_events(event_type);
CREATE INDEX IF NOT EXISTS idx_combat_events_attacker ON combat_events(attacker_nucleus_hash);
CREATE INDEX IF NOT EXISTS idx_combat_events_victim ON combat_events(victim_nucleus_hash);
CREATE INDEX IF NOT EXISTS idx_weapon_stats_match_id ON weapon_stats(match_id);
CREATE INDEX IF NOT EXISTS idx_weapon_stats_weapon ON weapon_stats(weapon);
CREATE INDEX IF NOT EXISTS idx_item_usage_match_id ON item_usage(match_id);
CREATE INDEX IF NOT EXISTS idx_item_usage_ring_stage ON item_usage(match_id, ring_stage);
CREATE INDEX IF NOT EXISTS idx_item_usage_item ON item_usage(item);
CREATE INDEX IF NOT EXISTS idx_position_history_match_id ON position_history(match_id);
CREATE INDEX IF NOT EXISTS idx_position_history_timestamp ON position_history(timestamp);
CREATE INDEX IF NOT EXISTS idx_position_history_player ON position_history(match_player_id);
CREATE INDEX IF NOT EXISTS idx_ring_events_match_id ON ring_events(match_id);
CREATE INDEX IF NOT EXISTS idx_ring_events_stage ON ring_events(match_id, stage);
CREATE INDEX IF NOT EXISTS idx_ability_events_match_id ON ability_events(match_id);
CREATE INDEX IF NOT EXISTS idx_ability_events_type ON ability_events(event_type);
CREATE INDEX IF NOT EXISTS idx_observer_views_match_time ON observer_view_history(match_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_inventory_snapshots_match ON player_inventory_snapshots(match_id);
CREATE INDEX IF NOT EXISTS idx_match_report_history_time ON match_report_send_history(timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_ring_stage_stats_match_id ON ring_stage_stats(match_id);
CREATE INDEX IF NOT EXISTS idx_match_player_points_match_id ON match_player_points(match_id);
CREATE INDEX IF NOT EXISTS idx_match_player_points_nucleus_hash ON match_player_points(nucleus_hash);
CREATE INDEX IF NOT EXISTS idx_match_player_points_team_id ON match_player_points(match_id, team_id);
CREATE INDEX IF NOT EXISTS idx_tournaments_status ON tournaments(status);
CREATE INDEX IF NOT EXISTS idx_tournaments_is_active ON tournaments(is_active);
CREATE INDEX IF NOT EXISTS idx_schedule_action_log_time ON schedule_action_log(scheduled_for);
CREATE INDEX IF NOT EXISTS idx_match_ai_analyses_match_id ON match_ai_analyses(match_id);
CREATE INDEX IF NOT EXISTS idx_match_bounty_targets_match_id ON match_bounty_targets(match_id);
CREATE INDEX IF NOT EXISTS idx_tournament_bounty_settings_tournament_id ON tournament_bounty_settings(tournament_id);
CREATE INDEX IF NOT EXISTS idx_tournament_bounty_targets_tournament_id ON tournament_bounty_targets(tournament_id);
)sql";

// Columns that files written by older versions lack. Every one of them also stands in
// the schema text, so a new file gains none of them.
const std::vector<ColumnMigration> kMigrations = {
    {"matches", {{"tournament_id", "INTEGER REFERENCES tournaments(id)"}}},
    {"tournaments",
     {{"custom_name", "TEXT DEFAULT ''"}, {"custom_notification_channel", "TEXT DEFAULT ''"}}},
    {"match_player_points",
     {{"times_knocked", "INTEGER DEFAULT 0"},
      {"revives", "INTEGER DEFAULT 0"},
      {"respawns", "INTEGER DEFAULT 0"}}},
    {"map_mappings",
     {{"display_map_name", "TEXT DEFAULT ''"},
      {"image_file_name", "TEXT NOT NULL DEFAULT ''"},
      {"affine_a", "REAL"},
      {"affine_b", "REAL"},
      {"affine_c", "REAL"},
      {"affine_d", "REAL"},
      {"affine_e", "REAL"},
      {"affine_f", "REAL"},
      {"calibration_points", "TEXT"}}},
    {"match_schedules",
     {{"scheduled_date", "TEXT DEFAULT ''"},
      {"pre_apply_minutes", "INTEGER DEFAULT 2"},
      {"tournament_id", "INTEGER REFERENCES tournaments(id) ON DELETE CASCADE"}}},
    {"schedule_chat_messages", {{"send_time", "TEXT DEFAULT ''"}}},
    {"match_ai_analyses", {{"reasoning_effort", "TEXT DEFAULT ''"}}},
};

}  // namespace

// The view points at constant data and stays valid for the whole run. The text holds many
// statements, so it must be run by something that executes a whole batch. An index on a column
// from kMigrations must not be added to it, because an older table lacks that column when the text
// runs; MigrateColumns creates such indexes afterwards. The trigger in it makes every UPDATE of
// match_recording_context fail, while deletes still pass, so the cascade from matches keeps
// working. Deleting a tournament does not cascade to matches: with foreign keys enforced, SQLite
// refuses it while a match still refers to it.
std::string_view SchemaText() { return kSchema; }

// Returns the list itself, not a copy; its views point at string literals, so they stay valid too.
// The vector is built during program start, so it must not be read from the initializer of a
// global in another source file, which may run earlier. Definitions have to suit ALTER TABLE ADD
// COLUMN: SQLite does not accept PRIMARY KEY or UNIQUE there, nor a default such as
// CURRENT_TIMESTAMP on a table that has rows. With foreign keys enforced, a column with REFERENCES
// must default to NULL, as both tournament_id entries do.
const std::vector<ColumnMigration>& ColumnMigrations() { return kMigrations; }

}  // namespace velmora::database
