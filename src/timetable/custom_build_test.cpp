/*
 * Checks the planning and writing of a custom's timetable against a real database file in a
 * temporary directory. The fixture holds one custom record and one set of audio settings; plan()
 * combines them with a JSON body, and the write tests pass the resulting plan to
 * writeCustomSchedule with lambdas in place of the audio store. Plans are checked as values,
 * writes by querying the tables afterwards. The expected dates, play ids and row counts follow
 * from the fixture's record, settings and fixed stamp, so a change there shifts the expectations
 * of several tests.
 */
#include "timetable/custom_build.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/convert.h"
#include "base/json.h"
#include "database/database.h"
#include "tests/support/testsupport.h"

namespace velmora::timetable {
namespace {

using base::List;
using base::Map;
using base::Value;
using velmora::testing::J;

// A small stand-in of the audio side: defaults filled in, a target is a file or a text.
TriggerHooks Hooks() {
  // The hooks are set by position, so the lambdas must keep the order of the fields in
  // TriggerHooks: normalize, then hasTarget.
  return TriggerHooks{
      [](const Value* v) {
        // A null pointer and a value that is not a map both start from an empty map, so the result
        // has all six keys in either case. A key that is present keeps its value, whatever its
        // type.
        Map m = v && v->IsMap() ? v->AsMap() : Map{};
        for (auto [k, d] : {std::pair{"play_type", Value("file")}, {"filename", Value("")}, {"tts_text", Value("")},
                            {"use_intro", Value(true)}, {"stop_before_play", Value(true)}, {"enabled", Value(false)}})
          if (!m.contains(k)) m[k] = d;
        return m;
      },
      [](const Map& m) {
        // A trigger made only of defaults has both texts empty and so has no target; the refusal
        // cases with just "enabled" rely on this.
        return !base::textOrEmpty(base::member(m, "filename")).empty() ||
               !base::textOrEmpty(base::member(m, "tts_text")).empty();
      }};
}

class CustomBuildTest : public ::testing::Test {
 protected:
  // Being the first member, it is constructed before the others and destroyed after them. The zone
  // has no daylight saving, so moving a clock back by minutes gives the plain difference.
  std::optional<testing::ScopedEnv> tz_{std::in_place, "TZ", "Asia/Tokyo"};
  testing::TempDir dir;
  base::Context ctx = base::Context::Background();
  std::shared_ptr<database::DB> db;
  // There is no "match_times", so a body without "match_items" gets its two matches, 20:00 and
  // 20:40, from the rules text.
  Map custom = J(R"({"event_date":"2026-05-02","rules":"第1試合 20:00\n第2試合 20:40"})").AsMap();
  // One play and one trigger belong to "cup"; the others belong to another custom or to none,
  // which lets a test tell replaced entries from kept ones.
  Map audio = J(R"({"enabled":true,"scheduled_plays":[{"id":"keep","source_custom":"other"},{"id":"mine","source_custom":"cup"}],
                    "triggers":[{"match_number":1,"source_custom":"cup"},{"match_number":2}]})").AsMap();

