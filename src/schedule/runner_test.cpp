/*
 * Drives the runner against a real database in a temporary directory and compares what it sends
 * with an expected journal. Most tests call Check with chosen times and a fake link that decodes
 * each request, so no test waits for a real minute; the pauses are written to the journal instead
 * of being slept. The log table is read back to see what was recorded. The last test runs the
 * whole path with the link server, a fake game and the real clock.
 */
#include "schedule/runner.h"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <thread>

#include "base/assets.h"
#include "base/json.h"
#include "base/strings.h"
#include "database/database.h"
#include "liveapi/schema.h"
#include "liveapi/server.h"
#include "schedule/datetime.h"
#include "store/store.h"
#include "tests/support/fake_game.h"
#include "tests/support/testsupport.h"

namespace velmora::schedule {
namespace {

using base::Map;
using base::TimePoint;
using namespace std::chrono_literals;

const base::Context kBg = base::Context::Background();

// Every schedule test reads local times in a pinned zone.
class PinnedZone {
 public:
  // tz_ is built before this body runs, so tzset already sees Tokyo.
  PinnedZone() { tzset(); }
  ~PinnedZone() {
    // Ends the override first, so that tzset reads the former zone again.
    tz_.reset();
    tzset();
  }

 private:
  std::optional<testing::ScopedEnv> tz_{std::in_place, "TZ", "Asia/Tokyo"};
};

// Holds the database, the memory log and the switches that make the link fail, drop out or stop.
// The runner's functions read these switches at each call, so a test can change them after it has
// made the runner.
class ScheduleRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Open(kBg, (dir_ / "match_data.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    log_ = base::Logger::Memory();
  }

  // A runner whose commands are decoded and written to the journal as
  // "<action> <fields as JSON>", and whose pauses are written as "pause <ms>".
  Runner MakeRunner() {
    RunnerOptions o;
    o.db = db_;
    o.logger = log_;
    // Captures this, so the fixture must outlive the runner made here; a runner local to the test
    // body does.
    o.link.connected = [this] { return connected_ ? 1 : 0; };
    o.link.build = [this](std::string_view action, const Map& fields) -> base::Result<std::string> {
      // Fails just the named action; others are encoded with the real schema.
      if (action == fail_build_) return base::Fail("unsupported LiveAPI action");
      return schema_.BuildRequest(action, fields);
    };
    o.link.send = [this](const base::Context&, std::string_view bytes) {
      auto req = testing::DecodeRequest(bytes);
      EXPECT_TRUE(req && req->WithAck);
      // A refused command returns before the journal is written, so the journal lists successful
      // sends alone.
      if (!req || req->Action == fail_send_) return false;
      journal_.push_back(req->Action + " " + base::WriteJSON(base::Value(req->Fields)));
      return true;
    };
    o.wait = [this](base::Duration d) {
      // Written even when the wait is then reported as cut, so a test can see where the runner
      // stopped.
      journal_.push_back("pause " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
      return !stopped_;
    };
    return Runner(std::move(o));
  }

  // The playlist is stored with blanks around it to show that the runner trims it. Only admin_chat
  // is set here; the other flags keep the table's defaults.
  int64_t AddSchedule(std::string date, std::string time, int64_t pre_apply = 2, int enabled = 1) {
    auto r = db_->Exec(kBg,
                       "INSERT INTO match_schedules (scheduled_date, scheduled_time, playlist_name, admin_chat, "
                       "pre_apply_minutes, enabled) VALUES (?, ?, ' pl_custom ', 1, ?, ?)",
                       date, time, pre_apply, enabled);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->last_insert_id : 0;
  }
  // Returns the line's id, which the action log uses as the reference.
  int64_t AddMessage(int64_t schedule, int64_t minutes_before, std::string send_time, std::string text) {
    auto r = db_->Exec(kBg,
                       "INSERT INTO schedule_chat_messages (schedule_id, minutes_before, send_time, message) "
                       "VALUES (?, ?, ?, ?)",
                       schedule, minutes_before, send_time, text);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->last_insert_id : 0;
  }
  // Reads the text in the pinned local zone, as the runner does for the stored schedule.
  static TimePoint At(const char* date, const char* time) {
    auto t = scheduleTimePoint(date, time);
    EXPECT_TRUE(t);
    // Avoids dereferencing an empty optional after the failed expectation above.
    return t ? *t : TimePoint{};
  }
  // The journal since the last call.
  std::vector<std::string> Take() { return std::exchange(journal_, {}); }
  // Every log row as "<schedule> <kind> <ref> <due>", in id order.
  std::vector<std::string> ActionLog() {
    std::vector<std::string> out;
    auto rows = db_->Query(kBg, "SELECT schedule_id, action_type, action_ref, scheduled_for FROM schedule_action_log "
                                "ORDER BY id");
    EXPECT_TRUE(rows);
    for (const auto& r : *rows)
      out.push_back(std::to_string(r[0].AsInt()) + " " + r[1].AsText() + " " + r[2].AsText() + " " + r[3].AsText());
    return out;
  }
  // A plain substring search over the lines logged so far.
  bool LogHas(std::string_view text) {
    for (const auto& l : log_->Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // Members are destroyed in reverse order: the zone is restored last, and db_ lets go of the
  // database before dir_ goes.
  PinnedZone zone_;
  testing::TempDir dir_;
  std::shared_ptr<database::DB> db_;
  liveapi::Schema schema_{*liveapi::loadSchema(*base::Asset("proto/events.pb"))};
  base::LoggerPtr log_;
  bool connected_ = true;
  bool stopped_ = false;
  std::string fail_build_, fail_send_;
  std::vector<std::string> journal_;
};

// The runner passes all six fields, but flags that are false do not show in the decoded request,
// so teamRename and anonMode are missing here.
const std::string kSettings =
    R"(customMatch_SetSettings {"adminChat":true,"aimAssist":true,"playlistName":"pl_custom","selfAssign":true})";
const std::string kMatchmaking = R"(customMatch_SetMatchmaking {"enabled":true})";

TEST_F(ScheduleRunner, SettingsAheadThenTheStartOnceEach) {
  int64_t id = AddSchedule("2026-05-10", "21:00");
  Runner r = MakeRunner();

  // The settings are due at 20:58:00, two minutes ahead, so this check is one second early.
  r.Check(At("2026-05-10", "20:57:59"));
  EXPECT_TRUE(Take().empty());
  r.Check(At("2026-05-10", "20:58:00"));
  EXPECT_EQ(Take(), std::vector<std::string>{kSettings});
  // 60 s late is still inside the window; the log row alone prevents a second send.
  r.Check(At("2026-05-10", "20:59:00"));
  EXPECT_TRUE(Take().empty());
  // The settings action is now exactly 120 s late and still in the window, but it is logged, so
  // these settings belong to the start.
  r.Check(At("2026-05-10", "21:00:00"));
  EXPECT_EQ(Take(), (std::vector<std::string>{kSettings, "pause 500", kMatchmaking}));
  // These two checks are 60 s and 120 s after the start, both inside the window, so silence here
  // is owed to the log.
  r.Check(At("2026-05-10", "21:01:00"));
  r.Check(At("2026-05-10", "21:02:00"));
  EXPECT_TRUE(Take().empty());
  std::string sid = std::to_string(id);
  // The double space marks the empty reference between the kind and the due time.
  EXPECT_EQ(ActionLog(), (std::vector<std::string>{sid + " pre_apply  2026-05-10 20:58:00",
                                                   sid + " matchmaking  2026-05-10 21:00:00"}));

  // A runner started afresh (the program restarted) finds the log and sends nothing.
  Runner again = MakeRunner();
  again.Check(At("2026-05-10", "21:01:00"));
  EXPECT_TRUE(Take().empty());

  // Moved to another day, the schedule is carried out again there.
  ASSERT_TRUE(db_->Exec(kBg, "UPDATE match_schedules SET scheduled_date = '2026-05-11' WHERE id = ?", id));
  // The new date gives new keys. The start is 30 s late and goes out; the settings due at 20:58:00
  // are 150 s late and do not.
  again.Check(At("2026-05-11", "21:00:30"));
  EXPECT_EQ(Take(), (std::vector<std::string>{kSettings, "pause 500", kMatchmaking}));
}

TEST_F(ScheduleRunner, DueWindowIsZeroToOneHundredTwentySeconds) {
  struct Case {
    const char* check;
    bool sent;
  };
  // Measured from the start the checks are -1, 0, 95, 120 and 121 s late, so both edges of the
  // window are tested from each side.
  const Case cases[] = {{"20:59:59", false}, {"21:00:00", true}, {"21:01:35", true},
                        {"21:02:00", true},  {"21:02:01", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.check);
    ASSERT_TRUE(db_->Exec(kBg, "DELETE FROM match_schedules"));
    // With no lead time the settings action and the start fall due at the same moment.
    AddSchedule("2026-05-10", "21:00", 0);
    // A fresh runner for each case, so nothing kept in memory carries over.
    Runner r = MakeRunner();
    r.Check(At("2026-05-10", c.check));
    // With no settings ahead of time, the settings go out twice at the start.
    auto want = c.sent ? std::vector<std::string>{kSettings, kSettings, "pause 500", kMatchmaking}
                       : std::vector<std::string>{};
    EXPECT_EQ(Take(), want);
  }
  // Started late: the start goes out, the settings due three minutes before do not.
  ASSERT_TRUE(db_->Exec(kBg, "DELETE FROM match_schedules"));
  // Two minutes ahead means due at 20:58:00, which is 215 s before the check at 21:01:35 and past
  // the window.
  AddSchedule("2026-05-10", "21:00", 2);
  Runner r = MakeRunner();
  r.Check(At("2026-05-10", "21:01:35"));
  EXPECT_EQ(Take(), (std::vector<std::string>{kSettings, "pause 500", kMatchmaking}));
  // The missed settings leave no row; the one row is the start.
  EXPECT_EQ(ActionLog().size(), 1u);
}

TEST_F(ScheduleRunner, ChatLinesInTheirOrderBetweenSettingsAndStart) {
  // Five minutes ahead puts the settings at 20:55, the same moment as several of the chat lines
  // below.
  int64_t id = AddSchedule("2026-05-10", "21:00", 5);
  // Due at 20:50; the blanks around the text must be gone when it is sent.
  int64_t a = AddMessage(id, 10, "", " ten minutes before ");
  // The send time decides here; zero minutes before would have meant 21:00.
  int64_t b = AddMessage(id, 0, "20:55", "at 20:55");
  int64_t c = AddMessage(id, 5, "", "five before, first");
  AddMessage(id, 5, "", "five before, second");
  AddMessage(id, 0, "25:00", "never");
  // A negative number puts the line at 21:01, after the start.
  AddMessage(id, -1, "", "a minute after the start");
  int64_t late = AddMessage(id, 0, "20:55", "late");
  // created_at leads the sort order, so this line comes last among those due at 20:55.
  ASSERT_TRUE(db_->Exec(kBg, "UPDATE schedule_chat_messages SET created_at = '2099-01-01 00:00:00' WHERE id = ?", late));
  Runner r = MakeRunner();

  r.Check(At("2026-05-10", "20:50:00"));
  EXPECT_EQ(Take(), (std::vector<std::string>{R"(customMatch_SendChat {"text":"ten minutes before"})", "pause 500"}));
  r.Check(At("2026-05-10", "20:55:00"));
  // All four lines share one due time, yet each goes out, because the line's id is part of its
  // key.
  EXPECT_EQ(Take(), (std::vector<std::string>{kSettings, R"(customMatch_SendChat {"text":"at 20:55"})", "pause 500",
                                              R"(customMatch_SendChat {"text":"five before, first"})", "pause 500",
                                              R"(customMatch_SendChat {"text":"five before, second"})", "pause 500",
                                              R"(customMatch_SendChat {"text":"late"})", "pause 500"}));
  r.Check(At("2026-05-10", "21:01:00"));
  // The start is 60 s late at this check, and the chat line still goes first because
  // ProcessSchedule handles chat before the start.
  EXPECT_EQ(Take(), (std::vector<std::string>{R"(customMatch_SendChat {"text":"a minute after the start"})",
                                              "pause 500", kSettings, "pause 500", kMatchmaking}));
  // The last line is 60 s late and the start 120 s late, so both are held back by their records
  // and not by the window.
  r.Check(At("2026-05-10", "21:02:00"));
  EXPECT_TRUE(Take().empty());
  // The line with "25:00" was skipped without making the schedule fail.
  EXPECT_FALSE(LogHas("match schedule processing failed"));

  std::string sid = std::to_string(id);
  auto log = ActionLog();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], sid + " chat " + std::to_string(a) + " 2026-05-10 20:50:00");
  // Index 1 is the settings action, recorded at 20:55 ahead of the chat lines.
  EXPECT_EQ(log[2], sid + " chat " + std::to_string(b) + " 2026-05-10 20:55:00");
  EXPECT_EQ(log[3], sid + " chat " + std::to_string(c) + " 2026-05-10 20:55:00");
}

TEST_F(ScheduleRunner, AFailedSendIsTriedAgainAndNothingTwice) {
  // The settings were due at 20:55, five minutes before the first check, so only the start is in
  // play.
  AddSchedule("2026-05-10", "21:00", 5);
  Runner r = MakeRunner();

  // The game cannot take the start: nothing is recorded, the next check tries again
  // (the settings go out again; the start once).
  fail_send_ = "customMatch_SetMatchmaking";
  r.Check(At("2026-05-10", "21:00:00"));
  // The settings and the pause went through and matchmaking was refused, which leaves the whole
  // start unrecorded.
  EXPECT_EQ(Take(), (std::vector<std::string>{kSettings, "pause 500"}));
  EXPECT_TRUE(ActionLog().empty());
  fail_send_.clear();
  // 60 s late, so still due, and the start begins again with its settings.
  r.Check(At("2026-05-10", "21:01:00"));
  EXPECT_EQ(Take(), (std::vector<std::string>{kSettings, "pause 500", kMatchmaking}));

  // A command that cannot be built is logged and stays unrecorded.
  ASSERT_TRUE(db_->Exec(kBg, "DELETE FROM match_schedules"));
  AddSchedule("2026-05-10", "22:00", 0);
  fail_build_ = "customMatch_SetSettings";
  // The settings action and the start both fall due and both begin with the settings, so neither
  // gets as far as a pause or matchmaking.
  r.Check(At("2026-05-10", "22:00:00"));
  EXPECT_TRUE(Take().empty());
  EXPECT_TRUE(LogHas("could not build scheduled LiveAPI request"));
  EXPECT_TRUE(ActionLog().empty());
}

TEST_F(ScheduleRunner, ASentActionThatCannotBeRecordedIsNotSentAgain) {
  int64_t id = AddSchedule("2026-05-10", "21:00", 0);
  // The trigger aborts each insert into the log, which makes MarkComplete fail while the sends
  // still work.
  ASSERT_TRUE(db_->Exec(kBg, "CREATE TRIGGER refuse BEFORE INSERT ON schedule_action_log "
                             "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"));
  Runner r = MakeRunner();
  r.Check(At("2026-05-10", "21:00:00"));
  EXPECT_EQ(Take(), (std::vector<std::string>{kSettings, kSettings, "pause 500", kMatchmaking}));
  // 60 s late with no row in the table: the keys held in the runner's memory are what stops a
  // second send.
  r.Check(At("2026-05-10", "21:01:00"));
  EXPECT_TRUE(Take().empty());
  EXPECT_TRUE(ActionLog().empty());

  // Once the log can be written again, the next check records what was sent.
  ASSERT_TRUE(db_->Exec(kBg, "DROP TRIGGER refuse"));
  // Exactly 120 s late is still inside the window, so the actions would go out again if they were
  // neither remembered nor recorded.
  r.Check(At("2026-05-10", "21:02:00"));
  EXPECT_TRUE(Take().empty());
  std::string sid = std::to_string(id);
  auto log = ActionLog();
  // The late rows are written in the order of the key set, not in the order of sending, so the
  // comparison sorts them first.
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{sid + " matchmaking  2026-05-10 21:00:00",
                                           sid + " pre_apply  2026-05-10 21:00:00"}));
}

TEST_F(ScheduleRunner, OnlyEnabledSchedulesWhileTheGameIsConnected) {
  // The last argument stores the schedule as disabled, though it is due at this very time.
  int64_t id = AddSchedule("2026-05-10", "21:00", 0, 0);
  Runner r = MakeRunner();
  r.Check(At("2026-05-10", "21:00:00"));
  EXPECT_TRUE(Take().empty());

  ASSERT_TRUE(db_->Exec(kBg, "UPDATE match_schedules SET enabled = 1 WHERE id = ?", id));
  connected_ = false;
  // 30 s late and enabled, but Check returns before it reads any schedule.
  r.Check(At("2026-05-10", "21:00:30"));
  EXPECT_TRUE(Take().empty());

  // The game is back within the window: the start goes out at the next check.
  connected_ = true;
  r.Check(At("2026-05-10", "21:01:00"));
  // The four entries are the settings, the settings again for the start, the pause and
  // matchmaking.
  EXPECT_EQ(Take().size(), 4u);
  // Switched off and on again: nothing already sent goes out again.
  ASSERT_TRUE(db_->Exec(kBg, "UPDATE match_schedules SET enabled = 0 WHERE id = ?", id));
  // The id and the due times are unchanged, so the keys still match the rows in the log.
  ASSERT_TRUE(db_->Exec(kBg, "UPDATE match_schedules SET enabled = 1 WHERE id = ?", id));
  r.Check(At("2026-05-10", "21:02:00"));
  EXPECT_TRUE(Take().empty());
}

TEST_F(ScheduleRunner, UnreadableSchedulesAreLoggedEveryCheck) {
  // An empty date cannot be read, so this schedule fails at each check.
  int64_t bad = AddSchedule("", "21:00");
  AddSchedule("2026-05-10", "21:00", 0);
  // Real dates out of the clock's reach are never due, and not unreadable.
  for (const char* far : {"2300-01-01", "9999-12-31", "1677-09-20", "0001-01-01", "0000-01-01"})
    AddSchedule(far, "21:00", 0);
  Runner r = MakeRunner();
  r.Check(At("2026-05-10", "21:00:00"));
  EXPECT_EQ(Take().size(), 4u);  // the readable schedule is not held up
  // The single line comes from the empty date; the five far dates add none.
  EXPECT_EQ(log_->Lines().size(), 1u) << base::JoinStrings(log_->Lines(), "\n");
  // Counts lines that hold the message, the schedule's id and the reason. The backslashes are part
  // of the search text, because the log escapes the quotes inside an error.
  auto count = [&] {
    int n = 0;
    for (const auto& l : log_->Lines())
      if (l.find("match schedule processing failed") != std::string::npos &&
          l.find("schedule_id=" + std::to_string(bad)) != std::string::npos &&
          l.find(R"(invalid schedule date/time \"\" \"21:00\")") != std::string::npos)
        ++n;
    return n;
  };
  EXPECT_EQ(count(), 1) << base::JoinStrings(log_->Lines(), "\n");
  r.Check(At("2026-05-10", "21:01:00"));
  // Nothing remembers an earlier report, so the second check logs the failure again.
  EXPECT_EQ(count(), 2);
}

TEST_F(ScheduleRunner, LogRowsArePrunedAfterThirtyDays) {
  // Long past at the time of the checks, so no action is due and the log holds just the rows
  // inserted below.
  int64_t id = AddSchedule("2026-01-01", "10:00");
  for (const char* when : {"2026-04-09 11:59:59", "2026-04-09 12:00:00", "2026-05-09 09:00:00"})
    ASSERT_TRUE(db_->Exec(kBg,
                          "INSERT INTO schedule_action_log (schedule_id, action_type, action_ref, scheduled_for) "
                          "VALUES (?, 'pre_apply', '', ?)",
                          id, when));
  Runner r = MakeRunner();
  connected_ = false;
  r.Check(At("2026-05-09", "12:00:00"));
  EXPECT_EQ(ActionLog().size(), 3u);  // no check at all without the game
  connected_ = true;
  // Thirty days back from 2026-05-09 12:00:00 is 2026-04-09 12:00:00. Rows strictly before it go,
  // so 11:59:59 is deleted and the row exactly on the limit stays.
  r.Check(At("2026-05-09", "12:00:00"));
  std::string sid = std::to_string(id);
  EXPECT_EQ(ActionLog(), (std::vector<std::string>{sid + " pre_apply  2026-04-09 12:00:00",
                                                   sid + " pre_apply  2026-05-09 09:00:00"}));
}

TEST_F(ScheduleRunner, APauseCutByShutdownEndsTheSchedule) {
  AddSchedule("2026-05-10", "21:00", 0);
  Runner r = MakeRunner();
  // Makes each wait report a stop, while sends go on working.
  stopped_ = true;
  r.Check(At("2026-05-10", "21:00:00"));
  // The settings action has no pause after it, so the start is reached; its pause is cut and
  // matchmaking is not sent.
  EXPECT_EQ(Take(), (std::vector<std::string>{kSettings, kSettings, "pause 500"}));
  // ProcessSchedule returns the cancellation as an error and Check logs it like any other failure.
  EXPECT_TRUE(LogHas("context canceled"));
}

TEST_F(ScheduleRunner, ChecksFallOnWholeMinutes) {
  // 15.25 s into the minute leaves 44.75 s.
  EXPECT_EQ(Runner::UntilNextMinute(At("2026-05-10", "21:00:15") + 250ms, base::Zone::Local), 44750ms);
  EXPECT_EQ(Runner::UntilNextMinute(At("2026-05-10", "21:00:00"), base::Zone::Local), 60s);
  // One millisecond before the minute the wait is just that long, not a full minute more.
  EXPECT_EQ(Runner::UntilNextMinute(At("2026-05-10", "21:00:59") + 999ms, base::Zone::Local), 1ms);

  // The task: 5 s first, then up to each whole minute of the clock, until stopped.
  RunnerOptions o;
  o.db = db_;
  TimePoint now = At("2026-05-10", "21:00:12");
  o.now = [&] { return now; };
  std::vector<base::Duration> waits;
  o.wait = [&](base::Duration d) {
    waits.push_back(d);
    // The waits move the clock themselves, so Run sees time pass without sleeping.
    now += d;
    // The first two waits complete and the third reports a stop, which ends Run.
    return waits.size() < 3;
  };
  // With no game each check returns at once and does not touch the database.
  o.link.connected = [] { return 0; };
  Runner(std::move(o)).Run();
  // 21:00:12 plus 5 s is 21:00:17, which leaves 43 s to 21:01:00; from there the wait is a full
  // minute.
  EXPECT_EQ(waits, (std::vector<base::Duration>{5s, 43s, 60s}));
}

// The real thing: the game link server, the fake game, the real clock.
TEST(ScheduleRunnerLive, SendsDueActionsToTheGame) {
  // Declared first so that it is destroyed last, after everything that reads local time.
  PinnedZone zone;
  testing::TempDir dir;
  auto db = database::Open(kBg, (dir / "match_data.db").string());
  ASSERT_TRUE(db);
  auto schema = liveapi::loadSchema(*base::Asset("proto/events.pb"));
  ASSERT_TRUE(schema);
  liveapi::Server link(*schema, std::make_shared<store::Store>(), base::Logger::Discard());
  int port = testing::FreePort();
  auto [serve_ctx, stop_serving] = base::Context::WithCancel(kBg);
  // Serves on a thread of its own until serve_ctx is cancelled at the end of the test.
  std::thread serving([&, serve_ctx] { (void)link.Serve(serve_ctx, "127.0.0.1:" + std::to_string(port)); });

  testing::FakeGame::Options fo;
  fo.port = port;
  auto game = testing::FakeGame::Connect(fo);
  ASSERT_TRUE(game) << game.error().Text();
  // The connection is accepted on another thread, so the count may lag behind Connect.
  velmora::testing::Eventually([&] { return link.ConnectedCount() != 0; });
  ASSERT_EQ(link.ConnectedCount(), 1);

  // Due right now, with seconds as other features may write them.
  TimePoint now = base::Now();
  // The text drops the fraction of the second, so the start lies at or just before now. The first
  // check about 5 s later is well within the 120 s window.
  std::string date = TodayText(now), time = base::FormatTime(now, "%H:%M:%S");
  ASSERT_TRUE((*db)->Exec(kBg,
                          "INSERT INTO match_schedules (scheduled_date, scheduled_time, playlist_name, "
                          "pre_apply_minutes) VALUES (?, ?, 'pl_live', 0)",
                          date, time));
  // Schedule 1 is the row just inserted into the new database. No time is given for the line, and
  // it goes out at the same check as the start.
  ASSERT_TRUE((*db)->Exec(kBg, "INSERT INTO schedule_chat_messages (schedule_id, message) VALUES (1, 'glhf')"));

  auto [bg, stop] = base::Context::WithCancel(kBg);
  RunnerOptions o;
  o.db = *db;
  o.link = Link{[&link] { return link.ConnectedCount(); },
                [&link](std::string_view action, const base::Map& fields) { return link.BuildRequest(action, fields); },
                [&link](const base::Context& ctx, std::string_view bytes) { return link.SendRequest(ctx, bytes); }};
  o.context = bg;
  // Wait on the context is true when it was cancelled, the reverse of what the runner expects,
  // hence the negation.
  o.wait = [bg](base::Duration d) { return !bg.Wait(d); };
  Runner runner(std::move(o));
  std::thread task([&] { runner.Run(); });

  std::vector<std::string> got;
  // Four commands are expected. The 20 s limit covers the first delay of 5 s, and a timeout leaves
  // got short so that the comparison below fails without hanging.
  while (got.size() < 4) {
    auto req = (*game)->NextRequest(20s);
    if (!req) break;
    got.push_back(req->Action + " " + base::WriteJSON(base::Value(req->Fields)));
  }
  // The last action is recorded just after its command went out.
  auto logged = [&] {
    auto n = (*db)->QueryRow(kBg, "SELECT COUNT(*) FROM schedule_action_log");
    // -1 for a failed query keeps it apart from an empty log.
    return n ? (*n)[0].AsInt() : -1;
  };
  // Three rows for four commands: settings, chat line and start, where the start is two commands
  // under one record.
  velmora::testing::Eventually([&] { return logged() >= 3; });
  EXPECT_EQ(logged(), 3);
  // Cancelling ends the runner's current wait, so Run returns and the join can finish.
  stop.Cancel();
  task.join();
  // adminChat is missing because this row, unlike those of AddSchedule, does not set it.
  const std::string settings = R"(customMatch_SetSettings {"aimAssist":true,"playlistName":"pl_live","selfAssign":true})";
  EXPECT_EQ(got, (std::vector<std::string>{settings, R"(customMatch_SendChat {"text":"glhf"})", settings,
                                           kMatchmaking}));

  (*game)->Close();
  // The server must be told to stop before the join, or its thread would never end.
  stop_serving.Cancel();
  serving.join();
}

}  // namespace
}  // namespace velmora::schedule
