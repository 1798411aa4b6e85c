/*
 * Builds one flat channel list from nested calls: first the bot's servers, then the channels of
 * each server. A failed first call ends the work and is handed back in failed, while a failed
 * channel call costs only that server. Categories are resolved within their server, and sorting
 * comes last, over the channels of all servers.
 */
#include "integrations/discord.h"

#include <algorithm>
#include <map>

#include "base/convert.h"
#include "externalapi/http_client.h"

namespace velmora::integrations {

using base::List;
using base::Map;
using base::Value;

namespace {

// A channel's type; a missing or non-numeric type reads as a text channel (0).
int64_t channelType(const Map& ch) {
  auto [n, ok] = base::parseInteger(base::member(ch, "type"));
  return ok ? n : 0;
}

// A double becomes an integer first, so an id has no decimal point and matches as a map key and in
// a path.
std::string idText(const Value& v) {
  if (v.IsDouble()) return std::to_string(base::int64Value(v));
  return base::textOrEmpty(v);
}

}  // namespace

DiscordChannels fetchDiscordChannels(const base::Context& ctx, const OutsideCall& discord) {
  DiscordChannels out;
  ExternalReply guilds = discord(ctx, "GET", "/users/@me/guilds", std::nullopt);
  if (!guilds.ok()) {
    out.failed = std::move(guilds);
    return out;
  }
  // Keeps the reply alive in a local, because list and guild point into it during the loop.
  Map body = guilds.body();
  const List* list = base::member(body, "items").IfList();
  if (!list) return out;
  for (const auto& g : *list) {
    const Map* guild = g.IfMap();
    if (!guild) continue;
    std::string guildID = idText(base::member(*guild, "id"));
    ExternalReply chans =
        discord(ctx, "GET", "/guilds/" + externalapi::PathEscape(guildID) + "/channels", std::nullopt);
    if (!chans.ok()) continue;
    Map reply = chans.body();
    const List* channels = base::member(reply, "items").IfList();
    if (!channels) continue;
    // Categories are gathered in a pass of their own, since a channel may come before its category
    // in the reply. Without a known category the name becomes "".
    std::map<std::string, Value> categories;
    for (const auto& c : *channels)
      if (const Map* m = c.IfMap(); m && channelType(*m) == 4)
        categories[idText(base::member(*m, "id"))] = base::member(*m, "name");
    for (const auto& c : *channels) {
      const Map* m = c.IfMap();
      if (!m) continue;
      int64_t type = channelType(*m);
      if (type != 0 && type != 5) continue;
      const Value& parent = base::member(*m, "parent_id");
      std::string category = parent.IsNull() ? "" : idText(parent);
      auto cat = categories.find(category);
      out.channels.push_back(Map{{"id", base::member(*m, "id")},
                                 {"name", base::member(*m, "name")},
                                 {"guild_id", guildID},
                                 {"guild_name", base::member(*guild, "name")},
                                 {"category_id", category},
                                 {"category_name", cat == categories.end() ? Value("") : cat->second}});
    }
  }
  // AsMap is fine here because the loop above adds maps only.
  auto key = [](const Value& e) {
    return base::textOrEmpty(base::member(e.AsMap(), "guild_name")) +
           base::textOrEmpty(base::member(e.AsMap(), "name"));
  };
  std::sort(out.channels.begin(), out.channels.end(), [&](const Value& a, const Value& b) { return key(a) < key(b); });
  return out;
}

}  // namespace velmora::integrations
