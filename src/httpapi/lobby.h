// LobbyRoutes: the lobby and camera command routes, with the playlist mode list and
// the Discord autostart routes: the dashboard's way of driving the game's custom
// lobby.
//
// Command routes check their JSON body, build one rtech.liveapi.Request action and
// write it to the connected game (the common send path); read routes send a "get"
// action and wait a short time for the game's fresh reply in the latest-message
// store (liveapi::RequestFresh). The routes have no "/api/" prefix; they are the second route
// group of the HTTP layer.
//
// Threading: the routes keep no state of their own besides the playlist lock, which
// serialises the playlist list route and every add. Handlers may run on any number
// of threads at once.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "base/timeutil.h"
#include "base/value.h"
#include "httpapi/route_group.h"
#include "integrations/discord_autostart.h"
#include "integrations/manager.h"
#include "liveapi/fresh_request.h"

namespace velmora::liveapi {
class Server;
}
namespace velmora::store {
class Store;
}

namespace velmora::httpapi {

class LobbyRoutes : public RouteGroup {
 public:
  // liveAPI and integrations may be null. pubsubStatus gives the activity block of
  // the latest-message store that "/pubsub-status" answers.
  LobbyRoutes(liveapi::Server* liveAPI, store::Store& store, std::filesystem::path configDir,
              integrations::IntegrationManager* integrations, base::LoggerPtr logger, std::function<base::Value()> pubsubStatus);

  // Adds the routes in their documented order.
  base::Status Register(web::Router& mux) override;

 private:
  // -- the common send path -----------------------------------------------------
  bool dispatchCommand(Reply& w, const Request& r, std::string_view action, const base::Map& fields,
                       std::string_view message);
  base::Result<base::Map> liveAPIRequestData(std::string_view bytes);
  liveapi::FreshReply fresh(const Request& r, std::string_view action, std::string_view replyName,
                   base::Duration wait);

  // -- handlers ---------------------------------------------------------------
  HandlerFunc simpleCommand(std::string action, std::string message);
  void getLobbyPlayers(Request& r, Reply& w);
  void changeCamera(Request& r, Reply& w);
  void pauseToggle(Request& r, Reply& w);
  void setReady(Request& r, Reply& w);
  void setMatchmaking(Request& r, Reply& w);
  void forceMatchEnd(Request& r, Reply& w);
  void setTeam(Request& r, Reply& w);
  void kickPlayer(Request& r, Reply& w);
  void setSettings(Request& r, Reply& w);
  void sendChat(Request& r, Reply& w);
  void getSettings(Request& r, Reply& w);
  void setTeamName(Request& r, Reply& w);
  void setSpawnPoint(Request& r, Reply& w);
  void setEndRingExclusion(Request& r, Reply& w);
  void getLegendBanStatus(Request& r, Reply& w);
  void setLegendBan(Request& r, Reply& w);
  void changeCameraNucleusHash(Request& r, Reply& w);
  HandlerFunc cachedPlayerField(std::string field);
  void setCameraPosition(Request& r, Reply& w);
  void pubsubStatus(Request&, Reply& w);

  // -- playlist modes -----------------------------------------------------------
  void getPlaylistModes(Request&, Reply& w);
  void addPlaylistMode(Request& r, Reply& w);

  // -- Discord ------------------------------------------------------------------
  integrations::DiscordAutostart discordConfig();
  integrations::ExternalReply postToDiscord(const Request& r, const integrations::DiscordAutostart& cfg, std::string content);
  void getLobbyToken(Request& r, Reply& w);
  void scheduleAutostart(Request& r, Reply& w);

  // One lock for the whole process: the list route and every add (read, change,
  // write) run one at a time, so two adds never lose each other's change.
  static std::mutex& playlistMu();

  liveapi::Server* const liveAPI_;
  store::Store& store_;
  const std::filesystem::path configDir_;
  integrations::IntegrationManager* const integrations_;
  const base::LoggerPtr logger_;
  const std::function<base::Value()> pubsubStatus_;
};

}  // namespace velmora::httpapi
