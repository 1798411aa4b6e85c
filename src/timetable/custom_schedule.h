// The pieces of a custom's timetable: the match times read from the custom record of
// the custom-management service, the match items of a build, clock texts, and the
// scheduled plays and ownership marks the custom schedule builder writes.
//
// Everything a build creates belongs to the custom: schedule rows by their mode
// label (the custom's name, or the name followed by " - " and more), plays and
// match-end triggers by their "source_custom". Building again for the same custom
// replaces only what it owns.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "base/value.h"

namespace velmora::timetable {

// The custom's match times: its "match_times" objects when it has any; else one entry
// {"time", "label", "source": "rules"} per distinct clock found in its "rules" text;
// else {"time", "label": "開始", "source": "event_time"} from its "event_time"; else none.
std::vector<base::Map> extractCustomMatchTimes(const base::Map& custom);

// A clock text: "H:M" or "H:M:S" with decimal parts (hours 0..23, minutes and seconds
// 0..59) as "HH:MM", or "HH:MM:SS" when the seconds are not 0. nullopt when invalid.
std::optional<std::string> normalizeCustomClock(std::string_view text);

// The match items of a build: the primary list when usePrimary is set and it exists,
// else the fallback. Texts become {"time": text}; disabled items and items without a
// valid clock are dropped; "match_number" defaults to the position (from 1, counting
// every element); repeats of the same number and clock are dropped; a blank "label"
// becomes "<number>マッチ".
std::vector<base::Map> normalizeCustomMatchItems(const base::List* primary, const base::List& fallback, bool usePrimary);

// A new scheduled play: "id", "enabled" true, "time", "label", the play keys of the
// completed trigger as they stand, "loop" false, "stop_before_play" and "use_intro"
// (default true), "source_custom".
base::Map scheduledAudioMap(std::string_view id, std::string_view time, std::string_view label,
                            const base::Map& trigger, std::string_view customName);

// Sets the play's "scheduled_date" and "time" (HH:MM:SS) to the local moment of date
// and clock moved back by seconds (negative counts as 0, at most 366 days).
base::Status setScheduledAudioDate(base::Map& entry, std::string_view date, std::string_view clock,
                                   int64_t secondsBefore);

// The objects whose trimmed "source_custom" is not the custom's name, in order.
std::vector<base::Map> filterCustomOwned(const std::vector<base::Map>& entries, std::string_view customName);

// Whether a schedule row's mode label marks it as the custom's: equal to the name, or
// beginning with the name followed by " - " (compared byte for byte).
bool customOwnsModeLabel(std::string_view modeLabel, std::string_view customName);
// The label a build writes: the label itself when it already carries the mark, else
// the name, " - " and the label.
std::string customModeLabel(std::string_view label, std::string_view customName);

// The SQL condition on match_schedules.mode_label for the rows of one custom, with
// the parameters it binds (no pattern matching: "%" and "_" in a name are plain).
inline constexpr std::string_view kOwnedModeLabelSQL =
    "(mode_label = ? OR substr(mode_label, 1, length(?)) = ?)";
std::vector<base::Value> ownedModeLabelParams(std::string_view customName);

}  // namespace velmora::timetable
