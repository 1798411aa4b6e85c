#include "httpapi/application.h"

#include "web/router.h"

namespace velmora::httpapi {

base::Status ApplicationRoutes::Register(web::Router& mux) { return {}; }

}  // namespace velmora::httpapi
