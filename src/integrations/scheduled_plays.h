// Scheduled plays: audio triggers that play at a local clock time, every day or on
// one date, each at most once per id and calendar day within 5 seconds after its
// time; and the speech of "tts" plays prepared on the audio service from 300 seconds
// ahead, with a state per preparation ("preparing", "ready", "failed" and a retry 30
// seconds after a failure).
//
// ScheduledPlays holds the memory of fired plays and the preparation states and makes
// the decisions of one check from the settings and a tick time given by the caller;
// the caller runs the plays and the preparations (on tasks of its own) and reports
// each preparation's outcome back.
//
// Thread safety: every method may be called from any thread; one lock guards the
// state and is never held while calling the hooks.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"
#include "base/value.h"

namespace velmora::integrations {

inline constexpr std::chrono::seconds kPrepareLead{300};
inline constexpr std::chrono::seconds kPrepareDeadline{180};
inline constexpr std::chrono::seconds kPrepareRetry{30};
inline constexpr std::chrono::seconds kFireWindow{5};
inline constexpr std::string_view kPrepareFailedText = "読み上げ音声の生成に失敗しました";

// The moment of a play: on its "scheduled_date" when set, else (only for plays not
// made by a custom) the next occurrence of its "time" after now. nullopt without a
// valid time or date.
std::optional<base::TimePoint> scheduledAudioTime(const base::Map& play, base::TimePoint now);

// The key of one preparation: id, the moment (RFC 3339 with offset) and the body's
// JSON text with sorted keys, joined by "|".
std::string ttsPrepareKey(std::string_view id, base::TimePoint moment, const base::Map& body);

struct PrepareState {
  std::string id, label;
  base::TimePoint scheduledAt{}, updatedAt{}, nextRetry{};
  std::string status;  // "preparing", "ready", "failed"
  std::string error;
  bool cached = false;
};

// One preparation to start: POST the body to the audio service, then report with
// finishPrepare under the key.
struct PrepareJob {
  std::string key;
  std::string id;
  base::TimePoint moment{};
  base::Map body;
};

// What the check needs from the audio side.
struct PlayHooks {
  // Whether the play names something to play.
  std::function<bool(const base::Map&)> hasTarget;
  // The speech body of a "tts" play without its "use_intro" (text, voice, model, style).
  std::function<base::Map(const base::Map&)> prepareBody;
};

// The decisions of one check.
struct CheckOutcome {
  std::vector<base::Map> fire;         // copies of the plays to start now ("loop" false)
  std::vector<PrepareJob> prepare;     // preparations to start now
};

class ScheduledPlays {
 public:
  // One check at tick time t with the audio settings: nothing unless "enabled" is true.
  CheckOutcome check(const base::Value& settings, base::TimePoint t, const PlayHooks& hooks);

  // The preparation of one play when one is due (a "tts" play 0 < moment-now <= 300 s
  // with a non-empty text, no state under its key or a failed one past its retry).
  std::optional<PrepareJob> maybePrepare(const base::Map& play, base::TimePoint now, const PlayHooks& hooks);
  // The outcome of a preparation: an error text (failed, retry in 30 s) or ready.
  void finishPrepare(const std::string& key, std::optional<std::string> error, bool cached, base::TimePoint now);
  // Removes a state whose task could not start.
  void dropPrepare(const std::string& key);

  // The states sorted by their moment, as reply elements {"id", "label", "status",
  // "error", "cached", "scheduled_at", "updated_at"} (local times without zone).
  base::List snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> fired_;  // play id -> day it fired
  std::map<std::string, PrepareState, std::less<>> prepared_;
};

}  // namespace velmora::integrations
