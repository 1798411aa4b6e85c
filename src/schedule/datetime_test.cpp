/*
 * Exercises the date and time functions with tables of accepted and rejected texts and with
 * moments just inside and outside the calendar's limits. The fixture pins TZ to Asia/Tokyo, so
 * results in the local zone do not depend on the machine; cases that name UTC show that the zone
 * argument is honoured.
 */
#include "schedule/datetime.h"

#include <gtest/gtest.h>

#include <ctime>

#include "tests/support/testsupport.h"

namespace velmora::schedule {
namespace {

class ScheduleTime : public ::testing::Test {
 protected:
  // TZ is already set here, since tz_ is built with the fixture; tzset makes the C library take it
  // up.
  void SetUp() override { tzset(); }
  void TearDown() override {
    // The override must end before tzset, or the library would keep Tokyo for later tests. tz_ is
    // an optional so that it can be ended this early.
    tz_.reset();
    tzset();
  }
  std::optional<testing::ScopedEnv> tz_{std::in_place, "TZ", "Asia/Tokyo"};
};

TEST_F(ScheduleTime, ParseScheduleDateTime) {
  struct Case {
    const char* date;
    const char* time;
    const char* want;  // local "YYYY-MM-DD HH:MM:SS", or nullptr for a failure
  };
  // The good cases cover blanks, one-digit hours, seconds, a leap day and both ends of the
  // calendar. The bad ones each break one rule, such as 29 February in the common year 2025 or a
  // one-digit month.
  const Case cases[] = {
      {" 2026-03-01 ", " 9:05 ", "2026-03-01 09:05:00"},
      {"2026-03-01", "09:05", "2026-03-01 09:05:00"},
      {"2026-03-01", "23:59:59", "2026-03-01 23:59:59"},
      {"2024-02-29", "0:00", "2024-02-29 00:00:00"},
      {"0001-01-01", "0:00", "0001-01-01 00:00:00"},
      {"9999-12-31", "23:59:59", "9999-12-31 23:59:59"},
      {"0000-12-31", "23:59", nullptr},
      {"2026-02-30", "10:00", nullptr},
      {"2025-02-29", "10:00", nullptr},
      {"2026-3-01", "10:00", nullptr},
      {"", "10:00", nullptr},
      {"2026-03-01", "24:00", nullptr},
      {"2026-03-01", "10:5", nullptr},
      {"2026-03-01", "10:60", nullptr},
      {"2026-03-01", "10:00:60", nullptr},
      {"2026-03-01", "100:00", nullptr},
      {"2026-03-01", "10:00:5", nullptr},
      {"2026-03-01", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.date) + "|" + c.time);
    auto got = parseScheduleDateTime(c.date, c.time);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      // Formats the moment back in the same local zone, so a wrong zone on either side would show.
      EXPECT_EQ(base::FormatTime(*got, "%Y-%m-%d %H:%M:%S"), c.want);
    } else {
      ASSERT_FALSE(got);
      // The message must carry the texts as passed, each in quotes, even when one is empty.
      EXPECT_EQ(got.error().Text(),
                std::string("invalid schedule date/time \"") + c.date + "\" \"" + c.time + "\"");
    }
  }
  // The zone given is the zone used.
  auto utc = parseScheduleDateTime("2026-03-01", "09:05", base::Zone::UTC);
  auto local = parseScheduleDateTime("2026-03-01", "09:05", base::Zone::Local);
  ASSERT_TRUE(utc && local);
  // 09:05 in Tokyo is 00:05 UTC, so the same text read as UTC lies nine hours later.
  EXPECT_EQ(*utc - *local, std::chrono::hours(9));
}

TEST_F(ScheduleTime, FormsOfTheRoutes) {
  EXPECT_TRUE(IsScheduleDate("2026-12-31"));
  EXPECT_FALSE(IsScheduleDate("2026-04-31"));
  EXPECT_FALSE(IsScheduleDate("2026/04/01"));
  EXPECT_FALSE(IsScheduleDate("0000-01-01"));
  EXPECT_EQ(ReadScheduleDate("0001-01-01"), DateReading::Date);
  EXPECT_EQ(ReadScheduleDate("9999-12-31"), DateReading::Date);
  EXPECT_EQ(ReadScheduleDate("0000-01-01"), DateReading::OutOfRange);
  // The year 0000 alone would be out of range, but 30 February makes it no date.
  EXPECT_EQ(ReadScheduleDate("0000-02-30"), DateReading::NotADate);
  // Ten characters long, yet the sign stands where a digit must be.
  EXPECT_EQ(ReadScheduleDate("-001-12-31"), DateReading::NotADate);
  EXPECT_TRUE(IsScheduleTime("9:05"));
  EXPECT_TRUE(IsScheduleTime("21:00"));
  EXPECT_FALSE(IsScheduleTime("21:00:00"));
  EXPECT_TRUE(IsScheduleTime("21:00:00", true));
  EXPECT_FALSE(IsScheduleTime("21:0"));
  // The plain check does not trim, unlike parseScheduleDateTime.
  EXPECT_FALSE(IsScheduleTime(" 21:00"));
}

TEST_F(ScheduleTime, LogTimesAndCalendarDays) {
  auto t = scheduleTimePoint("2026-03-31", "12:00:07");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatDueTime(*t), "2026-03-31 12:00:07");
  // 31 March less 30 days is 1 March, with the time kept to the second.
  EXPECT_EQ(FormatDueTimeDaysBefore(*t, 30), "2026-03-01 12:00:07");
  EXPECT_EQ(TodayText(*t), "2026-03-31");
  // Years a TimePoint cannot hold read in whole seconds only.
  EXPECT_FALSE(scheduleTimePoint("2300-01-01", "00:00"));
  // Fails as a text, whereas the year 2300 above is a valid date beyond a TimePoint's range.
  EXPECT_FALSE(scheduleTimePoint("2026-02-30", "00:00"));
}

// A date computed from a schedule date is one only within 0001-01-01 to 9999-12-31, in
// the zone asked for.
TEST_F(ScheduleTime, ComputedDatesStayWithinTheCalendar) {
  auto first = parseScheduleDateTime("0001-01-01", "00:05", base::Zone::UTC);
  auto last = parseScheduleDateTime("9999-12-31", "23:55", base::Zone::UTC);
  ASSERT_TRUE(first && last);
  EXPECT_EQ(ScheduleDateOf(*first, base::Zone::UTC), "0001-01-01");
  // 00:05 less five minutes is midnight, still the first day; one minute more falls on 31 December
  // of the year 0000.
  EXPECT_EQ(ScheduleDateOf(*first - std::chrono::minutes(5), base::Zone::UTC), "0001-01-01");
  EXPECT_EQ(ScheduleDateOf(*first - std::chrono::minutes(6), base::Zone::UTC), std::nullopt);
  // 400 days back passes over the whole year 0000, so the result lies before it.
  EXPECT_EQ(ScheduleDateOf(*first - std::chrono::days(400), base::Zone::UTC), std::nullopt);
  EXPECT_EQ(ScheduleDateOf(*last + std::chrono::minutes(4), base::Zone::UTC), "9999-12-31");
  // 23:55 plus four minutes is the last minute of 9999; plus five starts the year 10000.
  EXPECT_EQ(ScheduleDateOf(*last + std::chrono::minutes(5), base::Zone::UTC), std::nullopt);
  // In Tokyo the same moment is already past nine in the morning.
  EXPECT_EQ(ScheduleDateOf(*first - std::chrono::minutes(6)), "0001-01-01");
}

}  // namespace
}  // namespace velmora::schedule
