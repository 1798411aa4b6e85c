/*
 * Turns custom records and build input into uniform match items and scheduled plays, and decides
 * which stored entries a custom owns. Clocks of items and plays both go through
 * normalizeCustomClock, so they compare as equal texts. A play is made by scheduledAudioMap and
 * then given its final date and time by setScheduledAudioDate. Ownership of rows hangs on the
 * prefix of name and " - ", which customOwnsModeLabel, customModeLabel and ownedModeLabelParams
 * each build and must keep identical.
 */
#include "timetable/custom_schedule.h"

#include <map>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/convert.h"
#include "base/strings.h"
#include "schedule/datetime.h"

namespace velmora::timetable {

using base::List;
using base::Map;
using base::Value;

namespace {

// The neighbours of a clock may not be digits, so "120:30" and "20:305" give nothing, while
// "20:40:15" is read as 20:40.
const RE2& clockPattern() {
  static const RE2 re("(?:^|[^0-9])([01]?[0-9]|2[0-3]):([0-5][0-9])(?:[^0-9]|$)");
  return re;
}
// The number is required and 第 is optional: "第2試合" and "2 match" both capture "2".
const RE2& matchNumberPattern() {
  static const RE2 re("(?i)(?:第\\s*)?([0-9]+)\\s*(?:マッチ|match|試合|戦)");
  return re;
}

// The first clock of a line as "HH:MM".
std::optional<std::string> firstClock(const std::string& line) {
  std::string hour, minute;
  if (!RE2::PartialMatch(line, clockPattern(), &hour, &minute)) return std::nullopt;
  // The pattern allows at most two hour digits, so stoi cannot fail; "9:05" becomes "09:05".
  return fmt::format("{:02}:{}", std::stoi(hour), minute);
}

// Rules are often typed with full-width colons, which the clock pattern does not match.
std::string halfWidthColons(std::string_view s) { return base::ReplaceAll(s, "：", ":"); }

constexpr std::string_view kStartLabel = "開始";
constexpr int64_t kMaxSecondsBefore = 31'622'400;  // 366 days

}  // namespace

// Entries from "match_times" are returned as they stand, with their clocks unchecked;
// normalizeCustomMatchItems drops the invalid ones.
std::vector<Map> extractCustomMatchTimes(const Map& custom) {
  std::vector<Map> given = base::anyMapSlice(base::member(custom, "match_times"));
  if (!given.empty()) return given;

  std::vector<Map> out;
  // Holds indexes rather than pointers, since out may move its elements as it grows.
  std::map<std::string, size_t, std::less<>> seen;  // clock -> index in out
  const Value& rules = base::member(custom, "rules");
  if (rules.IsText()) {
    for (const std::string& line : base::Split(halfWidthColons(rules.AsText()), "\n")) {
      auto clock = firstClock(line);
      if (!clock) continue;
      std::string number;
      std::string label = RE2::PartialMatch(line, matchNumberPattern(), &number) ? number + "マッチ"
                                                                                  : std::string(kStartLabel);
      if (auto it = seen.find(*clock); it != seen.end()) {
        Map& entry = out[it->second];
        // A numbered label replaces the generic one but never another number: "20:00 開始" followed
        // by "第1試合 20:00" leaves one entry, labelled "1マッチ".
        if (label != kStartLabel && base::textMember(entry, "label") == kStartLabel) entry["label"] = label;
        continue;
      }
      seen.emplace(*clock, out.size());
      out.push_back(Map{{"time", *clock}, {"label", label}, {"source", "rules"}});
    }
  }
  if (!out.empty()) return out;
  const Value& eventTime = base::member(custom, "event_time");
  if (eventTime.IsText()) {
    if (auto clock = firstClock(halfWidthColons(eventTime.AsText())))
      out.push_back(Map{{"time", *clock}, {"label", std::string(kStartLabel)}, {"source", "event_time"}});
  }
  return out;
}

std::optional<std::string> normalizeCustomClock(std::string_view text) {
  std::vector<std::string> parts = base::Split(base::TrimSpace(text), ":");
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  // Starts at zero, so a text of two parts has 0 seconds and "20:00" and "20:00:00" give the same
  // result.
  int64_t v[3] = {0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    auto n = base::ParseInt64(parts[i]);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  if (v[0] < 0 || v[0] > 23 || v[1] < 0 || v[1] > 59 || v[2] < 0 || v[2] > 59) return std::nullopt;
  if (v[2] == 0) return fmt::format("{:02}:{:02}", v[0], v[1]);
  return fmt::format("{:02}:{:02}:{:02}", v[0], v[1], v[2]);
}

std::vector<Map> normalizeCustomMatchItems(const List* primary, const List& fallback, bool usePrimary) {
  // An existing but empty primary list is used as it is and gives no items; only a missing one
  // leads to the fallback.
  const List& source = usePrimary && primary ? *primary : fallback;
  std::vector<Map> out;
  std::set<std::pair<int64_t, std::string>> kept;
  for (size_t p = 0; p < source.size(); ++p) {
    const Value& element = source[p];
    Map item;
    if (const Map* m = element.IfMap()) item = *m;
    else if (element.IsText()) item = Map{{"time", element.AsText()}};
    else continue;
    if (const Value* enabled = base::findMember(item, "enabled"); enabled && !base::booleanDefault(*enabled, true))
      continue;
    auto clock = normalizeCustomClock(base::textOrEmpty(base::member(item, "time")));
    if (!clock) continue;
    auto [parsed, ok] = base::parseInteger(base::member(item, "match_number"));
    // Counting dropped elements keeps numbers tied to positions: in ["x", "20:00"] the second
    // element is match 2.
    int64_t number = ok ? parsed : static_cast<int64_t>(p + 1);
    // The normalised clock is compared, so "9:00" and "09:00" under one number are repeats and the
    // first stays. Two equal texts without numbers both stay, as their positions differ.
    if (!kept.emplace(number, *clock).second) continue;
    item["match_number"] = number;
    item["time"] = *clock;
    if (base::textOrEmpty(base::member(item, "label")).empty()) item["label"] = fmt::format("{}マッチ", number);
    out.push_back(std::move(item));
  }
  return out;
}

Map scheduledAudioMap(std::string_view id, std::string_view time, std::string_view label, const Map& trigger,
                      std::string_view customName) {
  Map entry{{"id", std::string(id)},
            {"enabled", true},
            {"time", std::string(time)},
            {"label", std::string(label)},
            {"loop", false},
            {"stop_before_play", base::booleanDefault(base::member(trigger, "stop_before_play"), true)},
            {"use_intro", base::booleanDefault(base::member(trigger, "use_intro"), true)},
            {"source_custom", std::string(customName)}};
  // Only these keys are copied, so timing fields of the trigger such as "minutes_before" do not
  // reach the stored play.
  for (std::string_view key :
       {"play_type", "filename", "template_id", "tts_text", "tts_voice", "tts_model", "tts_style"})
    entry[std::string(key)] = base::member(trigger, key);
  return entry;
}

// The entry is written only after the last check, so a failure leaves it unchanged.
base::Status setScheduledAudioDate(Map& entry, std::string_view date, std::string_view clock, int64_t secondsBefore) {
  auto normalized = normalizeCustomClock(clock);
  if (!normalized) return base::Fail(fmt::format("音声予約の時刻が不正です: {}", clock));
  // The date and the sound's own date hold within 0001-01-01 to 9999-12-31, whatever
  // the seconds before.
  auto outOfRange = [&] {
    return base::Fail(fmt::format("音声予約の日付が 0001-01-01～9999-12-31 の範囲外になります: {} {}", date, clock));
  };
  auto moment = schedule::parseScheduleDateTime(date, *normalized);
  if (!moment) {
    // A well-formed date outside the supported years gets the range message rather than the one
    // about the format.
    if (schedule::ReadScheduleDate(base::TrimSpace(date)) == schedule::DateReading::OutOfRange) return outOfRange();
    return base::Fail(fmt::format("音声予約の日付は YYYY-MM-DD で指定してください: {}", date));
  }
  if (secondsBefore < 0) secondsBefore = 0;
  if (secondsBefore > kMaxSecondsBefore) return base::Fail("開始前音声の時間指定が大きすぎます");
  // Date and time are both taken from the shifted moment, so the day may change: 2026-05-02 00:05
  // less 600 seconds is 2026-05-01 23:55:00.
  base::Seconds at = *moment - std::chrono::seconds(secondsBefore);
  auto day = schedule::ScheduleDateOf(at);
  if (!day) return outOfRange();
  entry["scheduled_date"] = *day;
  entry["time"] = base::FormatTime(at, "%H:%M:%S");
  return {};
}

std::vector<Map> filterCustomOwned(const std::vector<Map>& entries, std::string_view customName) {
  std::vector<Map> out;
  for (const Map& e : entries)
    if (base::textOrEmpty(base::member(e, "source_custom")) != customName) out.push_back(e);
  return out;
}

bool customOwnsModeLabel(std::string_view modeLabel, std::string_view customName) {
  // The separator is part of the comparison, which keeps "cupx - a" from counting as a row of
  // "cup".
  return modeLabel == customName || modeLabel.starts_with(std::string(customName) + " - ");
}

std::string customModeLabel(std::string_view label, std::string_view customName) {
  std::string prefix = std::string(customName) + " - ";
  // Makes a second call harmless: "Trios" becomes "cup - Trios", which then stays as it is.
  if (label.starts_with(prefix)) return std::string(label);
  return prefix + std::string(label);
}

std::vector<Value> ownedModeLabelParams(std::string_view customName) {
  std::string prefix = std::string(customName) + " - ";
  // The order follows the three placeholders of kOwnedModeLabelSQL: the name for the equality,
  // then the prefix once for its length and once for the comparison.
  return {Value(std::string(customName)), Value(prefix), Value(prefix)};
}

}  // namespace velmora::timetable
