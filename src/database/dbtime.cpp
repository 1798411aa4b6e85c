/*
 * Converts between database text and UTC time points with the standard calendar types, keeping no
 * state. ParseDBTime moves one position forward through the text, from date to time, fraction and
 * offset. Digits advances that position only when it succeeds, and a failed step or leftover text
 * ends in nullopt. FormatDBTime goes the other way and always writes UTC without an offset; for
 * four-digit years ParseDBTime reads that text back as the same instant.
 */
#include "database/dbtime.h"

#include <chrono>

#include <fmt/core.h>

namespace velmora::database {

namespace {

// Reads exactly n digits at s[pos].
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // Text that is too short fails here, before a character is read. pos and out are written only
  // after the loop, so a failed call leaves both as they were.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    // Signs and blanks fail here too, so "+5" or " 5" is not taken as a two-digit number.
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

}  // namespace

std::optional<base::TimePoint> ParseDBTime(std::string_view s) {
  using namespace std::chrono;
  // Text without an offset already counts as UTC, so dropping the "Z" first loses nothing, and the
  // steps below need no case for it.
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  size_t pos = 0;
  int y = 0, mo = 0, d = 0;
  // The order inside the condition matters: each bounds test guards the s[pos++] after it. Digit
  // counts are fixed, so "2024-5-01" fails at the month.
  if (!Digits(s, pos, 4, y) || pos >= s.size() || s[pos++] != '-' || !Digits(s, pos, 2, mo) ||
      pos >= s.size() || s[pos++] != '-' || !Digits(s, pos, 2, d))
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // This has to come before the conversion to sys_days, which does not reject a bad day:
  // 2024-02-30 would silently become 1 March. 2024-02-29 passes and 2023-02-29 does not.
  if (!ymd.ok()) return std::nullopt;
  sys_days days{ymd};
  // A date alone means midnight UTC. Returning here also guarantees that s[pos] below is inside
  // the text.
  if (pos == s.size()) return base::TimePoint(days);

  if (s[pos] != ' ' && s[pos] != 'T') return std::nullopt;
  ++pos;
  int h = 0, mi = 0, sec = 0;
  if (!Digits(s, pos, 2, h) || pos >= s.size() || s[pos++] != ':' || !Digits(s, pos, 2, mi))
    return std::nullopt;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!Digits(s, pos, 2, sec)) return std::nullopt;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      size_t start = pos;
      // The first fraction digit is worth 100000000 ns and each later one a tenth of the one
      // before: ".25" gives 2 * 100000000 + 5 * 10000000 = 250000000 ns.
      int64_t scale = 100000000;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // A tenth digit is refused, not cut off; after nine digits scale has reached 0 and could
        // no longer count it.
        if (pos - start >= 9) return std::nullopt;
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      // A point must be followed by at least one digit, so "10:00:00." is refused.
      if (pos == start) return std::nullopt;
    }
  }
  // Digits checks only the form, so the ranges are checked here. "24:00" and a leap second written
  // as 60 are both refused.
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  int offset = 0;
  // The offset may follow the minutes directly, since seconds and fraction are optional:
  // "10:00+09:00" is accepted.
  if (pos < s.size()) {
    char sign = s[pos++];
    if (sign != '+' && sign != '-') return std::nullopt;
    int oh = 0, om = 0;
    if (!Digits(s, pos, 2, oh) || pos >= s.size() || s[pos++] != ':' || !Digits(s, pos, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" gives -(5 * 3600 + 30 * 60) = -19800
    // seconds.
    offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  }
  if (pos != s.size()) return std::nullopt;
  // The offset says how far local time is ahead of UTC, so it is subtracted. This may change the
  // day: 2024-05-01 03:00+09:00 becomes 2024-04-30 18:00 UTC.
  auto t = base::TimePoint(days) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset);
  // The cast drops whatever part of the fraction is finer than the tick of base::TimePoint.
  return t + duration_cast<base::TimePoint::duration>(nanoseconds(nanos));
}

std::string FormatDBTime(base::TimePoint t) {
  using namespace std::chrono;
  // floor, unlike a cast, rounds down for times before 1970 as well, so the time of day is never
  // negative: one second before the epoch gives 1969-12-31 and 86399 seconds, written 23:59:59.
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  auto ns = duration_cast<nanoseconds>(t - days).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                secs / 3600, (secs / 60) % 60, secs % 60);
  if (frac) {
    // The padding to nine digits keeps leading zeros, which carry the value, before the trailing
    // ones are removed: 5000000 ns becomes "005000000" and then "005".
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

}  // namespace velmora::database
