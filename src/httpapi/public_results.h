// The route that publishes a tournament's public results by hand.
#pragma once

#include <memory>

#include "httpapi/handler.h"

namespace velmora::integrations {
class PublicResults;
}

namespace velmora::httpapi {

// POST /api/custom-management/public-results/publish: the body's "tournament_id"
// (none: the active tournament, else the pending one) is published; 200 with the
// result when it succeeded, else 502.
HandlerFunc publishPublicResultsHandler(std::shared_ptr<integrations::PublicResults> p);

}  // namespace velmora::httpapi
