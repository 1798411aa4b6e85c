// Server: the HTTP layer of the program.
//
// New builds it once at start-up over the finished components of the program's
// composition (Services): the guard with a fresh operation token, the router and the
// route groups in their fixed order, each given just the services it uses. It starts
// no background task, sees no game event and no saved match; the composition stops
// and closes the components. Handler gives the chain every request passes: frame
// protection headers, recovery from a failing handler, the 64 MiB body limit, the
// guard and then the router.
//
// Threading: every field is set while New runs and only read afterwards, so the
// accessors need no lock; the objects they point to guard themselves.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "httpapi/application.h"
#include "httpapi/handler.h"
#include "httpapi/route_group.h"
#include "httpapi/services.h"
#include "web/server.h"

namespace velmora::aiservice {
class AnalysisManager;
}
namespace velmora::autocamera {
class Manager;
}
namespace velmora::matchanalysis {
class Analyses;
}
namespace velmora::points {
class ScoreCache;
}
namespace velmora::overlay {
class Hub;
struct Feeds;
}
namespace velmora::web {
class Router;
}

namespace velmora::collaboration {
class Collaboration;
}
namespace velmora::integrations {
class IntegrationManager;
class IntegrationSettings;
class PublicResults;
}  // namespace velmora::integrations

namespace velmora::httpapi {

class LocalSecurity;

// The largest request body a handler can read (memory of bodies: helpers.h).
inline constexpr uint64_t kMaxRequestBody = 64ull << 20;

class Server {
 public:
  // Builds the HTTP layer.
  static base::Result<std::unique_ptr<Server>> New(Services services);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The chain to install in the transport.
  HandlerFunc Handler();
  // The transport options the chain relies on: the body limit, the frame headers on
  // the transport's own refusals and the requests answered on the I/O thread. The
  // caller adds its time limits and base context.
  web::ServerOptions TransportOptions() const;
  // The operation token.
  const std::string& Token() const;
  // Requests whose handling never blocks and is cheap (the embedded files, the
  // icon and the health check), which the transport may answer on its I/O thread.
  static bool QuickRequest(const Request& req);

  const Services& services() const { return services_; }
  const std::shared_ptr<points::Calculator>& points() const { return services_.points; }
  const std::shared_ptr<itemfilter::Manager>& itemFilter() const { return services_.itemFilter; }
  integrations::IntegrationManager* integrations() const { return services_.integrations.get(); }
  integrations::IntegrationSettings* collaboration() const { return services_.collaboration.get(); }
  // What the collaboration routes do (its sync pass included).
  collaboration::Collaboration* collaborationService() const { return services_.collaborationService.get(); }
  aiservice::AnalysisManager* analysis() const { return services_.analysis.get(); }
  // The actions the dashboard asked for, read by the main loop.
  ActionQueue& actions() { return *services_.actions; }
  // The application window's keep-alive state.
  desktop::WindowLifetime& window() { return *services_.window; }
  web::Router& mux() { return *mux_; }

 private:
  Server() = default;

  Services services_;
  std::shared_ptr<LocalSecurity> security_;
  std::unique_ptr<web::Router> mux_;
  // Shared by the request bodies being read or parsed at once.
  std::shared_ptr<base::MemoryBudget> bodyBudget_;
  // In registration order; they hold references to the fields above.
  std::vector<std::unique_ptr<RouteGroup>> groups_;
};

}  // namespace velmora::httpapi
