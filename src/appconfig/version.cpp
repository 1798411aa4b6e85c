/*
 * Chooses the version text: the trimmed environment variable if anything is left of it, otherwise
 * the built-in constant.
 */
#include "appconfig/version.h"

#include <cstdlib>

#include "base/strings.h"

namespace velmora::appconfig {

std::string Current() {
  const char* v = std::getenv("HOLLOWFALL_APP_VERSION");
  if (v != nullptr) {
    std::string trimmed = base::TrimSpace(v);
    if (!trimmed.empty()) return trimmed;
  }
  return kBuiltinVersion;
}

}  // namespace velmora::appconfig
