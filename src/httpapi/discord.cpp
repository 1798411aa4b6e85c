/*
 * Handles the Discord settings, the fetching of the channel list and the sending of messages.
 * Fetching can use a token from the request and saves it with the channels it found, while sending
 * uses the stored token only. Both reach Discord through the manager's discordCall, and a failed
 * call is answered through externalError.
 */
#include "httpapi/discord.h"

#include <chrono>

#include "externalapi/http_client.h"
#include "httpapi/helpers.h"
#include "integrations/manager.h"
#include "integrations/discord.h"

namespace velmora::httpapi {

using namespace std::chrono_literals;
using base::Map;
using base::Value;
using integrations::ExternalReply;

DiscordRoutes::DiscordRoutes(integrations::IntegrationManager& manager, base::LoggerPtr logger)
    : manager_(manager), logger_(std::move(logger)) {}

void DiscordRoutes::getDiscordSettings(Request&, Reply& reply) {
  writeJSON(reply, 200, Map{{"success", true}, {"settings", manager_.discord().snapshot(true)}});
}

void DiscordRoutes::updateDiscordSettings(Request& req, Reply& reply) {
  auto body = readJSONObject(req);
  if (!body) return badJSON(reply, body.error());
  if (auto st = manager_.discord().update(*body); !st) return internalError(reply, st.error());
  writeJSON(reply, 200, Map{{"success", true}, {"settings", manager_.discord().snapshot(true)}});
}

void DiscordRoutes::fetchDiscordChannels(Request& req, Reply& reply) {
  auto parsed = readJSONObjectOrEmpty(req, reply);
  if (!parsed) return;
  Map body = std::move(*parsed);
  std::string given = textOrEmpty(member(body, "bot_token"));
  // An empty token or "***" counts as not typed, and the stored token is used; so the placeholder
  // is neither sent to Discord nor saved.
  bool typed = !given.empty() && given != "***";
  std::string token = typed ? given : manager_.discord().fieldText("bot_token");
  if (token.empty()) {
    writeJSON(reply, 400, Map{{"success", false}, {"error", "Botトークンを入力してください。"}});
    return;
  }
  allowSlowResponse(reply, 180s);
  // The callback holds the token by reference, which is enough because it is used only during the
  // fetch below.
  integrations::OutsideCall call = [this, &token](const base::Context& ctx, std::string_view method,
                                                  std::string_view path, const std::optional<Value>& b) {
    return manager_.discordCall(ctx, token, method, path, b);
  };
  integrations::DiscordChannels found = integrations::fetchDiscordChannels(req.ctx, call);
  if (found.failed) return externalError(reply, found.failed->status, *found.failed->error);
  // The store is changed only after the fetch succeeded, so a typed token that Discord refuses
  // does not replace the saved one.
  Map patch{{"channels_cache", found.channels}};
  if (typed) patch["bot_token"] = token;
  // A failed save is only logged, as the client can still use the list that was fetched.
  if (auto st = manager_.discord().update(patch); !st)
    logger_->Warn("could not save the Discord channel list", {{"error", st.error()}});
  // Counted before the list is moved into the reply, since its size can't be relied on afterwards.
  int64_t count = static_cast<int64_t>(found.channels.size());
  writeJSON(reply, 200, Map{{"success", true}, {"channels", std::move(found.channels)}, {"count", count}});
}

void DiscordRoutes::sendDiscord(Request& req, Reply& reply) {
  auto body = readJSONObject(req);
  if (!body) return badJSON(reply, body.error());
  const Value& payload = member(*body, "payload");
  // An empty object is refused like a missing payload, before any settings are read.
  if (!payload.IsMap() || payload.AsMap().empty()) {
    writeJSON(reply, 400, Map{{"success", false}, {"error", "送信内容がありません。"}});
    return;
  }
  Map settings = manager_.discord().snapshot(false);
  std::string token = textOrEmpty(member(settings, "bot_token"));
  if (token.empty()) {
    writeJSON(reply, 400, Map{{"success", false}, {"error", "Discord設定でBotトークンを設定してください。"}});
    return;
  }
  // The channel named in the request comes first. Only when it resolves to nothing is data_type
  // looked up in the saved channels: with "result" mapped to "123", a request of type "result"
  // resolves "123". Both ways use the same resolver.
  std::string channel = integrations::resolveDiscordChannel(textOrEmpty(member(*body, "channel_id")), settings);
  if (channel.empty()) {
    std::string role = textOrEmpty(member(*body, "data_type"));
    if (const Map* channels = member(settings, "channels").IfMap(); channels && !role.empty())
      channel = integrations::resolveDiscordChannel(textOrEmpty(member(*channels, role)), settings);
  }
  if (channel.empty()) {
    writeJSON(reply, 400, Map{{"success", false}, {"error", "送信先チャンネルが選択されていません。"}});
    return;
  }
  // The channel is escaped because it may come from the request and must stay a single path
  // segment.
  ExternalReply r = manager_.discordCall(req.ctx, token, "POST",
                                         "/channels/" + externalapi::PathEscape(channel) + "/messages", payload);
  if (!r.ok()) return externalError(reply, r.status, *r.error);
  writeJSON(reply, 200, Map{{"success", true}});
}

}  // namespace velmora::httpapi
