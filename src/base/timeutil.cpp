/*
 * Converts between moments and their texts, and supplies a current time that can be replaced.
 * Formatting goes through Split, which breaks a moment into calendar fields, nanoseconds and a
 * zone offset for the writers to read. Parsing runs the other way: Digits picks out fixed-width
 * numbers, SecondsOf checks them and makes epoch seconds, and TimePointOf narrows those to a
 * TimePoint. ParseDateTime stops before that narrowing, so it reaches years a TimePoint cannot
 * hold.
 */
#include "base/timeutil.h"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"

namespace velmora::base {

namespace {
std::mutex g_now_mu;
std::function<TimePoint()> g_now;

struct Parts {
  std::tm tm{};
  long nanos = 0;
  int offset = 0;  // seconds east of UTC
};

Parts Split(int64_t secs, long frac, Zone zone) {
  Parts p;
  std::time_t tt = static_cast<std::time_t>(secs);
  if (zone == Zone::UTC) {
    gmtime_r(&tt, &p.tm);
  } else {
    localtime_r(&tt, &p.tm);
    p.offset = static_cast<int>(p.tm.tm_gmtoff);
  }
  p.nanos = frac;
  return p;
}

Parts Split(TimePoint t, Zone zone) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so a moment before 1970 can leave a negative remainder, and
  // one second is borrowed: -1 ns gives secs 0 and frac -1, which become -1 and 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  return Split(secs, frac, zone);
}

std::string ZoneText(const Parts& p, Zone zone) {
  // A zero offset is written "Z" whatever the zone's name.
  if (zone == Zone::UTC || p.offset == 0) return "Z";
  int off = p.offset;
  // The sign is taken before dividing because the hours can lose it: -1800 seconds has zero whole
  // hours yet must read "-00:30".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}
}  // namespace

TimePoint Now() {
  {
    std::lock_guard lk(g_now_mu);
    // The replacement runs with the lock held, so it must not call Now or SetNowForTesting itself.
    if (g_now) return g_now();
  }
  return std::chrono::system_clock::now();
}

void SetNowForTesting(std::function<TimePoint()> now) {
  std::lock_guard lk(g_now_mu);
  g_now = std::move(now);
}

int64_t UnixSeconds(TimePoint t) {
  // Flooring keeps a moment before 1970 in its own second: -0.5 s gives -1, where a plain cast
  // would give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t UnixMillis(TimePoint t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
TimePoint FromUnixSeconds(int64_t s) { return TimePoint(std::chrono::seconds(s)); }
TimePoint FromUnixNanos(int64_t ns) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

int LocalOffsetSeconds(TimePoint t) { return Split(t, Zone::Local).offset; }

std::string FormatRFC3339(TimePoint t, Zone zone, Fraction frac) {
  Parts p = Split(t, zone);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                                p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  switch (frac) {
    case Fraction::None: break;
    case Fraction::Millis: out += fmt::format(".{:03}", p.nanos / 1000000); break;
    case Fraction::NanosFixed: out += fmt::format(".{:09}", p.nanos); break;
    case Fraction::NanosTrimmed:
      // Padding to nine digits before trimming keeps leading zeros: 50000000 ns becomes
      // "050000000", then ".05". A whole second gets no point.
      if (p.nanos) {
        std::string f = fmt::format("{:09}", p.nanos);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += "." + f;
      }
      break;
  }
  return out + ZoneText(p, zone);
}

// English names whatever the process locale, as HTTP dates want them.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {
std::string Format(const Parts& p, std::string_view layout, Zone zone) {
  std::string out;
  for (size_t i = 0; i < layout.size(); ++i) {
    // A percent sign that ends the layout is copied as it stands, which also keeps the ++i below
    // in range.
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out += layout[i];
      continue;
    }
    char c = layout[++i];
    switch (c) {
      case 'Y': out += fmt::format("{:04}", p.tm.tm_year + 1900); break;
      case 'm': out += fmt::format("{:02}", p.tm.tm_mon + 1); break;
      case 'd': out += fmt::format("{:02}", p.tm.tm_mday); break;
      case 'H': out += fmt::format("{:02}", p.tm.tm_hour); break;
      case 'M': out += fmt::format("{:02}", p.tm.tm_min); break;
      case 'S': out += fmt::format("{:02}", p.tm.tm_sec); break;
      case 'N': out += fmt::format("{:09}", p.nanos); break;
      case 'L': out += fmt::format("{:03}", p.nanos / 1000000); break;
      case 'a': out += kDays[p.tm.tm_wday % 7]; break;
      case 'b': out += kMonths[p.tm.tm_mon % 12]; break;
      case 'z': out += ZoneText(p, zone); break;
      case 'Z': out += zone == Zone::UTC ? "UTC" : (p.tm.tm_zone ? p.tm.tm_zone : ""); break;
      case '%': out += '%'; break;
      default:
        out += '%';
        out += c;
    }
  }
  return out;
}
}  // namespace

std::string FormatTime(TimePoint t, std::string_view layout, Zone zone) { return Format(Split(t, zone), layout, zone); }

// Hands the seconds straight to Split, so years outside the range of a TimePoint can still be
// written.
std::string FormatTime(Seconds t, std::string_view layout, Zone zone) {
  return Format(Split(t.time_since_epoch().count(), 0, zone), layout, zone);
}

