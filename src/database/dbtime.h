// How times are written into and read back from the database's text columns.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"

namespace velmora::database {

// Reads a date-time text of a DATE, DATETIME or TIMESTAMP column: year-month-day,
// then a blank or "T", hours:minutes, optional seconds, an optional fraction of up to
// nine digits and an optional offset such as "+09:00"; or year-month-day alone. A
// final "Z" means UTC, and a text without offset is taken as UTC. Anything else gives
// nullopt (the value then stays text).
std::optional<base::TimePoint> ParseDBTime(std::string_view s);

// The text a time parameter is stored as: UTC "YYYY-MM-DD HH:MM:SS" like SQLite's own
// CURRENT_TIMESTAMP, with a fraction only when it is not zero.
std::string FormatDBTime(base::TimePoint t);

}  // namespace velmora::database
