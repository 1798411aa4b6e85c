// CustomManagement: the handlers of the custom-management routes — its settings (a
// save also copies the address and key into the audio and match-report settings),
// the list of customs, creating one, and starting, stopping or completing one with an
// optional sound afterwards. A custom shared through the collaboration service is
// listed and driven through that service (integrations::CustomCollaboration).
//
// StoreCustomCollaboration is the collaboration seam over the collaboration settings
// store: with no collaboration key set it reaches nothing and guards nothing.
//
// Threading: handlers may run on any number of threads; the objects keep no state of
// their own.
#pragma once

#include <memory>

#include "base/logger.h"
#include "httpapi/handler.h"
#include "integrations/custom.h"

namespace velmora::database {
class DB;
}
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

class StoreCustomCollaboration : public integrations::CustomCollaboration {
 public:
  // collaboration, db, liveAPI and store may be null.
  StoreCustomCollaboration(integrations::IntegrationManager& manager, const integrations::IntegrationSettings* collaboration,
                           std::shared_ptr<database::DB> db, liveapi::Server* liveAPI,
                           std::shared_ptr<store::Store> store);
  std::optional<base::Map> scoped(std::string_view custom) const override;
  integrations::ExternalReply request(const base::Context& ctx, const base::Map& config, std::string_view method,
                                      std::string_view path, const std::optional<base::Value>& body) override;
  std::optional<integrations::StartRefusal> startGuard(const base::Context& ctx, std::string_view custom) override;

 private:
  integrations::IntegrationManager& manager_;
  const integrations::IntegrationSettings* collaboration_;
  std::shared_ptr<database::DB> db_;
  liveapi::Server* liveAPI_;
  std::shared_ptr<store::Store> store_;
};

class CustomManagement {
 public:
  CustomManagement(integrations::IntegrationManager& manager, std::shared_ptr<integrations::CustomCollaboration> collaboration,
                   base::LoggerPtr logger);

  // GET /api/custom-management/settings
  void getCustomSettings(Request& req, Reply& reply);
  // PUT and POST /api/custom-management/settings
  void updateCustomSettings(Request& req, Reply& reply);
  // GET /api/custom-management/customs
  void getCustoms(Request& req, Reply& reply);
  // POST /api/custom-management/customs
  void createManagementCustom(Request& req, Reply& reply);
  // POST /api/custom-management/customs/{custom_name}/start, /stop and /complete
  void customAction(Request& req, Reply& reply);

 private:
  integrations::IntegrationManager& manager_;
  std::shared_ptr<integrations::CustomCollaboration> collaboration_;
  base::LoggerPtr logger_;
};

}  // namespace velmora::httpapi
