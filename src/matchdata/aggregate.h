// Multi-match aggregation: several recorded matches seen as one. The selected teams
// (which display teams took part and who played in them) and the combat totals of
// teams and players over all the matches, folded in memory by display team number
// (matchstate::DisplayTeamID with each match's playlist and map) or by player. No
// points are involved. Ids that name no match are accepted and add nothing.
//
// Threading: the functions keep no state; safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"

namespace velmora::database {
class DB;
}

namespace velmora::matchdata {

struct Aggregation {
  base::List teams;    // aggregateTeamRows
  base::List players;  // aggregatePlayerRows
};

// Reads the team rows and the player rows of the matches (one query each) and folds
// them.
base::Result<Aggregation> aggregateMatches(const base::Context& ctx, database::DB& db,
                                           const std::vector<int64_t>& matchIDs);

// Team rows (one per match and raw team: "match_id", "playlist_name", "map_name",
// "team_id", "team_name", "player_count", "total_damage", "total_kills",
// "total_knockdowns", "total_assists", "total_deaths", "total_revives") folded by
// display team: "data_team_id", "team_id" and "display_team_id" (the display
// number), "team_name", "total_player_entries", the six totals, "data_team_ids"
// (ascending), "matches_played". The first row of a display team (by match id, then
// raw team id) names it ("Team %d" when that name is empty and the number is above
// 0). Ordered by most kills, most damage, then display number.
base::List aggregateTeamRows(const base::List& rows);

// Player rows (one per match and player, observers left out: "match_id",
// "playlist_name", "map_name", "nucleus_hash", "name", "team_id", "total_damage",
// "total_kills", "total_knockdowns", "total_assists", "total_deaths") folded by
// nucleus hash: "nucleus_hash", "name", "data_team_id", "team_id" and
// "display_team_id" of the first row (by match id), the five totals, "data_team_ids"
// (ascending), "matches_played". Ordered by most kills, most damage, then name bytes.
base::List aggregatePlayerRows(const base::List& rows);

// The display teams of the matches with their members (observers left out):
// "display_team_id", "team_name" (first row's, "Team %d" when empty), "data_team_ids"
// (ascending), "members" ({"name", "character"} once per name, by name bytes);
// ascending display number.
base::Result<base::List> selectedTeams(const base::Context& ctx, database::DB& db,
                                       const std::vector<int64_t>& matchIDs);

}  // namespace velmora::matchdata
