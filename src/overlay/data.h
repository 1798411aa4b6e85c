// The data documents the overlay pages poll: the live standings of the match being
// recorded, the latest finished match, and the HUD document. Each comes with the
// overlay settings it was built under, so a page learns its switches, row limits and
// polling interval from the same reply.
//
// Threading: the functions keep no state; the settings are a copy, the match the
// recorder's copy, the database is read with plain queries. Any thread may call them.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"
#include "matchstate/live_points.h"
#include "overlay/notices.h"
#include "overlay/settings.h"

namespace velmora::overlay {

class Hub;

// The percentage 100 × value ÷ denominator, 0 when the denominator is not above 0.
double overlayPercentage(int64_t value, int64_t denominator);

// The live data document of the held match in live (the inactive form without one).
std::string liveDataJSON(const Settings& s, const matchstate::LivePoints& live, base::TimePoint now);
// The live data document: the inactive form without a held match; a points failure
// is the error.
base::Result<std::string> liveData(const Feeds& feeds, const Settings& s, base::TimePoint now);

// The latest finished match with its weapon damage and item use (the empty form
// without one); a database failure is the error. db may be null (the empty form).
base::Result<std::string> latestData(const base::Context& ctx, database::DB* db, const Settings& s);

// The HUD document for the observer given in the request (blank: the settings'
// observer); a points, database or point settings failure is the error.
base::Result<std::string> hudData(const base::Context& ctx, Hub& hub, const Feeds& feeds,
                                  const std::string& observerQuery, base::TimePoint now);

}  // namespace velmora::overlay
