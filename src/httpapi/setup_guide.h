// SetupGuideRoutes: whether the operator has confirmed the launch options that point
// the game's LiveAPI client at this program, kept in "setup_guide_state.json".
#pragma once

#include "appconfig/config.h"
#include "httpapi/route_group.h"

namespace velmora::httpapi {

class SetupGuideRoutes : public RouteGroup {
 public:
  explicit SetupGuideRoutes(const appconfig::Config& config) : config_(config) {}

  base::Status Register(web::Router& mux) override;

 private:
  void status(Request& req, Reply& reply);
  void dismiss(Request& req, Reply& reply);

  const appconfig::Config& config_;
};

}  // namespace velmora::httpapi
