// The rules for a schedule and for chat lines as the dashboard sends them: JSON
// objects whose values may be of any type. Each rule broken gives its English text,
// which the routes answer with 400; the first broken rule wins, in the order below.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "base/value.h"

namespace velmora::schedule {

inline constexpr int64_t kMaxPreApplyMinutes = 1440;

// The lobby flags in their order, with their defaults.
inline constexpr const char* kFlagNames[] = {"admin_chat", "team_rename", "self_assign", "aim_assist", "anon_mode"};
inline constexpr bool kFlagDefaults[] = {false, false, true, true, false};

struct ScheduleInput {
  std::string date;        // "YYYY-MM-DD"; today when not given
  std::string time;        // "H:MM" or "HH:MM"
  std::string playlist;    // trimmed, not empty
  std::string mode_label;  // as given
  int64_t pre_apply_minutes = 2;
  int flags[5] = {0, 0, 1, 1, 0};  // in the order of kFlagNames, 0 or 1
  std::optional<int> enabled;      // 0 or 1 when given
};

// A schedule body: scheduled_date, scheduled_time and playlist_name, mode_label,
// pre_apply_minutes (0..1440), the five flags, enabled. `now` gives today's date.
base::Result<ScheduleInput> ReadScheduleBody(const base::Map& body, base::TimePoint now,
                                             base::Zone zone = base::Zone::Local);

struct ChatInput {
  int64_t minutes_before = 0;      // as given (negative only with a send time)
  std::string send_time;           // "" or "H:MM"/"HH:MM"
  std::vector<std::string> lines;  // trimmed, none blank, at least one
};

// A chat body: minutes_before, send_time, and "messages" (a list) or "message" (lines).
base::Result<ChatInput> ReadChatBody(const base::Map& body);

}  // namespace velmora::schedule
