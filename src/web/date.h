// HTTP dates: the "Date" header of replies and the "Last-Modified" of files.
#pragma once

#include <string>

#include "base/timeutil.h"

namespace velmora::web {

// The current time as an HTTP date ("Thu, 17 Dec 2026 14:23:10 GMT"). The text
// changes once a second, so each thread formats it at most once a second; the text
// stays the thread's until its next call.
const std::string& HttpDate();
// A time as an HTTP date, in UTC to the second.
std::string HttpDate(base::TimePoint t);

}  // namespace velmora::web
