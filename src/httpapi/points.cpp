#include "httpapi/points.h"

#include "web/router.h"

namespace velmora::httpapi {

base::Status PointRoutes::Register(web::Router& mux) { return {}; }

}  // namespace velmora::httpapi
