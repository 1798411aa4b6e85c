/*
 * Turns a request for a custom event into match schedule rows, timed sounds and match-end
 * triggers, and stores them together. The planning step only computes: it works on copies of the
 * custom's record and the audio settings, and returns a refusal at the first input it cannot use.
 * The writing step takes the finished plan, replaces the rows in one database transaction and
 * calls back to save the audio settings before that transaction ends. The reply is then built from
 * the same plan plus the rows with their new ids. Planning must therefore succeed before anything
 * is written.
 */
#include "timetable/custom_build.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/convert.h"
#include "base/strings.h"
#include "database/database.h"
#include "schedule/datetime.h"
#include "timetable/custom_schedule.h"

namespace velmora::timetable {

using base::List;
using base::Map;
using base::Value;

namespace {

const Value& at(const Map& m, std::string_view key) { return base::member(m, key); }

// The default applies both to a missing key and, through booleanDefault, to a value that does not
// read as a boolean.
bool flag(const Map& body, std::string_view key, bool def) {
  const Value* v = base::findMember(body, key);
  return v ? base::booleanDefault(*v, def) : def;
}

// "enabled" of an audio object read as true only when it says so.
bool enabledObject(const Value& v) { return v.IsMap() && base::booleanDefault(at(v.AsMap(), "enabled"), false); }

// The refusals in this file all use the default status 400, as each concerns the content of the
// request.
std::unexpected<Refusal> refuse(std::string text, int status = 400) {
  return std::unexpected(Refusal{status, std::move(text)});
}

// Takes the maps by value and empties that copy, so a caller that passes a named vector can go on
// using it, as the planning does with the custom's times.
List toList(std::vector<Map> maps) {
  List out;
  for (auto& m : maps) out.emplace_back(std::move(m));
  return out;
}

}  // namespace

// Steps run in dependency order: the matches first, then their rows, sounds and triggers, which
// all draw on the same item list. A refusal discards the whole plan, so callers never get one that
// is half filled. The stamp becomes part of the ids of the created sounds and so has to differ
// between builds whose sounds live side by side.
std::expected<BuildPlan, Refusal> planCustomSchedule(const Map& body, std::string_view customName,
                                                     const Map& customRecord, const Map& audioSettings, int64_t stamp,
                                                     const TriggerHooks& hooks) {
  BuildPlan plan;
  plan.customName = std::string(customName);
  plan.custom = customRecord;
  plan.custom["name"] = plan.customName;
  std::vector<Map> customTimes = extractCustomMatchTimes(plan.custom);
  plan.custom["match_times"] = toList(customTimes);
  // Refers into plan.custom and is read by the date lookups further down, so that record must not
  // lose or change this field in between.
  const Value& eventDate = at(plan.custom, "event_date");

  // The source of the matches.
  const Value& matchItems = at(body, "match_items");
  const Value& times = at(body, "times");
  std::vector<Map> items;
  // The kind of the value decides, not its length: an empty match_items list is still taken as the
  // source, while an empty times list falls through to the times of the custom's record.
  if (matchItems.IsList()) {
    items = normalizeCustomMatchItems(&matchItems.AsList(), {}, true);
  } else if (times.IsList() && !times.AsList().empty()) {
    items = normalizeCustomMatchItems(&times.AsList(), {}, true);
  } else {
    List fallback = toList(customTimes);
    items = normalizeCustomMatchItems(nullptr, fallback, false);
  }
  const Value& audioPlays = at(body, "audio_plays");
  bool hasTimedSounds = audioPlays.IsList() && !audioPlays.AsList().empty();
  // A request without matches may still go on if it brings timed sounds; the match loops below
  // then simply do nothing.
  if (items.empty() && !hasTimedSounds) return refuse("開始時刻が見つかりません");
  for (const Map& item : items) plan.times.emplace_back(Map{{"time", at(item, "time")}, {"label", at(item, "label")}});

  // Schedule rows.
  const bool createSchedules = flag(body, "create_match_schedules", true);
  // Old rows are removed only when new ones are being made. With create_match_schedules off, the
  // replace flag has no effect and existing rows stay.
  plan.replaceSchedules = createSchedules && flag(body, "replace_custom_match_schedules", true);
  if (createSchedules) {
    auto [bodyMinutes, minutesOK] = base::parseInteger(at(body, "pre_apply_minutes"));
    // The request's number is held between 0 and 1440: 2000 becomes 1440, -5 becomes 0, and one
    // that cannot be parsed gives 2.
    int64_t defaultMinutes = std::clamp<int64_t>(minutesOK ? bodyMinutes : 2, 0, 1440);
    std::string bodyPlaylist = base::TrimSpace(base::textOrEmpty(at(body, "playlist_name")));
    std::string bodyModeLabel = base::TrimSpace(base::textOrEmpty(at(body, "mode_label")));
    // A request without a mode label uses its playlist name instead. This fallback therefore ranks
    // before an item's own playlist when the item's label is chosen below.
    if (bodyModeLabel.empty()) bodyModeLabel = bodyPlaylist;
    for (const Map& item : items) {
      std::string label = base::TrimSpace(base::textOrEmpty(at(item, "label")));
      // The item's own dates come first, then the date of the request, and last the event date of
      // the custom.
      std::string date =
          base::firstText({&at(item, "scheduled_date"), &at(item, "date"), &at(body, "scheduled_date"), &eventDate});
      if (date.empty()) return refuse(fmt::format("{} の日付が未指定です", label));
      // An impossible year range and a text that is no date get different messages, so the user
      // learns whether to change the value or the format.
      switch (schedule::ReadScheduleDate(date)) {
        case schedule::DateReading::Date: break;
        case schedule::DateReading::OutOfRange:
          return refuse(fmt::format("{} の日付は 0001-01-01～9999-12-31 の範囲で指定してください", label));
        case schedule::DateReading::NotADate:
          return refuse(fmt::format("{} の日付は YYYY-MM-DD で指定してください", label));
      }
      std::string playlist = base::firstText({&at(item, "playlist_name"), &at(body, "playlist_name")});
      if (playlist.empty()) return refuse(fmt::format("{} のマップが未指定です", label));
      Value bodyLabel(bodyModeLabel), playlistValue(playlist);
      // Order of preference: the item's label, the request's label or playlist, then the playlist
      // resolved for this item. As the last one is never empty here, there is always a text to
      // build from.
      std::string modeLabel = customModeLabel(base::firstText({&at(item, "mode_label"), &bodyLabel, &playlistValue}),
                                              customName);
      auto [own, ownOK] = base::parseInteger(at(item, "pre_apply_minutes"));
      // An item's own number wins over the request's default and is raised to 0 when negative.
      int64_t minutes = std::max<int64_t>(ownOK ? own : defaultMinutes, 0);
      plan.items.push_back(ScheduleItem{item, date, playlist, modeLabel, minutes});
    }
  }
  plan.adminChat = base::boolInteger(at(body, "admin_chat"), false);
  plan.teamRename = base::boolInteger(at(body, "team_rename"), false);
  plan.selfAssign = base::boolInteger(at(body, "self_assign"), true);
  plan.aimAssist = base::boolInteger(at(body, "aim_assist"), true);
  plan.anonMode = base::boolInteger(at(body, "anon_mode"), false);

  // Scheduled plays.
  plan.audio = audioSettings;
  // When replacing, the existing plays pass through filterCustomOwned first and the new ones are
  // added to what it returns; otherwise they are added to the full list.
  const bool replaceAudio = flag(body, "replace_custom_audio", true);
  std::vector<Map> plays = base::anyMapSlice(at(plan.audio, "scheduled_plays"));
  if (replaceAudio) plays = filterCustomOwned(plays, customName);
  // Same order of date sources as for the rows, so a sound and its match fall on the same day. It
  // is also used for timed sounds, which may carry a date of their own.
  auto dateFor = [&](const Map& m) {
    return base::firstText({&at(m, "scheduled_date"), &at(m, "date"), &at(body, "scheduled_date"), &eventDate});
  };
  // Puts each play in two places: the list reported to the caller and the full list that goes into
  // the settings.
  auto created = [&](Map entry) {
    plan.createdPlays.emplace_back(entry);
    plays.push_back(std::move(entry));
  };

  const Value& before = at(body, "custom_before_audio");
  // Without a match there is no start to count back from, so the sound is skipped rather than
  // refused; the check also guards the front() below.
  if (enabledObject(before) && !items.empty()) {
    Map trigger = hooks.normalize(&before);
    if (!hooks.hasTarget(trigger)) return refuse("カスタム前音声の対象が未指定です");
    auto [minutes, ok] = base::parseInteger(at(before.AsMap(), "minutes_before"));
    if (!ok) minutes = 0;
    Map entry = scheduledAudioMap(fmt::format("custom_{}_before", stamp), "",
                                  fmt::format("{} {}分前音声", customName, minutes), trigger, customName);
    const Map& first = items.front();
    // The offset is given in seconds: 5 minutes before is passed as 300, together with the first
    // match's date and time.
    if (auto st = setScheduledAudioDate(entry, dateFor(first), base::textOrEmpty(at(first, "time")), minutes * 60);
        !st)
      return refuse(st.error().Text());
    entry["minutes_before"] = minutes;
    entry["source_kind"] = "custom_before";
    created(std::move(entry));
  }

  if (audioPlays.IsList()) {
    const List& list = audioPlays.AsList();
    for (size_t k = 0; k < list.size(); ++k) {
      const Map* sound = list[k].IfMap();
      // Entries that are not objects are skipped, but the index still counts them. With stamp 100,
      // a list of object, text, object gives custom_100_timeline_0 and custom_100_timeline_2.
      if (!sound) continue;
      std::string time = base::TrimSpace(base::textOrEmpty(at(*sound, "time")));
      // These sounds belong to no match, so there is no start time to fall back on.
      if (time.empty()) return refuse("時刻指定音声の時刻が未入力です");
      Map trigger = hooks.normalize(&list[k]);
      if (!hooks.hasTarget(trigger)) return refuse(fmt::format("{} の音声再生の対象が未指定です", time));
      Value fallbackLabel(fmt::format("{} {} 音声再生", customName, time));
      std::string label = base::firstText({&at(*sound, "label"), &fallbackLabel});
      Map entry = scheduledAudioMap(fmt::format("custom_{}_timeline_{}", stamp, k), time, label, trigger, customName);
      if (auto st = setScheduledAudioDate(entry, dateFor(*sound), time, 0); !st) return refuse(st.error().Text());
      entry["source_kind"] = "timeline";
      created(std::move(entry));
    }
  }

  const Value& bodyStart = at(body, "start_audio");
  for (size_t k = 0; k < items.size(); ++k) {
    const Map& item = items[k];
    // An item's own object replaces the request's one entirely, even when disabled: an item with
    // {"enabled": false} stays silent although the request enables a start sound for the others.
    const Value& start = at(item, "start_audio").IsMap() ? at(item, "start_audio") : bodyStart;
    if (!enabledObject(start)) continue;
    std::string itemLabel = base::textOrEmpty(at(item, "label"));
    Map trigger = hooks.normalize(&start);
    if (!hooks.hasTarget(trigger)) return refuse(fmt::format("{} の開始音声の対象が未指定です", itemLabel));
    auto [offset, ok] = base::parseInteger(at(start.AsMap(), "offset_seconds"));
    if (!ok) offset = 0;
    // The offset shows in the label only when it is not zero: 30 gives "開始30秒前音声", 0 gives "開始音声".
    std::string suffix = offset != 0 ? fmt::format("開始{}秒前音声", offset) : std::string("開始音声");
    Map entry = scheduledAudioMap(fmt::format("custom_{}_{}", stamp, k), "",
                                  fmt::format("{} {} {}", customName, itemLabel, suffix), trigger, customName);
    if (auto st = setScheduledAudioDate(entry, dateFor(item), base::textOrEmpty(at(item, "time")), offset); !st)
      return refuse(st.error().Text());
    entry["match_number"] = at(item, "match_number");
    entry["offset_seconds"] = offset;
    created(std::move(entry));
  }
  // With nothing replaced and nothing created, the settings keep their original value untouched,
  // whatever its form. The move empties the list, so no play may be added after this point.
  if (replaceAudio || !plan.createdPlays.empty()) plan.audio["scheduled_plays"] = toList(std::move(plays));

  // Match-end triggers.
  if (flag(body, "sync_match_end_triggers", true)) {
    const bool replaceTriggers = flag(body, "replace_custom_end_triggers", true);
    std::vector<Map> triggers = base::anyMapSlice(at(plan.audio, "triggers"));
    if (replaceTriggers) triggers = filterCustomOwned(triggers, customName);
    // End sounds are read from the items alone; unlike start sounds they have no request-wide
    // fallback.
    for (const Map& item : items) {
      const Value& end = at(item, "end_audio");
      if (!enabledObject(end)) continue;
      std::string itemLabel = base::textOrEmpty(at(item, "label"));
      Map t = hooks.normalize(&end);
      if (!hooks.hasTarget(t)) return refuse(fmt::format("{} の終了音声の対象が未指定です", itemLabel));
      // The trigger is built field by field rather than copied from the normalised map, so only
      // the named sound fields reach the settings. It is tied to a match by number, not by time.
      Map entry{{"match_number", at(item, "match_number")},
                {"enabled", true},
                {"label", fmt::format("{} {} 終了音声", customName, itemLabel)},
                {"loop", false},
                {"stop_before_play", at(t, "stop_before_play")},
                {"use_intro", at(t, "use_intro")},
                {"source_custom", std::string(customName)}};
      for (std::string_view key :
           {"play_type", "filename", "template_id", "tts_text", "tts_voice", "tts_model", "tts_style"})
        entry[std::string(key)] = at(t, key);
      plan.createdTriggers.emplace_back(entry);
      triggers.push_back(std::move(entry));
    }
    if (replaceTriggers || !plan.createdTriggers.empty()) plan.audio["triggers"] = toList(std::move(triggers));
  }

  // The custom end trigger, replaced by every build.
  const Value* endAudio = base::findMember(body, "custom_end_audio");
  // A missing member and an explicit null are both passed on as no audio. Here the enabled flag is
  // read after normalising, so the result also covers that case.
  Map end = hooks.normalize(endAudio && !endAudio->IsNull() ? endAudio : nullptr);
  bool endEnabled = base::booleanDefault(at(end, "enabled"), false);
  if (endEnabled && !hooks.hasTarget(end)) return refuse("カスタム終了音声の対象が未指定です");
  int64_t finalMatch = 0;
  // Takes the highest match number, not that of the last item: for items numbered 1, 3, 2 the
  // result is 3. Without items it stays 0, which is accepted only while the trigger is disabled.
  for (const Map& item : items) finalMatch = std::max(finalMatch, base::anyInt(at(item, "match_number")));
  if (endEnabled && finalMatch < 1) return refuse("カスタム終了音声には最終試合を含むマッチ予定が必要です");
  auto [delay, delayOK] = base::parseInteger(at(end, "delay_seconds"));
  // Written even when disabled, so a build without an end sound overwrites the trigger left by an
  // earlier build.
  Map endTrigger{{"enabled", endEnabled},
                 {"stop_before_play", at(end, "stop_before_play")},
                 {"use_intro", at(end, "use_intro")},
                 {"loop", false},
                 {"delay_seconds", delayOK ? delay : 0},
                 {"source_custom", std::string(customName)},
                 {"final_match_number", finalMatch}};
  for (std::string_view key : {"play_type", "filename", "template_id", "tts_text", "tts_voice", "tts_model", "tts_style"})
    endTrigger[std::string(key)] = at(end, key);
  plan.customEndTrigger = endTrigger;
  plan.audio["custom_end_trigger"] = std::move(endTrigger);
  return plan;
}

// Keeps two stores in step: the database rows and the audio settings behind the callbacks. The
// settings are saved as the last step inside the transaction, so a failure there fails the
// transaction as well. If the transaction fails after they were saved, restoreAudio is called to
// put them back. The result lists the inserted rows in plan order.
base::Result<List> writeCustomSchedule(const base::Context& ctx, database::DB& db, const BuildPlan& plan,
                                       const std::function<base::Status()>& replaceAudio,
                                       const std::function<void()>& restoreAudio) {
  List createdSchedules;
  bool replaced = false;
  auto st = db.WithTx(ctx, [&](database::Tx& tx) -> base::Status {
    // The list lives outside the callback, so it is emptied at the start; a second run would
    // otherwise report rows of the first.
    createdSchedules.clear();
    if (plan.replaceSchedules) {
      // Exact comparison with bound parameters: no character of the name is a pattern.
      std::vector<Value> owned = ownedModeLabelParams(plan.customName);
      database::Params params(owned.begin(), owned.end());
      // Chat messages go first, because they are found through the ids of the schedules; once
      // those rows are deleted, the subquery would match nothing. Both statements share one
      // condition and its parameters.
      auto chats = tx.Exec("DELETE FROM schedule_chat_messages WHERE schedule_id IN (SELECT id FROM match_schedules WHERE " +
                               std::string(kOwnedModeLabelSQL) + ")",
                           params);
      if (!chats) return base::Fail(chats.error());
      auto rows = tx.Exec("DELETE FROM match_schedules WHERE " + std::string(kOwnedModeLabelSQL), params);
      if (!rows) return base::Fail(rows.error());
    }
    for (const ScheduleItem& item : plan.items) {
      std::string time = base::textOrEmpty(base::member(item.match, "time"));
      auto r = tx.Exec(
          "INSERT INTO match_schedules (scheduled_date, scheduled_time, playlist_name, mode_label, admin_chat, "
          "team_rename, self_assign, aim_assist, anon_mode, pre_apply_minutes, enabled) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
          item.date, time, item.playlist, item.modeLabel, int64_t{plan.adminChat}, int64_t{plan.teamRename},
          int64_t{plan.selfAssign}, int64_t{plan.aimAssist}, int64_t{plan.anonMode}, item.preApplyMins);
      if (!r) return base::Fail(r.error());
      // Records the id the insert gave the row, so the reply can name rows that did not exist when
      // the plan was made.
      createdSchedules.emplace_back(Map{{"id", r->last_insert_id},
                                        {"scheduled_date", item.date},
                                        {"date", item.date},
                                        {"time", time},
                                        {"match_number", base::member(item.match, "match_number")},
                                        {"playlist_name", item.playlist},
                                        {"mode_label", item.modeLabel},
                                        {"pre_apply_minutes", item.preApplyMins}});
    }
    // Comes after all SQL, so a failing statement returns before the settings are touched.
    if (auto saved = replaceAudio(); !saved) return saved;
    replaced = true;
    return {};
  });
  if (!st) {
    // Only needed when the settings were really replaced, which leaves a failure after the
    // callback's last step; a failed statement or save never sets the flag.
    if (replaced && restoreAudio) restoreAudio();
    return std::unexpected(st.error());
  }
  return createdSchedules;
}

// Reads only the plan and the written rows, so it belongs after a successful write: the success
// flag is fixed, not computed.
Map customScheduleReply(const BuildPlan& plan, List createdSchedules) {
  return Map{{"success", true},
             {"custom", plan.custom},
             {"times", plan.times},
             {"created_match_schedules", std::move(createdSchedules)},
             {"created_audio_plays", plan.createdPlays},
             {"created_match_end_triggers", plan.createdTriggers},
             {"custom_end_trigger", plan.customEndTrigger}};
}

}  // namespace velmora::timetable
