// ApplicationRoutes: the application window's keep-alive and the actions exit,
// restart and update.
//
// The HTTP layer never stops the program itself: each action is posted to the main
// loop's queue (capacity one) after a short delay, so that the reply reaches the page
// first; the main loop shuts down in order and only then carries it out. While a
// match is being recorded these requests are refused unless the page forces them.
// An update is installed only after its installer was downloaded and verified.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "appconfig/config.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/value.h"
#include "httpapi/route_group.h"
#include "httpapi/services.h"
#include "desktop/window_lifetime.h"

namespace velmora::matchstate {
class Session;
}

namespace velmora::integrations {
class IntegrationManager;
}  // namespace velmora::integrations

namespace velmora::httpapi {

class ApplicationRoutes : public RouteGroup {
 public:
  ApplicationRoutes(const appconfig::Config& config, base::LoggerPtr logger,
                    std::shared_ptr<matchstate::Session> matches, ActionPoster post, desktop::WindowLifetime& window,
                    integrations::IntegrationManager& integrations);

  base::Status Register(web::Router& mux) override;

  // Posts the action after delay (see ActionPoster).
  void scheduleAction(std::string kind, std::string path, base::Map release, std::chrono::milliseconds delay);
  // A recorder whose lifecycle is "active", "ending", "finalizing" or
  // "finalize_failed".
  bool matchExitBlocked() const;

 private:
  void window(Request& req, Reply& reply);
  void restart(Request& req, Reply& reply);
  void exit(Request& req, Reply& reply);
  void updateCheck(Request& req, Reply& reply);
  void updateInstall(Request& req, Reply& reply);

  const appconfig::Config& config_;
  base::LoggerPtr logger_;
  std::shared_ptr<matchstate::Session> matches_;
  ActionPoster post_;
  desktop::WindowLifetime& window_;
  integrations::IntegrationManager& integrations_;
};

}  // namespace velmora::httpapi
