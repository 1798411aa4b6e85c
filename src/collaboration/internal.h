// Small pieces the collaboration's files share.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "tournament/public_results.h"
#include "tournament/tournament.h"

namespace velmora::collaboration::internal {

// The failure answer of a service call (see externalapi::externalFailure).
tournament::Answer upstream(int status, const base::Error& err);
// A member of a map, or null when the map lacks the key.
base::Value memberOrNull(const base::Map& m, std::string_view key);
// The canonical text of point settings.
std::string canonicalText(const tournament::PublicTournament& t);

}  // namespace velmora::collaboration::internal
