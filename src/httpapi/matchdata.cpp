#include "httpapi/matchdata.h"

#include "web/router.h"

namespace velmora::httpapi {

base::Status MatchDataRoutes::Register(web::Router& mux) { return {}; }

}  // namespace velmora::httpapi
