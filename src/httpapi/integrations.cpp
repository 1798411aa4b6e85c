#include "httpapi/integrations.h"

#include "web/router.h"

namespace velmora::httpapi {

base::Status IntegrationRoutes::Register(web::Router& mux) { return {}; }

}  // namespace velmora::httpapi
