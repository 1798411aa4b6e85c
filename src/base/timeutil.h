// Time helpers: a clock tests can set, and the time texts the program writes.
// Local time follows the process time zone (TZ), so tests can pin it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"

namespace velmora::base {

// The wall clock. Tests may replace it with SetNowForTesting; nullptr restores it.
TimePoint Now();
void SetNowForTesting(std::function<TimePoint()> now);

// Whole seconds since the Unix epoch: a moment of any year from 0001 to 9999, for
// arithmetic on calendar dates and clock times (a TimePoint holds only the years 1678
// to 2262).
using Seconds = std::chrono::sys_seconds;

int64_t UnixSeconds(TimePoint t);
int64_t UnixMillis(TimePoint t);
TimePoint FromUnixSeconds(int64_t s);
TimePoint FromUnixNanos(int64_t ns);

enum class Zone { Local, UTC };
enum class Fraction {
  None,         // 2006-01-02T15:04:05Z07:00
  Millis,       // always three digits (log records)
  NanosTrimmed, // up to nine digits, trailing zeros removed
  NanosFixed,   // always nine digits
};

// RFC 3339: "2026-12-17T10:00:00+09:00" (Local) or "…Z" (UTC).
std::string FormatRFC3339(TimePoint t, Zone zone = Zone::Local, Fraction frac = Fraction::None);
// strftime-style layout in the given zone ("%Y-%m-%d %H:%M:%S"), plus "%N" for the
// nine-digit nanosecond fraction, "%L" for three-digit milliseconds, "%z" for the
// RFC 3339 offset, "%Z" for the zone's abbreviation, "%a"/"%b" for English day and
// month abbreviations.
std::string FormatTime(TimePoint t, std::string_view layout, Zone zone = Zone::Local);
// The same for a moment in whole seconds (its fraction is zero).
std::string FormatTime(Seconds t, std::string_view layout, Zone zone = Zone::Local);
// Parses RFC 3339 with optional fraction and "Z" or ±hh:mm. A moment a TimePoint
// cannot hold is refused.
Result<TimePoint> ParseRFC3339(std::string_view s);
// Parses "YYYY-MM-DD HH:MM[:SS]" or "YYYY-MM-DDTHH:MM[:SS]" as local time, or as UTC,
// into whole seconds: a real calendar date of a year from 0001 to 9999.
Result<Seconds> ParseDateTime(std::string_view s, Zone zone);
// The moment as a TimePoint; nullopt for one it cannot hold (before 1678 or after 2262).
std::optional<TimePoint> TimePointOf(Seconds t);
// Local offset from UTC at t, in seconds.
int LocalOffsetSeconds(TimePoint t);
// A duration in hours, minutes and seconds with the smallest fitting unit: "1.5s", "2m0s", "150ms".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace velmora::base
