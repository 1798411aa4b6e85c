// CoreRoutes: the dashboard page, the embedded static files, the operator's map
// images, the icon, the health check and the feature status. The first route group.
//
// Threading: immutable after Register but for the health check's last reply (under
// its own lock); handlers may run on any number of threads.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "appconfig/config.h"
#include "httpapi/route_group.h"
#include "httpapi/status.h"

namespace velmora::liveapi {
class Server;
}
namespace velmora::store {
class Store;
}

namespace velmora::integrations {
class IntegrationManager;
class IntegrationSettings;
}  // namespace velmora::integrations

namespace velmora::httpapi {

class LocalSecurity;

class CoreRoutes : public RouteGroup {
 public:
  // liveAPI, integrations and collaboration may be null.
  CoreRoutes(const appconfig::Config& config, const LocalSecurity& security, const store::Store& store,
             liveapi::Server* liveAPI, integrations::IntegrationManager* integrations,
             const integrations::IntegrationSettings* collaboration);

  base::Status Register(web::Router& mux) override;

 private:
  void dashboard(Request& req, Reply& reply);
  void favicon(Request& req, Reply& reply);
  void healthCheck(Request& req, Reply& reply);
  void features(Request& req, Reply& reply);

  const appconfig::Config& config_;
  const LocalSecurity& security_;
  const store::Store& store_;
  liveapi::Server* const liveAPI_;
  integrations::IntegrationManager* const integrations_;
  const integrations::IntegrationSettings* const collaboration_;

  // What the health check reports, and the reply text of the last reading.
  struct HealthReading {
    int count = 0;
    bool responsive = false;
    bool available = false;
    std::string_view freshness;
    base::TimePoint now{};
    int64_t second = 0;
    StreamReading stream;
    IntegrationFlags flags;
    bool operator==(const HealthReading& o) const;
  };
  std::mutex healthMu_;
  std::optional<HealthReading> lastHealth_;
  std::string lastHealthText_;
};

}  // namespace velmora::httpapi
