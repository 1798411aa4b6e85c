// The database side of the scoring engine: the scoring rows of a stored match, the
// point settings and item-point candidates frozen with a match when it was recorded,
// the calculation of a stored match, the repair of kills credited after the player's
// own squad was eliminated, and the stored points in `match_player_points`.
//
// Thread safety: every function runs on its caller's thread with the caller's context
// and keeps no state between calls; the database serialises writers.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "itemfilter/itemfilter.h"
#include "points/scoring.h"
#include "points/settings.h"

namespace velmora::database {
class DB;
class Tx;
}  // namespace velmora::database

namespace velmora::points {

// A stored match without scorable player rows.
inline const base::ErrorKind ErrMatchDataNotFound{"match data not found"};

struct MatchRows {
  std::vector<PlayerRow> Players;
  std::vector<WeaponRow> Weapons;
  std::vector<ItemRow> Items;
  std::vector<CombatRow> Combat;
};

// The four row lists of one stored match (players of team 1 left out).
base::Result<MatchRows> loadMatchRows(const base::Context& ctx, database::DB& db, int64_t matchID);

// The settings frozen with the match, or fallback when it has no recording context.
base::Result<Settings> RecordingPointSettings(const base::Context& ctx, database::DB& db,
                                              int64_t matchID, const Settings& fallback);
// The candidate test frozen with the match ("item_candidates"), or fallback.
base::Result<itemfilter::CandidateFunc> RecordingItemFilter(const base::Context& ctx,
                                                            database::DB& db, int64_t matchID,
                                                            itemfilter::CandidateFunc fallback);

// The points of a stored match under its frozen settings and candidates when it has
// them, else under the given ones. Writes nothing.
base::Result<std::vector<Result>> CalculateMatchWithSettingsAndItemFilter(
    const base::Context& ctx, database::DB& db, int64_t matchID,
    itemfilter::CandidateFunc candidate, const Settings& settings);

// Rewrites the kill statistics of players credited with kills after their squad's
// elimination. Returns (post-elimination kills found, players repaired).
base::Result<std::pair<int64_t, int64_t>> RepairPostEliminationKillStats(const base::Context& ctx,
                                                                         database::DB& db,
                                                                         int64_t matchID);

// Repair, calculate, then replace the match's stored points. Returns the results and
// the error; the results also when only the final save failed (callers look at the
// error first).
std::pair<std::vector<Result>, base::Status> CalculateAndSaveMatchWithSettingsAndItemFilter(
    const base::Context& ctx, database::DB& db, int64_t matchID,
    itemfilter::CandidateFunc candidate, const Settings& settings);

// Inserts one stored points row inside the caller's transaction.
base::Status insertResult(database::Tx& tx, int64_t matchID, const Result& r);

}  // namespace velmora::points
