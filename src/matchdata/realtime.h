// Live views of the match the recorder holds, built from a private copy of its
// snapshot (Session::LiveSnapshot): the statistics with players and teams by display
// team number, the newest combat events, and the weapon totals. Nothing here reads
// the database.
//
// Threading: pure functions of the copy they are given; safe from any thread.
#pragma once

#include <cstdint>

#include "base/value.h"
#include "matchstate/snapshot.h"

namespace velmora::matchdata {

// One live player: "nucleus_hash", "name", "team_id" (raw), "display_team_id",
// "team_name", "character_name", "skin", "hardware_name", "is_alive",
// "final_placement", "damage_dealt", "damage_taken", "kills", "deaths", "knockdowns",
// "times_knocked", "assists", "revives_given", "revives_received", "respawns_given",
// "grenades_thrown", "abilities_used", "weapon_stats" (weapon name -> {"damage",
// "kills", "knockdowns", "shots_fired"}).
base::Map playerMap(const matchstate::Player& p, int64_t displayTeam);

// The statistics of the live match: "active" true, "match_id", "match_uuid", "map" and
// "map_name", "playlist_name", "game_state", "current_ring_stage" and "ring_stage",
// "elapsed_seconds" (now minus the start, never below 0; 0 without a start),
// "is_mixtape", "mixtape_mode", "players" (by display team, then most damage),
// "player_count", "teams" ({"display_team_id", "team_id", "team_name",
// "player_count", "alive", "kills", "damage"}; most kills, then display number).
base::Map realtimeStatsPayload(const matchstate::Snapshot& s, int64_t nowUnix);

// The newest combat events first, at most limit: "event_type" and "type",
// "timestamp", "ring_stage", "attacker_hash", "attacker_name", "victim_hash",
// "victim_name", "weapon" and "weapon_name", "damage", "team_id" (the victim's display
// team, 0 when the victim is not a player). A kill's attacker is its credited player.
base::List realtimeEventRows(const matchstate::Snapshot& s, int64_t limit);

// Weapon totals over every player: "weapon", "damage", "kills", "knockdowns",
// "shots_fired"; most damage, then most kills, then weapon name bytes.
base::List realtimeWeaponRows(const matchstate::Snapshot& s);

}  // namespace velmora::matchdata
