/*
 * Formats times as HTTP dates, caching the current second's text per thread.
 */
#include "web/date.h"

#include <cstdint>

#include "base/timeutil.h"

namespace velmora::web {

std::string HttpDate(base::TimePoint t) { return base::FormatTime(t, "%a, %d %b %Y %H:%M:%S GMT", base::Zone::UTC); }

const std::string& HttpDate() {
  thread_local int64_t last = -1;
  thread_local std::string text;
  auto now = base::Now();
  int64_t sec = base::UnixSeconds(now);
  // Tests for inequality, so a clock set back refreshes the text too.
  if (sec != last) {
    text = HttpDate(now);
    last = sec;
  }
  return text;
}

}  // namespace velmora::web
