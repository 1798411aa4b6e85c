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
#include "httpapi/window_lifetime.h"

namespace velmora::matchstate {
class Session;
}

namespace velmora::httpapi {

class IntegrationManager;

// A restart, exit or update the dashboard asked for; the main loop carries it out
// after the shutdown.
struct ApplicationAction {
  std::string Kind;           // "exit", "restart" or "update"
  std::string InstallerPath;  // update only
  base::Map Release;          // update only: the verified release record
};

using ActionQueue = base::Channel<ApplicationAction>;

class ApplicationRoutes : public RouteGroup {
 public:
  ApplicationRoutes(const appconfig::Config& config, base::LoggerPtr logger,
                    std::shared_ptr<matchstate::Session> matches, ActionQueue& actions, WindowLifetime& window,
                    IntegrationManager& integrations);

  base::Status Register(web::Router& mux) override;

  // Posts the action after delay on a task of its own, without waiting for room; a
  // full queue drops it with the warning "application action already pending".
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
  ActionQueue& actions_;
  WindowLifetime& window_;
  IntegrationManager& integrations_;
};

}  // namespace velmora::httpapi
