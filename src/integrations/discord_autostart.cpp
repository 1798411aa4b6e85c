/*
 * Writes the chat command that schedules an automatic start and reads the token and channel needed
 * to send it. The command has a long form with lobby, team and time values and a short one with
 * only the join code and the keep flag; botArgumentPresent decides between them.
 */
#include "integrations/discord_autostart.h"

#include <fmt/core.h>

#include "base/convert.h"
#include "base/strings.h"
#include "integrations/manager.h"

namespace velmora::integrations {

using base::Map;
using base::Value;
using base::member;
using base::textOrEmpty;

std::string quoteBotArgument(const Value& v) {
  std::string s = v.IsNull() ? std::string() : base::FormatValue(v);
  // Backslashes go first; done after the quotes, this would double the ones added there. The value
  // a"b becomes "a\"b" with its outer quotes.
  s = base::ReplaceAll(s, "\\", "\\\\");
  s = base::ReplaceAll(s, "\"", "\\\"");
  // Line breaks become blanks, so an argument cannot split the command into several lines.
  s = base::ReplaceAll(s, "\r", " ");
  s = base::ReplaceAll(s, "\n", " ");
  return "\"" + s + "\"";
}

bool botArgumentPresent(const Value& v) {
  if (v.IsNull()) return false;
  if (base::TrimSpace(base::FormatValue(v)).empty()) return false;
  // Zero counts as not given, so a team size of 0 leads to the short form.
  if (auto [n, ok] = parseInteger(v); ok) return n != 0;
  if (const bool* b = v.IfBool()) return *b;
  return true;
}

bool autostartLongForm(const Value& lobbyChannel, const Value& minMaxTeams,
                       const Value& minMaxTeamSize, const Value& timeToWait) {
  return botArgumentPresent(lobbyChannel) && botArgumentPresent(minMaxTeams) &&
         botArgumentPresent(minMaxTeamSize) && botArgumentPresent(timeToWait);
}

std::string formatAutostartCommand(const Value& lobbyChannel, const Value& minMaxTeams,
                                   const Value& minMaxTeamSize, const Value& timeToWait, bool keep,
                                   std::string_view joinCode, const Value& privateMessage) {
  const char* keepText = keep ? "true" : "false";
  // One absent value of the four is enough for the short form, which then also leaves out the
  // other three and the private message.
  if (autostartLongForm(lobbyChannel, minMaxTeams, minMaxTeamSize, timeToWait))
    return fmt::format("!schedule_autostart {} {} {} {} {} {} {}", quoteBotArgument(lobbyChannel),
                       base::FormatValue(minMaxTeams), base::FormatValue(minMaxTeamSize),
                       base::FormatValue(timeToWait), quoteBotArgument(Value(std::string(joinCode))),
                       quoteBotArgument(privateMessage), keepText);
  return fmt::format("!schedule_autostart {} {}", quoteBotArgument(Value(std::string(joinCode))),
                     keepText);
}

// ---------------------------------------------------------------------------
// Discord settings

DiscordAutostart discordAutostartConfig(const Map& settings) {
  DiscordAutostart out;
  out.token = textOrEmpty(member(settings, "bot_token"));
  // When "channels" is not an object, channelID keeps its initial value.
  if (const Map* channels = member(settings, "channels").IfMap())
    out.channelID = resolveDiscordChannel(textOrEmpty(member(*channels, "autostart")), settings);
  return out;
}
}  // namespace velmora::integrations
