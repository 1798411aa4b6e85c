// The "Date" header of replies.
#pragma once

#include <string>

namespace velmora::web {

// The current time as an HTTP date ("Thu, 17 Dec 2026 14:23:10 GMT"). The text
// changes once a second, so each thread formats it at most once a second.
std::string HttpDate();

}  // namespace velmora::web
