// A custom's timetable through the real program: a scripted local service stands in
// for the custom-management and audio services. Scheduled plays fire at their time and
// prepare their speech ahead; the custom schedule builder turns the custom's times
// into schedule rows, timed plays and triggers, and a rebuild replaces only what the
// custom owns.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <ctime>
#include <thread>
#include <filesystem>

#include "base/convert.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "externalapi/fake_server_testing.h"
#include "tests/e2e/program_test.h"
#include "tests/support/testsupport.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using base::List;
using base::Map;
using base::Value;
using externalapi::testing::ScriptedService;

// Runs the real program against a scripted service whose address and key sit in both settings
// files. The tests then talk to the program over HTTP and check either its replies or the requests
// the service received.
class TimetableProgram : public ProgramTest {
 protected:
  // The replies and the settings files must be in place before StartProgram, so that the program
  // has the service's address from its first moment and finds an answer there.
  void SetUp() override {
    service_.On("POST /audio/stop", 200, R"({"ok": true})");
    service_.On("POST /audio/play", 200, R"({"ok": true})");
    // Two replies in order: the first preparation is answered with ok false, the next one with ok
    // true. The speech test relies on this order to see "failed" before "ready".
    service_.On("POST /audio/tts/prepare", {{200, {}, R"({"ok": false})"}, {200, {}, R"({"ok": true, "cached": true})"}});
    app_ = std::make_unique<VelmoraProcess>(dir_.path());
    fs::path config = app_->paths().data / "config";
    fs::create_directories(config);
    std::string url = service_.URL();
    WriteFileOrDie(config / "custom_management_settings.json", R"({"api_base_url": ")" + url + R"(", "api_key": "k"})");
    WriteFileOrDie(config / "audio_trigger_settings.json",
                   R"({"enabled": true, "api_base_url": ")" + url + R"(", "api_key": "k"})");
    // The program runs in UTC because Clock and Date format in UTC. In another zone the times the
    // tests send would mean a different moment to the program. The false starts it without a game
    // connection.
    StartProgram({{"TZ", "UTC"}}, false);
  }
  // A body that is not a JSON object is recorded as a failure and gives an empty map, so the
  // calling test goes on to its other checks.
  Map json(const HttpReply& r) {
    auto v = base::ParseJSON(r.body, base::NumberMode::Int64OrDouble);
    EXPECT_TRUE(v && v->IsMap()) << r.body;
    return v && v->IsMap() ? v->AsMap() : Map{};
  }
  static std::string Clock(base::TimePoint t) { return base::FormatTime(t, "%H:%M:%S", base::Zone::UTC); }
  static std::string Date(base::TimePoint t) { return base::FormatTime(t, "%Y-%m-%d", base::Zone::UTC); }
  // Sorted, so comparisons do not depend on the order the route returns. Duplicates are kept,
  // which is how a rebuild that left old rows behind would show.
  std::vector<std::string> Labels() {
    std::vector<std::string> out;
    Map m = json(Call("GET", "/api/match-schedules"));
    for (const Value& s : base::member(m, "schedules").AsList()) out.push_back(s["mode_label"].AsText());
    std::sort(out.begin(), out.end());
    return out;
  }

  ScriptedService service_;
};

