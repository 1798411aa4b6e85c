// Analyses over a real database of recorded matches with a scripted AI backend and
// recording outlets: a job from start to its stored report, the running job returned
// to a second start, failures, the status and stored records, the spoken script with
// its conditional store, Discord pieces, reading aloud, and closing with a job in
// flight.
#include "matchanalysis/analyses.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>

#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "database/database.h"
#include "matchanalysis/payload.h"
#include "matchanalysis/scripted_ai_testing.h"
#include "matchanalysis/text.h"
#include "tests/support/match_fixture.h"

namespace velmora::matchanalysis {
namespace {

using base::List;
using base::Map;
using base::Value;
using testing::Eventually;

// The fixture holds the scripted backend by shared pointer, so a test can change settings or queue
// answers after the service has been built. Make() is left to each test because the outlets are
// fixed at construction, and the helpers below that use svc_ need it called first.
class AnalysesTest : public testing::MatchFixtureTest {
 protected:
  void SetUp() override {
    MatchFixtureTest::SetUp();
    ai_ = std::make_shared<ScriptedAI>();
    ai_->s.backend = "openai_api";
    // The configured effort differs on purpose from the one sent: "max" here is recorded as
    // "xhigh" in the stored report, which shows that effectiveEffort was applied.
    ai_->s.reasoningEffort = "max";
    ai_->s.backgroundMode = "auto";
    logger_ = base::Logger::Memory();
  }
  void Make(Outlets outlets = {}) { svc_ = std::make_unique<Analyses>(db_, ai_, std::move(outlets), logger_); }
  // Builds a real analysis input from the fixture's database. A failure is recorded without
  // stopping the test, and an empty document is returned so the caller can go on.
  Map Document(int64_t id) {
    auto doc = buildAnalysisPayload(ctx_, *db_, PayloadSources{dir_.path(), 180}, id);
    EXPECT_TRUE(doc) << doc.error().Text();
    return doc ? *doc : Map{};
  }
  Map Status(int64_t id) {
    auto st = svc_->status(ctx_, id);
    EXPECT_TRUE(st) << st.error().Text();
    return st ? *st : Map{};
  }
  // Waits for the job of the match to leave the running states; its document.
  Map Finished(int64_t id) {
    // Status replaces st on each poll, so the document returned is the one that ended the wait, or
    // the last one read when time ran out. A match without a job also reports running as false, so
    // call this only after begin().
    Map st;
    EXPECT_TRUE(Eventually([&] {
      st = Status(id);
      return st["running"] == Value(false);
    }));
    return st;
  }
  std::string Stored(int64_t id, const char* column) {
    // The column text is pasted into the SQL, so an expression such as COUNT(*) works too; only
    // the match id is bound. A failed query comes back as "error: ..." text, so the comparison in
    // the test shows the reason.
    auto row = db_->QueryRow(ctx_, std::string("SELECT ") + column + " FROM match_ai_analyses WHERE match_id = ?", id);
    return row ? base::FormatValue((*row)[0]) : "error: " + row.error().Text();
  }
  // Looks for a part of a line, so a test can check one field such as "backend=openai_api" without
  // knowing the whole log format.
  bool Logged(std::string_view what) {
    for (const auto& line : logger_->Lines())
      if (line.find(what) != std::string::npos) return true;
    return false;
  }

