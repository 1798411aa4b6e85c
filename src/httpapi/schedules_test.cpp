/*
 * Sends real HTTP requests to the schedule routes and checks both the replies and the tables
 * behind them. For each test the fixture opens a fresh database file, binds the routes through the
 * match data table and serves them from a thread of its own. Tests mostly go through Do and
 * Schedules, and turn to db_ where a reply would not show what was stored. TZ is set for the whole
 * life of the fixture, because default dates depend on the local zone.
 */
#include "httpapi/schedules.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "base/json.h"
#include "base/timeutil.h"
#include "database/database.h"
#include "web/listener.h"
#include "web/router.h"
#include "web/server.h"
#include "schedule/datetime.h"
#include "tests/support/http_client.h"
#include "tests/support/testsupport.h"

namespace velmora::httpapi {
namespace {

using base::Map;
using base::Value;

const base::Context kBg = base::Context::Background();

// The schedule routes on a real database file, served over HTTP, in a pinned zone.
class ScheduleRoutesTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves this method early but TearDown still runs, which is why TearDown checks
  // what was really started.
  void SetUp() override {
    // tz_ set the variable when the fixture was constructed; the C library takes it over only when
    // tzset is called.
    tzset();
    auto db = database::Open(kBg, (dir_ / "match_data.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    // Bound where the program binds them: in the match data table.
    MatchDataRoutes::Delegates delegates;
    // The delegates must be filled before they are moved into the route table, and the table
    // registered before the server starts to use the router.
    bindScheduleRoutes(db_, delegates);
    routes_ = std::make_unique<MatchDataRoutes>(db_, nullptr, nullptr, nullptr, std::move(delegates));
    ASSERT_TRUE(routes_->Register(router_));
    auto l = web::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    port_ = l->Port();
    // The handler reaches router_ through this, so the router has to outlive the server. It is
    // declared before http_ and is therefore destroyed after it.
    http_ = std::make_unique<web::HttpServer>([this](Request& q, Reply& w) { router_.ServeHTTP(q, w); },
                                              web::ServerOptions{}, base::Logger::Discard());
    serve_ = std::thread([this, l = std::move(*l)]() mutable { (void)http_->Serve(std::move(l)); });
    // Makes sure that the first request of a test finds the server accepting.
    ASSERT_TRUE(testing::WaitForPort(port_));
  }
  // Close lets Serve return so that the join can finish. The join cannot be left out: destroying a
  // std::thread that is still joinable ends the process.
  void TearDown() override {
    if (http_) http_->Close();
    if (serve_.joinable()) serve_.join();
    // The variable is put back first and then read again; in the other order the library would
    // stay on the test's zone.
    tz_.reset();
    tzset();
  }

  struct Answer {
    int status = 0;
    Map body;
  };
  // Sends one request, with a Content-Type only when there is a body. A reply that is not a JSON
  // object fails the test, and the caller gets an empty map so that its own checks can still run.
  Answer Do(std::string method, std::string target, std::string body = "") {
    testing::HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    if (!r.body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    auto reply = testing::HttpDo(port_, r);
    EXPECT_TRUE(reply);
    if (!reply) return {};
    // In this mode numbers come back as doubles, which is why the tests expect 2.0 for a count and
    // cast ids back to integers.
    auto v = base::ParseJSON(reply->body, base::NumberMode::Double);
    EXPECT_TRUE(v && v->IsMap()) << reply->body;
    return {reply->status, v && v->IsMap() ? v->AsMap() : Map{}};
  }
  // Gives an empty text when the reply holds no error, so it can be compared or printed without a
  // check beforehand.
  static std::string Error(const Answer& a) { return a.body.contains("error") ? a.body.at("error").AsText() : ""; }
  base::List Schedules() {
    auto a = Do("GET", "/api/match-schedules");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body["success"], Value(true));
    return a.body["schedules"].IsList() ? a.body["schedules"].AsList() : base::List{};
  }
  // A table name cannot be bound as a parameter, so it is joined into the SQL. A failed query
  // gives -1, which no real count can equal.
  int64_t Count(std::string_view table) {
    auto r = db_->QueryRow(kBg, std::string("SELECT COUNT(*) FROM ") + std::string(table));
    return r ? (*r)[0].AsInt() : -1;
  }
  // The add route does not return the new id, so it is taken from the table. Call this only after
  // a schedule was added: on an empty table MAX(id) is NULL.
  int64_t LastScheduleID() {
    auto r = db_->QueryRow(kBg, "SELECT MAX(id) FROM match_schedules");
    return r ? (*r)[0].AsInt() : 0;
  }

  // Declared first so that the zone is set before the other members exist, and optional so that
  // TearDown can end it early. Tokyo is nine hours ahead of UTC all year, so results do not shift
  // with the season.
  std::optional<testing::ScopedEnv> tz_{std::in_place, "TZ", "Asia/Tokyo"};
  testing::TempDir dir_;
  std::shared_ptr<database::DB> db_;
  std::unique_ptr<MatchDataRoutes> routes_;
  web::Router router_;
  int port_ = 0;
  std::unique_ptr<web::HttpServer> http_;
  std::thread serve_;
};

// The first body leaves out most fields to show the defaults, and sends "enabled" as false to show
// that adding ignores it.
TEST_F(ScheduleRoutesTest, AddAndListWithDefaults) {
  EXPECT_TRUE(Schedules().empty());
  auto a = Do("POST", "/api/match-schedules",
              R"({"scheduled_time":" 9:05 ","playlist_name":" pl_custom ","mode_label":" Worlds Edge ",)"
              R"("admin_chat":"yes","enabled":false})");
  ASSERT_EQ(a.status, 200) << Error(a);
  // The whole reply is compared, so a field added to it would show up here.
  EXPECT_EQ(base::WriteJSON(Value(a.body)), R"({"success":true})");

  auto list = Schedules();
  ASSERT_EQ(list.size(), 1u);
  Map s = list[0].AsMap();
  EXPECT_EQ(s["scheduled_date"], Value(schedule::TodayText(base::Now())));
  // Blanks around the time and the playlist name are removed, while those around mode_label are
  // kept.
  EXPECT_EQ(s["scheduled_time"], Value("9:05"));
  EXPECT_EQ(s["playlist_name"], Value("pl_custom"));
  EXPECT_EQ(s["mode_label"], Value(" Worlds Edge "));
  // Left out of the body, so this is the default, as are the four flags after admin_chat:
  // self_assign and aim_assist start on, team_rename and anon_mode off.
  EXPECT_EQ(s["pre_apply_minutes"], Value(2.0));
  EXPECT_EQ(s["admin_chat"], Value(true));
  EXPECT_EQ(s["team_rename"], Value(false));
  EXPECT_EQ(s["self_assign"], Value(true));
  EXPECT_EQ(s["aim_assist"], Value(true));
  EXPECT_EQ(s["anon_mode"], Value(false));
  EXPECT_EQ(s["enabled"], Value(true));  // a new schedule is always switched on
  EXPECT_TRUE(s["tournament_id"].IsNull());
  EXPECT_TRUE(s["created_at"].IsText() && s["created_at"].AsText().ends_with("Z")) << base::WriteJSON(s["created_at"]);
  // A schedule without chat lines has an empty list, not null, so clients can loop over it
  // directly.
  EXPECT_EQ(s["chat_messages"], Value(base::List{}));

  // Listed by date, then time, as texts.
  ASSERT_EQ(Do("POST", "/api/match-schedules",
               R"({"scheduled_date":"2020-01-01","scheduled_time":"23:00","playlist_name":"a"})")
                .status,
            200);
  ASSERT_EQ(Do("POST", "/api/match-schedules",
               R"({"scheduled_date":"2020-01-01","scheduled_time":"10:00","playlist_name":"b","pre_apply_minutes":"5"})")
                .status,
            200);
  list = Schedules();
  ASSERT_EQ(list.size(), 3u);
  // 10:00 was added after 23:00, so its first place comes from the sorting and not from the order
  // of insertion. The schedule with today's date comes last.
  EXPECT_EQ(list[0].AsMap().at("scheduled_time"), Value("10:00"));
  // The body gave the number as the text "5"; it is stored and listed as a number.
  EXPECT_EQ(list[0].AsMap().at("pre_apply_minutes"), Value(5.0));
  EXPECT_EQ(list[1].AsMap().at("scheduled_time"), Value("23:00"));
}

// Each body goes to the add route, and the table is counted after each one, so a refused body that
// still left a row is caught at its own case.
TEST_F(ScheduleRoutesTest, BodyRulesAndTheirTexts) {
  // The required fields without the braces, so that a case can add one field and fail for that
  // field alone.
  const std::string ok = R"("scheduled_time":"21:00","playlist_name":"pl")";
  struct Case {
    std::string body;
    const char* error;  // nullptr: accepted
  };
  // Pairs on either side of a limit show where it lies: 1440 minutes, one full day, is accepted
  // and 1441 refused. Dates are checked against the calendar before the range, so 0000-02-30 gets
  // the format text and 0000-01-01 the range text. A blank date counts as left out.
  const Case cases[] = {
      {"", "Invalid JSON body"},
      {"[]", "Invalid JSON body"},
      {"{} {}", "Invalid JSON body"},
      {"null", "JSON body must be an object"},
      {"{" + ok + R"(,"scheduled_date":20260101})", "scheduled_date must be a string"},
      {"{" + ok + R"(,"scheduled_date":"2026-02-30"})", "scheduled_date must be YYYY-MM-DD"},
      {"{" + ok + R"(,"scheduled_date":"2026/01/01"})", "scheduled_date must be YYYY-MM-DD"},
      {"{" + ok + R"(,"scheduled_date":"0000-01-01"})", "scheduled_date must be a date from 0001-01-01 to 9999-12-31"},
      {"{" + ok + R"(,"scheduled_date":"0000-02-30"})", "scheduled_date must be YYYY-MM-DD"},
      {"{" + ok + R"(,"scheduled_date":"-001-12-31"})", "scheduled_date must be YYYY-MM-DD"},
      {"{" + ok + R"(,"scheduled_date":"0001-01-01"})", nullptr},
      {"{" + ok + R"(,"scheduled_date":"9999-12-31"})", nullptr},
      {"{" + ok + R"(,"scheduled_date":"  "})", nullptr},
      {R"({"scheduled_time":"21:00:00","playlist_name":"pl"})",
       "scheduled_time must be HH:MM and playlist_name is required"},
      {R"({"scheduled_time":"24:00","playlist_name":"pl"})", "scheduled_time must be HH:MM and playlist_name is required"},
      {R"({"scheduled_time":"21:00","playlist_name":"  "})", "scheduled_time must be HH:MM and playlist_name is required"},
      {R"({"playlist_name":"pl"})", "scheduled_time must be HH:MM and playlist_name is required"},
      {R"({"scheduled_time":2100,"playlist_name":"pl"})", "scheduled_time must be a string"},
      {R"({"scheduled_time":"21:00","playlist_name":["pl"]})", "playlist_name must be a string"},
      {"{" + ok + R"(,"mode_label":1})", "mode_label must be a string"},
      {"{" + ok + R"(,"pre_apply_minutes":1440})", nullptr},
      {"{" + ok + R"(,"pre_apply_minutes":0})", nullptr},
      {"{" + ok + R"(,"pre_apply_minutes":1441})", "pre_apply_minutes must be an integer from 0 to 1440"},
      {"{" + ok + R"(,"pre_apply_minutes":-1})", "pre_apply_minutes must be an integer from 0 to 1440"},
      {"{" + ok + R"(,"pre_apply_minutes":2.5})", "pre_apply_minutes must be an integer from 0 to 1440"},
      {"{" + ok + R"(,"pre_apply_minutes":"ten"})", "pre_apply_minutes must be an integer from 0 to 1440"},
      {"{" + ok + R"(,"admin_chat":"maybe"})", "admin_chat must be a boolean"},
      {"{" + ok + R"(,"anon_mode":2})", "anon_mode must be a boolean"},
      {"{" + ok + R"(,"team_rename":"ON","self_assign":0,"aim_assist":"off","anon_mode":null})", nullptr},
      {"{" + ok + R"(,"enabled":"sometimes"})", "enabled must be a boolean"},
  };
  int64_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = Do("POST", "/api/match-schedules", c.body);
    if (c.error) {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(Error(a), c.error);
      EXPECT_EQ(a.body["success"], Value(false));
    } else {
      EXPECT_EQ(a.status, 200) << Error(a);
      ++accepted;
    }
    // One row for each accepted body so far, and none for a refused one.
    EXPECT_EQ(Count("match_schedules"), accepted);
  }
  auto list = Schedules();
  Map last = list.back().AsMap();
  // Most accepted bodies share today's date and the same time, so position does not identify a
  // row. Only one case switches team_rename on, and that flag finds it.
  for (const auto& s : list)
    if (s.AsMap().at("team_rename") == Value(true)) last = s.AsMap();
  // That body sent "ON", 0, "off" and null. The first three are read as true, false and false, and
  // null falls back to the default, which for anon_mode is false.
  EXPECT_EQ(last["team_rename"], Value(true));
  EXPECT_EQ(last["self_assign"], Value(false));
  EXPECT_EQ(last["aim_assist"], Value(false));
  EXPECT_EQ(last["anon_mode"], Value(false));
}

// Works on a single schedule and carries its on/off state from step to step, so the order of the
// requests matters.
TEST_F(ScheduleRoutesTest, EditToggleAndPathIDs) {
  ASSERT_EQ(Do("POST", "/api/match-schedules", R"({"scheduled_time":"21:00","playlist_name":"pl"})").status, 200);
  std::string id = std::to_string(LastScheduleID());
  // Has no "enabled" on purpose: it serves below to show that an edit leaves the state alone.
  const std::string body = R"({"scheduled_date":"2026-05-10","scheduled_time":"20:00","playlist_name":"p2"})";

  // Zero, a negative number, a word, a fraction and a number of twenty digits, too large for 64
  // bits. Only positive whole numbers that fit are ids.
  for (const char* bad : {"0", "-1", "abc", "1.5", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    for (auto [method, path] : {std::pair{"PUT", "/api/match-schedules/"}, {"DELETE", "/api/match-schedules/"},
                                {"DELETE", "/api/schedule-chat-messages/"}}) {
      auto a = Do(method, path + std::string(bad), body);
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(Error(a), "Invalid match ID");
    }
    EXPECT_EQ(Error(Do("PUT", "/api/match-schedules/" + std::string(bad) + "/toggle")), "Invalid match ID");
    // The body {} has no message either, yet the answer is about the id, which shows that the id
    // is checked first.
    EXPECT_EQ(Error(Do("POST", "/api/match-schedules/" + std::string(bad) + "/chat-messages", "{}")),
              "Invalid match ID");
  }

  // The body is valid, so this 404 can only come from the update touching no row.
  auto missing = Do("PUT", "/api/match-schedules/999", body);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Error(missing), "Schedule not found");
  EXPECT_EQ(Do("PUT", "/api/match-schedules/999/toggle").status, 404);

  // Without "enabled" the state stays; with it the schedule switches.
  ASSERT_EQ(Do("PUT", "/api/match-schedules/" + id + "/toggle").status, 200);
  // The toggle just before switched the schedule off, so the false expected below proves that this
  // edit kept the state and did not reset it to on.
  ASSERT_EQ(Do("PUT", "/api/match-schedules/" + id, body).status, 200);
  Map s = Schedules()[0].AsMap();
  EXPECT_EQ(s["enabled"], Value(false));
  EXPECT_EQ(s["scheduled_date"], Value("2026-05-10"));
  EXPECT_EQ(s["scheduled_time"], Value("20:00"));
  EXPECT_EQ(s["playlist_name"], Value("p2"));
  ASSERT_EQ(Do("PUT", "/api/match-schedules/" + id,
               R"({"scheduled_date":"2026-05-10","scheduled_time":"20:00","playlist_name":"p2","enabled":"1"})")
                .status,
            200);
  EXPECT_EQ(Schedules()[0].AsMap().at("enabled"), Value(true));
  // Lacks playlist_name, so it is refused before the UPDATE, and the row must still hold "p2".
  auto bad = Do("PUT", "/api/match-schedules/" + id, R"({"scheduled_time":"20:00"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Schedules()[0].AsMap().at("playlist_name"), Value("p2"));

  // Toggling twice restores the state; any value other than 1 switches on.
  ASSERT_EQ(Do("PUT", "/api/match-schedules/" + id + "/toggle").status, 200);
  EXPECT_EQ(Schedules()[0].AsMap().at("enabled"), Value(false));
  ASSERT_EQ(Do("PUT", "/api/match-schedules/" + id + "/toggle").status, 200);
  EXPECT_EQ(Schedules()[0].AsMap().at("enabled"), Value(true));
  // Written straight into the table, because the body rules take only booleans for this field.
  ASSERT_TRUE(db_->Exec(kBg, "UPDATE match_schedules SET enabled = 7"));
  ASSERT_EQ(Do("PUT", "/api/match-schedules/" + id + "/toggle").status, 200);
  // Read from the table and not from the list: the list shows both 7 and 1 as true and would hide
  // a toggle that did nothing.
  auto row = db_->QueryRow(kBg, "SELECT enabled FROM match_schedules");
  EXPECT_EQ((*row)[0].AsInt(), 1);
}

// Builds up five lines through three requests, and the later counts and positions rest on exactly
// those five.
TEST_F(ScheduleRoutesTest, ChatMessagesAndDeletes) {
  ASSERT_EQ(Do("POST", "/api/match-schedules", R"({"scheduled_time":"21:00","playlist_name":"pl"})").status, 200);
  std::string id = std::to_string(LastScheduleID());
  std::string path = "/api/match-schedules/" + id + "/chat-messages";

  // One text is split at its line breaks, trimmed and freed of blank lines, which leaves "first"
  // and "second".
  auto a = Do("POST", path, R"({"minutes_before":"3","message":" first \n\n  second  "})");
  ASSERT_EQ(a.status, 200) << Error(a);
  EXPECT_EQ(a.body["count"], Value(2.0));
  // In a list, blank and null entries are dropped and the number 5 becomes the text "5", so two of
  // five entries remain.
  a = Do("POST", path, R"({"minutes_before":10,"messages":[" x ","",null,"  ",5]})");
  ASSERT_EQ(a.status, 200) << Error(a);
  EXPECT_EQ(a.body["count"], Value(2.0));
  // Accepted because a send_time is given; the same -5 without one is refused below.
  a = Do("POST", path, R"({"minutes_before":-5,"send_time":" 20:55 ","message":"at a time"})");
  ASSERT_EQ(a.status, 200) << Error(a);

  struct Case {
    std::string body;
    int status;
    const char* error;
  };
  // Each body breaks one rule. None may add a line, which the count of five after the loop
  // confirms.
  const Case refused[] = {
      {R"({"minutes_before":-5,"message":"x"})", 400, "minutes_before must be >= 0"},
      {R"({"send_time":"20:55:00","message":"x"})", 400, "send_time must be HH:MM"},
      {R"({"send_time":"9:5","message":"x"})", 400, "send_time must be HH:MM"},
      {R"({"message":" \n "})", 400, "message is required"},
      {R"({"messages":[null,""]})", 400, "message is required"},
      {R"({"message":null})", 400, "message is required"},
      {"[1]", 400, "Invalid JSON body"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto r = Do("POST", path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Error(r), c.error);
  }
  // The body holds two good lines, so the count that follows also shows that nothing was written
  // for a schedule that does not exist.
  auto missing = Do("POST", "/api/match-schedules/999/chat-messages", R"({"message":"a\nb"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Error(missing), "Schedule not found");
  // Two lines, two lines and one from the three accepted requests.
  EXPECT_EQ(Count("schedule_chat_messages"), 5);

  // Listed under their schedule by minutes before, most first, then creation.
  auto messages = Schedules()[0].AsMap().at("chat_messages").AsList();
  ASSERT_EQ(messages.size(), 5u);
  std::vector<std::string> texts;
  for (const auto& m : messages) texts.push_back(m.AsMap().at("message").AsText());
  // The groups follow minutes_before downwards: 10 gives "x" and "5", 3 gives "first" and
  // "second", and -5 comes last although it has a fixed time.
  EXPECT_EQ(texts, (std::vector<std::string>{"x", "5", "first", "second", "at a time"}));
  Map timed = messages[4].AsMap();
  EXPECT_EQ(timed["send_time"], Value("20:55"));
  EXPECT_EQ(timed["minutes_before"], Value(-5.0));
  // A line added without send_time has an empty text there, not null.
  EXPECT_EQ(messages[2].AsMap().at("send_time"), Value(""));

  // Deleting a message; deleting what is not there is no error.
  std::string first = std::to_string(static_cast<int64_t>(messages[0].AsMap().at("id").AsDouble()));
  EXPECT_EQ(Do("DELETE", "/api/schedule-chat-messages/" + first).status, 200);
  EXPECT_EQ(Do("DELETE", "/api/schedule-chat-messages/" + first).status, 200);
  EXPECT_EQ(Count("schedule_chat_messages"), 4);

  // A schedule takes its chat lines and its action log with it.
  ASSERT_TRUE(db_->Exec(kBg,
                        "INSERT INTO schedule_action_log (schedule_id, action_type, scheduled_for) "
                        "VALUES (?, 'pre_apply', '2026-05-10 20:58:00')",
                        LastScheduleID()));
  // The route deletes from match_schedules alone, so the empty tables expected below show that the
  // database itself removes the dependent rows. The second delete finds nothing and still gives
  // 200.
  EXPECT_EQ(Do("DELETE", "/api/match-schedules/" + id).status, 200);
  EXPECT_EQ(Do("DELETE", "/api/match-schedules/" + id).status, 200);
  EXPECT_EQ(Count("match_schedules"), 0);
  EXPECT_EQ(Count("schedule_chat_messages"), 0);
  EXPECT_EQ(Count("schedule_action_log"), 0);
}

}  // namespace
}  // namespace velmora::httpapi
