// CustomSeam: the custom management's way to a custom shared through the collaboration
// service, over the collaboration settings. With no collaboration key set it reaches
// nothing and guards nothing. Starting the connected custom is refused unless this PC
// has its observer chosen and in the game's lobby, the shared settings are at the
// revision applied here, the target tournament is active here with the applied points;
// then this device is registered with the service.
//
// Threading: every method may be called from any thread; the object keeps no state of
// its own besides what it was built with.
#pragma once

#include <memory>

#include "collaboration/collaboration.h"
#include "integrations/custom.h"

namespace velmora::database {
class DB;
}
namespace velmora::integrations {
class IntegrationManager;
class IntegrationSettings;
}

namespace velmora::collaboration {

class CustomSeam : public integrations::CustomCollaboration {
 public:
  // settings and db may be null; askLobby null: no game link (the observer is never
  // seen in the lobby).
  CustomSeam(integrations::IntegrationManager& manager, const integrations::IntegrationSettings* settings,
             std::shared_ptr<database::DB> db, LobbyRequest askLobby);
  std::optional<base::Map> scoped(std::string_view custom) const override;
  integrations::ExternalReply request(const base::Context& ctx, const base::Map& config, std::string_view method,
                                      std::string_view path, const std::optional<base::Value>& body) override;
  std::optional<integrations::StartRefusal> startGuard(const base::Context& ctx, std::string_view custom) override;

 private:
  integrations::IntegrationManager& manager_;
  const integrations::IntegrationSettings* settings_;
  std::shared_ptr<database::DB> db_;
  LobbyRequest askLobby_;
};

}  // namespace velmora::collaboration