namespace {
// Reads exactly n ASCII digits, with no sign or spaces. The length is checked before any character
// is read; on failure v may be unset or hold part of the number.
bool Digits(std::string_view s, size_t pos, size_t n, int& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

// The moment of the fields in whole seconds.
std::optional<int64_t> SecondsOf(int y, int mo, int d, int h, int mi, int sec, Zone zone, std::optional<int> offset) {
  // Ranges are checked first because timegm and mktime normalize what they are given, turning
  // month 13 into the next January. A month's real length is settled after the conversion.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  std::time_t tt;
  if (offset || zone == Zone::UTC) {
    tt = timegm(&tm);
    // The fields were read as UTC, so an eastern offset is taken away: 10:00 at +09:00 less 32400
    // seconds is 01:00 UTC.
    if (offset) tt -= *offset;
  } else {
    // A negative value makes mktime decide from the zone's rules whether daylight saving applies.
    tm.tm_isdst = -1;
    tt = mktime(&tm);
  }
  if (tm.tm_mday != d) return std::nullopt;  // e.g. February 30th rolled over
  return static_cast<int64_t>(tt);
}

// The same moment with its fraction as a TimePoint; nullopt outside the years it holds.
std::optional<TimePoint> FromFields(int y, int mo, int d, int h, int mi, int sec, long nanos, Zone zone,
                                    std::optional<int> offset) {
  auto secs = SecondsOf(y, mo, d, h, mi, sec, zone, offset);
  if (!secs) return std::nullopt;
  auto t = TimePointOf(Seconds(std::chrono::seconds(*secs)));
  if (!t) return std::nullopt;
  return *t + std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos));
}

// The fields of "YYYY-MM-DD HH:MM[:SS]" or "YYYY-MM-DDTHH:MM[:SS]".
bool ReadDateTime(std::string_view s, int& y, int& mo, int& d, int& h, int& mi, int& sec) {
  sec = 0;
  // The two lengths are the forms without and with seconds. Requiring one of them rules out
  // trailing text and keeps the fixed positions below inside the string.
  if (s.size() != 16 && s.size() != 19) return false;
  if (!Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' || !Digits(s, 8, 2, d) ||
      (s[10] != 'T' && s[10] != ' ') || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi))
    return false;
  return s.size() == 16 || (s[16] == ':' && Digits(s, 17, 2, sec));
}
}  // namespace

Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time {}: not RFC 3339", Quote(s))); };
  int y, mo, d, h, mi, sec;
  // The shortest full form is 19 characters of date and time plus "Z". The size test precedes the
  // first direct index, so short input is refused, not overread.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec))
    return bad();
  size_t i = 19;
  long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    long scale = 100000000;
    // Each digit is worth a tenth of the one before: ".25" adds 200000000 and 50000000. Digits
    // past the ninth are consumed but dropped, so the fraction is cut, not rounded.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start < 9) nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  if (i >= s.size()) return bad();
  std::optional<int> offset;
  if (s[i] == 'Z' || s[i] == 'z') {
    offset = 0;
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, om))
      return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  auto t = FromFields(y, mo, d, h, mi, sec, nanos, Zone::UTC, offset);
  if (!t) return bad();
  return *t;
}

Result<Seconds> ParseDateTime(std::string_view s, Zone zone) {
  auto bad = [&] { return Fail(Errorf("parsing time {}: expected YYYY-MM-DD HH:MM[:SS]", Quote(s))); };
  int y, mo, d, h, mi, sec;
  if (!ReadDateTime(s, y, mo, d, h, mi, sec)) return bad();
  auto t = SecondsOf(y, mo, d, h, mi, sec, zone, std::nullopt);
  if (!t) return bad();
  return Seconds(std::chrono::seconds(*t));
}

std::optional<TimePoint> TimePointOf(Seconds t) {
  // A second short of either end, so that a fraction added to the moment still fits.
  using D = TimePoint::duration;
  // With nanosecond ticks the largest TimePoint is about 9223372036.85 s, so kMax is 9223372035.
  // The range check must come before the conversion, whose multiplication into ticks could
  // overflow.
  constexpr int64_t kMin = std::chrono::floor<std::chrono::seconds>(D::min()).count() + 1;
  constexpr int64_t kMax = std::chrono::floor<std::chrono::seconds>(D::max()).count() - 1;
  int64_t secs = t.time_since_epoch().count();
  if (secs < kMin || secs > kMax) return std::nullopt;
  return TimePoint(std::chrono::seconds(secs));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // The lowest int64_t has no positive counterpart, so 1 is added before negating and again once
  // the value is unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto trim = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = trim(fmt::format("{}.{:03}", u / 1000, u % 1000)) + "µs";
  } else if (u < 1000000000) {
    out = trim(fmt::format("{}.{:06}", u / 1000000, u % 1000000)) + "ms";
  } else {
    // Built from the right, and lower units stay even at zero: 3600 s gives "0s", then "0m0s",
    // then "1h0m0s".
    uint64_t secs = u / 1000000000, frac = u % 1000000000;
    std::string s = trim(fmt::format("{}.{:09}", secs % 60, frac)) + "s";
    uint64_t mins = secs / 60;
    if (mins) {
      s = std::to_string(mins % 60) + "m" + s;
      if (mins / 60) s = std::to_string(mins / 60) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

}  // namespace velmora::base
