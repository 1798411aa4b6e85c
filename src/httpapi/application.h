// ApplicationRoutes: the application window and its actions (exit, restart, update).
//
// The group has no routes yet. Its handlers go here as methods; the services they
// use come in through the constructor (see route_group.h). The state they will work
// on, the action queue the main loop reads and the window's keep-alive state, is
// made by Server::New.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "base/value.h"
#include "httpapi/route_group.h"

namespace velmora::httpapi {

// A restart, exit or update the dashboard asked for; the main loop carries it out
// after the shutdown.
struct ApplicationAction {
  std::string Kind;           // "exit", "restart" or "update"
  std::string InstallerPath;  // update only
  base::Map Release;          // update only: the verified release record
};

// The application window's keep-alive state.
struct WindowLifetime {
  std::string token;  // a random version-4 UUID, 36 characters
  std::chrono::seconds grace{5};
  std::mutex mu;
  int active = 0;
  uint64_t generation = 0;
  bool finished = false;
  base::Channel<std::optional<base::Error>> results{1};
};

class ApplicationRoutes : public RouteGroup {
 public:
  ApplicationRoutes() = default;

  base::Status Register(web::Router& mux) override;
};

}  // namespace velmora::httpapi
