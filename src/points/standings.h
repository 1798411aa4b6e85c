// Standings: points of players gathered into teams, ranked, exported as CSV, and the
// stored points of finished matches read back per match, per player and per team.
//
// The grouping and the writers are pure functions of their inputs. The readers of
// stored points run one or a few queries on the caller's thread with the caller's
// context and keep no state. Any thread may call anything here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/value.h"
#include "points/scoring.h"

namespace velmora::database {
class DB;
}

namespace velmora::points {

// The team number shown to users for a game team id (the playlist decides whether
// several game teams share one number).
using DisplayTeamFunc = std::function<int64_t(int64_t teamID)>;

// Players of one display team.
struct TeamGroup {
  int64_t DisplayTeamID = 0;
  int64_t DataTeamID = 0;     // the game team of the group's first player
  std::string TeamName;       // first player's, else "Team <n>" for n > 0
  int64_t TotalPoints = 0;
  int64_t PlayerCount = 0;
  std::vector<size_t> Members;  // indexes into the results, in their order
  points::Breakdown Breakdown;  // sums over the members
  points::Penalties Penalties;  // sums over the members (total included)
};

// Groups results by display team, in the results' order within a group; groups by
// total points (highest first), equal totals by display team number (smallest first).
std::vector<TeamGroup> GroupTeams(const std::vector<Result>& results, const DisplayTeamFunc& display);

// A group as a JSON object; with players given, its "players" member lists the
// members' results.
void WriteTeamGroupJSON(base::JsonWriter& w, const TeamGroup& g, const std::vector<Result>* players);
// One standing: the result at its 1-based rank, with its headline figures beside it.
void WriteStandingJSON(base::JsonWriter& w, int64_t rank, const Result& r);

// The 19-column points sheet: a header, then one record per result in order.
std::string PointsCSV(const std::vector<Result>& results, const DisplayTeamFunc& display);
// The sheet's header.
inline constexpr std::string_view kPointsCSVHeader =
    "Rank,Name,Team,Total Points,Kill Points,Assist Points,Knockdown Points,Damage Points,"
    "Weapon Bonus,Item Points,Revive Points,Respawn Points,Placement Points,Penalties,Kills,"
    "Assists,Knockdowns,Damage,Deaths";

// ---- Stored points ----------------------------------------------------------

// At most this many match ids may be asked for at once.
inline constexpr size_t kMaxRequestedMatchIDs = 100;
// Without ids, the aggregations take this many matches with stored points.
inline constexpr int64_t kDefaultAggregateMatches = 10;

// Reads a comma-separated id list: blanks around the list and each id are allowed,
// every id must be a decimal integer of at least 1 ("invalid match ID"), at most 100
// parts ("too many match IDs", checked before any is read); repeats are dropped, the
// rest keep their order. A blank list gives no ids.
base::Result<std::vector<int64_t>> ParseMatchIDs(std::string_view text);
// The requested ids, or the 10 highest match ids that have stored points.
base::Result<std::vector<int64_t>> PointsMatchIDs(const base::Context& ctx, database::DB& db,
                                                  std::string_view requested);

// Sums per player (grouped by nucleus hash) over the matches, highest total first:
// rows of "nucleus_hash", "name", "team_id", the nine part sums, "total_penalty",
// "kills", "assists", "knockdowns", "damage", "deaths".
base::Result<base::List> AggregatePlayerPoints(const base::Context& ctx, database::DB& db,
                                               const std::vector<int64_t>& matchIDs);
// Sums per stored game team id over the matches, highest total first: "team_id",
// "team_name", "player_count", "total_points", four part sums, "total_penalty",
// "total_kills", "total_damage".
base::Result<base::List> AggregateTeamPoints(const base::Context& ctx, database::DB& db,
                                             const std::vector<int64_t>& matchIDs);
// The matches that have stored points, latest start first, at most limit: "id",
// "match_uuid", "map_name", "playlist_name", "start_timestamp", "end_timestamp",
// "player_count", "total_points", and "start_time" (local "YYYY-MM-DD HH:MM").
base::Result<base::List> MatchesWithPoints(const base::Context& ctx, database::DB& db, int64_t limit);

// The stored points of one match, highest total first.
struct SavedMatchPoints {
  base::List Players;            // the stored player objects (see WriteSavedPlayers)
  std::vector<Result> Results;   // the same rows as results (NULL figures read as 0)
  std::string PlaylistName;      // of the match row ("" when null or missing)
  std::string MapName;
};
// No stored rows give empty lists (and no playlist or map).
base::Result<SavedMatchPoints> LoadSavedPoints(const base::Context& ctx, database::DB& db,
                                               int64_t matchID);

}  // namespace velmora::points
