// The point settings document as read from a file, a tournament or a request: what
// reads is checked, and its canonical form reads back to the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "points/settings.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = points::decodeSettings(text);
  if (s) {
    std::string canonical = points::EncodeSettings(*s);
    auto back = points::decodeSettings(canonical);
    if (!back) std::abort();  // the canonical form of a valid document is refused
    if (points::EncodeSettings(*back) != canonical) std::abort();
  }
  // The same text as a patch over the default document, and pruned as a file would be.
  if (auto v = base::ParseJSON(text, base::NumberMode::AsWritten)) {
    (void)points::settingsFromMap(*v, points::DefaultSettings());
    (void)points::pruneUnknownSettings(*v);
  }
  return 0;
}
