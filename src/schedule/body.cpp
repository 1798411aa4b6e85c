/*
 * Turns JSON objects of loosely typed values into checked structs, or into the text of the first
 * rule they break. Each field is read and checked in turn with an early return, so the order of
 * the blocks decides which message a body with several faults gets. The forms of dates and times
 * are judged by the functions of schedule/datetime.h, and defaults are filled in here so that
 * callers get complete values.
 */
#include "schedule/body.h"

#include <fmt/format.h>

#include "base/convert.h"
#include "base/strings.h"
#include "schedule/datetime.h"

namespace velmora::schedule {

using base::Map;
using base::Value;

base::Result<ScheduleInput> ReadScheduleBody(const Map& body, base::TimePoint now, base::Zone zone) {
  // A text field: missing or null is empty; any other kind than text fails.
  auto text = [&](std::string_view key, std::string& out, bool trim) {
    const Value& v = base::member(body, key);
    // Null leaves out as it was, so a struct default survives a missing key.
    if (v.IsNull()) return true;
    if (!v.IsText()) return false;
    out = trim ? base::TrimSpace(v.AsText()) : v.AsText();
    return true;
  };

  ScheduleInput in;
  if (!text("scheduled_date", in.date, true)) return base::Fail("scheduled_date must be a string");
  // Runs after the trim, so a date of blanks also becomes today, and before the check below, so
  // the default is checked like a given date.
  if (in.date.empty()) in.date = TodayText(now, zone);
  switch (ReadScheduleDate(in.date)) {
    case DateReading::Date: break;
    case DateReading::OutOfRange: return base::Fail("scheduled_date must be a date from 0001-01-01 to 9999-12-31");
    case DateReading::NotADate: return base::Fail("scheduled_date must be YYYY-MM-DD");
  }

  if (!text("scheduled_time", in.time, true)) return base::Fail("scheduled_time must be a string");
  if (!text("playlist_name", in.playlist, true)) return base::Fail("playlist_name must be a string");
  // An empty time is no schedule time, so a missing scheduled_time fails here too. "21:00:00" also
  // fails, because seconds are not allowed by default.
  if (!IsScheduleTime(in.time) || in.playlist.empty())
    return base::Fail("scheduled_time must be HH:MM and playlist_name is required");

  if (!text("mode_label", in.mode_label, false)) return base::Fail("mode_label must be a string");

  if (const Value& v = base::member(body, "pre_apply_minutes"); !v.IsNull()) {
    auto [n, ok] = base::parseInteger(v);
    // Both ends pass: 0 and 1440 are accepted, -1 and 1441 are not.
    if (!ok || n < 0 || n > kMaxPreApplyMinutes)
      return base::Fail(fmt::format("pre_apply_minutes must be an integer from 0 to {}", kMaxPreApplyMinutes));
    in.pre_apply_minutes = n;
  }
  // kFlagNames, kFlagDefaults and in.flags are matched by index alone, so a new flag needs the
  // same position in all three. A body without "aim_assist" (index 3) gets flags[3] = 1.
  for (size_t i = 0; i < std::size(kFlagNames); ++i) {
    const Value& v = base::member(body, kFlagNames[i]);
    bool on = kFlagDefaults[i];
    if (!v.IsNull()) {
      auto [parsed, ok] = base::parseBoolean(v);
      if (!ok) return base::Fail(std::string(kFlagNames[i]) + " must be a boolean");
      on = parsed;
    }
    in.flags[i] = on ? 1 : 0;
  }
  // Without the key, enabled stays unset, which a caller can tell from an explicit 0.
  if (const Value& v = base::member(body, "enabled"); !v.IsNull()) {
    auto [on, ok] = base::parseBoolean(v);
    if (!ok) return base::Fail("enabled must be a boolean");
    in.enabled = on ? 1 : 0;
  }
  return in;
}

base::Result<ChatInput> ReadChatBody(const Map& body) {
  ChatInput in;
  auto [minutes, ok] = base::parseInteger(base::member(body, "minutes_before"));
  // A missing or unreadable number counts as 0 here, unlike pre_apply_minutes above, which fails.
  in.minutes_before = ok ? minutes : 0;
  in.send_time = base::textOrEmpty(base::member(body, "send_time"));
  if (!in.send_time.empty() && !IsScheduleTime(in.send_time)) return base::Fail("send_time must be HH:MM");
  if (in.send_time.empty() && in.minutes_before < 0) return base::Fail("minutes_before must be >= 0");

  // A list under "messages" wins even when it is empty: "message" is then not looked at and the
  // body fails for want of lines.
  if (const base::List* list = base::member(body, "messages").IfList()) {
    for (const Value& v : *list)
      if (std::string line = base::textOrEmpty(v); !line.empty()) in.lines.push_back(std::move(line));
  } else {
    for (const auto& part : base::Split(base::textOrEmpty(base::member(body, "message")), "\n"))
      if (std::string line = base::TrimSpace(part); !line.empty()) in.lines.push_back(std::move(line));
  }
  if (in.lines.empty()) return base::Fail("message is required");
  return in;
}

}  // namespace velmora::schedule
