/*
 * Drives the scheduled-play decisions with fixed clock times instead of the running clock. Each
 * test builds a settings document from JSON text, passes it to check with a chosen tick and looks
 * at the plays and preparations that come back. The preparation test also acts as the caller: it
 * reports outcomes with finishPrepare and dropPrepare and reads the states through snapshot. One
 * ScheduledPlays object keeps its memory from step to step, so the order of calls within a test
 * matters.
 */
#include "integrations/scheduled_plays.h"

#include <gtest/gtest.h>

#include "base/convert.h"
#include "base/json.h"
#include "tests/support/testsupport.h"

namespace velmora::integrations {
namespace {

using base::List;
using base::Map;
using base::Value;
using velmora::testing::J;

class ScheduledPlaysTest : public ::testing::Test {
 protected:
  // The zone is fixed because the expected texts contain +09:00 and every clock time in the tests
  // is local.
  std::optional<testing::ScopedEnv> tz_{std::in_place, "TZ", "Asia/Tokyo"};
  ScheduledPlays plays;
  // The fixed voice makes the body, and so the preparation key, predictable: for the text "x" it
  // is {"text":"x","voice":"v"}.
  PlayHooks hooks{
      [](const Map& p) { return !base::textOrEmpty(base::member(p, "filename")).empty() ||
                                !base::textOrEmpty(base::member(p, "tts_text")).empty(); },
      [](const Map& p) { return Map{{"text", base::member(p, "tts_text")}, {"voice", "v"}}; }};

  // Setting TZ alone is not enough; tzset makes the C library read it before a test converts a
  // time.
  void SetUp() override { tzset(); }
  // 2026-05-01 at the local clock given.
  static base::TimePoint At(const std::string& clock, const std::string& date = "2026-05-01") {
    auto t = base::ParseDateTime(date + " " + clock, base::Zone::Local);
    EXPECT_TRUE(t);
    return *base::TimePointOf(*t);
  }
  // The plays argument is pasted in as raw JSON, so it must be a complete array.
  static Value Settings(const std::string& plays, bool enabled = true) {
    return J(std::string(R"({"enabled":)") + (enabled ? "true" : "false") + R"(,"scheduled_plays":)" + plays + "}");
  }
  // This is not a pure query: check records what it fires, so asking again for the same day gives
  // a different answer.
  std::vector<std::string> Fired(const Value& settings, base::TimePoint t) {
    std::vector<std::string> ids;
    for (const Map& m : plays.check(settings, t, hooks).fire) ids.push_back(base::textOrEmpty(base::member(m, "id")));
    return ids;
  }
};

TEST_F(ScheduledPlaysTest, FiresOncePerIdAndDayWithinTheWindow) {
  // At 09:00 on 1 May two of these seven may fire, "daily" and "dated". The others are switched
  // off, have nothing to play, belong to another date, come from a custom without a date, or have
  // a time outside the day. "9:00" shows that a one-digit hour is accepted.
  Value s = Settings(R"([{"id":"daily","time":"09:00:00","filename":"a.mp3","loop":true},
                         {"id":"off","time":"09:00","filename":"a.mp3","enabled":false},
                         {"id":"notarget","time":"09:00"},
                         {"id":"tomorrow","time":"09:00","scheduled_date":"2026-05-02","filename":"a.mp3"},
                         {"id":"custom-nodate","time":"09:00","source_custom":"cup","filename":"a.mp3"},
                         {"id":"badtime","time":"24:00","filename":"a.mp3"},
                         {"id":"dated","time":"9:00","scheduled_date":"2026-05-01","filename":"a.mp3"}])");
  EXPECT_TRUE(Fired(s, At("08:59:59")).empty());
  auto first = plays.check(s, At("09:00:03"), hooks).fire;
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(base::member(first[0], "id"), Value("daily"));
  // The setting asks for a loop, but the copy to play has it turned off.
  EXPECT_EQ(base::member(first[0], "loop"), Value(false));
  EXPECT_EQ(base::member(first[1], "id"), Value("dated"));
  // Both plays were recorded as fired at 09:00:03, so that day is used up for their ids.
  EXPECT_TRUE(Fired(s, At("09:00:05")).empty());
  EXPECT_TRUE(Fired(s, At("09:00:06")).empty());
  // The next day the daily play fires again, and the play dated for that day.
  EXPECT_EQ(Fired(s, At("09:00:00", "2026-05-02")), (std::vector<std::string>{"daily", "tomorrow"}));
  // Disabled settings fire nothing.
  ScheduledPlays fresh;
  // A fresh object has no memory of fired plays, so the empty result comes from the "enabled"
  // flag.
  EXPECT_TRUE(fresh.check(Settings(R"([{"id":"daily","time":"09:00","filename":"a"}])", false), At("09:00:01"), hooks)
                  .fire.empty());
  // Past the window the play does not fire that day.
  ScheduledPlays late;
  EXPECT_TRUE(late.check(Settings(R"([{"id":"daily","time":"09:00","filename":"a"}])"), At("09:00:06"), hooks).fire.empty());
}

TEST_F(ScheduledPlaysTest, MomentOfAPlay) {
  base::TimePoint now = At("10:00:00");
  // With now at 10:00:00, a time of 11:00 falls on the same day, while 09:00 and 10:00:00 itself
  // move to the next, because the moment must be later than now. A given date is used even when it
  // has passed. No moment comes from a custom's play without a date, from 30 February, or from an
  // hour without minutes.
  struct Case {
    const char* play;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"time":"11:00"})", "2026-05-01T11:00:00+09:00"},
      {R"({"time":"09:00"})", "2026-05-02T09:00:00+09:00"},
      {R"({"time":"10:00:00"})", "2026-05-02T10:00:00+09:00"},
      {R"({"time":"09:00","scheduled_date":"2026-04-30"})", "2026-04-30T09:00:00+09:00"},
      {R"({"time":"09:00","source_custom":"cup"})", std::nullopt},
      {R"({"time":"09:00","scheduled_date":"2026-02-30"})", std::nullopt},
      {R"({"time":"9"})", std::nullopt},
      {R"({"time":"10:5"})", "2026-05-01T10:05:00+09:00"},
  };
  for (const auto& c : cases) {
    auto got = scheduledAudioTime(J(c.play).AsMap(), now);
    if (!c.want) {
      EXPECT_FALSE(got) << c.play;
    } else {
      ASSERT_TRUE(got) << c.play;
      EXPECT_EQ(base::FormatRFC3339(*got), *c.want) << c.play;
    }
  }
}

