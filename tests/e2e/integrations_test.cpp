// The outside services of a finished match through the real program: a scripted local
// service stands in for the custom-management, audio and match-report services; the
// fake game plays a match with a winner (match-end sounds, the match report after a
// retry, the tournament's public results) and one without (the rematch sound, no
// report); then the report routes preview, test-send and bulk-send by hand.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "base/strings.h"
#include "externalapi/fake_server_testing.h"
#include "tests/e2e/program_test.h"
#include "tests/support/match_generator.h"
#include "tests/support/testsupport.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using base::List;
using base::Map;
using base::Value;
using externalapi::testing::ScriptedService;

// Runs the program against one recording service and checks both what it sends out and what its
// own routes report afterwards. SetUp scripts the replies, writes three settings files that point
// at the service, and starts the program, so the settings are in place at launch. The test
// activates a tournament before it plays a match, waits with Eventually because the requests
// follow the match end asynchronously, and then compares the recorded bodies and headers. The
// second half depends on the counts left by the first: two report requests, one history row and a
// match counter of 1.
class OutsideServicesProgram : public ProgramTest {
 protected:
  void SetUp() override {
    service_.On("POST /audio/stop", 200, R"({"ok": true})");
    service_.On("POST /audio/play", 200, R"({"ok": true})");
    service_.On("POST /audio/play/tts", 200, R"({"ok": true})");
    service_.On("POST /audio/play/template", 200, R"({"ok": true})");
    // The first report meets a busy service and is sent again at once.
    service_.On("POST /match-report", {{503, {}, R"({"error": "busy"})"}, {200, {}, R"({"ok": true, "report_id": "r-1"})"}});
    service_.On("POST /match-report/bulk", 200, R"({"ok": true, "accepted": 2})");
    // The tournament's custom name is "cup 1"; its space must arrive percent-encoded as %20, so
    // the request is matched under this exact path.
    service_.On("PUT /customs/cup%201/public-results", 200, R"({"ok": true})");
    fs::path config = dir_.path() / "data" / "config";
    // The process object comes before the settings files because its paths name the config folder
    // they go into.
    app_ = std::make_unique<VelmoraProcess>(dir_.path());
    config = app_->paths().data / "config";
    fs::create_directories(config);
    std::string url = service_.URL();
    WriteFileOrDie(config / "custom_management_settings.json",
                   R"({"api_base_url": ")" + url + R"(", "api_key": "e2e-key"})");
    // Zero delays keep the waits short. The trigger for match number 1 has a {match} placeholder
    // in its text, and the rematch trigger turns off the stop that would precede its sound.
    WriteFileOrDie(config / "audio_trigger_settings.json", R"({"enabled": true, "api_base_url": ")" + url +
                                                               R"(", "api_key": "e2e-key", "delay_seconds": 0,
        "match_end_trigger": {"enabled": true, "filename": "end.mp3"},
        "rematch_trigger": {"enabled": true, "play_type": "template", "template_id": "again", "stop_before_play": false},
        "triggers": [{"enabled": true, "match_number": 1, "play_type": "tts", "tts_text": "第{match}試合終了"}]})");
    // One retry is allowed, just enough to get past the scripted 503. No API key is given here,
    // unlike in the other two files, which the header check on the report relies on.
    WriteFileOrDie(config / "match_report_settings.json", R"({"enabled": true, "api_base_url": ")" + url +
                                                              R"(", "delay_seconds": 0, "retry_count": 1,
        "retry_delay_seconds": 0, "league_id": "L-7"})");
    StartProgram();
  }
  // Counts the recorded requests for one "METHOD path" key, so a retried report counts twice.
  size_t sent(const std::string& key) { return service_.Requests(key).size(); }
  // A body that is not a JSON object fails the test without stopping it; the caller then goes on
  // with an empty map.
  Map json(const HttpReply& r) {
    auto v = base::ParseJSON(r.body, base::NumberMode::Int64OrDouble);
    EXPECT_TRUE(v && v->IsMap()) << r.body;
    return v && v->IsMap() ? v->AsMap() : Map{};
  }

  // Its URL is in all three settings files, so requests meant for different services land in one
  // record and are told apart by method and path.
  ScriptedService service_;
};

