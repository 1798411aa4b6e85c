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

namespace velmora::httpapi {

class IntegrationManager;
class IntegrationSettings;

// Fills the settings store and the two outside calls of the collaboration's services:
// the collaboration service and, for key management, the custom-management service.
void bindCollaborationServices(collaboration::Services& s, std::shared_ptr<IntegrationSettings> settings,
                               IntegrationManager& integrations);

class CollaborationRoutes : public RouteGroup {
 public:
  explicit CollaborationRoutes(std::shared_ptr<collaboration::Collaboration> collaboration);

  base::Status Register(web::Router& mux) override;

 private:
  std::shared_ptr<collaboration::Collaboration> collaboration_;
};

}  // namespace velmora::httpapi
