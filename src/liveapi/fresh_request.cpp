#include "liveapi/fresh_request.h"

#include "liveapi/server.h"
#include "store/store.h"

namespace velmora::liveapi {

using base::Map;

FreshReply RequestFresh(Server* liveAPI, store::Store& store, const base::Context& ctx,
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
  auto [waitCtx, cancel] = base::Context::WithTimeout(ctx, wait);
  bool fresh = store.WaitForUpdate(waitCtx, replyName, after);
  cancel.Cancel();
  if (!fresh) return {};
  auto got = store.Get(replyName);
  if (got.value && got.value->IsMap()) return {.data = got.value->AsMap()};
  return {};
}

}  // namespace velmora::liveapi