TEST_F(OutsideServicesProgram, AMatchWithAWinnerAndOneWithout) {
  auto created = Call("POST", "/api/tournaments", R"({"name": "Cup", "custom_name": "cup 1"})");
  ASSERT_EQ(created.status, 200) << created.body;
  int64_t cup = json(created).at("tournament_id").AsInt();
  ASSERT_EQ(Call("POST", "/api/tournaments/" + std::to_string(cup) + "/activate").status, 200);

  ASSERT_TRUE(SendEvents(*game_, ShortMatch(1767225600, "won-1").Events).has_value());
  // Two reports are expected for one match: the attempt answered with 503 and its retry.
  ASSERT_TRUE(Eventually([&] {
    return sent("POST /match-report") == 2 && sent("PUT /customs/cup%201/public-results") == 1 &&
           sent("POST /audio/play") == 1 && sent("POST /audio/play/tts") == 1;
  }, std::chrono::seconds(30))) << app_->Output();
  // Neither loop nor use_intro is in the settings, so this body also pins their defaults.
  EXPECT_EQ(service_.Requests("POST /audio/play").back().body, R"({"filename":"end.mp3","loop":false,"use_intro":true})");
  // {match} has become 1, the number of the match just finished.
  EXPECT_EQ(service_.Requests("POST /audio/play/tts").back().body,
            R"({"loop":false,"text":"第1試合終了","use_intro":true})");
  EXPECT_EQ(service_.Requests("POST /audio/play").back().Header("x-api-key"), "e2e-key");
  // The last recorded body is that of the retry, the attempt that succeeded.
  auto report = base::ParseJSON(service_.Requests("POST /match-report").back().body, base::NumberMode::Int64OrDouble);
  ASSERT_TRUE(report && report->IsMap());
  EXPECT_EQ((*report)["league_id"], Value("L-7"));
  ASSERT_EQ((*report)["teams"].AsList().size(), 2u);
  EXPECT_EQ((*report)["teams"].AsList()[0]["is_winner"], Value(true));
  EXPECT_EQ((*report)["players"].AsList().size(), 4u);
  EXPECT_TRUE((*report)["players"].AsList()[0].AsMap().contains("points"));
  EXPECT_FALSE(service_.Requests("POST /match-report").back().headers.contains("x-api-key"));  // no key set

  // One history row for the two attempts.
  ASSERT_TRUE(Eventually([&] { return json(Call("GET", "/api/match-report/history"))["history"].AsList().size() == 1; }));
  Map history = json(Call("GET", "/api/match-report/history"));
  // The row holds the final outcome: status 200 and the report id from the second reply, with no
  // trace of the 503.
  EXPECT_EQ(history["history"].AsList()[0]["success"], Value(true));
  EXPECT_EQ(history["history"].AsList()[0]["status_code"], Value(int64_t{200}));
  EXPECT_EQ(history["history"].AsList()[0]["response"]["report_id"], Value("r-1"));
  EXPECT_EQ(json(Call("GET", "/api/audio-trigger/counter"))["match_counter"], Value(int64_t{1}));

  // No winner: the rematch sound, the counter stays, no report.
  auto events = ShortMatch(1767229200, "lost-2").Events;
  // Emptying the winners list of the end event is all that separates this match from a won one; it
  // starts 3600 seconds after the first.
  for (auto& ev : events)
    if (ev.Type == "rtech.liveapi.MatchStateEnd") ev.Fields["winners"] = List{};
  ASSERT_TRUE(SendEvents(*game_, events).has_value());
  // A report that is not sent cannot be waited for, so the log line about the skip marks the
  // moment after which the count of 2 is checked.
  ASSERT_TRUE(Eventually([&] {
    return app_->Output().find("automatic match report skipped for a match without a winner") != std::string::npos &&
           sent("POST /audio/play/template") == 1;
  }, std::chrono::seconds(30))) << app_->Output();
  EXPECT_EQ(service_.Requests("POST /audio/play/template").back().body,
            R"({"loop":false,"template_id":"again","use_intro":true})");
  EXPECT_EQ(sent("POST /match-report"), 2u);
  EXPECT_EQ(json(Call("GET", "/api/audio-trigger/counter"))["match_counter"], Value(int64_t{1}));

  // By hand: preview by UUID, a test send by id (recorded), the tournament in bulk.
  Map matches = json(Call("GET", "/api/matches"));
  // The pointer refers into matches, which therefore has to stay alive as a named variable while
  // the list is read.
  const List* list = matches["matches"].IfList();
  ASSERT_TRUE(list && list->size() == 2) << base::WriteJSON(Value(matches));
  int64_t id = (*list)[0]["id"].AsInt();
  std::string uuid = (*list)[0]["match_uuid"].AsText();
  auto preview = Call("POST", "/api/match-report/preview/" + uuid);
  EXPECT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(json(preview)["payload"]["match"]["match_id"], Value(id));
  EXPECT_EQ(Call("POST", "/api/match-report/preview/no-such-uuid").status, 404);
  // An unknown id on the test route answers 500, while an unknown UUID on the preview route
  // answers 404.
  EXPECT_EQ(Call("POST", "/api/match-report/test/999999").status, 500);
  auto test = Call("POST", "/api/match-report/test/" + std::to_string(id));
  EXPECT_EQ(test.status, 200) << test.body;
  EXPECT_EQ(json(test)["payload_preview"]["team_count"], Value(int64_t{2}));
  // One row from the automatic report and one from the test send; the previews, the skipped match
  // and the refused id 999999 added none.
  EXPECT_EQ(json(Call("GET", "/api/match-report/history"))["history"].AsList().size(), 2u);

  // The bulk payload holds both matches, including the one without a winner that the automatic
  // report skipped.
  auto bulkPreview = Call("POST", "/api/match-report/tournament/" + std::to_string(cup) + "/preview");
  EXPECT_EQ(json(bulkPreview)["payload"]["matches"].AsList().size(), 2u) << bulkPreview.body;
  auto bulk = Call("POST", "/api/match-report/tournament/" + std::to_string(cup));
  // The service's own reply is nested under "response", while match_count is the program's count.
  EXPECT_EQ(bulk.body, R"({"match_count":2,"response":{"accepted":2,"ok":true},"status_code":200,"success":true})" "\n");
  // Id 0 is refused as invalid with 400; 99 is a valid number without matches and gives 404.
  EXPECT_EQ(Call("POST", "/api/match-report/tournament/0").status, 400);
  auto none = Call("POST", "/api/match-report/tournament/99");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(Call("POST", "/api/match-report/tournament/99/preview").body,
            R"({"error":"Tournament has no matches","success":false})" "\n");
  // The key never shows in the program's output.
  EXPECT_EQ(app_->Output().find("e2e-key"), std::string::npos);
}

}  // namespace
}  // namespace velmora::testing
