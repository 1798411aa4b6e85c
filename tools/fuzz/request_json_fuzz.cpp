// A request body read as one JSON object, numbers kept as written. What reads must
// write back as JSON that reads again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "httpapi/helpers.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  httpapi::Request req;
  req.method = "POST";
  req.body.assign(reinterpret_cast<const char*>(data), size);
  auto obj = httpapi::readJSONObject(req);
  if (!obj) return 0;
  std::string once = base::WriteJSON(base::Value(*obj));
  auto again = base::ParseJSON(once, base::NumberMode::AsWritten);
  if (!again) std::abort();  // we wrote something we cannot read
  if (base::WriteJSON(*again) != once) std::abort();
  return 0;
}