TEST_F(TimetableProgram, ScheduledPlaysFireOnceAndPrepareSpeechAhead) {
  // The refusals of the list route leave the stored list alone.
  struct Bad {
    const char* body;
    const char* error;
  } bad[] = {
      {R"({"scheduled_plays": {}})", "'scheduled_plays' must be a list of objects"},
      {R"({"scheduled_plays": [1]})", "'scheduled_plays' must be a list of objects"},
      {R"({"scheduled_plays": [{"id": "a", "time": "10:00", "filename": "x"}, {"id": " a ", "time": "11:00", "filename": "y"}]})",
       "各スケジュールに一意の id が必要です"},
      {R"({"scheduled_plays": [{"id": "a", "time": "24:00", "filename": "x"}]})", "各スケジュールに一意の id が必要です"},
      {R"({"scheduled_plays": [{"id": "a", "time": "10:00", "enabled": false}]})", "各スケジュールに一意の id が必要です"},
  };
  // The ids "a" and " a " count as the same id, 24:00 is not a valid time, and a play without a
  // filename is refused even when it is disabled. These three share one message, although it
  // speaks only of the id.
  for (const auto& b : bad) {
    auto r = Call("PUT", "/api/audio-trigger/scheduled-plays", b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(base::member(json(r), "error"), Value(b.error));
  }
  // Compared as exact text, closing newline included.
  EXPECT_EQ(Call("GET", "/api/audio-trigger/scheduled-plays").body,
            R"({"scheduled_plays":[],"success":true})" "\n");

  base::TimePoint now = base::Now();
  // Three seconds leave time for the list to be stored before the play falls due.
  base::TimePoint soon = now + std::chrono::seconds(3);
  // 200 seconds lie inside the 300 second lead checked below, so the speech is prepared right
  // away, while the play itself stays ahead during the waits. The date is taken from this same
  // moment: a run at 23:58:00 gives 00:01:20 with the next day's date.
  base::TimePoint later = now + std::chrono::seconds(200);
  std::string list = R"({"scheduled_plays": [
      {"id": "chime", "time": ")" + Clock(soon) + R"(", "filename": "chime.mp3", "loop": true, "label": "チャイム"},
      {"id": "talk", "label": "開始案内", "time": ")" + Clock(later) + R"(", "scheduled_date": ")" + Date(later) +
                     R"(", "play_type": "tts", "tts_text": "まもなく開始します"}]})";
  auto put = Call("PUT", "/api/audio-trigger/scheduled-plays", list);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(base::member(json(put), "message"), Value("Scheduled plays updated"));
  // The chime was sent with loop true; a scheduled play is stored with it off.
  EXPECT_EQ(json(put)["scheduled_plays"].AsList()[0]["loop"], Value(false));

  // The play fires once within its window.
  ASSERT_TRUE(Eventually([&] { return service_.Requests("POST /audio/play").size() >= 1; }, std::chrono::seconds(20)));
  EXPECT_NE(service_.Requests("POST /audio/play")[0].body.find("chime.mp3"), std::string::npos);
  // The speech is prepared: the first attempt fails (shown with its error), the retry
  // 30 seconds later is ready.
  ASSERT_TRUE(Eventually([&] {
    // The list may still be empty or hold another status while polling, so its shape is checked
    // before the first entry is read.
    Map m = json(Call("GET", "/api/audio-trigger/tts-prepared"));
    const Value& p = base::member(m, "prepared");
    return p.IsList() && !p.AsList().empty() && p.AsList()[0]["status"] == Value("failed");
  }));
  Map prepared = json(Call("GET", "/api/audio-trigger/tts-prepared"));
  EXPECT_EQ(base::member(prepared, "lead_seconds"), Value(300));
  EXPECT_EQ(base::member(prepared, "deadline_seconds"), Value(180));
  // A reference into the map above, which must outlive the checks on it.
  const Value& state = prepared["prepared"].AsList()[0];
  EXPECT_EQ(state["id"], Value("talk"));
  EXPECT_EQ(state["label"], Value("開始案内"));
  EXPECT_EQ(state["error"], Value("読み上げ音声の生成に失敗しました"));
  // Date and time are joined into one local timestamp without a zone suffix.
  EXPECT_EQ(state["scheduled_at"], Value(base::FormatTime(later, "%Y-%m-%dT%H:%M:%S", base::Zone::UTC)));
  EXPECT_NE(service_.Requests("POST /audio/tts/prepare")[0].body.find("まもなく開始します"), std::string::npos);
  ASSERT_TRUE(Eventually(
      [&] {
        Map m = json(Call("GET", "/api/audio-trigger/tts-prepared"));
        return m["prepared"].AsList()[0]["status"] == Value("ready");
      },
      std::chrono::seconds(60)));
  // The flag comes from the service's second reply.
  EXPECT_EQ(json(Call("GET", "/api/audio-trigger/tts-prepared"))["prepared"].AsList()[0]["cached"], Value(true));
  // Counted again at the end, after the wait for the retry, so a play that fired a second time in
  // the meantime would be seen.
  EXPECT_EQ(service_.Requests("POST /audio/play").size(), 1u);
}

