// One binary WebSocket message from the game: the frame decoder, the unpacking of a
// reply's result, and the JSON-shaped data written out as the raw event log and the
// latest-message store would write it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/assets.h"
#include "base/json.h"
#include "liveapi/schema.h"

using namespace velmora;

namespace {

const liveapi::Schema& TheSchema() {
  static const liveapi::Schema schema = [] {
    auto bytes = base::Asset("proto/events.pb");
    if (!bytes) std::abort();
    auto s = liveapi::loadSchema(*bytes);
    if (!s) std::abort();
    return *s;
  }();
  return schema;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& schema = TheSchema();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto ev = schema.DecodeEvent(bytes);
  if (ev) {
    (void)base::WriteJSON(base::Value(ev->Data));
    if (ev->Message) {
      auto res = schema.DecodeResponseResult(*ev->Message);
      if (res.Present && !res.Err) (void)base::WriteJSON(base::Value(res.Result.Data));
    }
  }
  // The same bytes read as a request (the legacy request route does this).
  if (auto m = schema.MessageData("rtech.liveapi.Request", bytes)) (void)base::WriteJSON(base::Value(*m));
  return 0;
}
