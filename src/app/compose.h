// The program's composition: the one place that builds the long-lived components and
// wires them together. Start-up (run.cpp) calls these in its fixed order; the HTTP
// layer, the game link and the domain packages only receive what is built here.
#pragma once

#include <memory>

#include "app/road.h"
#include "base/error.h"
#include "httpapi/services.h"

namespace velmora::rawlog {
class Logger;
}

namespace velmora::app {

// Builds the components the routes and the event road share into services, in this
// order: the integration manager (which starts its scheduled-audio task), the
// collaboration settings, the automatic camera, the overlay hub, the cache of scored
// matches (with a database), the AI service, the overlay's feeds, and the publication
// of public results. Fills the logger, the store and the point
// settings when they are missing.
base::Status composeServices(httpapi::Services& services);

// Starts the schedule runner as a background task of the integration manager (with
// a database and a game link only).
void startScheduleRunner(const httpapi::Services& services);

// The road of every game event, in its fixed order: the raw event log, the match
// recorder (its error wrapped as "record match event: ..."; what its worker fails at
// later is logged the way the game link logs a failed road), the automatic camera and
// the overlays. A missing component is left out.
std::shared_ptr<EventRoad> newEventRoad(std::shared_ptr<rawlog::Logger> rawLog, const httpapi::Services& services);

}  // namespace velmora::app
