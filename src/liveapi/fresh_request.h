// Asking the connected game for a fresh reply: send a parameterless request and wait
// a short time for the answer to arrive in the latest-message store.
#pragma once

#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/timeutil.h"
#include "base/value.h"

namespace velmora::store {
class Store;
}

namespace velmora::liveapi {

class Server;

// How long sending one request to the game may take.
inline constexpr auto kGameSendLimit = std::chrono::seconds(5);

// The answer of RequestFresh: the game's fresh reply (empty when none came in time),
// and whether the game could not be asked at all.
struct FreshReply {
  base::Map data;
  bool unavailable = false;
};

// Sends the parameterless action to the game and waits up to `wait` for a value of
// replyName stored after the request was made; a reply stored before is never
// returned. Without a game link, or when the request cannot be written, unavailable
// is true. One reply satisfies every caller waiting for the same name.
FreshReply RequestFresh(Server* liveAPI, store::Store& store, const base::Context& ctx,
                        std::string_view action, std::string_view replyName, base::Duration wait);

}  // namespace velmora::liveapi