  std::shared_ptr<ScriptedAI> ai_;
  base::LoggerPtr logger_;
  std::unique_ptr<Analyses> svc_;
};

TEST_F(AnalysesTest, JobRunsToCompletedAndStoresItsReport) {
  Make();
  // The answer has an empty model, blank edges and a Markdown table. The stored report must be
  // trimmed, and the table's one data row becomes a list item that pairs each heading with its
  // cell.
  ai_->answers.push_back(BackendAnswer{"resp-9", "", "  | 順位 | チーム |\n|---|---|\n| 1 | Alpha |\n\n  "});
  Map reply = svc_->begin(2, Document(2));
  EXPECT_EQ(reply["background"], Value(true));
  EXPECT_EQ(reply["job"]["status"], Value("starting"));
  EXPECT_EQ(reply["job"]["match_id"], Value(int64_t{2}));
  // Job times have whole seconds and no zone: ten characters of date, the "T" and eight of time
  // make 19.
  EXPECT_EQ(reply["job"]["started_at"].AsText().size(), 19u);

  Map st = Finished(2);
  EXPECT_EQ(st["job"]["status"], Value("completed")) << base::WriteJSON(Value(st));
  EXPECT_EQ(st["job"]["error"], Value(""));
  const Value& record = st["analysis"];
  EXPECT_EQ(base::WriteJSON(record["analysis"]), R"({"format":"markdown","markdown":"- 順位: 1 / チーム: Alpha"})");
  // The requested model when the backend names none; the effort as sent.
  EXPECT_EQ(record["model"], Value("gpt-5.5"));
  EXPECT_EQ(record["reasoning_effort"], Value("xhigh"));
  EXPECT_EQ(record["response_id"], Value("resp-9"));
  // The record keeps generated_at as a time value, while the job's started_at is text.
  EXPECT_TRUE(record["generated_at"].IsTime());
  const Value& summary = record["input_summary"];
  EXPECT_EQ(base::WriteJSON(summary["match_id"]), "2");
  EXPECT_EQ(summary["backend"], Value("openai_api"));
  EXPECT_EQ(summary["reasoning_effort"], Value("xhigh"));
  EXPECT_EQ(summary["analysis_started_at"], reply["job"]["started_at"]);
  EXPECT_EQ(summary["generated_input_at"], reply["job"]["started_at"]);
  // The scripted backend answers at once, so the duration comes out as 0.
  EXPECT_EQ(base::WriteJSON(summary["analysis_duration_seconds"]), "0");
  EXPECT_EQ(summary["map_name"], Value("mp_rr_canyonlands_hu"));
  // Instructions and input came from the document.
  ASSERT_EQ(ai_->inputs.size(), 1u);
  EXPECT_TRUE(ai_->inputs[0].starts_with("以下のHollowfallマッチデータを分析し"));
  EXPECT_NE(ai_->instructions[0].find("表示値"), std::string::npos);
  // The row is compact JSON with sorted keys.
  EXPECT_EQ(Stored(2, "analysis_json"), R"({"format":"markdown","markdown":"- 順位: 1 / チーム: Alpha"})");
}

TEST_F(AnalysesTest, SecondStartReturnsTheRunningJobAndAFinishedJobIsReplaced) {
  Make();
  // Holding the backend call must be set before begin(); otherwise the first job could finish
  // before the second start, which would then create a new job.
  ai_->hold = true;
  Map first = svc_->begin(2, Document(2));
  // Waiting until the backend has been reached makes the state certain: the job has left
  // "starting" and stays "in_progress" until Release().
  ASSERT_TRUE(Eventually([&] { return ai_->waiting.load(); }));
  Map again = svc_->begin(2, Document(2));
  EXPECT_EQ(again["job"]["started_at"], first["job"]["started_at"]);
  EXPECT_EQ(again["job"]["status"], Value("in_progress"));
  Map st = Status(2);
  EXPECT_EQ(st["running"], Value(true));
  EXPECT_TRUE(st["analysis"].IsNull());
  ai_->Release();
  Finished(2);
  // Start times only have second precision, so two jobs could share one. The single backend call
  // is the firmer proof that the second begin() started nothing.
  EXPECT_EQ(ai_->calls.load(), 1);

  // A finished job is replaced by a new one with a new start.
  Map later = svc_->begin(2, Document(2));
  EXPECT_EQ(later["job"]["status"], Value("starting"));
  Finished(2);
  EXPECT_EQ(ai_->calls.load(), 2);
}

TEST_F(AnalysesTest, FailuresAreRecordedAndKeepThePreviousAnalysis) {
  Make();
  // Match 1 has a stored analysis of plain Markdown.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE match_ai_analyses SET analysis_json = '# 前回' WHERE match_id = 1"));
  Map before = Status(1);
  EXPECT_TRUE(before["job"].IsNull());
  EXPECT_EQ(before["running"], Value(false));
  // Stored text that is not JSON is still readable: it is wrapped as a Markdown document when
  // read, and the row itself is not changed.
  EXPECT_EQ(base::WriteJSON(before["analysis"]["analysis"]), R"({"format":"markdown","markdown":"# 前回"})");
  EXPECT_EQ(base::WriteJSON(before["analysis"]["input_summary"]), "{}");

  // An answer of white space only counts as empty, so the job fails before anything is written to
  // the row.
  ai_->answers.push_back(BackendAnswer{"r", "m", " \n\t "});
  svc_->begin(1, Document(1));
  Map st = Finished(1);
  EXPECT_EQ(st["job"]["status"], Value("failed"));
  EXPECT_EQ(st["job"]["error"], Value("AIの分析テキストが空でした"));
  // Once a job exists, status() reports that job's own analysis, which is null after a failure.
  // The earlier report is still in the database and is reached through saved().
  EXPECT_TRUE(st["analysis"].IsNull());

  // The backend's error text reaches the job unchanged, without a prefix.
  ai_->answers.push_back(base::Fail("OpenAI APIエラー (HTTP 401): bad key"));
  svc_->begin(1, Document(1));
  st = Finished(1);
  EXPECT_EQ(st["job"]["error"], Value("OpenAI APIエラー (HTTP 401): bad key"));
  EXPECT_TRUE(Logged("match analysis failed"));
  EXPECT_TRUE(Logged("backend=openai_api"));

  auto kept = svc_->saved(ctx_, 1);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((**kept)["analysis"]["markdown"], Value("# 前回"));
  // A match without a row is not an error: the result succeeds and holds nullopt, so both levels
  // have to be checked.
  auto none = svc_->saved(ctx_, 3);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(AnalysesTest, ModelFallbackPerBackend) {
  Make();
  ai_->s.backend = "anthropic_api";
  ai_->s.model = "";  // an empty Anthropic model
  svc_->begin(2, Document(2));
  Finished(2);
  // Settings are changed only after the first job has finished; the next begin() then picks up the
  // new backend and model without the service being rebuilt.
  ai_->s.backend = "codex";
  ai_->s.model = "gpt-x";
  ai_->answers.push_back(BackendAnswer{"turn-1", "gpt-x-reported", "本文"});
  svc_->begin(2, Document(2));
  Map st = Finished(2);
  ASSERT_EQ(ai_->models.size(), 2u);
  EXPECT_EQ(ai_->models[0], "claude-opus-4-8");
  EXPECT_EQ(ai_->models[1], "gpt-x");
  // The model the backend reports wins over the requested one: "gpt-x" was asked for and
  // "gpt-x-reported" is stored.
  EXPECT_EQ(st["analysis"]["model"], Value("gpt-x-reported"));
  EXPECT_EQ(st["analysis"]["response_id"], Value("turn-1"));
}

TEST_F(AnalysesTest, ReanalysisReplacesTheWholeDocument) {
  Make();
  svc_->begin(2, Document(2));
  Finished(2);
  // The script is kept inside the same analysis_json document as the report. The new analysis must
  // therefore drop it, since it would describe the old report.
  ASSERT_TRUE(svc_->speechScript(ctx_, 2, false));
  EXPECT_NE(Stored(2, "analysis_json").find("speech_script"), std::string::npos);
  ai_->answers.push_back(BackendAnswer{"r2", "", "二回目"});
  svc_->begin(2, Document(2));
  Finished(2);
  EXPECT_EQ(Stored(2, "analysis_json"), R"({"format":"markdown","markdown":"二回目"})");
  EXPECT_EQ(Stored(2, "COUNT(*)"), "1");
}

TEST_F(AnalysesTest, SpeechScriptStoredOnceAndRegenerated) {
  Make();
  ai_->s.speechMaxChars = 100;
  ASSERT_TRUE(db_->Exec(ctx_, R"(UPDATE match_ai_analyses SET analysis_json = '{"format":"markdown","markdown":" # 報告 "}' WHERE match_id = 1)"));
  // The reply carries a code fence, a heading mark, a bullet and bold marks. All of them must go,
  // as the text is meant to be spoken; the line break between the two sentences stays.
  ai_->texts.push_back(std::string("```\n## 試合結果\n- **Alpha**の勝利です。\n```"));
  auto made = svc_->speechScript(ctx_, 1, false);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->text, "試合結果\nAlphaの勝利です。");
  EXPECT_TRUE(made->generated);
  ASSERT_EQ(ai_->systems.size(), 1u);
  EXPECT_NE(ai_->systems[0].find("100文字以内"), std::string::npos);
  // The report's Markdown is trimmed before it goes into the prompt: " # 報告 " is sent as "# 報告".
  EXPECT_EQ(ai_->users[0], "試合分析レポート:\n# 報告");
  EXPECT_EQ(ai_->overrides[0], "low");
  auto doc = decodeJSONObject(Stored(1, "analysis_json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["speech_script_source"], Value("ai"));
  EXPECT_EQ((*doc)["speech_updated_at"].AsText().size(), 19u);

  // The stored script is returned as it is, with generated false, and the number of prompts stays
  // at one.
  auto again = svc_->speechScript(ctx_, 1, false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->generated);
  EXPECT_EQ(ai_->systems.size(), 1u);

  ai_->texts.push_back(std::string("新しい原稿。"));
  auto fresh = svc_->speechScript(ctx_, 1, true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->text, "新しい原稿。");
  EXPECT_TRUE(fresh->generated);

  struct Fail {
    const char* name;
    std::function<void()> prepare;
    const char* want;
  };
  // The cases build on each other: the first needs match 3 to have no row, the second inserts one
  // with blank text, and the steps after the loop update that same row.
  const Fail fails[] = {
      {"no stored analysis", [] {}, "保存済みの試合分析がありません"},
      {"no report text",
       [&] { ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO match_ai_analyses (match_id, model, analysis_json) VALUES (3, 'm', '{\"markdown\":\"  \"}')")); },
       "読み上げに使える分析本文がありません"},
  };
  for (const Fail& f : fails) {
    f.prepare();
    auto r = svc_->speechScript(ctx_, 3, false);
    ASSERT_FALSE(r) << f.name;
    EXPECT_EQ(r.error().Text(), f.want) << f.name;
  }
  ASSERT_TRUE(db_->Exec(ctx_, R"(UPDATE match_ai_analyses SET analysis_json = '{"markdown":"x"}' WHERE match_id = 3)"));
  ai_->texts.push_back(base::Fail("Anthropic APIキーが設定されていません"));
  auto failed = svc_->speechScript(ctx_, 3, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "読み上げ原稿の作成に失敗しました: Anthropic APIキーが設定されていません");
  // A fence around an empty line is not blank as an answer, so it gets past the backend's own
  // check. Only after the fence is removed is the script empty, and that needs its own error.
  ai_->texts.push_back(std::string("```\n\n```"));
  failed = svc_->speechScript(ctx_, 3, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "AIの読み上げ原稿が空でした");
}

TEST_F(AnalysesTest, ScriptLosesToANewerAnalysis) {
  Make();
  svc_->begin(2, Document(2));
  // The hook runs after the service has read the row and before it stores the script. The store
  // must notice that the row is no longer the text it read and leave the newer analysis alone.
  Finished(2);
  // While the AI writes the script, a new analysis replaces the row.
  ai_->duringText = [&] {
    ASSERT_TRUE(db_->Exec(ctx_, R"(UPDATE match_ai_analyses SET analysis_json = '{"markdown":"newer"}' WHERE match_id = 2)"));
  };
  auto r = svc_->speechScript(ctx_, 2, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "試合分析が更新されたため、読み上げ原稿を保存できませんでした。もう一度実行してください");
  EXPECT_EQ(Stored(2, "analysis_json"), R"({"markdown":"newer"})");
}

TEST_F(AnalysesTest, EditedScriptRulesAndTheJobCopyFollows) {
  Make();
  svc_->begin(2, Document(2));
  Finished(2);
  struct Case {
    std::string in;
    const char* wantError;
  };
  // The second text is one character over the limit of 4000.
  const Case bad[] = {{" \r\n\t", "読み上げ原稿が空です"}, {std::string(4001, 'a'), "読み上げ原稿は4000文字以内にしてください"}};
  for (const Case& c : bad) {
    auto r = svc_->saveEditedSpeechScript(ctx_, 2, c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.wantError);
  }
  std::string longest;
  // Each of these characters takes three bytes in UTF-8, so the text has 12000 bytes. It is
  // accepted because the limit counts characters.
  for (int i = 0; i < 4000; ++i) longest += "字";
  ASSERT_TRUE(svc_->saveEditedSpeechScript(ctx_, 2, longest));

  auto saved = svc_->saveEditedSpeechScript(ctx_, 2, "  一行目\r\n二行目  ");
  ASSERT_TRUE(saved);
  // The text is trimmed and CRLF becomes LF before it is stored, and the caller gets this cleaned
  // form back.
  EXPECT_EQ(*saved, "一行目\n二行目");
  // With a finished job in memory, status() answers from the job's copy and not from the row, so
  // an edit has to refresh that copy as well.
  Map st = Status(2);
  EXPECT_EQ(st["analysis"]["analysis"]["speech_script"], Value("一行目\n二行目"));
  EXPECT_EQ(st["analysis"]["analysis"]["speech_script_source"], Value("edited"));

  // The same text again writes nothing: the source stays.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE match_ai_analyses SET analysis_json = replace(analysis_json, '\"edited\"', '\"ai\"') WHERE match_id = 2"));
  std::string before = Stored(2, "analysis_json");
  ASSERT_TRUE(svc_->saveEditedSpeechScript(ctx_, 2, "一行目\n二行目"));
  EXPECT_EQ(Stored(2, "analysis_json"), before);

  auto missing = svc_->saveEditedSpeechScript(ctx_, 3, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "保存済みの試合分析がありません");
}

// Outlets that record what would leave the program.
struct Recorded {
  // Automatic posting and reading call these functions from the job's task while the test looks at
  // the same fields, so both sides take this lock.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> posts;  // path, content
  std::vector<Map> triggers;
  std::optional<base::Error> postError;
  Map discord{{"bot_token", "tok"}, {"channels", Map{{"ai_analysis", "<#1234567890>"}}}};
  Map audio{{"api_base_url", "http://127.0.0.1:1"}, {"api_key", "k"}};

  Outlets Make() {
    Outlets o;
    o.discordSettings = [this] {
      std::lock_guard lock(mu);
      return discord;
    };
    o.resolveChannel = [](std::string_view ref, const Map&) {
      // Strips the two leading characters and the final one: "<#1234567890>" has 13 characters, so
      // 10 are taken from index 2, giving "1234567890". Any other reference resolves to nothing.
      return ref.starts_with("<#") ? std::string(ref.substr(2, ref.size() - 3)) : std::string();
    };
    o.discordCall = [this](const base::Context&, std::string_view token, std::string_view method, std::string_view path,
                           const Value& body) -> base::Status {
      std::lock_guard lock(mu);
      // A set error makes each call fail before it is recorded, so posts holds only successful
      // ones.
      if (postError) return base::Fail(*postError);
      EXPECT_EQ(token, "tok");
      EXPECT_EQ(method, "POST");
      posts.emplace_back(std::string(path), body["content"].AsText());
      return {};
    };
    o.audioSettings = [this] {
      std::lock_guard lock(mu);
      return audio;
    };
    o.playTrigger = [this](const Map& trigger) -> base::Result<Map> {
      std::lock_guard lock(mu);
      triggers.push_back(trigger);
      return Map{{"played", true}};
    };
    return o;
  }
};

TEST_F(AnalysesTest, DiscordPostingInPieces) {
  Recorded out;
  Make(out.Make());
  auto none = svc_->sendToDiscord(ctx_, 3);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "保存済みの試合分析がありません");

  std::string report;
  // With the header in front, 4000 characters need three pieces: two of 1900 and a last one with
  // the remaining 200 plus the length of the header.
  for (int i = 0; i < 4000; ++i) report += "x";
  ai_->answers.push_back(BackendAnswer{"r", "", report});
  svc_->begin(2, Document(2));
  Finished(2);
  auto sent = svc_->sendToDiscord(ctx_, 2);
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(base::WriteJSON(Value(*sent)), R"({"chunk_count":3,"sent":true})");
  ASSERT_EQ(out.posts.size(), 3u);
  EXPECT_EQ(out.posts[0].first, "/channels/1234567890/messages");
  // The header's own line breaks lie in the first half: the first piece is cut hard.
  auto record = svc_->saved(ctx_, 2);
  std::string header = "# Hollowfall 試合分析 #2\n生成日時: " + base::FormatValue((**record)["generated_at"]) + "\n\n";
  EXPECT_TRUE(out.posts[0].second.starts_with(header)) << out.posts[0].second.substr(0, 80);
  EXPECT_NE(header.find(" +0000 UTC\n"), std::string::npos) << header;
  EXPECT_EQ(base::RuneCount(out.posts[0].second), 1900u);
  EXPECT_EQ(base::RuneCount(out.posts[1].second), 1900u);
  // The pieces together are exactly as long as header and report, so cutting neither loses nor
  // adds a character.
  EXPECT_EQ(base::RuneCount(out.posts[0].second + out.posts[1].second + out.posts[2].second),
            base::RuneCount(header) + 4000);

  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* want;
  };
  // Changes carry over from case to case: the second restores the token and the third the channel.
  // The error set in the third is still set in the fourth, so that case also shows that missing
  // text is found before Discord is called.
  const Case cases[] = {
      {"no token", [&] { out.discord["bot_token"] = "  "; }, "Discord設定でBotトークンを設定してください。"},
      {"no channel",
       [&] {
         out.discord["bot_token"] = "tok";
         out.discord["channels"] = Map{{"ai_analysis", ""}};
       },
       "AI分析の送信先チャンネルが選択されていません。"},
      {"call fails",
       [&] {
         out.discord["channels"] = Map{{"ai_analysis", "<#1234567890>"}};
         out.postError = base::Error("Discord HTTP 403");
       },
       "Discord HTTP 403"},
      {"no text", [&] { ASSERT_TRUE(db_->Exec(ctx_, R"(UPDATE match_ai_analyses SET analysis_json = '{"markdown":""}' WHERE match_id = 2)")); },
       "送信できる分析本文がありません"},
  };
  for (const Case& c : cases) {
    c.prepare();
    auto r = svc_->sendToDiscord(ctx_, 2);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
}

TEST_F(AnalysesTest, AutomaticPostingAndReadingAloud) {
  Recorded out;
  Make(out.Make());
  ai_->s.discordAutoSend = true;
  ai_->s.ttsAfterDiscord = true;
  ai_->s.ttsVoice = "v1";
  svc_->begin(2, Document(2));
  // Waits for the trigger and not for the job's end, because posting and reading go on after the
  // job is already "completed". The lock is released between polls so the task can record its
  // calls.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(out.mu);
    return !out.triggers.empty();
  }));
  std::lock_guard lock(out.mu);
  EXPECT_EQ(out.posts.size(), 1u);
  EXPECT_EQ(base::WriteJSON(Value(out.triggers[0])),
            R"({"play_type":"tts","stop_before_play":true,"tts_style":"","tts_text":"原稿です。","tts_voice":"v1","use_intro":true})");
}

TEST_F(AnalysesTest, AutomaticPostingWithoutDiscordOnlyWarns) {
  Recorded out;
  out.discord = Map{};
  Make(out.Make());
  ai_->s.discordAutoSend = true;
  ai_->s.ttsAfterDiscord = true;
  svc_->begin(2, Document(2));
  EXPECT_EQ(Finished(2)["job"]["status"], Value("completed"));
  // The warning may come after the job shows "completed", so it has to be waited for. A failed
  // posting does not turn the job into a failed one.
  EXPECT_TRUE(Eventually([&] { return Logged("auto-send of AI analysis to Discord failed"); }));
  EXPECT_TRUE(out.triggers.empty());
}

TEST_F(AnalysesTest, AutomaticPostingWithoutTheAudioServiceOnlyWarns) {
  Recorded out;
  out.audio = Map{};
  Make(out.Make());
  ai_->s.discordAutoSend = true;
  ai_->s.ttsAfterDiscord = true;
  svc_->begin(2, Document(2));
  EXPECT_EQ(Finished(2)["job"]["status"], Value("completed"));
  EXPECT_TRUE(Eventually([&] { return Logged("AI analysis speech after Discord send failed"); }));
  std::lock_guard lock(out.mu);
  // The posting comes first and stands, even though the reading after it cannot happen.
  EXPECT_EQ(out.posts.size(), 1u);
  EXPECT_TRUE(out.triggers.empty());
  EXPECT_TRUE(ai_->systems.empty()) << "no script is written for a reading that cannot happen";
}

TEST_F(AnalysesTest, ReadingAloud) {
  Recorded out;
  // A blank address counts as not set, even with a key present.
  out.audio = Map{{"api_base_url", " "}, {"api_key", "k"}};
  Make(out.Make());
  svc_->begin(2, Document(2));
  Finished(2);
  auto unset = svc_->playAnalysisSpeech(ctx_, 2, "", true);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().Text(), "Lobbykeeper連携（APIの接続先とキー）が未設定です");
  // The audio settings are checked before a script is requested, so no AI call is spent on a
  // reading that cannot be played.
  EXPECT_TRUE(ai_->systems.empty());

  // The same service sees the new address, since the audio settings are read again for each
  // reading.
  out.audio["api_base_url"] = "http://127.0.0.1:1";
  // A blank script: a new one is made, stored as "ai" and read.
  auto played = svc_->playAnalysisSpeech(ctx_, 2, " ", false);
  ASSERT_TRUE(played) << played.error().Text();
  EXPECT_EQ(base::WriteJSON(Value(*played)), R"({"response":{"played":true},"script":"原稿です。"})");
  EXPECT_EQ(out.triggers.back()["use_intro"], Value(false));
  // A changed script is stored as "edited" first.
  ASSERT_TRUE(svc_->playAnalysisSpeech(ctx_, 2, "変えた原稿", true));
  EXPECT_EQ(out.triggers.back()["tts_text"], Value("変えた原稿"));
  EXPECT_NE(Stored(2, "analysis_json").find(R"("speech_script_source":"edited")"), std::string::npos);
  auto none = svc_->playAnalysisSpeech(ctx_, 3, "", true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "保存済みの試合分析がありません");

  // Match 2 already has a stored analysis and script, so the empty outlets are the only thing left
  // that can stop the reading.
  svc_ = std::make_unique<Analyses>(db_, ai_, Outlets{}, logger_);
  auto noManager = svc_->playAnalysisSpeech(ctx_, 2, "", true);
  ASSERT_FALSE(noManager);
  EXPECT_EQ(noManager.error().Text(), "Lobbykeeper連携を利用できません");
}

TEST_F(AnalysesTest, ClosingWithAJobInFlightThenTheDatabaseClosed) {
  Make();
  ai_->hold = true;
  svc_->begin(2, Document(2));
  ASSERT_TRUE(Eventually([&] { return ai_->waiting.load(); }));
  // The time limit turns a job that ignores its cancellation into a failed close() instead of an
  // endless wait.
  auto [ctx, cancel] = base::Context::WithTimeout(ctx_, std::chrono::seconds(10));
  ASSERT_TRUE(svc_->close(ctx));
  Map st = Status(2);
  EXPECT_EQ(st["job"]["status"], Value("failed"));
  // No job starts after closing.
  EXPECT_EQ(svc_->begin(1, Document(1))["job"]["status"], Value("failed"));
  EXPECT_EQ(Status(1)["job"]["error"], Value("context canceled"));

  ASSERT_TRUE(db_->Close());
  auto gone = svc_->saved(ctx_, 2);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "database is closed");
  // The script needs the stored row first, so the database's error comes back as it is, without
  // the prefix used for AI failures.
  auto speech = svc_->speechScript(ctx_, 2, false);
  ASSERT_FALSE(speech);
  EXPECT_EQ(speech.error().Text(), "database is closed");
}

TEST_F(AnalysesTest, JobWritingAfterTheDatabaseClosedFails) {
  Make();
  ai_->hold = true;
  svc_->begin(2, Document(2));
  ASSERT_TRUE(Eventually([&] { return ai_->waiting.load(); }));
  // Here only the database is closed and the service is not, so the job is not cancelled: the
  // backend still answers, and the job fails when it tries to store the report.
  ASSERT_TRUE(db_->Close());
  ai_->Release();
  Map st;
  ASSERT_TRUE(Eventually([&] {
    auto s = svc_->status(ctx_, 2);
    // A failed status() gives an empty map, whose missing "running" is not equal to false, so
    // polling goes on instead of failing the test as the Status helper would.
    st = s ? *s : Map{};
    return st["running"] == Value(false);
  }));
  EXPECT_EQ(st["job"]["status"], Value("failed"));
  EXPECT_EQ(st["job"]["error"], Value("database is closed"));
}

}  // namespace
}  // namespace velmora::matchanalysis
