// Readers of recorded matches: the match list, the match summary, the players of a
// match and every per-match statistics view, the team statistics folded by display
// team number, the stored inventories, one player's history, and the delete of a
// recorded match with all its rows.
//
// Every reader answers JSON-shaped values (base::Map rows from database::QueryMaps,
// whose keys are fixed below and in each function's comment), so the HTTP handlers,
// the overlays, the transfer documents and the match reports all see one form. A match
// id that names no match is not an error for the row views: they give empty lists.
//
// Threading: the functions keep no state; each runs its own statements on the shared
// DB and may be called from any thread. Nothing here writes except deleteMatch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"

namespace velmora::database {
class DB;
}
namespace velmora::matchstate {
class Session;
}

namespace velmora::matchdata {

// ---- Match list --------------------------------------------------------------

struct MatchListQuery {
  int64_t limit = 50;   // rows of this page
  int64_t offset = 0;   // rows skipped
  std::string map;      // only matches on this game map when not empty
};
// The limits of the list's query parameters.
inline constexpr int64_t kListDefaultLimit = 50;
inline constexpr int64_t kListMaxLimit = 1000;
inline constexpr int64_t kListMaxOffset = 10'000'000;

// One page of recorded matches, newest start first (equal start times in no fixed
// order). Keys: "id", "match_uuid", "map_name", "playlist_name", "start_timestamp",
// "end_timestamp", "end_state", "created_at", "player_count" (observers included),
// "duration_seconds" (end minus start, null without an end), "ring_event_count", and
// "start_time" (localStartTime) when the start is a non-zero integer.
base::Result<base::List> listMatches(const base::Context& ctx, database::DB& db, const MatchListQuery& q);

// A Unix time as the PC's local wall-clock time without a zone: "2025-03-14T21:05:09".
std::string localStartTime(int64_t unixSeconds);

// ---- One match -----------------------------------------------------------------

// The one description of a stored match. Keys: "id", "match_uuid", "map_name",
// "playlist_name", "playlist_desc", "datacenter", "aim_assist_on" (boolean),
// "server_id", "start_timestamp", "end_timestamp", "end_state", "current_ring_stage",
// "created_at", "player_count", "team_count" (distinct raw team ids, observers
// included), "total_damage", "total_kills", "total_knocks", "total_assists" (0 when
// nothing is stored), "duration_seconds" (end minus start when both are non-zero
// integers, else null) and, when the match has a recording context that decodes as
// JSON, "recording_context". A damaged context text leaves the key out: the rest of
// the match is still worth showing. No such match: database::ErrNoRows.
base::Result<base::Map> matchSummary(const base::Context& ctx, database::DB& db, int64_t matchID);

// Every match_players row of the match with its combat statistics (null without a
// statistics row), ordered by raw team id, then damage dealt from high to low (no
// statistics last). Keys: "id", "nucleus_hash", "name", "team_id", "team_name",
// "squad_index", "character_name", "skin", "hardware_name", "is_winner",
// "final_placement", "connected_at", "disconnected_at", "total_damage_dealt",
// "total_damage_taken", "kills", "deaths", "knockdowns", "times_knocked", "assists",
// "revives_given", "revives_received", "respawns_given", "grenades_thrown",
// "abilities_used".
base::Result<base::List> matchPlayers(const base::Context& ctx, database::DB& db, int64_t matchID);

// One player of one match (keys of the stored row: "id" and "match_player_id",
// "match_id", "nucleus_hash", "name", "team_id", "team_name", "squad_index",
// "character", "skin", "hardware_name", "is_winner", "final_placement" and the twelve
// combat statistics with "knocks"), with "weapons": the player's weapon rows
// ("weapon", "damage_dealt", "kills", "knocks", "shots_fired"), most damage first.
// nullopt when the match has no player with that hash.
base::Result<std::optional<base::Map>> playerStats(const base::Context& ctx, database::DB& db,
                                                   int64_t matchID, std::string_view nucleusHash);

// ---- Per-match row views -------------------------------------------------------
// An empty filter text means no filter; filters are compared unchanged.

// Every combat event by time: "id", "event_type", "timestamp", "ring_stage",
// "attacker_nucleus_hash", "victim_nucleus_hash", "weapon_name", "damage",
// "awarded_to_nucleus_hash", the six position columns, "attacker_name",
// "victim_name" (null when no player of the match has the hash).
base::Result<base::List> combatEvents(const base::Context& ctx, database::DB& db, int64_t matchID,
                                      std::string_view type, std::optional<int64_t> ringStage);
// Per stored weapon name (not folded): "weapon_name", "total_damage", "kills",
// "total_knocks", "shots_fired", "user_count"; most damage first.
base::Result<base::List> weaponTotals(const base::Context& ctx, database::DB& db, int64_t matchID);
// Per ring stage, ascending: "ring_stage", "damage_dealt", "damage_taken", "kills",
// "knocks", "items_used", "abilities_used".
base::Result<base::List> ringStats(const base::Context& ctx, database::DB& db, int64_t matchID,
                                   std::string_view player);
// Position samples by time, each with the sampled player's "name" and
// "nucleus_hash"; limit > 0 keeps only the first that many.
inline constexpr int64_t kPositionsMaxLimit = 1'000'000;
base::Result<base::List> positions(const base::Context& ctx, database::DB& db, int64_t matchID,
                                   std::string_view player, int64_t limit);
// "use" events summed per ring stage and item: "ring_stage", "item", "total_used";
// by stage, then most used first.
base::Result<base::List> itemUse(const base::Context& ctx, database::DB& db, int64_t matchID,
                                 std::string_view player);
// "use" events summed per item: "item_name", "total_used", "user_count"; most used
// first, limit rows.
base::Result<base::List> topItems(const base::Context& ctx, database::DB& db, int64_t matchID, int64_t limit);
// Kill events by time with their credited killer (the awarded player when one is
// stored, else the attacker) as "attacker_nucleus_hash" and "attacker_name".
// player: kills whose credited killer or victim has that hash.
base::Result<base::List> kills(const base::Context& ctx, database::DB& db, int64_t matchID,
                               std::string_view player);
// Observer switches by time, then row id.
base::Result<base::List> observerViews(const base::Context& ctx, database::DB& db, int64_t matchID);
// The matches a player took part in, newest start first, at most limit.
base::Result<base::List> playerHistory(const base::Context& ctx, database::DB& db,
                                       std::string_view nucleusHash, int64_t limit);

// The teams of a match folded by display team number: "team_id" (display number
// plus 1, 1 for the observer side), "display_team_id", "data_team_id" (first raw
// team), "data_team_ids", "team_name" ("Observer" for the observer side, "Team %d" in
// the two-team modes or when unnamed), "player_count", "total_damage",
// "total_kills", "total_knockdowns", "total_assists", "total_deaths",
// "total_revives", "placement" (smallest positive placement, or null). Most kills
// first, then most damage.
base::Result<base::List> teamStats(const base::Context& ctx, database::DB& db, int64_t matchID);

// Stored inventories ordered by player name, then hash: "nucleus_hash", "name" (""
// without a linked player), "timestamp", "inventory" (the decoded list; a text that
// does not decode reads as []).
base::Result<base::List> inventories(const base::Context& ctx, database::DB& db, int64_t matchID);

// ---- The match being recorded ----------------------------------------------------

// True exactly for the match that the recorder holds, in any lifecycle state; false
// for every id without a recorder or while it holds none. Exports refuse such a match
// and the delete answers 409 for it.
bool protectsMatch(const matchstate::Session* recorder, int64_t matchID);

// ---- Delete -------------------------------------------------------------------

// Deletes the match in one transaction; the schema's cascades remove every row of
// it (players, statistics, events, positions, inventories, points, analyses,
// bounty targets, recording context). False when no match had that id. Refusing the
// match that the recorder holds is the caller's part.
base::Result<bool> deleteMatch(const base::Context& ctx, database::DB& db, int64_t matchID);

}  // namespace velmora::matchdata
