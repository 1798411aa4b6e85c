// One build of a custom's timetable: match schedule rows, timed plays, match-end
// triggers and the custom end trigger, all checked first (planCustomSchedule) and then
// written together (writeCustomSchedule): the rows in one database transaction whose
// last step replaces the audio-trigger settings, so that either everything is stored
// or nothing is.
//
// Thread safety: the functions keep no state.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"

namespace velmora::database {
class DB;
}

namespace velmora::timetable {

// What the build needs from the audio side.
struct TriggerHooks {
  // A copy of the trigger (none: an empty one) with every missing key defaulted.
  std::function<base::Map(const base::Value*)> normalize;
  // Whether a completed trigger names something to play.
  std::function<bool(const base::Map&)> hasTarget;
};

// One schedule row to write.
struct ScheduleItem {
  base::Map match;  // the normalised match item
  std::string date;
  std::string playlist;
  std::string modeLabel;
  int64_t preApplyMins = 0;
};

struct BuildPlan {
  std::string customName;
  base::Map custom;  // the record with "name" and "match_times"
  base::List times;  // {"time", "label"} per match item
  std::vector<ScheduleItem> items;
  bool replaceSchedules = false;  // delete the custom's earlier rows first
  int adminChat = 0, teamRename = 0, selfAssign = 1, aimAssist = 1, anonMode = 0;
  base::Map audio;  // the new audio-trigger settings
  base::List createdPlays;
  base::List createdTriggers;
  base::Map customEndTrigger;
};

// A refusal: the status and the operator's text.
struct Refusal {
  int status = 400;
  std::string error;
};

// Checks the whole build against the custom record and an unmasked copy of the
// audio-trigger settings; stamp (Unix milliseconds) goes into every new play id. The
// first failing check, in build order, is the refusal.
std::expected<BuildPlan, Refusal> planCustomSchedule(const base::Map& body, std::string_view customName,
                                                     const base::Map& customRecord, const base::Map& audioSettings,
                                                     int64_t stamp, const TriggerHooks& hooks);

// Writes the plan in one transaction: the custom's earlier rows and their chat lines
// deleted (when asked), the new rows inserted, then replaceAudio() stores the new
// audio settings as the last step. When the transaction fails after replaceAudio
// succeeded, restoreAudio() puts the previous settings back. Gives the created
// schedules ({"id", "scheduled_date", "date", "time", "match_number",
// "playlist_name", "mode_label", "pre_apply_minutes"} each) or the error.
base::Result<base::List> writeCustomSchedule(const base::Context& ctx, database::DB& db, const BuildPlan& plan,
                                             const std::function<base::Status()>& replaceAudio,
                                             const std::function<void()>& restoreAudio);

// The success reply of a build.
base::Map customScheduleReply(const BuildPlan& plan, base::List createdSchedules);

}  // namespace velmora::timetable
