// IntegrationRoutes: the outside integrations (custom management, audio triggers, match report, Discord) and their settings.
//
// The group has no routes yet. Its handlers go here as methods; the services they
// use come in through the constructor (see route_group.h).
#pragma once

#include "httpapi/route_group.h"

namespace velmora::httpapi {

class IntegrationRoutes : public RouteGroup {
 public:
  IntegrationRoutes() = default;

  base::Status Register(web::Router& mux) override;
};

}  // namespace velmora::httpapi