TEST_F(TimetableProgram, BuilderWritesRowsPlaysAndTriggersAndReplacesOnlyItsOwn) {
  // With tomorrow's date the match times lie ahead at whatever hour the test runs.
  std::string tomorrow = Date(base::Now() + std::chrono::hours(24));
  // This custom has its times only in the free text of its rules, one of them with a full-width
  // colon. The \n stands in a raw string, so it reaches the program as a JSON escape and becomes a
  // line break there.
  service_.On("GET /customs/detail/cup", 200,
              R"({"custom": {"name": "cup", "event_date": ")" + tomorrow +
                  R"(", "rules": "1マッチ目 20：00\n第2試合 20:30"}})");
  service_.On("GET /customs/detail/evening", 200,
              R"({"custom": {"event_date": ")" + tomorrow + R"(", "event_time": "19：30"}})");
  service_.On("GET /customs/detail/listed", 200,
              R"({"custom": {"event_date": ")" + tomorrow + R"(", "match_times": [{"time": "18:00", "label": "予選"}]}})");
  // The path holds the encoded form of "a%". Both % and _ are wildcards in an SQL LIKE pattern:
  // used unescaped, "a_b" would also match "axb" and "a%" would match "a%b", whose rows must stay.
  service_.On("GET /customs/detail/a%25", 200, R"({"custom": {"event_date": ")" + tomorrow + R"("}})");
  service_.On("GET /customs/detail/a_b", 200, R"({"custom": {"event_date": ")" + tomorrow + R"("}})");
  // A successful answer without a custom, unlike the failing service call below; the builder must
  // tell the two apart.
  service_.On("GET /customs/detail/gone", 200, R"({"custom": null})");
  service_.On("GET /customs/detail/broken", 500, R"({"error": "down"})");

  // Another feature's row and another custom's rows stay.
  for (const char* label : {"cupx - 1", "a%b - 1", "axb - 1"})
    ASSERT_EQ(Call("POST", "/api/match-schedules",
                   R"({"scheduled_date": ")" + tomorrow + R"(", "scheduled_time": "10:00", "playlist_name": "p", "mode_label": ")" +
                       label + R"("})").status,
              200);
  const std::string body = R"({"playlist_name": "des_trios", "mode_label": "Trios",
      "start_audio": {"enabled": true, "offset_seconds": 30, "filename": "go.mp3"},
      "custom_end_audio": {"enabled": true, "filename": "end.mp3"}})";
  auto built = Call("POST", "/api/custom-management/customs/cup/schedule", body);
  ASSERT_EQ(built.status, 200) << built.body;
  Map b = json(built);
  // The label is rebuilt from the match number, so both spellings in the rules come out alike, and
  // the full-width colon becomes a plain one.
  EXPECT_EQ(base::WriteJSON(b["times"]), R"([{"label":"1マッチ","time":"20:00"},{"label":"2マッチ","time":"20:30"}])");
  EXPECT_EQ(b["custom"]["match_times"].AsList()[0]["source"], Value("rules"));
  ASSERT_EQ(b["created_match_schedules"].AsList().size(), 2u);
  // The start at 20:00:00 less the offset of 30 seconds.
  EXPECT_EQ(b["created_audio_plays"].AsList()[0]["time"], Value("19:59:30"));
  // The end sound hangs on the last match, here the second of two, not on a clock time.
  EXPECT_EQ(b["custom_end_trigger"]["final_match_number"], Value(2));
  // Built twice: only the second build's rows and plays remain.
  ASSERT_EQ(Call("POST", "/api/custom-management/customs/cup/schedule", body).status, 200);
  EXPECT_EQ(Labels(), (std::vector<std::string>{"a%b - 1", "axb - 1", "cup - Trios", "cup - Trios", "cupx - 1"}));
  Map audio = json(Call("GET", "/api/audio-trigger/scheduled-plays"));
  // One start play for each of the two matches. Plays left over from the first build would make
  // four.
  EXPECT_EQ(audio["scheduled_plays"].AsList().size(), 2u);

  // Times from "event_time" and from "match_times".
  auto evening = json(Call("POST", "/api/custom-management/customs/evening/schedule", R"({"playlist_name": "p"})"));
  // A lone event time gets a default label. With no mode label in the request, the row is named
  // after the playlist, as "evening - p" below shows.
  EXPECT_EQ(base::WriteJSON(evening["times"]), R"([{"label":"開始","time":"19:30"}])");
  auto listed = json(Call("POST", "/api/custom-management/customs/listed/schedule", R"({"playlist_name": "p"})"));
  EXPECT_EQ(base::WriteJSON(listed["times"]), R"([{"label":"予選","time":"18:00"}])");

  // Customs named "a%" and "a_b" replace only their own rows.
  for (const char* path : {"a%25", "a_b"}) {
    // The second round has to find and replace the first one's row; a missed match would leave two
    // rows "a% - p".
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(Call("POST", std::string("/api/custom-management/customs/") + path + "/schedule",
                     R"({"match_items": ["21:00"], "playlist_name": "p"})").status,
                200);
  }
  EXPECT_EQ(Labels(), (std::vector<std::string>{"a% - p", "a%b - 1", "a_b - p", "axb - 1", "cup - Trios", "cup - Trios",
                                                "cupx - 1", "evening - p", "listed - p"}));

  // Refusals: no custom, a failed call, a bad item.
  auto gone = Call("POST", "/api/custom-management/customs/gone/schedule", "{}");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(base::member(json(gone), "error"), Value("カスタムが見つかりません"));
  auto broken = Call("POST", "/api/custom-management/customs/broken/schedule", "{}");
  EXPECT_EQ(broken.status, 502);
  // The item has a label but neither it nor the request names a playlist. The error names the item
  // by its label.
  auto noMap = Call("POST", "/api/custom-management/customs/cup/schedule", R"({"match_items": [{"time": "20:00", "label": "決勝"}]})");
  EXPECT_EQ(noMap.status, 400);
  EXPECT_EQ(base::member(json(noMap), "error"), Value("決勝 のマップが未指定です"));
  // Three rows added by hand, two of cup and one each of evening, listed, "a%" and "a_b". The
  // refused build of cup has not removed its earlier rows.
  EXPECT_EQ(Labels().size(), 9u);
}

