// The notices of the game's event road: single-event notices (kill, squad eliminated,
// respawn), the ring and kill leader notices of the match, the test notices, and the
// hook that runs for every game event.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/value.h"
#include "liveapi/event.h"
#include "matchstate/snapshot.h"
#include "overlay/settings.h"

namespace velmora::overlay {

class Hub;

inline constexpr int64_t kNoticeDuration = 5200;

// The event types after which HUD pages refresh.
const std::set<std::string, std::less<>>& hudTriggerEvents();

// A copy of the live match, or nothing without a recorder or a held match.
using SnapshotFn = std::function<std::optional<matchstate::Snapshot>()>;

// The team label: the given name unless blank, else "チーム " and the display team
// number (from the live copy's playlist and map, or the raw id minus 1 without one).
std::string hudTeamLabel(const std::string& teamName, int64_t teamID, const matchstate::Snapshot* live);

// Completes a "squad_eliminated" notice from the event's first player and placement.
void describeSquadElimination(const liveapi::Event& event, base::Map& notice, const SnapshotFn& live);

// The notice of a kill, squad elimination or respawn; nothing for other types.
std::optional<base::Map> eventNotice(const liveapi::Event& event, const SnapshotFn& live, int64_t nowMillis);

// The sample notice of the test route for the requested type ("" = squad eliminated).
base::Map testNotice(const std::string& type, int64_t nowMillis);

// The HUD notices of one event in the order they go out (ring; or kill leader).
std::vector<base::Map> hudNotices(Hub& hub, const liveapi::Event& event, const Settings& settings,
                                  const SnapshotFn& live, int64_t nowMillis);

// The overlay's part of the event road, in its fixed order: observer and HUD refresh
// signals, the notice state reset at match setup, then (only while event notices are
// on) the event's notice on channel 0 followed by the HUD notices. Never fails and
// never waits for a client.
void handleLiveEvent(Hub& hub, const liveapi::Event& event, const SnapshotFn& live);

}  // namespace velmora::overlay
