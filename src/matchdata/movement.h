// Movement replay data of one recorded match: every player's sampled positions cut to
// the time the player was really playing, the kills and hits between players, the
// ring events, a timeline, and the map's image and calibration.
//
// A player's track starts at the player's first own action (an item picked up or
// used, an ability used, a hit, knockdown or kill dealt), closes when the player is
// killed (the sample at that second still belongs to it) or the squad is eliminated
// (it does not), and opens again after a revive or respawn (from the next second on).
// Each kept sample carries "movement_segment", the index of its stretch.
//
// Threading: the functions keep no state and only read; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"
#include "matchdata/maps.h"

namespace velmora::database {
class DB;
}

namespace velmora::matchdata {

inline constexpr std::string_view kMovementStartRule = "first_player_activity";

// nucleus hash -> the timestamp of the player's first own action (> 0).
using ActivityStarts = std::map<std::string, int64_t, std::less<>>;

struct MovementActiveInterval {
  int64_t startTimestamp = 0;
  bool startInclusive = true;
  std::optional<int64_t> endTimestamp;  // nullopt while open
  bool endInclusive = false;
  bool Contains(int64_t t) const;
  base::Map ToValue() const;
};
// nucleus hash -> the player's stretches in time order; at most the last is open.
using ActiveIntervals = std::map<std::string, std::vector<MovementActiveInterval>, std::less<>>;

// The rows of the reads; a non-empty player keeps only that hash's rows (compared
// unchanged).
base::Result<base::List> queryPositionRows(const base::Context& ctx, database::DB& db, int64_t matchID,
                                           std::string_view player);
base::Result<base::List> queryDamageRows(const base::Context& ctx, database::DB& db, int64_t matchID,
                                         std::string_view player);
base::Result<base::List> queryMovementPlayers(const base::Context& ctx, database::DB& db, int64_t matchID);
base::Result<base::List> queryRingEventRows(const base::Context& ctx, database::DB& db, int64_t matchID);
base::Result<ActivityStarts> queryMovementActivityStarts(const base::Context& ctx, database::DB& db, int64_t matchID);
base::Result<ActiveIntervals> queryMovementActiveIntervals(const base::Context& ctx, database::DB& db,
                                                           int64_t matchID, const ActivityStarts& starts);

// The stretches of each started player from the death and return events (rows with
// "event_type", "timestamp", "victim_nucleus_hash", in time order).
ActiveIntervals buildActiveIntervals(const ActivityStarts& starts, const base::List& lifeEvents);
// The samples that fall into a stretch of their player, each with "movement_segment"
// (the rows are moved out of positions).
base::List filterMovementPositionsByActivity(base::List positions, const ActiveIntervals& intervals);
// Rewrites "activity_start_timestamp", "position_count", "first_timestamp" and
// "last_timestamp" of the player rows from the kept samples.
void applyMovementActivityStats(base::List& players, const base::List& kept, const ActivityStarts& starts);
// {"start_timestamp", "end_timestamp", "duration_seconds"}.
base::Map movementTimeline(const base::Map& summary, const base::List& kept, const ActivityStarts& starts);

// The whole reply of the movement data route. No such match: database::ErrNoRows.
// Failing reads are joined into one error.
base::Result<base::Map> movementData(const base::Context& ctx, database::DB& db, const MapFolder& folder,
                                     int64_t matchID, std::string_view player);

}  // namespace velmora::matchdata
