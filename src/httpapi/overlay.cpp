#include "httpapi/overlay.h"

#include "web/router.h"

namespace velmora::httpapi {

base::Status OverlayRoutes::Register(web::Router& mux) { return {}; }

}  // namespace velmora::httpapi
