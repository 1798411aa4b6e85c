/*
 * Checks the date and time texts of a schedule and converts them to and from moments. Small
 * hand-written readers take digits at fixed positions, and both the yes-or-no checks and the
 * conversions go through them, so the two agree on what a valid text is. A conversion first
 * rewrites its input in one zero-padded form and then leaves the zone work to base. Blanks around
 * a text are dropped on the conversion path only; the plain checks reject them.
 */
#include "schedule/datetime.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"

namespace velmora::schedule {
namespace {

// A range test instead of std::isdigit, which is undefined for negative char values.
bool Digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits at s[pos...].
bool Fixed(std::string_view s, size_t pos, size_t n, int& out) {
  // On failure out may be untouched or hold part of the number, so it counts only after a true
  // return.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!Digit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

struct Clock {
  int hour = 0, minute = 0, second = 0;
};

// Fills c while reading, so c is meaningful only when the result is true.
bool ReadTime(std::string_view s, bool allow_seconds, Clock& c) {
  size_t i = 0;
  // Two digits are tried first. "9:05" falls to the next branch because ':' is no digit; "100:00"
  // reads hour 10 and then fails on the '0' where the colon should be.
  if (s.size() >= 2 && Digit(s[0]) && Digit(s[1])) {
    c.hour = (s[0] - '0') * 10 + (s[1] - '0');
    i = 2;
  } else if (!s.empty() && Digit(s[0])) {
    c.hour = s[0] - '0';
    i = 1;
  } else {
    return false;
  }
  // The size test must come before s[i]. After it, i moves past the colon and two digits: for
  // "9:05" from 1 to 4, the end of the text.
  if (c.hour > 23 || i >= s.size() || s[i] != ':' || !Fixed(s, i + 1, 2, c.minute) || c.minute > 59) return false;
  i += 3;
  c.second = 0;
  if (i == s.size()) return true;
  if (!allow_seconds || s[i] != ':' || !Fixed(s, i + 1, 2, c.second) || c.second > 59) return false;
  // Nothing may follow the seconds.
  return i + 3 == s.size();
}

DateReading Read(std::string_view s, std::chrono::year_month_day& ymd) {
  int y, m, d;
  // The length is tested first, which keeps s[4] and s[7] in range.
  if (s.size() != 10 || !Fixed(s, 0, 4, y) || s[4] != '-' || !Fixed(s, 5, 2, m) || s[7] != '-' ||
      !Fixed(s, 8, 2, d))
    return DateReading::NotADate;
  ymd = std::chrono::year_month_day{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                    std::chrono::day(static_cast<unsigned>(d))};
  // The calendar check precedes the year check, so "0000-02-30" is no date at all while
  // "0000-01-01" is merely out of range.
  if (!ymd.ok()) return DateReading::NotADate;
  return y >= 1 ? DateReading::Date : DateReading::OutOfRange;
}

bool ReadDate(std::string_view s, std::chrono::year_month_day& ymd) { return Read(s, ymd) == DateReading::Date; }

std::string DateText(const std::chrono::year_month_day& ymd) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

}  // namespace

bool IsScheduleDate(std::string_view s) { return ReadScheduleDate(s) == DateReading::Date; }

DateReading ReadScheduleDate(std::string_view s) {
  std::chrono::year_month_day ymd;
  return Read(s, ymd);
}

std::optional<std::string> ScheduleDateOf(base::Seconds t, base::Zone zone) {
  std::string text = base::FormatTime(t, "%Y-%m-%d", zone);
  // The formatted text goes back through the reader, so a year that does not print as 0001 to 9999
  // gives nullopt.
  if (!IsScheduleDate(text)) return std::nullopt;
  return text;
}

bool IsScheduleTime(std::string_view s, bool allow_seconds) {
  Clock c;
  return ReadTime(s, allow_seconds, c);
}

namespace {

base::Error InvalidDateTime(std::string_view date, std::string_view time) {
  return base::Error(fmt::format("invalid schedule date/time {} {}", base::Quote(date), base::Quote(time)));
}

// The date and time as the text the readers of base take, "YYYY-MM-DD HH:MM:SS".
std::optional<std::string> DateTimeText(std::string_view date, std::string_view time) {
  std::chrono::year_month_day ymd;
  Clock c;
  if (!ReadDate(base::TrimSpace(date), ymd) || !ReadTime(base::TrimSpace(time), true, c)) return std::nullopt;
  // Pads what was read: " 9:05 " becomes "09:05:00".
  return fmt::format("{} {:02}:{:02}:{:02}", DateText(ymd), c.hour, c.minute, c.second);
}

}  // namespace

base::Result<base::Seconds> parseScheduleDateTime(std::string_view date, std::string_view time, base::Zone zone) {
  auto text = DateTimeText(date, time);
  if (!text) return base::Fail(InvalidDateTime(date, time));
  auto t = base::ParseDateTime(*text, zone);
  if (!t) return base::Fail(InvalidDateTime(date, time));
  return *t;
}

std::optional<base::TimePoint> scheduleTimePoint(std::string_view date, std::string_view time, base::Zone zone) {
  auto t = parseScheduleDateTime(date, time, zone);
  if (!t) return std::nullopt;
  return base::TimePointOf(*t);
}

std::string FormatDueTime(base::TimePoint t, base::Zone zone) { return base::FormatTime(t, "%Y-%m-%d %H:%M:%S", zone); }

std::string FormatDueTimeDaysBefore(base::TimePoint t, int days, base::Zone zone) {
  std::chrono::year_month_day ymd;
  std::string text = FormatDueTime(t, zone);
  // A text whose first ten characters are no schedule date comes back unmoved.
  if (!ReadDate(std::string_view(text).substr(0, 10), ymd)) return text;
  // Counting in sys_days carries over month ends: 2026-03-31 less 30 days is 2026-03-01. The rest
  // from index 10, the space and the time, is appended unchanged, so a clock change in between
  // does not shift it.
  auto moved = std::chrono::year_month_day(std::chrono::sys_days(ymd) - std::chrono::days(days));
  return DateText(moved) + text.substr(10);
}

std::string TodayText(base::TimePoint now, base::Zone zone) { return base::FormatTime(now, "%Y-%m-%d", zone); }

}  // namespace velmora::schedule
