// Points of the match in progress, and the point settings that score a match.
//
// Nothing is kept: each call takes a fresh live copy of the held match from the
// recorder, builds the scoring rows from it and scores them under the settings and
// item-point candidates that will score the match when it is saved. The copy belongs
// to the caller, so the scoring runs without any lock while the recorder goes on.
//
// Thread safety: every function may run on any number of threads at once; the
// recorder, the Calculator and the database guard themselves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "itemfilter/itemfilter.h"
#include "matchstate/snapshot.h"
#include "points/match_points_store.h"
#include "points/scoring.h"
#include "points/settings.h"
#include "points/standings.h"

namespace velmora::database {
class DB;
}
namespace velmora::points {
class Calculator;
class ScoreCache;
}

namespace velmora::matchstate {

class Session;

// What the points of a match are computed with; any member may be missing.
struct PointSources {
  std::shared_ptr<Session> recorder;
  std::shared_ptr<points::Calculator> calculator;
  std::shared_ptr<database::DB> db;
  // The program's item-point candidate test (the item classification's).
  itemfilter::CandidateFunc candidate;
  // Stored matches scored before; a recalculation drops the match's entries. May be null.
  std::shared_ptr<points::ScoreCache> scores;
};

// The scoring rows of a snapshot, with the number each player has in ids: the players
// that have one, team 1 left out, with their weapon entries; the "use" item entries;
// every combat entry. A live copy (live true) keeps the item entries of players without
// a number, with the number 0 (they count for nobody), and leaves the combat weapons
// out; a saved match leaves such item entries out and keeps the weapons.
points::MatchRows ScoringRows(const Snapshot& s, const std::map<std::string, int64_t>& ids, bool live);
// The scoring rows of a live copy: players other than team 1 numbered 1, 2, … in byte
// order of their nucleus hashes.
points::MatchRows LivePointRows(const Snapshot& s);

// The settings that score a match: with a recorder, its choice (frozen settings, else
// the match's tournament, else the global settings); without one the global
// settings, else the defaults. s may be null (no particular match).
base::Result<points::Settings> EffectivePointSettings(const PointSources& src, const base::Context& ctx,
                                                      const Snapshot* s);

// The live points with the copy they were computed from. Without a recorder, a
// Calculator or a held match: no results and no copy.
struct LivePoints {
  std::vector<points::Result> Results;  // highest total first, then nucleus hash
  std::optional<Snapshot> Match;

  int64_t MatchID() const { return Match ? Match->MatchID : 0; }
  // The display team number of a game team in this match.
  points::DisplayTeamFunc DisplayTeam() const;
  std::vector<points::TeamGroup> Teams() const { return points::GroupTeams(Results, DisplayTeam()); }
};
base::Result<LivePoints> RealtimePointResults(const PointSources& src);

// The common body of the live results: "match_id", "ring_stage", "player_count",
// "team_count", "players", "teams", and "success" true when asked for.
std::string LivePointsJSON(const LivePoints& live, bool withSuccess);

// Scoring a stored match again was refused because its settings switch points off.
inline const base::ErrorKind ErrPointsDisabled{"point calculation is disabled"};

// Repairs, scores under the match's effective settings and replaces its stored
// points. Errors: ErrPointsDisabled (nothing written), points::ErrMatchDataNotFound,
// or the failure of a step (the stored points stay as they were).
base::Result<std::vector<points::Result>> RecalculateStoredMatch(const PointSources& src,
                                                                 const base::Context& ctx, int64_t matchID);

}  // namespace velmora::matchstate
