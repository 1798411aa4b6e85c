// Server: the HTTP layer of the program, of which every route handler is a method.
//
// New builds it once at start-up: the guard with a fresh operation token, the router,
// the managers of the later subsystems, and the route groups in their fixed order.
// Handler gives the chain every request passes: frame protection headers, recovery
// from a failing handler, the 64 MiB body limit, the guard and then the router.
//
// Threading: every field is set while New runs and only read afterwards, so the
// accessors need no lock; the objects they point to guard themselves.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "appconfig/config.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/value.h"
#include "httpapi/http.h"
#include "httpapi/router.h"
#include "httpapi/security.h"

namespace velmora::store {
class Store;
}
namespace velmora::database {
class DB;
}
namespace velmora::liveapi {
class Server;
struct Event;
}
namespace velmora::matchstate {
class Session;
class Snapshot;
}
namespace velmora::points {
class Calculator;
}
namespace velmora::itemfilter {
class Manager;
}

namespace velmora::httpapi {

class IntegrationManager;
class IntegrationSettings;

// A restart, exit or update the dashboard asked for; the main loop carries it out
// after the shutdown.
struct ApplicationAction {
  std::string Kind;           // "exit", "restart" or "update"
  std::string InstallerPath;  // update only
  base::Map Release;          // update only: the verified release record
};

// The application window's keep-alive state. The window routes work on it; New only
// makes it.
struct WindowLifetime {
  std::string token;  // a random version-4 UUID, 36 characters
  std::chrono::seconds grace{5};
  std::mutex mu;
  int active = 0;
  uint64_t generation = 0;
  bool finished = false;
  base::Channel<std::optional<base::Error>> results{1};
};

// The largest request body a handler can read.
inline constexpr uint64_t kMaxRequestBody = 64ull << 20;

class Server {
 public:
  // Builds the HTTP layer. liveAPI and matches may be null.
  static base::Result<std::unique_ptr<Server>> New(std::shared_ptr<store::Store> store,
                                                   std::shared_ptr<database::DB> db, liveapi::Server* liveAPI,
                                                   std::shared_ptr<matchstate::Session> matches,
                                                   base::LoggerPtr logger, appconfig::Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The chain to install in the HTTP server.
  HandlerFunc Handler();
  // The operation token.
  const std::string& Token() const { return security_->Token(); }
  // Requests whose handling never blocks and is cheap (the embedded files, the
  // icon and the health check), which the transport may answer on its I/O thread
  // (ServerOptions::run_inline).
  static bool QuickRequest(const Request& req);

  // Called for every game event after the match recorder; never fails.
  base::Status HandleLiveEvent(const base::Context& ctx, const liveapi::Event& event);
  // Called with the final snapshot of a match that was just saved.
  void HandleCompletedMatch(const std::shared_ptr<const matchstate::Snapshot>& snapshot);
  // First shutdown step: no background task starts from now on; waiting loops end.
  void BeginShutdown();
  // Stops background work and waits for it until ctx ends; errors joined with "; ".
  base::Status Close(const base::Context& ctx);

  // ---- What route handlers use ----
  const appconfig::Config& config() const { return config_; }
  const LocalSecurity& security() const { return *security_; }
  const std::shared_ptr<store::Store>& store() const { return store_; }
  const std::shared_ptr<database::DB>& database() const { return database_; }
  liveapi::Server* liveAPI() const { return liveAPI_; }
  const std::shared_ptr<matchstate::Session>& matches() const { return matches_; }
  const std::shared_ptr<points::Calculator>& points() const { return points_; }
  IntegrationManager* integrations() const { return integrations_.get(); }
  IntegrationSettings* collaboration() const { return collaboration_.get(); }
  std::mutex& collaborationMu() { return collaborationMu_; }
  const std::shared_ptr<itemfilter::Manager>& itemFilter() const { return itemFilter_; }
  base::Channel<ApplicationAction>& actions() { return actions_; }
  WindowLifetime& window() { return window_; }
  const base::LoggerPtr& logger() const { return logger_; }
  Router& mux() { return *mux_; }

  // The feature flags of the dashboard (name -> on).
  base::Map featureFlags() const;
  // The activity block of the latest-message store ("pubsub" of the health check).
  base::Value streamStatistics() const;

  // Route groups, registered by New in this order.
  base::Status registerCoreRoutes();
  base::Status registerLegacyRoutes();
  base::Status registerMatchDataRoutes();
  base::Status registerPointRoutes();
  base::Status registerTournamentRoutes();
  base::Status registerOverlayRoutes();
  base::Status registerIntegrationRoutes();
  base::Status registerApplicationRoutes();
  base::Status registerSetupGuideRoutes();
  base::Status registerCollaborationRoutes();
  base::Status registerMatchAnalysisRoutes();

 private:
  Server() = default;

  // Core routes.
  void dashboard(Request& req, Reply& reply);
  void favicon(Request& req, Reply& reply);
  void healthCheck(Request& req, Reply& reply);
  void features(Request& req, Reply& reply);
  // Starts the schedule runner as a background task (with a database, a game link
  // and the integration manager only).
  void startScheduleLoop();
  // Setup guide.
  void setupGuideStatus(Request& req, Reply& reply);
  void setupGuideDismiss(Request& req, Reply& reply);

  appconfig::Config config_;
  std::shared_ptr<LocalSecurity> security_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<database::DB> database_;
  liveapi::Server* liveAPI_ = nullptr;
  std::shared_ptr<matchstate::Session> matches_;
  std::shared_ptr<points::Calculator> points_;
  std::shared_ptr<IntegrationManager> integrations_;
  std::shared_ptr<IntegrationSettings> collaboration_;
  std::mutex collaborationMu_;
  base::Channel<ApplicationAction> actions_{1};
  std::shared_ptr<itemfilter::Manager> itemFilter_;
  base::LoggerPtr logger_;
  std::unique_ptr<Router> mux_;
  WindowLifetime window_;
};

}  // namespace velmora::httpapi