  // tzset() makes the C library read the new TZ. A failed assertion here keeps the test body from
  // running, so the tests can use db without checking it.
  void SetUp() override {
    tzset();
    auto opened = database::Open(ctx, (dir / "match_data.db").string());
    ASSERT_TRUE(opened) << opened.error().Text();
    db = *opened;
  }
  // The constant stamp makes the play ids predictable. custom and audio are read at the time of
  // the call, so a test may change them first.
  std::expected<BuildPlan, Refusal> plan(std::string_view body, std::string_view name = "cup") {
    return planCustomSchedule(J(body).AsMap(), name, custom, audio, 1700000000000, Hooks());
  }
  // Gives the first column of the row. A failed query is recorded as a test failure and yields a
  // default Value, so the test goes on to its comparison.
  Value one(const std::string& sql) {
    auto r = db->QueryRow(ctx, sql);
    EXPECT_TRUE(r) << sql;
    return r ? (*r)[0] : Value();
  }
};

TEST_F(CustomBuildTest, FromTheCustomsOwnTimesWithSoundsAndTriggers) {
  auto p = plan(R"({"playlist_name":"des_trios","custom_before_audio":{"enabled":true,"minutes_before":10,"filename":"b.mp3"},
                    "start_audio":{"enabled":true,"offset_seconds":30,"tts_text":"まもなく"},
                    "audio_plays":[5,{"time":"19:00","filename":"t.mp3"}],
                    "custom_end_audio":{"enabled":true,"filename":"end.mp3","delay_seconds":"4"}})");
  ASSERT_TRUE(p) << p.error().error;
  ASSERT_EQ(p->items.size(), 2u);
  EXPECT_EQ(p->items[0].modeLabel, "cup - des_trios");
  EXPECT_EQ(p->items[0].date, "2026-05-02");
  // The body gives no "pre_apply_minutes", so 2 is the default.
  EXPECT_EQ(p->items[0].preApplyMins, 2);
  EXPECT_EQ(base::WriteJSON(Value(p->times)), R"([{"label":"1マッチ","time":"20:00"},{"label":"2マッチ","time":"20:40"}])");
  std::vector<std::string> ids;
  for (const Value& v : p->createdPlays) ids.push_back(v["id"].AsText() + "@" + v["time"].AsText());
  // Plays come in build order, not by time: the sound before the custom, the timeline, then one
  // start sound per match. 20:00 less 10 minutes is 19:50:00; 20:00 and 20:40 less 30 seconds are
  // 19:59:30 and 20:39:30. The timeline id ends in 1 because the skipped 5 still counts as
  // position 0.
  EXPECT_EQ(ids, (std::vector<std::string>{"custom_1700000000000_before@19:50:00", "custom_1700000000000_timeline_1@19:00:00",
                                           "custom_1700000000000_0@19:59:30", "custom_1700000000000_1@20:39:30"}));
  EXPECT_EQ(p->createdPlays[2]["label"], Value("cup 1マッチ 開始30秒前音声"));
  EXPECT_EQ(p->createdPlays[1]["source_kind"], Value("timeline"));
  // The custom's earlier plays are gone; other customs' stay first.
  const List& plays = p->audio.at("scheduled_plays").AsList();
  // One kept play plus the four created ones.
  ASSERT_EQ(plays.size(), 5u);
  EXPECT_EQ(plays[0]["id"], Value("keep"));
  // No end sounds were given: the custom's earlier match-end triggers are removed.
  EXPECT_EQ(p->audio.at("triggers").AsList().size(), 1u);
  EXPECT_EQ(p->customEndTrigger.at("final_match_number"), Value(2));
  // The delay was sent as the text "4" and is stored as a number.
  EXPECT_EQ(p->customEndTrigger.at("delay_seconds"), Value(4));
  EXPECT_EQ(p->customEndTrigger.at("enabled"), Value(true));
}

