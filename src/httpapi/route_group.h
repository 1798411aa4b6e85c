// RouteGroup: the routes of one feature area.
//
// Each group is a small class that holds references to just the services its
// handlers use, given to its constructor by Server::New, and adds its routes to the
// router in Register. Server builds the groups once, in their fixed order, and keeps
// them for as long as it serves. To add a feature area's routes:
//   1. put the handlers in the group's file ("httpapi/<area>.h/.cpp"), as methods of
//      its class, and their patterns in its Register;
//   2. give the class's constructor the services its handlers need, and pass them
//      in where Server::New builds the group (server.cpp);
//   3. a service that start-up builds comes in through Services (services.h).
// Logic that is not HTTP (file formats, outbound clients, domain rules) belongs in
// its own file or package, not in a group.
#pragma once

#include "base/error.h"
#include "httpapi/handler.h"

namespace velmora::web {
class Router;
}

namespace velmora::httpapi {

class RouteGroup {
 public:
  virtual ~RouteGroup() = default;
  // Adds the group's routes. Fails only on a programming error (a malformed or
  // already registered pattern).
  virtual base::Status Register(web::Router& mux) = 0;
};

}  // namespace velmora::httpapi
