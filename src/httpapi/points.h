// PointRoutes: the point settings and the points of matches.
//
// The group has no routes yet. Its handlers go here as methods; the services they
// use come in through the constructor (see route_group.h).
#pragma once

#include "httpapi/route_group.h"

namespace velmora::httpapi {

class PointRoutes : public RouteGroup {
 public:
  PointRoutes() = default;

  base::Status Register(web::Router& mux) override;
};

}  // namespace velmora::httpapi
