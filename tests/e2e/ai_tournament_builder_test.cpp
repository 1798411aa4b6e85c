// The AI tournament builder through the running program: the context, one turn
// against a fake OpenAI service that answers a draft in a fenced block, and the
// creation of the tournament with its schedules and chat lines.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "base/json.h"
#include "externalapi/fake_server_testing.h"
#include "tests/e2e/program_test.h"
#include "tests/support/testsupport.h"

namespace velmora::testing {
namespace {

using externalapi::testing::FakeHttpServer;

// Each test gets its own program, started by SetUp on a folder that holds a single mode with two
// maps. The expected modes, maps and playlists in the tests all come from that file.
class AITournamentBuilderTest : public ProgramTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "data" / "config");
    // The modes file is written before the program starts, so the program finds it from its first
    // request on.
    WriteFileOrDie(dir_.path() / "data" / "config" / "playlist_modes.json",
                   R"([{"mode_name":"Trios","maps":[{"map_name":"Olympus","playlist_name":"des_trios_olympus"},
                       {"map_name":"Storm Point","playlist_name":"des_trios_sp"}]}])");
    // Tomorrow() computes its date in UTC, so the program runs in UTC too; in another zone the
    // same date and time would name a different instant.
    StartProgram({{"TZ", "UTC"}}, false);
  }
  base::Value Body(const HttpReply& r) { return J(r.body); }
};

// The draft of a reply is written with its members in the draft's own order (name,
// description, activate, point_settings, matches; match and chat members in their
// table order), byte for byte.
void ExpectDraftBytes(const std::string& body, const std::string& head, const std::string& matches) {
  // The point settings are pinned only by their first member, "version"; their other contents are
  // not compared.
  const std::string start = "\"draft\":{" + head + ",\"point_settings\":{\"version\":";
  size_t at = body.find(start);
  ASSERT_NE(at, std::string::npos) << body;
  // The search begins at the draft, so a "matches" list earlier in the body cannot be taken for
  // the draft's own.
  size_t list = body.find(",\"matches\":[", at);
  ASSERT_NE(list, std::string::npos) << body;
  // The brace before the comma closes the point settings, which shows that "matches" follows them
  // directly.
  EXPECT_EQ(body[list - 1], '}') << body;
  // The 14 extra characters are the 12 of ,"matches":[ and the 2 of the closing ]}. Including the
  // end proves that no further match and no further draft member follows.
  EXPECT_EQ(body.substr(list, matches.size() + 14), ",\"matches\":[" + matches + "]}") << body;
}

// The arguments go into the text without escaping, so they must not need any; chats is ready JSON,
// or empty for an empty list. The mode follows from the playlist: none gives an empty mode, any
// other gives Trios.
std::string MatchBytes(const std::string& date, const std::string& time, const std::string& map,
                       const std::string& playlist, const std::string& chats) {
  return R"({"scheduled_date":")" + date + R"(","scheduled_time":")" + time + R"(","mode_name":")" +
         (playlist.empty() ? "" : "Trios") + R"(","map_name":")" + map + R"(","playlist_name":")" + playlist +
         R"(","pre_apply_minutes":2,"admin_chat":false,"team_rename":false,"self_assign":true,"aim_assist":true,)"
         R"("anon_mode":false,"enabled":true,"chats":[)" +
         chats + "]}";
}

