// The lobby and camera command routes, the playlist mode list and the Discord
// autostart routes: the dashboard's way of driving the game's custom lobby.
//
// Command routes check their JSON body, build one rtech.liveapi.Request action and
// write it to the connected game (the common send path); read routes send a "get"
// action and wait a short time for the game's fresh reply in the latest-message
// store (requestFresh). The routes have no "/api/" prefix; registerLegacyRoutes adds
// them as the second route group of the HTTP layer.
//
// Threading: the routes keep no state of their own besides the playlist lock, which
// serialises the playlist list route and every add. Every function here may be
// called from any number of threads at once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/value.h"

namespace velmora::liveapi {
class Server;
}
namespace velmora::store {
class Store;
}

namespace velmora::httpapi {

class Router;
class IntegrationManager;

// What the lobby routes use of the HTTP layer's server. The pointed-to objects are
// not owned and must outlive the router; liveAPI and integrations may be null.
struct LegacyDeps {
  liveapi::Server* liveAPI = nullptr;
  std::shared_ptr<store::Store> store;
  std::filesystem::path configDir;
  IntegrationManager* integrations = nullptr;
  base::LoggerPtr logger;
  // The activity block of the latest-message store, answered by "/pubsub-status".
  std::function<base::Value()> pubsubStatus;
};

// Adds the lobby, camera, playlist mode and Discord autostart routes to the router,
// in their documented order. Fails only on a programming error (a pattern taken).
base::Status registerLegacyRoutes(Router& mux, LegacyDeps deps);

// ---- Fresh replies from the game -------------------------------------------

// The answer of requestFresh: the game's fresh reply (empty when none came in time),
// and whether the game could not be asked at all.
struct FreshReply {
  base::Map data;
  bool unavailable = false;
};

// Sends the parameterless action to the game and waits up to `wait` for a value of
// replyName stored after the request was made; a reply stored before is never
// returned. Without a game link, or when the request cannot be written, unavailable
// is true. One reply satisfies every caller waiting for the same name.
FreshReply requestFresh(liveapi::Server* liveAPI, store::Store& store, const base::Context& ctx,
                        std::string_view action, std::string_view replyName, base::Duration wait);

// ---- Playlist modes ----------------------------------------------------------

// One map of a playlist mode: which game playlist to set for the map.
struct PlaylistMap {
  std::string MapName;       // "map_name"
  std::string PlaylistName;  // "playlist_name"
};

// One game mode of "playlist_modes.json" with its maps in the order they were added.
struct PlaylistMode {
  std::string ModeName;           // "mode_name"
  std::vector<PlaylistMap> Maps;  // "maps"
};

// The file's name in the configuration folder.
inline constexpr std::string_view kPlaylistModesFile = "playlist_modes.json";

// The list of "playlist_modes.json" in the folder; any failure (missing, unreadable,
// not a list of modes) gives an empty list. The file is only ever replaced by
// renaming, so a reader without the playlist lock still sees a whole file.
std::vector<PlaylistMode> loadPlaylistModes(const std::filesystem::path& configDir);

// Decodes the file's text: a JSON list of modes; member names in any letter case,
// other members ignored. JSON null reads as an empty list.
base::Result<std::vector<PlaylistMode>> decodePlaylistModes(std::string_view text);
// Writes the list as one JSON value, members in their declared order.
void writePlaylistModes(base::JsonWriter& w, const std::vector<PlaylistMode>& modes);
// The list as the file holds it: two-space indentation and a final line feed.
std::string encodePlaylistModes(const std::vector<PlaylistMode>& modes);

// ---- Discord autostart ---------------------------------------------------------

// One double-quoted argument of the autostart command line (null gives "").
std::string quoteBotArgument(const base::Value& v);
// Whether an optional autostart argument counts as given.
bool botArgumentPresent(const base::Value& v);
// Whether the lobby channel, min-max teams, min-max team size and time to wait are
// all given, so that the long form of the command line is used.
bool autostartLongForm(const base::Value& lobbyChannel, const base::Value& minMaxTeams,
                       const base::Value& minMaxTeamSize, const base::Value& timeToWait);
// The "!schedule_autostart" line, long or short form.
std::string formatAutostartCommand(const base::Value& lobbyChannel, const base::Value& minMaxTeams,
                                   const base::Value& minMaxTeamSize, const base::Value& timeToWait,
                                   bool keep, std::string_view joinCode,
                                   const base::Value& privateMessage);

// The bot token and the autostart channel id of the Discord settings (either may
// be empty when not configured).
struct DiscordAutostart {
  std::string token;
  std::string channelID;
};
DiscordAutostart discordAutostartConfig(const base::Map& discordSettings);

}  // namespace velmora::httpapi
