#include "httpapi/match_analysis.h"

#include "web/router.h"

namespace velmora::httpapi {

base::Status MatchAnalysisRoutes::Register(web::Router& mux) { return {}; }

}  // namespace velmora::httpapi
