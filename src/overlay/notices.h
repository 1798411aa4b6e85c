// The notices of the game's event road: single-event notices (kill, squad eliminated,
// respawn), the ring and kill leader notices of the match, the test notices, and the
// hook that runs for every game event.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/value.h"
#include "liveapi/event.h"
#include "matchstate/live_points.h"
#include "matchstate/snapshot.h"
#include "overlay/hud.h"
#include "overlay/settings.h"

namespace velmora::overlay {

class Hub;

inline constexpr int64_t kNoticeDuration = 5200;

// Whether HUD pages refresh after an event of this type.
bool hudTrigger(liveapi::EventType type);

// A copy of the live match, or nothing without a recorder or a held match. The notices
// read the match's own fields, its players and winners only.
using SnapshotFn = std::function<std::optional<matchstate::Snapshot>()>;
// The live points of the held match with the copy they come from (none without one).
using PointsFn = std::function<base::Result<matchstate::LivePoints>()>;
// The tournament context of a live copy (or of the active tournament without one);
// null when there is none.
using PriorFn = std::function<base::Result<HUDPriorPtr>(const base::Context&, const matchstate::Snapshot*)>;

// Where the overlay reads the match being recorded, its points, the tournament and the
// database from. Any member may be empty: that source is then missing.
struct Feeds {
  SnapshotFn live;
  PointsFn points;
  PriorFn prior;
  std::shared_ptr<database::DB> db;
};
// The feeds of the running program: the recorder's copy of the players (the event
// lists of a full copy would cost the event road far more than the notices need), its
// live points, and the tournament context through the hub's cache, scored with the
// sources' item test.
Feeds programFeeds(std::shared_ptr<Hub> hub, const matchstate::PointSources& sources);

// The team label: the given name unless blank, else "チーム " and the display team
// number (from the live copy's playlist and map, or the raw id minus 1 without one).
std::string hudTeamLabel(const std::string& teamName, int64_t teamID, const matchstate::Snapshot* live);

// Completes a "squad_eliminated" notice from the event's first player and placement.
void describeSquadElimination(const liveapi::Event& event, base::Map& notice, const SnapshotFn& live);

// The notice of a kill, squad elimination or respawn; nothing for other types.
std::optional<base::Map> eventNotice(const liveapi::Event& event, const SnapshotFn& live, int64_t nowMillis);

// The sample notice of the test route for the requested type ("" = squad eliminated).
base::Map testNotice(const std::string& type, int64_t nowMillis);

// Where the match point notices of kills and eliminations are worked out: with the
// event itself, or on the HUD's points run (matchPointNotices), which the event road
// uses so that no event waits for the live points and the tournament's earlier games.
enum class MatchPoints { WithEvent, OnTask };

// The HUD notices of one event in the order they go out: the ring notice alone; or
// the kill leader, the teams reaching match point (WithEvent only), and the champion.
std::vector<base::Map> hudNotices(Hub& hub, const liveapi::Event& event, const Settings& settings,
                                  const Feeds& feeds, int64_t nowMillis,
                                  MatchPoints matchPoints = MatchPoints::WithEvent);

// The match point notices of the held match as it stands: the teams that have reached
// the threshold in it and were not announced yet in this match (then marked).
std::vector<base::Map> matchPointNotices(Hub& hub, const Settings& settings, const Feeds& feeds, int64_t nowMillis);

// The overlay's part of the event road, in its fixed order: observer and HUD refresh
// signals, the notice state reset at match setup, then (only while event notices are
// on) the event's notice on channel 0 (built only while a page listens there)
// followed by the HUD notices; the match point
// notices follow from the HUD's points run, before any later champion. Never fails
// and never waits for a client.
void handleLiveEvent(Hub& hub, const liveapi::Event& event, const Feeds& feeds);

}  // namespace velmora::overlay
