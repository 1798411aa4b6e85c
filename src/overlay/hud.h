// HUD data: everything the 1920×1080 HUD page draws, in one document — the HUD
// switches of the settings, the tournament context, every team with its players, live
// points, points of the tournament's earlier games and ranks, the match state with the
// ring clock and the winner, and the card of the player the chosen observer watches.
//
// The team rules (hudTeams, hudWinner) are shared with the HUD notices. Earlier games
// of a tournament are scored again with its current point settings; hudPriorFor keeps
// the last result in the hub's one-entry cache, keyed by everything it depends on.
//
// Threading: the view functions are pure. hudPriorFor reads the database on the
// caller's thread and takes the hub's hudMu only to compare and store the cache; a
// cached context is shared read-only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/value.h"
#include "itemfilter/itemfilter.h"
#include "matchstate/snapshot.h"
#include "overlay/settings.h"
#include "points/scoring.h"

namespace velmora::database {
class DB;
}
namespace velmora::points {
class ScoreCache;
}

namespace velmora::overlay {

class Hub;

struct HUDPlayerView {
  std::string Hash;
  std::string Name;
  std::string Character;
  std::string Status;  // "alive", "down" or "dead"
  int64_t Health = 0;
  int64_t MaxHealth = 0;
  int64_t Shield = 0;
  int64_t ShieldMax = 0;
  int64_t Kills = 0;
  int64_t Assists = 0;
  int64_t Damage = 0;
  int64_t Squad = 0;  // for sorting; not written
};

// One earlier game of a team.
struct HUDGame {
  int64_t MatchID = 0;
  int64_t Placement = 0;
  int64_t Kills = 0;
  int64_t Points = 0;
};

struct HUDTeamView {
  int64_t TeamID = 0;
  int64_t DisplayTeamID = 0;
  std::string Name;
  std::vector<HUDPlayerView> Players;
  int64_t Alive = 0;
  int64_t Downed = 0;
  int64_t Kills = 0;
  int64_t Damage = 0;
  int64_t MatchPoints = 0;
  int64_t PlacementPoints = 0;
  int64_t PriorPoints = 0;
  int64_t TotalPoints = 0;
  int64_t Placement = 0;
  bool Eliminated = false;
  bool InMatch = false;
  int64_t Rank = 0;
  int64_t PriorRank = 0;
  bool MatchPoint = false;
  std::vector<HUDGame> History;
};

struct HUDPriorTeam {
  std::string Name;
  int64_t Points = 0;
  std::vector<HUDGame> History;  // oldest game first
};

// The tournament context: the points of the tournament's earlier games per team.
struct HUDPrior {
  int64_t TournamentID = 0;
  std::string Name;
  int64_t Games = 0;
  std::map<int64_t, HUDPriorTeam> Teams;

  // Counts one scored game and adds its results to the teams.
  void addGame(int64_t matchID, const std::vector<points::Result>& results);
};
using HUDPriorPtr = std::shared_ptr<const HUDPrior>;

// One inventory slot.
struct HUDItemView {
  std::string ID;
  int64_t Level = 0;
  int64_t Quantity = 0;
};

// The team views in rank order. snap and prior may be null.
std::vector<HUDTeamView> hudTeams(const matchstate::Snapshot* snap, const std::vector<points::Result>& results,
                                  const HUDPrior* prior, bool mixtape, int64_t matchPointThreshold);
// The winning team id, or 0.
int64_t hudWinner(const matchstate::Snapshot& snap, const std::vector<HUDTeamView>& ranked, bool mixtape);
// The inventory slots of one player's inventory, in slot order.
std::vector<HUDItemView> hudInventory(const matchstate::Inventory& inventory);
// The slots of one player's inventory in the snapshot as a JSON list of {"id", "level",
// "quantity"}; an empty list when the player carries nothing.
void writeInventorySlots(base::JsonWriter& w, const matchstate::Snapshot& snap, const std::string& hash);
// The display name of a map code: the map settings' display name, else the built-in
// name of the first prefix that begins the code, else the code itself. db may be null.
std::string hudMapName(const base::Context& ctx, database::DB* db, const std::string& mapCode);

// The tournament context of the held match (snap) or, without one, of the active
// tournament; null without a database or a tournament. Scores the earlier games only
// when the hub's cached context has another key.
// scores, when given, serves earlier games scored before (with its own item test, the
// same as candidate).
base::Result<HUDPriorPtr> hudPriorFor(const base::Context& ctx, Hub& hub, database::DB* db,
                                      const itemfilter::CandidateFunc& candidate, const matchstate::Snapshot* snap,
                                      points::ScoreCache* scores = nullptr);

// What one HUD document is built from.
struct HUDInput {
  const matchstate::Snapshot* snap = nullptr;  // the held match, or null
  const std::vector<points::Result>* results = nullptr;
  const HUDPrior* prior = nullptr;
  std::string observerHash;
  const Settings* settings = nullptr;
  base::TimePoint now{};
  // Written into the match map when there is a held match.
  std::optional<std::string> mapDisplay;
};

// Writes the HUD document's members (without "success") into the open object.
void writeHUDPayload(base::JsonWriter& w, const HUDInput& in);
void writeHUDTeam(base::JsonWriter& w, const HUDTeamView& t);

}  // namespace velmora::overlay
