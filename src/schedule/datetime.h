// The date and time texts of a match schedule.
//
// A schedule keeps its start as a local wall-clock date "YYYY-MM-DD" (a real calendar
// date) and a time "H:MM" or "HH:MM" (hours 0 to 23). Rows written by other features
// may also hold seconds ("HH:MM:SS"), which the runner reads. There is no time zone
// in the record: the zone is the PC's, or the one the caller gives.
//
// Pure functions; safe from any thread (local-zone conversions follow TZ).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"
#include "base/value.h"

namespace velmora::schedule {

// "YYYY-MM-DD" with a real calendar date from 0001-01-01 to 9999-12-31, the dates a
// schedule can hold.
bool IsScheduleDate(std::string_view s);
// How a date text reads: a schedule date, a real calendar date of a year outside 0001
// to 9999 (in four digits only the year 0000), or no date at all.
enum class DateReading { Date, OutOfRange, NotADate };
DateReading ReadScheduleDate(std::string_view s);
// The date of t in the zone, "YYYY-MM-DD"; nullopt when it falls outside 0001-01-01 to
// 9999-12-31 (a date computed from a schedule date may).
std::optional<std::string> ScheduleDateOf(base::Seconds t, base::Zone zone = base::Zone::Local);
// Hours (one or two digits, 0..23), ":" and two-digit minutes; with seconds allowed,
// optionally ":" and two-digit seconds.
bool IsScheduleTime(std::string_view s, bool allow_seconds = false);

// The moment of a schedule's date and time in the zone, in whole seconds (any year
// from 0001 to 9999): the trimmed date, a space and the trimmed time, read with hours
// and minutes, else with seconds too. Fails with "invalid schedule date/time %q %q"
// filled with the two texts as they were passed.
base::Result<base::Seconds> parseScheduleDateTime(std::string_view date, std::string_view time,
                                                  base::Zone zone = base::Zone::Local);
// The same moment as a TimePoint; nullopt when it does not read or a TimePoint cannot
// hold it (before 1678 or after 2262).
std::optional<base::TimePoint> scheduleTimePoint(std::string_view date, std::string_view time,
                                                 base::Zone zone = base::Zone::Local);

// The action log's form of a due time: "YYYY-MM-DD HH:MM:SS" in the zone, so that
// texts sort in time order.
std::string FormatDueTime(base::TimePoint t, base::Zone zone = base::Zone::Local);

// The same form for t moved back by whole calendar days (the wall-clock time stays).
std::string FormatDueTimeDaysBefore(base::TimePoint t, int days, base::Zone zone = base::Zone::Local);

// Today's date in the zone, "YYYY-MM-DD".
std::string TodayText(base::TimePoint now, base::Zone zone = base::Zone::Local);

}  // namespace velmora::schedule
