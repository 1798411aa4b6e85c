/*
 * Sends one command to the game and waits for a reply stored after it, and builds the closure that
 * reads the stored lobby. The store's counter for the reply name ties answer to request:
 * WaitForUpdate gets the value read before sending. A result without data means no usable reply;
 * unavailable is set when there is no server or the send fails.
 */
#include "httpapi/game_request.h"

#include "liveapi/server.h"
#include "store/store.h"
#include "tournament/bounty.h"
#include "tournament/tournament.h"

namespace velmora::httpapi {

using base::Map;

FreshReply requestFresh(liveapi::Server* liveAPI, store::Store& store, const base::Context& ctx,
                        std::string_view action, std::string_view replyName, base::Duration wait) {
  if (!liveAPI) return {.data = {}, .unavailable = true};
  // Read the version before anything is sent, so that a reply stored earlier can
  // never pass for the answer to this request.
  uint64_t after = store.Counter(replyName);
  auto bytes = liveAPI->BuildRequest(action, Map{});
  if (!bytes) return {};
  {
    auto [sendCtx, cancel] = base::Context::WithTimeout(ctx, kGameSendLimit);
    bool sent = liveAPI->SendRequest(sendCtx, *bytes);
    cancel.Cancel();
    if (!sent) return {.data = {}, .unavailable = true};
  }
  // The wait is timed from here, so time spent sending is not taken from it.
  auto [waitCtx, cancel] = base::Context::WithTimeout(ctx, wait);
  bool fresh = store.WaitForUpdate(waitCtx, replyName, after);
  cancel.Cancel();
  if (!fresh) return {};
  auto got = store.Get(replyName);
  if (got.value && got.value->IsMap()) return {.data = got.value->AsMap()};
  return {};
}

std::function<tournament::StoredLobby()> storedLobby(std::shared_ptr<store::Store> store) {
  return [store = std::move(store)] {
    base::Duration age = store->Age(tournament::kLobbyPlayersMessage);
    return tournament::StoredLobby{store->Get(tournament::kLobbyPlayersMessage).value, age};
  };
}

}  // namespace velmora::httpapi