// An empty "match_items" is refused only when there is nothing else to build: with "audio_plays"
// the same list gets as far as the timeline checks. The 527041 minutes are one above the limit of
// 366 days: 527041 × 60 = 31,622,460 seconds against 31,622,400.
TEST_F(CustomBuildTest, RefusalsInBuildOrder) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"match_items":[]})", "開始時刻が見つかりません"},
      {R"({"match_items":["20:00"],"playlist_name":"p","scheduled_date":""})", ""},  // the custom's date serves
      {R"({"match_items":[{"time":"20:00","label":"決勝","date":"2026-5-2"}],"playlist_name":"p"})",
       "決勝 の日付は YYYY-MM-DD で指定してください"},
      {R"({"match_items":["20:00"]})", "1マッチ のマップが未指定です"},
      {R"({"match_items":["20:00"],"playlist_name":"p","custom_before_audio":{"enabled":true}})", "カスタム前音声の対象が未指定です"},
      {R"({"match_items":["20:00"],"playlist_name":"p","custom_before_audio":{"enabled":true,"filename":"x","minutes_before":527041}})",
       "開始前音声の時間指定が大きすぎます"},
      {R"({"match_items":[],"audio_plays":[{"filename":"x"}]})", "時刻指定音声の時刻が未入力です"},
      {R"({"match_items":[],"audio_plays":[{"time":"19:00"}]})", "19:00 の音声再生の対象が未指定です"},
      {R"({"match_items":[],"audio_plays":[{"time":"25:00","filename":"x"}]})", "音声予約の時刻が不正です: 25:00"},
      {R"({"match_items":[{"time":"20:00","start_audio":{"enabled":true}}],"playlist_name":"p"})", "1マッチ の開始音声の対象が未指定です"},
      {R"({"match_items":[{"time":"20:00","end_audio":{"enabled":"1"}}],"playlist_name":"p"})", "1マッチ の終了音声の対象が未指定です"},
      {R"({"match_items":[{"time":"20:00"}],"playlist_name":"p","custom_end_audio":{"enabled":true}})", "カスタム終了音声の対象が未指定です"},
      {R"({"match_items":[{"time":"20:00","match_number":0}],"playlist_name":"p","custom_end_audio":{"enabled":true,"filename":"e"}})",
       "カスタム終了音声には最終試合を含むマッチ予定が必要です"},
  };
  for (const auto& c : cases) {
    auto p = plan(c.body);
    // A case without an error text is a body that must be accepted.
    if (c.error.empty()) {
      EXPECT_TRUE(p) << c.body << ": " << (p ? "" : p.error().error);
      continue;
    }
    ASSERT_FALSE(p) << c.body;
    EXPECT_EQ(p.error().status, 400);
    EXPECT_EQ(p.error().error, c.error) << c.body;
  }
  // Removed only after the loop, because the cases above take their date from it. With no date on
  // the item either, nothing is left to fall back on.
  custom.erase("event_date");
  auto noDate = plan(R"({"match_items":["20:00"],"playlist_name":"p"})");
  ASSERT_FALSE(noDate);
  EXPECT_EQ(noDate.error().error, "1マッチ の日付が未指定です");
}

TEST_F(CustomBuildTest, OptionsLeaveOtherEntriesAlone) {
  // Nothing created and nothing replaced: the stored plays stay exactly as they were.
  auto p = plan(R"({"match_items":["20:00"],"playlist_name":"p","replace_custom_audio":false,
                    "sync_match_end_triggers":false,"pre_apply_minutes":5000,
                    "match_items":[{"time":"20:00","pre_apply_minutes":3000},{"time":"21:00","pre_apply_minutes":-4},"22:00"]})");
  ASSERT_TRUE(p) << p.error().error;
  EXPECT_EQ(p->audio.at("scheduled_plays"), audio.at("scheduled_plays"));
  EXPECT_EQ(p->audio.at("triggers"), audio.at("triggers"));
  // An item's own value is not capped at 1440 and a negative one becomes 0. The third item has
  // none and takes the body's 5000, cut to 1440.
  EXPECT_EQ(p->items[0].preApplyMins, 3000);
  EXPECT_EQ(p->items[1].preApplyMins, 0);
  EXPECT_EQ(p->items[2].preApplyMins, 1440);
  // The end trigger is part of the plan even when no end sound was asked for; it is then disabled
  // but still carries the last match number.
  EXPECT_EQ(p->customEndTrigger.at("enabled"), Value(false));
  EXPECT_EQ(p->customEndTrigger.at("final_match_number"), Value(3));
}

