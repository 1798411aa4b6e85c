// The Discord autostart message: the "!schedule_autostart" command line the lobby
// routes post for the operator's Discord bot, and where the settings keep its token
// and channel.
#pragma once

#include <string>
#include <string_view>

#include "base/value.h"

namespace velmora::integrations {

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

}  // namespace velmora::integrations