// A build whose commit fails after the audio settings were saved leaves no row and
// the settings as they were.
TEST_F(TimetableProgram, AFailedCommitRestoresTheAudioSettings) {
  std::string tomorrow = Date(base::Now() + std::chrono::hours(24));
  service_.On("GET /customs/detail/cup", 200, R"({"custom": {"event_date": ")" + tomorrow + R"("}})");
  // The play is marked as cup's own, so the build below would replace it. That makes a missing
  // restore visible.
  ASSERT_EQ(Call("PUT", "/api/audio-trigger/scheduled-plays",
                 R"({"scheduled_plays": [{"id": "old", "time": "09:00", "filename": "a.mp3", "source_custom": "cup",
                     "scheduled_date": ")" + tomorrow + R"("}]})").status,
            200);
  std::string before = Call("GET", "/api/audio-trigger/settings").body;
  // A deferred reference that every new schedule row breaks: the commit fails.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(app_->paths().db().c_str(), &db), SQLITE_OK);
  // The trigger belongs to the schema, so it also fires for the program's inserts. It adds a
  // reference to row 999999, which does not exist. Being deferred, the reference is checked at the
  // commit, so the inserts succeed and the failure comes at the last step.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE blocker (id INTEGER REFERENCES match_schedules(id) DEFERRABLE INITIALLY DEFERRED);"
                         "CREATE TRIGGER dangling AFTER INSERT ON match_schedules BEGIN INSERT INTO blocker VALUES (999999); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  auto failed = Call("POST", "/api/custom-management/customs/cup/schedule",
                     R"({"match_items": ["20:00"], "playlist_name": "p", "audio_plays": [{"time": "19:00", "filename": "b.mp3"}]})");
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_TRUE(Labels().empty());
  // The whole body is compared, so a change to any setting the route shows would count, not just
  // one to the plays.
  EXPECT_EQ(Call("GET", "/api/audio-trigger/settings").body, before);
  Map plays = json(Call("GET", "/api/audio-trigger/scheduled-plays"));
  ASSERT_EQ(plays["scheduled_plays"].AsList().size(), 1u);
  EXPECT_EQ(plays["scheduled_plays"].AsList()[0]["id"], Value("old"));
}