TEST_F(CustomBuildTest, WritesInOneTransactionAndOnlyTheCustomsRows) {
  // Only "cup - old" and "cup" belong to "cup". "cupx - a" shares the first letters but lacks the
  // separator after the name.
  for (const char* label : {"cup - old", "cup", "cupx - a", "a% - 1", "a_b - 1", "axb - 1", "abc"})
    ASSERT_TRUE(db->Exec(ctx, "INSERT INTO match_schedules (scheduled_time, playlist_name, mode_label) VALUES ('10:00', 'p', ?)",
                         std::string(label)));
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO schedule_chat_messages (schedule_id, message) SELECT id, 'hi' FROM match_schedules"));
  Map stored;
  auto p = plan(R"({"playlist_name":"p","mode_label":"Trios"})");
  ASSERT_TRUE(p);
  auto created = writeCustomSchedule(ctx, *db, *p, [&]() -> base::Status { stored = p->audio; return {}; }, [] {});
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_EQ(created->size(), 2u);
  EXPECT_EQ((*created)[0]["mode_label"], Value("cup - Trios"));
  EXPECT_EQ(one("SELECT group_concat(mode_label, ',') FROM (SELECT mode_label FROM match_schedules ORDER BY id)"),
            Value("cupx - a,a% - 1,a_b - 1,axb - 1,abc,cup - Trios,cup - Trios"));
  // Seven messages less the two of the deleted rows; the new rows start without any.
  EXPECT_EQ(one("SELECT COUNT(*) FROM schedule_chat_messages"), Value(5));
  EXPECT_EQ(stored, p->audio);

  // Customs named with "%" and "_" remove only their own rows.
  for (const char* name : {"a%", "a_b"}) {
    // If the names were used as patterns, "a_b" would also take "axb - 1". That row must survive,
    // while "a% - 1" and "a_b - 1" each give way to two new rows.
    auto q = planCustomSchedule(J(R"({"playlist_name":"p"})").AsMap(), name, custom, audio, 1, Hooks());
    ASSERT_TRUE(q);
    ASSERT_TRUE(writeCustomSchedule(ctx, *db, *q, [] { return base::Status{}; }, [] {}));
  }
  EXPECT_EQ(one("SELECT group_concat(mode_label, ',') FROM (SELECT mode_label FROM match_schedules ORDER BY id)"),
            Value("cupx - a,axb - 1,abc,cup - Trios,cup - Trios,a% - p,a% - p,a_b - p,a_b - p"));
}

TEST_F(CustomBuildTest, AFailedCommitRestoresTheAudioSettings) {
  auto p = plan(R"({"playlist_name":"p"})");
  ASSERT_TRUE(p);
  // Counts over both attempts below, so it must still be 0 after the first and exactly 1 after the
  // second.
  int restored = 0;
  // The audio store refuses: nothing is kept and nothing needs restoring.
  auto refused = writeCustomSchedule(ctx, *db, *p, [] { return base::Status(base::Fail("disk full")); }, [&] { ++restored; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(restored, 0);
  EXPECT_EQ(one("SELECT COUNT(*) FROM match_schedules"), Value(0));
  // A commit that fails after the store was replaced (a deferred foreign key broken by
  // a trigger on the new rows) rolls back the rows and restores the settings.
  ASSERT_TRUE(db->Exec(ctx, "CREATE TABLE blocker (id INTEGER REFERENCES match_schedules(id) DEFERRABLE INITIALLY DEFERRED)"));
  // No schedule has the id 999999. The deferred check lets the insert pass and fails only at
  // COMMIT, after replaceAudio has run; an immediate constraint would stop the row insert and
  // never reach the restore. Foreign keys must be enforced on the connection for this to work.
  ASSERT_TRUE(db->Exec(ctx, "CREATE TRIGGER dangling AFTER INSERT ON match_schedules BEGIN INSERT INTO blocker VALUES (999999); END"));
  int replacedCalls = 0;
  auto failed = writeCustomSchedule(ctx, *db, *p, [&] { ++replacedCalls; return base::Status{}; }, [&] { ++restored; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(replacedCalls, 1);
  EXPECT_EQ(restored, 1);
  EXPECT_EQ(one("SELECT COUNT(*) FROM match_schedules"), Value(0));
}

}  // namespace
}  // namespace velmora::timetable
