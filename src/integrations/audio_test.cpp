// Audio triggers: the delay rule, the speech body, cleaning, which triggers a finished
// match starts, the warning, clock times and the counter file across restarts.
#include "integrations/audio.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/timeutil.h"
#include "tests/support/testsupport.h"

namespace velmora::integrations {
namespace {

using namespace std::chrono_literals;
using base::List;
using base::Map;
using base::Value;

// Text that is not a JSON object is reported with the text itself and read as an empty map, so the
// calling test runs on instead of dereferencing a value that is not there.
Map parse(const std::string& json) {
  auto v = base::ParseJSON(json, base::NumberMode::Double);
  EXPECT_TRUE(v && v->IsMap()) << json;
  return v && v->IsMap() ? v->AsMap() : Map{};
}

TEST(AudioDelay, Table) {
  struct Case {
    Value delay;
    base::Duration fallback;
    base::Duration want;
  };
  // The limits apply after the source is chosen: -5 rises to 0 s and 7200 falls to 3600 s, while
  // in the last row true is not a JSON number, so the fallback of 9000 s is taken and then cut to
  // 3600 s.
  const Case cases[] = {
      {Value(-5.0), 0s, 0s},
      {Value(7200.0), 0s, 3600s},
      {Value(2.5), 0s, 2500ms},
      {Value(int64_t{4}), 3s, 4s},
      {Value(base::Number{"1.25"}), 0s, 1250ms},
      {Value(0.0), 3s, 0s},         // its own zero beats the fallback
      {Value("5"), 3s, 3s},         // a text is not a number
      {Value(), 3s, 3s},            // missing
      {Value(true), 9000s, 3600s},  // the fallback is limited too
  };
  for (const auto& c : cases) {
    Map t;
    // A null delay leaves the key out altogether, so that row covers a missing key and not a key
    // holding null.
    if (!c.delay.IsNull()) t["delay_seconds"] = c.delay;
    EXPECT_EQ(audioDelay(t, c.fallback), c.want) << base::FormatValue(c.delay);
  }
}

TEST(AudioTrigger, DefaultsTargetsAndSpeechBody) {
  Map t = normalizeAudioTrigger(nullptr);
  EXPECT_EQ(t.at("play_type"), Value("file"));
  EXPECT_EQ(t.at("stop_before_play"), Value(true));
  // Pins how many default keys a trigger has; a key added to normalizeAudioTrigger has to be
  // counted here too.
  EXPECT_EQ(t.size(), 11u);
  Value given(Map{{"loop", Value()}, {"extra", 1}});
  Map kept = normalizeAudioTrigger(&given);
  EXPECT_TRUE(kept.at("loop").IsNull());  // present, even null, stays
  EXPECT_EQ(kept.at("extra"), Value(1));

  // The file name does not help: with "tts" the text decides, and a text of blanks counts as none.
  EXPECT_FALSE(audioTriggerHasTarget(parse(R"({"play_type": "tts", "tts_text": "  ", "filename": "a.mp3"})")));
  EXPECT_TRUE(audioTriggerHasTarget(parse(R"({"play_type": "template", "template_id": "t1"})")));
  EXPECT_TRUE(audioTriggerHasTarget(parse(R"({"play_type": "other", "filename": "a.mp3"})")));

  // Shows four rules at once: the text is trimmed, both placeholders become 3, the blank model is
  // left out, and "use_intro" given as the text "false" is no boolean, so it falls back to true.
  Map speech = ttsPlayPayload(parse(R"({"tts_text": " 第{match}試合 {match} ", "tts_voice": "v", "tts_model": " ",
                                        "use_intro": "false"})"),
                              3);
  EXPECT_EQ(base::WriteJSON(Value(speech)), R"({"text":"第3試合 3","use_intro":true,"voice":"v"})");
  // Match number 0 means no match, so the placeholder stays as written; a real false for
  // "use_intro" is kept.
  Map untouched = ttsPlayPayload(parse(R"({"tts_text": "第{match}試合", "use_intro": false})"), 0);
  EXPECT_EQ(base::WriteJSON(Value(untouched)), R"({"text":"第{match}試合","use_intro":false})");
}

TEST(AudioSettings, CleaningDropsBadEntriesAndLoops) {
  // Of seven plays two survive. The second "p1" goes because " p1 " is trimmed before ids are
  // compared, "p2" has hour 24, "p3" has a blank inside its time, "p4" has no text to speak, and
  // the sixth has an empty id. The 3 in "triggers" is no object.
  Map s = parse(R"({
    "match_end_trigger": {"enabled": true, "loop": true, "filename": "a"},
    "triggers": [3, {"loop": true, "match_number": 1}],
    "scheduled_plays": [
      {"id": " p1 ", "time": "12:00", "filename": "a"},
      {"id": "p1", "time": "13:00", "filename": "b"},
      {"id": "p2", "time": "24:00", "filename": "c"},
      {"id": "p3", "time": "12: 00", "filename": "c"},
      {"id": "p4", "time": "12:00:30", "play_type": "tts", "tts_text": ""},
      {"id": "", "time": "12:00", "filename": "c"},
      {"id": "p5", "time": "7:05:09", "filename": "d", "loop": true}
    ]})");
  EXPECT_TRUE(sanitizeAudioValues(s));
  EXPECT_EQ(s.at("match_end_trigger").AsMap().at("loop"), Value(false));
  ASSERT_EQ(s.at("triggers").AsList().size(), 1u);
  EXPECT_EQ(s.at("triggers").AsList()[0].AsMap().at("loop"), Value(false));
  // A copy, so the checks below do not depend on what the second cleaning does to the settings.
  List plays = s.at("scheduled_plays").AsList();
  ASSERT_EQ(plays.size(), 2u);
  EXPECT_EQ(plays[0].AsMap().at("filename"), Value("a"));
  EXPECT_EQ(plays[1].AsMap().at("id"), Value("p5"));
  // Cleaning has to settle in one run: what the first run leaves must not be reported as changed
  // again.
  EXPECT_FALSE(sanitizeAudioValues(s));  // clean now

