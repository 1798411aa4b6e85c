// CollaborationRoutes: the twelve collaboration routes under "/api/collaboration".
// The handlers read the request and hand it to collaboration::Collaboration
// (src/collaboration/), which does the work; its automatic sync is started by the
// program's composition.
#pragma once

#include <memory>

#include "base/logger.h"
#include "httpapi/route_group.h"

namespace velmora::collaboration {
class Collaboration;
struct Services;
}

namespace velmora::integrations {
class IntegrationManager;
class IntegrationSettings;
}  // namespace velmora::integrations

namespace velmora::httpapi {

class CollaborationRoutes : public RouteGroup {
 public:
  explicit CollaborationRoutes(std::shared_ptr<collaboration::Collaboration> collaboration);

  base::Status Register(web::Router& mux) override;

 private:
  std::shared_ptr<collaboration::Collaboration> collaboration_;
};

}  // namespace velmora::httpapi