// An audio settings save that comes in while a build is under way is never lost: the
// build that read the settings before it refuses with 409 instead of writing over it
// (or, when the save came first, builds on top of it).
TEST_F(TimetableProgram, AConcurrentAudioSettingsSaveSurvivesABuild) {
  std::string tomorrow = Date(base::Now() + std::chrono::hours(24));
  service_.On("GET /customs/detail/cup", 200, R"({"custom": {"event_date": ")" + tomorrow + R"("}})");
  // Another program holds the database's write lock, so the build waits in its
  // transaction after reading the settings.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(app_->paths().db().c_str(), &other), SQLITE_OK);
  // Takes the write lock at once without changing anything.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  HttpReply build;
  // The call cannot return while the lock is held, so it needs its own thread. The reply is read
  // only after the join.
  std::thread builder([&] {
    build = Call("POST", "/api/custom-management/customs/cup/schedule",
                 R"({"match_items": ["20:00"], "playlist_name": "p", "audio_plays": [{"time": "19:00", "filename": "b.mp3"}]})");
  });
  // The request for the custom shows that the build is under way, but not whether it has read the
  // audio settings yet. Hence both outcomes are accepted below.
  EXPECT_TRUE(Eventually([&] { return service_.Requests("GET /customs/detail/cup").size() == 1; }));
  // Answered while the lock is still held, so the save is complete before the build can go on.
  auto saved = Call("PUT", "/api/audio-trigger/settings", R"({"delay_seconds": 7})");
  EXPECT_EQ(saved.status, 200) << saved.body;
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  builder.join();

  Map settings = json(Call("GET", "/api/audio-trigger/settings"))["settings"].AsMap();
  // Holds for either outcome: the saved value must survive.
  EXPECT_EQ(base::member(settings, "delay_seconds"), Value(int64_t{7}));
  const List& plays = base::member(settings, "scheduled_plays").AsList();
  if (build.status == 409) {
    EXPECT_EQ(base::member(json(build), "error"),
              Value("音声設定が別の操作で更新されたため、スケジュールを作成しませんでした。もう一度実行してください"));
    // A refused build leaves neither its play nor its row behind.
    EXPECT_TRUE(plays.empty());
    EXPECT_TRUE(Labels().empty());
  } else {
    EXPECT_EQ(build.status, 200) << build.body;
    EXPECT_EQ(plays.size(), 1u);
    EXPECT_EQ(Labels(), std::vector<std::string>{"cup - p"});
  }
}

}  // namespace
}  // namespace velmora::testing
