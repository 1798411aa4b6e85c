// OverlayRoutes: the stream overlays and their live feed.
//
// The group has no routes yet. Its handlers go here as methods; the services they
// use come in through the constructor (see route_group.h).
#pragma once

#include "httpapi/route_group.h"

namespace velmora::httpapi {

class OverlayRoutes : public RouteGroup {
 public:
  OverlayRoutes() = default;

  base::Status Register(web::Router& mux) override;
};

}  // namespace velmora::httpapi
