// The analysis input document: everything an AI backend is given about one recorded
// match (its summary, teams, players, weapon, ring, item and ability totals, the
// thinned timeline of key combat events, the ring closures and the bounty), built
// from the stored rows at the moment an analysis or its preview is asked for.
//
// Threading: the functions keep no state and only read; any thread may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"

namespace velmora::database {
class DB;
}

namespace velmora::matchanalysis {

// The limits of the combat timeline (the setting "max_combat_events").
inline constexpr int64_t kDefaultMaxCombatEvents = 180;
inline constexpr int64_t kMinCombatEvents = 20;
inline constexpr int64_t kMaxCombatEvents = 500;

// What the build reads besides the database.
struct PayloadSources {
  // The configuration folder holding "match_bounty_settings.json".
  std::filesystem::path configDir;
  // The most combat events the document carries (already bounded).
  int64_t maxCombatEvents = kDefaultMaxCombatEvents;
};

// The document of the match: "match" (the summary with "end_state_label"), "teams",
// "players", "weapons", "ring_stats", "top_items", "items_by_ring",
// "item_usage_by_player", "ability_usage", "combat_summary", "ring_closure_timeline"
// and, when a bounty is active, "bounty". A missing match gives the database's
// ErrNoRows; any other failed read ends the build with its error.
base::Result<base::Map> buildAnalysisPayload(const base::Context& ctx, database::DB& db,
                                             const PayloadSources& sources, int64_t matchID);

// The bounty of the match: {"enabled": true, "source", "targets"[, "tournament_id"]},
// nullopt when no bounty is active for it.
base::Result<std::optional<base::Map>> analysisBounty(const base::Context& ctx, database::DB& db,
                                                      const std::filesystem::path& configDir, int64_t matchID);

// The combat events thinned to at most n, kills and squad eliminations first, then
// knockdowns and respawns, then revives and assists, then the rest; the class that
// no longer fits whole is sampled evenly over its timeline. Recorded order is kept.
base::List selectAnalysisEvents(const base::List& events, int64_t n);

// The time from the match start to the event as "mm:ss" (minutes at least two
// digits); negative spans count as zero.
std::string elapsedTime(const base::Value& timestamp, const base::Value& start);

// The Japanese label of a stored end state.
std::string endStateLabel(const base::Value& endState);

}  // namespace velmora::matchanalysis
