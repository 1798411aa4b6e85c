/*
 * Checks how a custom match's settings turn into schedule data: match times read from its JSON,
 * clock texts and item lists brought to one form, audio entries dated with a lead time, and rows
 * matched to a custom by its name. The JSON cases go through J and compare the result as flat text
 * or member by member. The dating test runs under a fixed time zone set by its fixture. The last
 * test runs the SQL form of the ownership rule against a database in a temporary directory.
 */
#include "timetable/custom_schedule.h"

#include <gtest/gtest.h>

#include "base/context.h"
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

// Flattens entries to "time=label/source" joined by commas, so one string comparison covers order,
// count and content. An entry without a source ends in a bare slash, as in "18:00=x/".
std::string Times(const std::vector<Map>& entries) {
  std::string out;
  for (const Map& e : entries) {
    if (!out.empty()) out += ",";
    out += base::textOrEmpty(base::member(e, "time")) + "=" + base::textOrEmpty(base::member(e, "label")) + "/" +
           base::textOrEmpty(base::member(e, "source"));
  }
  return out;
}

// The cases fix the order of sources: entries in match_times win over rules, and event_time is
// used when the rules give no clock. Full-width colons count, a line gives its first clock (09:05,
// not 10:00), "120:00" is no clock, and 20:00 named on two lines yields one entry in either order.
TEST(CustomMatchTimes, FromMatchTimesRulesAndEventTime) {
  struct Case {
    const char* custom;
    const char* want;
  } cases[] = {
      {R"({"match_times":[{"time":"18:00","label":"x"},"skip"],"rules":"20:00"})", "18:00=x/"},
      {R"({"rules":"1マッチ目 20：00 開始\n第2試合 20:30\nno clock"})", "20:00=1マッチ/rules,20:30=2マッチ/rules"},
      {R"({"rules":"開場 20:00\n第 1 match 20:00"})", "20:00=1マッチ/rules"},
      {R"({"rules":"第1試合 20:00\n20:00 開場"})", "20:00=1マッチ/rules"},
      {R"({"rules":"9:05 Round 3 戦 and 10:00"})", "09:05=3マッチ/rules"},
      {R"({"rules":"ID 120:00 none","event_time":"19：30"})", "19:30=開始/event_time"},
      {R"({"rules":"","event_time":"なし"})", ""},
      {R"({"match_times":[]})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Times(extractCustomMatchTimes(J(c.custom).AsMap())), c.want) << c.custom;
}

// Hours and minutes are padded to two digits and seconds are dropped when zero, so " 20:00:00 "
// gives "20:00" while "20:00:30" stays whole. Outer spaces and a plus sign pass; an inner space
// does not.
TEST(CustomMatchTimes, ClockTexts) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: invalid
  } cases[] = {
      {"7:5", "07:05"}, {" 20:00:00 ", "20:00"}, {"20:00:30", "20:00:30"}, {"+7:05", "07:05"},
      {"24:00", nullptr}, {"20:60", nullptr}, {"20", nullptr}, {"20:00:00:00", nullptr},
      {"2 0:00", nullptr}, {"-1:00", nullptr}, {"a:00", nullptr},
  };
  for (const auto& c : cases) {
    auto got = normalizeCustomClock(c.in);
    if (c.want) {
      // Must stop the test here, since the next line dereferences the optional.
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got) << c.in << " -> " << got.value_or("");
    }
  }
}

TEST(CustomMatchItems, NumbersLabelsAndRepeats) {
  // Seven elements, three survivors: the 5, the disabled entry and the bad time drop out, and the
  // third element repeats time 20:00 with number 1. The sixth shares that time but has number 2,
  // so it stays, with the spaces of its label kept.
  Value items = J(R"(["20:00", 5, {"time":"20:00","match_number":1},
                     {"time":"20:30","enabled":false}, {"time":"bad"},
                     {"time":"20:00","match_number":"2","label":" 決勝 "}, {"time":"21:00"}])");
  auto got = normalizeCustomMatchItems(&items.AsList(), List{}, true);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(base::member(got[0], "match_number"), Value(1));
  EXPECT_EQ(base::member(got[0], "label"), Value("1マッチ"));
  EXPECT_EQ(base::member(got[1], "match_number"), Value(2));
  EXPECT_EQ(base::member(got[1], "label"), Value(" 決勝 "));
  // Numbered by position (7th element), counting the dropped ones.
  EXPECT_EQ(base::member(got[2], "match_number"), Value(7));
  EXPECT_EQ(base::member(got[2], "label"), Value("7マッチ"));

  // An empty primary list is used as it is; without it the fallback.
  List empty;
  List fallback{Value("19:00")};
  EXPECT_TRUE(normalizeCustomMatchItems(&empty, fallback, true).empty());
  EXPECT_EQ(normalizeCustomMatchItems(nullptr, fallback, true).size(), 1u);
  // With the flag false, the same empty primary list gives way to the fallback.
  EXPECT_EQ(normalizeCustomMatchItems(&empty, fallback, false).size(), 1u);
}

class PlayDateTest : public ::testing::Test {
 protected:
  std::optional<testing::ScopedEnv> tz_{std::in_place, "TZ", "Asia/Tokyo"};
  // The C library takes up the changed TZ here, after the member above has set it.
  void SetUp() override { tzset(); }
};