  // Blanks around a time are accepted, unlike the blank inside "12: 00" above.
  auto t = parseAudioTime(" 7:05 ");
  ASSERT_TRUE(t);
  // Comparing the total, 25500 s, also checks that seconds left out read as 0.
  EXPECT_EQ(t->hours * 3600 + t->minutes * 60 + t->seconds, 7 * 3600 + 5 * 60);
  // In order: one part only, four parts, a negative hour, minute 60, an empty minute and a letter.
  for (const char* bad : {"7", "7:5:1:1", "-1:00", "7:60", "7:", "a:00"}) EXPECT_FALSE(parseAudioTime(bad)) << bad;
}

TEST(AudioSettings, WhichTriggersAMatchStarts) {
  Map s = parse(R"({
    "delay_seconds": 3,
    "match_start_trigger": {"enabled": true, "filename": "start"},
    "match_end_trigger": {"enabled": true, "filename": "end"},
    "rematch_trigger": {"enabled": true, "filename": "again"},
    "custom_end_trigger": {"enabled": true, "filename": "last", "final_match_number": 3, "delay_seconds": 0},
    "triggers": [
      {"enabled": true, "match_number": "3", "play_type": "tts", "tts_text": "第{match}試合"},
      {"enabled": false, "match_number": 3, "filename": "off"},
      {"enabled": true, "match_number": 2, "filename": "two"}
    ]})");
  // The order is part of the result: match-end trigger, matching list entry, custom end trigger.
  // The entry's match number is the text "3" and still matches, the disabled entry is passed over,
  // and the enabled start trigger adds nothing.
  auto plays = matchEndPlays(s, 3);
  ASSERT_EQ(plays.size(), 3u);
  EXPECT_EQ(plays[0].trigger.at("filename"), Value("end"));
  EXPECT_EQ(plays[0].delay, 3s);  // the top-level delay
  // The placeholder is still unreplaced here; the number travels beside the trigger in
  // matchNumber.
  EXPECT_EQ(plays[1].trigger.at("tts_text"), Value("第{match}試合"));
  EXPECT_EQ(plays[2].trigger.at("filename"), Value("last"));
  // The trigger's own 0 beats the top-level 3 s, as in the delay table.
  EXPECT_EQ(plays[2].delay, 0s);
  for (const auto& p : plays) EXPECT_EQ(p.matchNumber, 3);
  // The end trigger and the entry for match 2; the custom end trigger waits for match 3.
  EXPECT_EQ(matchEndPlays(s, 2).size(), 2u);

  auto again = rematchPlay(s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->delay, 0s);  // the top-level delay does not apply
  EXPECT_EQ(again->matchNumber, 0);
  // "enabled" has to be a real boolean; the text "true" leaves the trigger off.
  s["rematch_trigger"] = Map{{"enabled", "true"}, {"filename", "x"}};
  EXPECT_FALSE(rematchPlay(s));

  EXPECT_EQ(customEndAudioWarning(s), "");
  s["custom_end_trigger"] = Map{{"enabled", true}, {"final_match_number", 0}};
  EXPECT_TRUE(matchEndPlays(s, 0).size() == 1u);  // the end trigger only; the last match never plays at 0
  EXPECT_NE(customEndAudioWarning(s).find("最終試合番号"), std::string::npos);
  Map dated = parse(R"({"scheduled_plays": [{"source_custom": "c", "scheduled_date": ""}]})");
  EXPECT_NE(customEndAudioWarning(dated).find("開催日"), std::string::npos);
}