TEST_F(ScheduledPlaysTest, SpeechIsPreparedAheadWithStatesAndRetry) {
  // A play tomorrow just after midnight is prepared from 300 s before, across midnight.
  Value s = Settings(R"([{"id":"tts1","label":"開始","time":"00:03:00","scheduled_date":"2026-05-02",
                          "play_type":"tts","tts_text":"まもなく開始"},
                         {"id":"file","time":"00:03:00","scheduled_date":"2026-05-02","filename":"a.mp3"}])");
  // 23:57:59 is 301 seconds before 00:03:00, one too many; the next check, at exactly 300 seconds,
  // starts the preparation.
  EXPECT_TRUE(plays.check(s, At("23:57:59"), hooks).prepare.empty());
  auto out = plays.check(s, At("23:58:00"), hooks);
  ASSERT_EQ(out.prepare.size(), 1u);
  PrepareJob job = out.prepare[0];
  EXPECT_EQ(job.id, "tts1");
  // The moment in the key is that of the play, not of the check.
  EXPECT_EQ(job.key, R"(tts1|2026-05-02T00:03:00+09:00|{"text":"まもなく開始","voice":"v"})");
  // While preparing, no second attempt for the same key.
  EXPECT_TRUE(plays.check(s, At("23:58:01"), hooks).prepare.empty());
  // An empty error text still counts as a failure and is shown as the standard message; success is
  // reported with nullopt.
  plays.finishPrepare(job.key, std::string(), false, At("23:58:02"));
  List snap = plays.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0]["status"], Value("failed"));
  EXPECT_EQ(snap[0]["error"], Value("読み上げ音声の生成に失敗しました"));
  EXPECT_EQ(snap[0]["scheduled_at"], Value("2026-05-02T00:03:00"));
  EXPECT_EQ(snap[0]["updated_at"], Value("2026-05-01T23:58:02"));
  // Retried no earlier than 30 s after the failure.
  EXPECT_TRUE(plays.check(s, At("23:58:31"), hooks).prepare.empty());
  // The failure was reported at 23:58:02, so 23:58:32 is the first tick at which a retry is
  // allowed.
  auto retry = plays.check(s, At("23:58:32"), hooks).prepare;
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(plays.snapshot()[0]["status"], Value("preparing"));
  plays.finishPrepare(retry[0].key, std::nullopt, true, At("23:58:40"));
  EXPECT_EQ(plays.snapshot()[0]["status"], Value("ready"));
  EXPECT_EQ(plays.snapshot()[0]["cached"], Value(true));

  // A changed text is a new key; the old state stays listed.
  Value changed = Settings(R"([{"id":"tts1","time":"00:03:00","scheduled_date":"2026-05-02","play_type":"tts","tts_text":"変更"}])");
  // The body is part of the key, so the new text starts its own preparation although id and moment
  // are the same and the first one is ready.
  ASSERT_EQ(plays.check(changed, At("23:59:00"), hooks).prepare.size(), 1u);
  EXPECT_EQ(plays.snapshot().size(), 2u);
  // States more than an hour past their moment are pruned when another starts.
  Value later = Settings(R"([{"id":"tts2","time":"01:10:00","scheduled_date":"2026-05-02","play_type":"tts","tts_text":"x"}])");
  // At 01:05:00 the two older states are 62 minutes past their moment of 00:03:00, just over the
  // hour.
  ASSERT_EQ(plays.check(later, At("01:05:00", "2026-05-02"), hooks).prepare.size(), 1u);
  List pruned = plays.snapshot();
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(pruned[0]["id"], Value("tts2"));
  // After the moment no attempt is made; a refused task removes its state.
  EXPECT_TRUE(plays.check(later, At("01:10:00", "2026-05-02"), hooks).prepare.empty());
  // The key is rebuilt from the same id, moment and body; a difference in one of them would leave
  // the state in place.
  plays.dropPrepare(ttsPrepareKey("tts2", At("01:10:00", "2026-05-02"), Map{{"text", "x"}, {"voice", "v"}}));
  EXPECT_TRUE(plays.snapshot().empty());
}

TEST_F(ScheduledPlaysTest, NothingIsPreparedWhileDisabledButStatesStayVisible) {
  std::string list = R"([{"id":"t","time":"12:04","play_type":"tts","tts_text":"x"}])";
  ASSERT_EQ(plays.check(Settings(list), At("12:00:00"), hooks).prepare.size(), 1u);
  EXPECT_TRUE(plays.check(Settings(list, false), At("12:01:00"), hooks).prepare.empty());
  // Switching the settings off stops new preparations but does not clear the existing states.
  EXPECT_EQ(plays.snapshot().size(), 1u);
}

}  // namespace
}  // namespace velmora::integrations
