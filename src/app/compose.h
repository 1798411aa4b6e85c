// The program's composition: the one place that builds the long-lived components and
// wires them together. Start-up (run.cpp) calls these in its fixed order; the HTTP
// layer, the game link and the domain packages only receive what is built here.
#pragma once

#include <functional>
#include <memory>

#include "app/completed.h"
#include "app/road.h"
#include "base/context.h"
#include "base/error.h"
#include "httpapi/services.h"

namespace velmora::rawlog {
class Logger;
}

namespace velmora::app {

// Builds the components the routes and the event road share into services, in this
// order: the integration manager (whose scheduled-audio task it starts), the
// collaboration settings, the automatic camera, the overlay hub, the cache of scored
// matches (with a database), the AI service, the overlay's feeds, the publication of
// public results, the collaboration, the match analyses, the custom management's way
// through the collaboration, what the tournaments work with, the application window's
// keep-alive state, and the main loop's action queue with its poster. Fills the
// logger, the store and the point settings when they are missing.
base::Status composeServices(httpapi::Services& services);

// Starts the collaboration's automatic sync as a background task of the integration
// manager: a pass every 10 seconds, each within 40 seconds, until background work stops.
void startCollaborationSync(const httpapi::Services& services);

// Starts the schedule runner as a background task of the integration manager (with
// a database and a game link only).
void startScheduleRunner(const httpapi::Services& services);

// What follows every saved match, in its fixed order: the cache of scored matches
// forgets it; then, with a database, the audio triggers hear of the match end, the
// automatic match report starts (only for a match with a winner) and the publication
// of its tournament's public results starts. The report and the publication run as
// background tasks of the integration manager, and none starts once shutdown has begun.
std::shared_ptr<CompletedMatches> newCompletedMatches(const httpapi::Services& services);

// The recorder's finalize hook: finalises the saved match's raw event log, then hands
// the match to completed (null: nothing follows, as for a match saved by the recovery
// at start-up).
std::function<void(std::shared_ptr<const matchstate::Snapshot>)> savedMatchHook(
    std::shared_ptr<rawlog::Logger> rawLog, std::shared_ptr<const CompletedMatches> completed);

// First shutdown step: no background task starts from now on; waiting loops end.
void beginShutdown(const httpapi::Services& services);
// Stops background work and waits until ctx ends for the analyses, the integration
// manager's tasks and the AI service, in this order; errors joined with "; ".
base::Status closeServices(const httpapi::Services& services, const base::Context& ctx);

// The road of every game event, in its fixed order: the raw event log, the match
// recorder (its error wrapped as "record match event: ..."), the automatic camera and
// the overlays. A missing component is left out.
std::shared_ptr<EventRoad> newEventRoad(std::shared_ptr<rawlog::Logger> rawLog, const httpapi::Services& services);

}  // namespace velmora::app