TEST_F(PlayDateTest, DatesClocksAndLeadTimes) {
  Map trigger = J(R"({"play_type":"tts","tts_text":"まもなく","use_intro":"0"})").AsMap();
  Map entry = scheduledAudioMap("custom_1_0", "00:00:10", "cup 1マッチ 開始30秒前音声", trigger, "cup");
  // The text "0" of the trigger comes out as a real boolean.
  EXPECT_EQ(base::member(entry, "use_intro"), Value(false));
  EXPECT_EQ(base::member(entry, "stop_before_play"), Value(true));
  EXPECT_EQ(base::member(entry, "loop"), Value(false));
  EXPECT_EQ(base::member(entry, "filename"), Value());
  EXPECT_EQ(base::member(entry, "source_custom"), Value("cup"));

  // A lead of 30 seconds before 00:00:10 crosses midnight, so the date moves back a day along with
  // the clock, to 23:59:40.
  ASSERT_TRUE(setScheduledAudioDate(entry, "2026-05-02", "0:00:10", 30));
  EXPECT_EQ(base::member(entry, "scheduled_date"), Value("2026-05-01"));
  EXPECT_EQ(base::member(entry, "time"), Value("23:59:40"));
  // A negative lead counts as none: the time stays at 20:00:00 instead of moving 5 seconds later.
  ASSERT_TRUE(setScheduledAudioDate(entry, "2026-05-02", "20:00", -5));
  EXPECT_EQ(base::member(entry, "time"), Value("20:00:00"));

  struct Bad {
    const char *date, *clock;
    int64_t seconds;
    const char* error;
  } bad[] = {
      {"2026-05-02", "25:00", 0, "音声予約の時刻が不正です: 25:00"},
      {"2026/05/02", "20:00", 0, "音声予約の日付は YYYY-MM-DD で指定してください: 2026/05/02"},
      {"2026-05-02", "20:00", 527041 * 60, "開始前音声の時間指定が大きすぎます"},
  };
  for (const auto& b : bad) {
    auto st = setScheduledAudioDate(entry, b.date, b.clock, b.seconds);
    ASSERT_FALSE(st) << b.error;
    EXPECT_EQ(st.error().Text(), b.error);
  }
  // The largest lead accepted is 527040 minutes (31622400 seconds); the refused case above is one
  // minute longer.
  EXPECT_TRUE(setScheduledAudioDate(entry, "2026-05-02", "20:00", 527040 * 60));
}

TEST(CustomOwnership, PlaysAndScheduleRows) {
  std::vector<Map> plays = {Map{{"id", "a"}, {"source_custom", " cup "}}, Map{{"id", "b"}, {"source_custom", "cup2"}},
                            Map{{"id", "c"}}};
  // Keeps the rows the custom does not own. " cup " matches after trimming and is removed, while
  // "cup2" and the row without a source_custom remain.
  auto kept = filterCustomOwned(plays, "cup");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(base::member(kept[0], "id"), Value("b"));

  EXPECT_EQ(customModeLabel("Trios", "cup"), "cup - Trios");
  // A label that already has the prefix is not given a second one.
  EXPECT_EQ(customModeLabel("cup - Trios", "cup"), "cup - Trios");
  EXPECT_TRUE(customOwnsModeLabel("cup", "cup"));
  EXPECT_TRUE(customOwnsModeLabel("cup - x", "cup"));
  EXPECT_FALSE(customOwnsModeLabel("cupx - x", "cup"));
}

// The SQL condition picks exactly the custom's rows, whatever characters its name has.
TEST(CustomOwnership, SQLConditionTreatsWildcardsAsPlainText) {
  testing::TempDir dir;
  auto ctx = base::Context::Background();
  auto db = database::Open(ctx, (dir / "match_data.db").string());
  ASSERT_TRUE(db) << db.error().Text();
  // Near misses for names holding SQL wildcards: read as patterns, "a%" would also take "abc" and
  // "a_b" would take "axb - 1". "A% - 1" checks that letter case counts.
  for (const char* label : {"a% - 1", "a% - 2", "ab - 1", "abc", "a%", "a_b - 1", "axb - 1", "a_b", "A% - 1"})
    ASSERT_TRUE((*db)->Exec(ctx, "INSERT INTO match_schedules (scheduled_time, playlist_name, mode_label) VALUES ('20:00', 'p', ?)",
                            std::string(label)));
  // Joins the labels found for a name; the inner query sorts by id, so they are expected in the
  // order inserted. EXPECT is used because ASSERT cannot return from a function with a result.
  auto labels = [&](std::string_view name) {
    auto params = ownedModeLabelParams(name);
    auto rows = (*db)->Query(ctx, "SELECT group_concat(mode_label, ',') FROM (SELECT mode_label FROM match_schedules WHERE " +
                                      std::string(kOwnedModeLabelSQL) + " ORDER BY id)",
                             database::Params(params.begin(), params.end()));
    EXPECT_TRUE(rows);
    return rows && rows->size() ? base::textOrEmpty((*rows->begin())[0]) : std::string();
  };
  EXPECT_EQ(labels("a%"), "a% - 1,a% - 2,a%");
  EXPECT_EQ(labels("a_b"), "a_b - 1,a_b");
  // Sharing the first letter is not enough: a label must equal the name or go on with " - ".
  EXPECT_EQ(labels("a"), "");
}

}  // namespace
}  // namespace velmora::timetable
