// The program's version text, shown in the start-up log, the start-up failure log and
// sent to the update service. Thread-safe.
#pragma once

#include <string>

namespace velmora::appconfig {

// The version built into this program.
inline constexpr const char* kBuiltinVersion = "2.0.19";

// "HOLLOWFALL_APP_VERSION" trimmed of white space when it is not empty, else the
// built-in version. Read anew at every call, so a test or a packaged build can pin it.
std::string Current();

}  // namespace velmora::appconfig