// Tomorrow's date in UTC, "YYYY-MM-DD".
std::string Tomorrow() {
  // UTC days have 86400 seconds here, so this is the next calendar day. Even at 23:59 a match at
  // 20:00 on that day is still about 20 hours ahead.
  std::time_t t = std::time(nullptr) + 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

TEST_F(AITournamentBuilderTest, TurnWithTheFakeServiceThenCreate) {
  auto ctxReply = Call("GET", "/api/tournaments/ai-builder/context");
  ASSERT_EQ(ctxReply.status, 200) << ctxReply.body;
  base::Value ctx = Body(ctxReply);
  EXPECT_EQ(ctx["ai"]["available"], base::Value(true));
  EXPECT_EQ(ctx["playlist_modes"].AsList().size(), 1u);
  EXPECT_TRUE(ctx["warnings"].AsList().empty());
  // The context offers a draft with one blank match that already carries the default switches.
  ExpectDraftBytes(ctxReply.body, R"("name":"","description":"","activate":false)", MatchBytes("", "", "", "", ""));

  const std::string date = Tomorrow();
  // Each match leaves out something to be filled in: the first names its map in lower case and no
  // playlist, the second only its playlist.
  const std::string draft = R"({"name":"週末カップ","activate":true,"matches":[
      {"scheduled_date":")" + date + R"(","scheduled_time":"20:00","map_name":"olympus","chats":[{"message":"GL"}]},
      {"scheduled_date":")" + date + R"(","scheduled_time":"20:40","playlist_name":"des_trios_sp"}]})";
  // The handler refers to draft, which is declared earlier and so outlives the server.
  FakeHttpServer openai([&](const FakeHttpServer::Request&) {
    base::Map reply{{"id", "resp_9"},
                    {"model", "gpt-test"},
                    {"output", base::List{base::Map{{"content", base::List{base::Map{
                                                                    {"type", "output_text"},
                                                                    {"text", "```json\n{\"assistant_message\":\"2試合で作りました\",\"draft\":" +
                                                                                 draft + "}\n```"}}}}}}}};
    return FakeHttpServer::Reply{200, {{"Content-Type", "application/json"}}, base::WriteJSON(reply)};
  });
  // The base URL must be saved before the turn, as it directs the program to the fake service.
  auto saved = Call("PUT", "/api/match-analysis/settings",
                    R"({"backend":"openai_api","api_key":"sk-test","background_mode":"off","base_url":")" +
                        openai.URL() + R"(/v1"})");
  ASSERT_EQ(saved.status, 200) << saved.body;

  auto turn = Call("POST", "/api/tournaments/ai-builder/draft",
                   R"({"messages":[{"role":"user","content":"明日20時から2試合"}],"current_draft":null})");
  ASSERT_EQ(turn.status, 200) << turn.body;
  base::Value t = Body(turn);
  EXPECT_EQ(t["assistant_message"].AsText(), "2試合で作りました");
  EXPECT_EQ(t["provider"]["backend"].AsText(), "openai_api");
  ASSERT_EQ(t["draft"]["matches"].AsList().size(), 2u);
  EXPECT_EQ(t["draft"]["matches"].AsList()[0]["playlist_name"].AsText(), "des_trios_olympus");
  // One turn costs exactly one request to the service, and the check also guards the index below.
  ASSERT_EQ(openai.Requests().size(), 1u);
  EXPECT_NE(openai.Requests()[0].body.find("current_draft"), std::string::npos);
  const std::string head = R"("name":"週末カップ","description":"","activate":true)";
  // The chat came with a message only; five minutes before the match and an empty send time are
  // filled in.
  const std::string matches =
      MatchBytes(date, "20:00", "Olympus", "des_trios_olympus", R"({"minutes_before":5,"send_time":"","message":"GL"})") +
      "," + MatchBytes(date, "20:40", "Storm Point", "des_trios_sp", "");
  ExpectDraftBytes(turn.body, head, matches);

  auto created = Call("POST", "/api/tournaments/ai-builder/create", base::WriteJSON(base::Map{{"draft", t["draft"]}}));
  ASSERT_EQ(created.status, 200) << created.body;
  base::Value c = Body(created);
  EXPECT_EQ(c["schedule_count"], J("2"));
  // Only the first match has a chat, so two schedules come with one chat line.
  EXPECT_EQ(c["chat_count"], J("1"));
  ExpectDraftBytes(created.body, head, matches);
  auto schedules = Call("GET", "/api/match-schedules");
  EXPECT_NE(schedules.body.find("週末カップ 第1試合（Trios / Olympus）"), std::string::npos) << schedules.body;
  auto active = Call("GET", "/api/tournaments/active");
  EXPECT_NE(active.body.find("週末カップ"), std::string::npos) << active.body;

  // A strict finding refuses the creation.
  auto refused = Call("POST", "/api/tournaments/ai-builder/create", R"({"name":"","matches":[]})");
  // Name and matches are both empty here, and the missing name is what gets reported.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Body(refused)["error"].AsText(), "大会名を入力してください");
}

// A match date outside 0001-01-01 to 9999-12-31 refuses the creation, and so does a
// start before now of any year, also one the program's clock type cannot hold;
// nothing is written.
TEST_F(AITournamentBuilderTest, CreationChecksEveryDate) {
  struct Case {
    std::string date, time;
    std::string error;  // "" when created
  };
  // February 30 fails as a date before its year is considered, while January 1 of year 0 is well
  // formed and fails on the range. A signed 64-bit count of nanoseconds since 1970 begins at
  // 1677-09-21 00:12:43 and ends in 2262, so the 1677 case lies just below it and the years 2300
  // and 9999 above.
  const std::vector<Case> cases = {
      {"0000-01-01", "10:00", "第1試合の開催日は0001-01-01～9999-12-31の範囲にしてください"},
      {"0000-02-30", "10:00", "第1試合の開催日はYYYY-MM-DD形式にしてください"},
      {"0001-01-01", "00:00", "第1試合の開始日時は現在より後にしてください"},
      {"1677-09-21", "00:12", "第1試合の開始日時は現在より後にしてください"},
      {"2000-01-01", "00:00", "第1試合の開始日時は現在より後にしてください"},
      {"2300-01-01", "00:00", ""},
      {"9999-12-31", "23:59", ""},
  };
  // Both lists are joined, so a leftover tournament or a leftover schedule changes the text.
  auto written = [&] {
    return Call("GET", "/api/tournaments").body + Call("GET", "/api/match-schedules").body;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date + " " + c.time);
    // Taken anew for each case, because the accepted ones add to the lists.
    const std::string before = written();
    auto created = Call("POST", "/api/tournaments/ai-builder/create",
                        R"({"draft":{"name":"カップ )" + c.date + R"(","matches":[{"scheduled_date":")" + c.date +
                            R"(","scheduled_time":")" + c.time +
                            R"(","playlist_name":"des_trios_sp","chats":[{"message":"GL"}]}]}})");
    if (c.error.empty()) {
      ASSERT_EQ(created.status, 200) << created.body;
      // The date is part of the tournament's name, so this finds the entry of this very case.
      EXPECT_NE(written().find("カップ " + c.date), std::string::npos);
      continue;
    }
    EXPECT_EQ(created.status, 400) << created.body;
    EXPECT_EQ(Body(created)["error"].AsText(), c.error);
    EXPECT_EQ(written(), before);
  }
}

}  // namespace
}  // namespace velmora::testing
