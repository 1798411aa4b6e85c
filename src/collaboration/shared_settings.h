// The shared settings document: what the operators of one custom share through the
// collaboration service (point settings, item-point candidates, lobby, automatic
// camera, roster and schedule), its checks and its canonical form, and the Japan
// Standard Time wall-clock texts in which the document carries schedule times.
//
// Pure functions; safe from any thread (local-zone conversions follow TZ).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/value.h"

namespace velmora::collaboration {

// The encoded document may be at most this long.
inline constexpr size_t kMaxSharedSettingsBytes = 131072;

// Checks a document (any JSON-like value) rule by rule and gives its canonical form: a
// plain JSON object (numbers as doubles) with the point settings in their canonical
// encoding and empty parts left out; or the message of the first rule broken.
base::Result<base::Map> validateSharedSettings(const base::Value& doc);

// A schedule date and time.
struct WallClock {
  std::string date;  // "YYYY-MM-DD"
  std::string time;  // "HH:MM"
};

// A local schedule row's date ("YYYY-MM-DD") and time ("H:MM" or "HH:MM", no
// seconds) in this PC's zone, as the same moment in Japan Standard Time (+9 hours).
base::Result<WallClock> localToJST(std::string_view date, std::string_view time);
// A Japan Standard Time date and time as the same moment in this PC's zone.
base::Result<WallClock> jstToLocal(std::string_view date, std::string_view time);

}  // namespace velmora::collaboration
