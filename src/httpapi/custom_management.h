// CustomManagement: the handlers of the custom-management routes — its settings (a
// save also copies the address and key into the audio and match-report settings),
// the list of customs, creating one, and starting, stopping or completing one with an
// optional sound afterwards. A custom shared through the collaboration service is
// listed and driven through that service (integrations::CustomCollaboration).
//
// Threading: handlers may run on any number of threads; the objects keep no state of
// their own.
#pragma once

#include <memory>

#include "base/logger.h"
#include "httpapi/handler.h"
#include "integrations/custom.h"

namespace velmora::integrations {
class IntegrationManager;
}  // namespace velmora::integrations

namespace velmora::httpapi {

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
