// The Discord channel list: the text and announcement channels of every server the
// bot is in, with their server's and category's names, as the dashboard's channel
// pickers and the channel-name references use them.
#pragma once

#include <optional>

#include "base/context.h"
#include "base/value.h"
#include "integrations/outside.h"

namespace velmora::integrations {

struct DiscordChannels {
  // Set when the list of servers could not be read; the channels are then empty.
  std::optional<ExternalReply> failed;
  // {"id", "name", "guild_id", "guild_name", "category_id", "category_name"}, sorted by
  // server name and channel name.
  base::List channels;
};

// Reads the bot's servers and their channels through the call (the token bound). A
// server whose channels cannot be read is left out.
DiscordChannels fetchDiscordChannels(const base::Context& ctx, const OutsideCall& discord);

}  // namespace velmora::integrations
