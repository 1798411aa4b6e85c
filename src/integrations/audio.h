// Audio triggers: the description of one play on the audio service (a stored file, a
// template of the service or spoken text), how it is completed, cleaned and played,
// which triggers a finished match sets off, and the audio match counter that numbers
// the matches with a winner.
//
// The functions keep no state. AudioCounter guards itself; any thread may use it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "base/value.h"
#include "integrations/outside.h"

namespace velmora::integrations {

// A copy of the trigger (none: an empty one) with every missing key of a trigger
// added with its default; keys present, even null, stay.
base::Map normalizeAudioTrigger(const base::Value* trigger);
// Whether the trigger names something to play: "tts" a text, "template" a template,
// anything else a file.
bool audioTriggerHasTarget(const base::Map& trigger);
// The trigger's "delay_seconds" when it is a JSON number, else the fallback; limited
// to 0 .. 3600 s, fractions kept.
base::Duration audioDelay(const base::Map& trigger, base::Duration fallback);
// The speech body: "text" (with "{match}" replaced when the match number is above 0),
// "use_intro", and "voice", "model", "style" when not blank.
base::Map ttsPlayPayload(const base::Map& trigger, int64_t matchNumber);
// The operator's warning about audio settings that can never play; "" when none.
std::string customEndAudioWarning(const base::Map& settings);

// A clock time "H:MM" or "H:MM:SS".
struct ClockTime {
  int hours = 0, minutes = 0, seconds = 0;
};
std::optional<ClockTime> parseAudioTime(std::string_view text);

// Cleans audio settings in place: no trigger loops, list entries that are not
// objects go, scheduled plays without a unique id, a valid time or a target go.
// True when anything changed.
bool sanitizeAudioValues(base::Map& settings);

// One play a finished match starts.
struct AudioPlay {
  base::Map trigger;
  base::Duration delay{};
  int64_t matchNumber = 0;
};
// The plays of match number n (a match with a winner): the match-end trigger, the
// entries of "triggers" for n and the custom end trigger when n is its last match.
std::vector<AudioPlay> matchEndPlays(const base::Map& settings, int64_t n);
// The play of a match without a winner, if its trigger is on.
std::optional<AudioPlay> rematchPlay(const base::Map& settings);

// What playing one trigger needs: the call to the audio service (address and key
// read at each call) and the wait for the delay.
struct AudioPlayer {
  OutsideCall call;
  BackgroundWait wait;
  // Whether the audio service's address and key are set (read after the delay).
  std::function<bool()> configured;
  base::LoggerPtr logger;
};
// Waits the delay, stops what plays (unless told not to) and plays the trigger under
// a time limit of its own (135 s for speech, else 30 s) that shutdown does not cut.
// The reply object goes with the result, also with an error when the service answered.
ExternalReply executeAudioTrigger(const AudioPlayer& player, const base::Map& trigger, base::Duration delay,
                                  int64_t matchNumber);

// The audio match counter and its file "audio_match_counter.json".
class AudioCounter {
 public:
  AudioCounter(std::filesystem::path path, base::LoggerPtr logger);
  // Restores the saved value when it is positive and was written between 5 minutes
  // ahead of now and 6 hours ago.
  void load(base::TimePoint now);
  int64_t value() const;
  // Adds one, saves and gives the new value.
  int64_t advance(base::TimePoint now);
  void reset(base::TimePoint now);

 private:
  void saveLocked(base::TimePoint now);

  const std::filesystem::path path_;
  base::LoggerPtr logger_;
  mutable std::mutex mu_;
  int64_t value_ = 0;
};

}  // namespace velmora::integrations
