// DiscordRoutes: the handlers of the Discord routes — the bot settings, fetching the
// bot's channels into the channel cache, and posting one message to a channel named
// by mention, id, name or channel role.
//
// Threading: handlers may run on any number of threads; the object keeps no state of
// its own.
#pragma once

#include "base/logger.h"
#include "httpapi/handler.h"

namespace velmora::integrations {
class IntegrationManager;
}  // namespace velmora::integrations

namespace velmora::httpapi {

class DiscordRoutes {
 public:
  DiscordRoutes(integrations::IntegrationManager& manager, base::LoggerPtr logger);

  // GET /api/discord/settings
  void getDiscordSettings(Request& req, Reply& reply);
  // POST and PUT /api/discord/settings
  void updateDiscordSettings(Request& req, Reply& reply);
  // POST /api/discord/channels
  void fetchDiscordChannels(Request& req, Reply& reply);
  // POST /api/discord/send
  void sendDiscord(Request& req, Reply& reply);

 private:
  integrations::IntegrationManager& manager_;
  base::LoggerPtr logger_;
};

}  // namespace velmora::httpapi