TEST(ExecuteAudioTrigger, StopsThenPlaysWithTheRightBody) {
  struct Case {
    const char* name;
    std::string trigger;
    bool configured;
    bool waitEnds;  // background work keeps running through the delay
    ExternalReply reply;
    std::vector<std::string> wantCalls;
    std::string wantError;  // "" for success
  };
  ExternalReply ok{Map{{"ok", true}}, 200, std::nullopt};
  // Same HTTP status as the reply above, so only "ok" in the body can make the play fail.
  ExternalReply refused{Map{{"ok", false}, {"error", "busy"}}, 200, std::nullopt};
  // The expected calls are compared as whole text, so order, body and JSON key order all count.
  // The blank template shows that the stop goes out before the target is checked; the last two
  // rows show that nothing is sent without a configuration or once the wait is cut short.
  const Case cases[] = {
      {"file", R"({"filename": " a.mp3 ", "use_intro": false})", true, true, ok,
       {"POST /audio/stop", R"(POST /audio/play {"filename":"a.mp3","loop":false,"use_intro":false})"}, ""},
      {"speech with the match number", R"({"play_type": "tts", "tts_text": "第{match}試合", "stop_before_play": false})",
       true, true, ok, {R"(POST /audio/play/tts {"loop":false,"text":"第4試合","use_intro":true})"}, ""},
      {"blank template still stops", R"({"play_type": "template", "template_id": " "})", true, true, ok,
       {"POST /audio/stop"}, "テンプレートが指定されていません"},
      {"reply ok false", R"({"filename": "a.mp3", "stop_before_play": false})", true, true, refused,
       {R"(POST /audio/play {"filename":"a.mp3","loop":false,"use_intro":true})"}, "音声APIエラー (HTTP 200): busy"},
      {"not configured", R"({"filename": "a.mp3"})", false, true, ok, {}, "音声APIの接続先またはAPIキーが未設定です"},
      {"stopped during the delay", R"({"filename": "a.mp3"})", true, false, ok, {}, "音声処理を終了しました"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    AudioPlayer p;
    // Records method, path and body as one line. The stop gets a plain success, so a row's reply
    // reaches the play call only.
    p.call = [&](const base::Context&, std::string_view method, std::string_view path, const std::optional<Value>& body) {
      calls.push_back(std::string(method) + " " + std::string(path) + (body ? " " + base::WriteJSON(*body) : ""));
      return path == "/audio/stop" ? ExternalReply{Map{}, 200, std::nullopt} : c.reply;
    };
    // Returns at once, so the delay of 1 s passed below costs the test no time.
    p.wait = [&](base::Duration) { return c.waitEnds; };
    p.configured = [&] { return c.configured; };
    ExternalReply r = executeAudioTrigger(p, parse(c.trigger), 1s, 4);
    EXPECT_EQ(calls, c.wantCalls) << c.name;
    EXPECT_EQ(r.error ? r.error->Text() : "", c.wantError) << c.name;
  }
}

TEST(AudioCounter, RestoresOnlyARecentPositiveValue) {
  velmora::testing::TempDir dir;
  auto path = dir.path() / "audio_match_counter.json";
  base::TimePoint now = base::Now();
  struct Case {
    int64_t count;
    base::Duration age;
    int64_t want;
  };
  // Ages on both sides of the two limits: 5 h 59 min is restored and 6 h 1 min is not; a negative
  // age is a file written ahead of now, where 4 min is accepted and 6 min is not.
  const Case cases[] = {
      {4, 5h + 59min, 4}, {4, 6h + 1min, 0}, {0, 1min, 0}, {4, -6min, 0}, {4, -4min, 4},
  };
  for (const auto& c : cases) {
    // Never loaded, so it counts from 0 whatever file the row before left, and count calls of
    // advance save exactly count.
    AudioCounter writer(path, nullptr);
    for (int64_t i = 0; i < c.count; ++i) writer.advance(now - std::chrono::duration_cast<base::TimePoint::duration>(c.age));
    // With count 0 the loop saves nothing; without this reset the reader would see the file of the
    // row before.
    if (c.count == 0) writer.reset(now - std::chrono::duration_cast<base::TimePoint::duration>(c.age));
    // A second object on the same path stands for the program after a restart.
    AudioCounter reader(path, nullptr);
    reader.load(now);
    EXPECT_EQ(reader.value(), c.want) << c.count << " " << c.age.count();
  }
  // An unreadable file must leave the counter at 0 and put one line in the log, not stop the
  // start.
  velmora::testing::WriteFileOrDie(path, "not json");
  auto logger = base::Logger::Memory();
  AudioCounter broken(path, logger);
  broken.load(now);
  EXPECT_EQ(broken.value(), 0);
  EXPECT_EQ(logger->Lines().size(), 1u);
}

}  // namespace
}  // namespace velmora::integrations
