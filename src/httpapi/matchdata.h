// MatchDataRoutes: the recorded matches and their figures (match data).
//
// The group has no routes yet. Its handlers go here as methods; the services they
// use come in through the constructor (see route_group.h).
#pragma once

#include "httpapi/route_group.h"

namespace velmora::httpapi {

class MatchDataRoutes : public RouteGroup {
 public:
  MatchDataRoutes() = default;

  base::Status Register(web::Router& mux) override;
};

}  // namespace velmora::httpapi
