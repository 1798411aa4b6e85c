#include "httpapi/collaboration.h"

#include "web/router.h"

namespace velmora::httpapi {

base::Status CollaborationRoutes::Register(web::Router& mux) { return {}; }

}  // namespace velmora::httpapi
