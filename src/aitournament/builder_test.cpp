/*
 * Checks how a request becomes a conversation, how an AI answer becomes a JSON object, and how
 * whole turns and creations end. The parsing tests call one function with tables of inputs. The
 * BuilderTest fixture adds a Tokyo time zone, a database in a temporary directory, a two-entry
 * catalogue and a fixed clock, so dates, labels and stored rows have exact expected values. A
 * lambda stands in for the AI call, so a turn runs without a network and the prompt it sends can
 * be examined. Creation is judged both by the reply and by SQL on the tables, including after
 * refused and failed attempts.
 */
#include "aitournament/builder.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/convert.h"
#include "base/json.h"
#include "base/strings.h"
#include "database/database.h"
#include "tests/support/testsupport.h"

namespace velmora::aitournament {
namespace {

using base::List;
using base::Map;
using base::Value;
using velmora::testing::J;

// The table covers the checks on a single message; the two longer conversations below cover the
// cut to 30 messages and the limit on the total length.
TEST(ConversationTest, ReadsTheLastThirtyMessagesWithinTheLimits) {
  struct Case {
    std::string json;
    // Compared with the full text, so a changed wording of a refusal fails the test.
    std::string error;  // empty: accepted
    size_t count = 0;
  } cases[] = {
      {R"([{"role":" USER ","content":" hi "},{"role":"assistant","content":"  "}])", "", 1},
      {R"({"role":"user"})", "messagesの形式が不正です"},
      {R"([{"role":"user","content":5}])", "messagesの形式が不正です"},
      {R"([{"role":"system","content":"x"}])", "messages.roleはuserまたはassistantにしてください"},
      {R"([null])", "messages.roleはuserまたはassistantにしてください"},
      {R"([1])", "messagesの形式が不正です"},
      {R"(null)", "", 0},
      {R"([{"role":"user","content":")" + std::string(4001, 'a') + "\"}]", "1つのメッセージは4000文字以内にしてください"},
  };
  // In the first case " USER " is accepted because the role is trimmed and read without regard to
  // case, and the blank assistant message is dropped, which leaves one. A null element fails on
  // its role, whereas the number 1 fails as malformed.
  for (const auto& c : cases) {
    Value v = J(c.json);
    auto r = parseAITournamentMessages(&v);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.json;
      EXPECT_EQ(r->size(), c.count);
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // A null pointer, unlike a malformed value, is an empty conversation and not an error.
  EXPECT_TRUE(parseAITournamentMessages(nullptr)->empty());

  // 35 messages: a bad role among the first five is not seen.
  List many;
  // The bogus role sits at index 0 and m0 to m33 fill indexes 1 to 34. Keeping the last 30 means
  // starting at index 5, which is m4, so the cut has to come before the role check for this input
  // to pass.
  many.emplace_back(Map{{"role", "bogus"}, {"content", "x"}});
  for (int i = 0; i < 34; ++i) many.emplace_back(Map{{"role", "user"}, {"content", fmt::format("m{}", i)}});
  Value manyV(many);
  auto r = parseAITournamentMessages(&manyV);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->size(), 30u);
  EXPECT_EQ(r->front().Content, "m4");

  // 7 messages of 3500 Japanese characters pass the per-message limit but not the total.
  std::string big;
  // Each of these characters takes three bytes in UTF-8, so one message is 10500 bytes but 3500
  // characters. It passes the limit of 4000 only if characters are counted.
  for (int i = 0; i < 3500; ++i) big += "語";
  List longOnes;
  // Six such messages make 21000 characters and would fit; the seventh brings the total to 24500,
  // above 24000.
  for (int i = 0; i < 7; ++i) longOnes.emplace_back(Map{{"role", "user"}, {"content", big}});
  Value longV(longOnes);
  auto tooLong = parseAITournamentMessages(&longV);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Text(), "会話が長すぎます。新しい会話として開始してください");
}

// The third case has a "}" inside a string and another pair of braces in the closing prose. The
// text up to the last "}" therefore holds more than the object, and only reading the first value
// and ignoring the rest gives "c".
TEST(DecodeAnswerTest, FencesProseAndTrailingText) {
  struct Case {
    std::string text;
    std::string wantName;  // empty: an error expected
  } cases[] = {
      {"```json\n{\"name\":\"a\"}\n```", "a"},
      {"```\n{\"name\":\"b\"}\n```  ", "b"},
      {"はい、こちらです。\n{\"name\":\"c\",\"x\":{\"y\":\"}\"}}\n以上です。{と}", "c"},
      {"{\"name\":\"d\"} and {\"name\":\"e\"}", "d"},
      {"no object here", ""},
      {"{\"name\": }", ""},
  };
  // An empty wantName stands for two different failures: no braces at all, and braces around
  // malformed JSON.
  for (const auto& c : cases) {
    auto r = decodeAIJSONObject(c.text);
    if (c.wantName.empty()) {
      EXPECT_FALSE(r) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
    EXPECT_EQ(base::member(*r, "name").AsText(), c.wantName);
  }
  EXPECT_EQ(decodeAIJSONObject("plain").error().Text(), "JSONオブジェクトがありません");
  // Numbers stay as written.
  auto n = decodeAIJSONObject("{\"v\": 2.50}");
  ASSERT_TRUE(n);
  EXPECT_EQ(base::member(*n, "v").AsNumber().text, "2.50");
}

class BuilderTest : public ::testing::Test {
 protected:
  // Set before the other members are built and restored after they are destroyed, since members
  // are destroyed in reverse order. The expected local times and the +09:00 offset depend on it.
  std::optional<testing::ScopedEnv> tz_{std::in_place, "TZ", "Asia/Tokyo"};
  // Declared before db, so the database handle is released before the directory object goes away.
  testing::TempDir dir;
  base::Context ctx = base::Context::Background();
  std::shared_ptr<database::DB> db;
  BuilderInputs in;

  void SetUp() override {
    // The C library may keep the zone it read earlier; this makes it read the TZ value just set.
    tzset();
    auto opened = database::Open(ctx, (dir / "match_data.db").string());
    ASSERT_TRUE(opened) << opened.error().Text();
    db = *opened;
    in.base = points::DefaultSettings();
    // Both entries share the mode Trios but differ in map, so a map name alone is enough to
    // identify either of them.
    in.catalogue = {{"Trios", "Olympus", "des_trios_olympus"}, {"Trios", "Storm Point", "des_trios_sp"}};
    in.catalogueModes = J(R"([{"mode_name":"Trios","maps":[{"map_name":"Olympus","playlist_name":"des_trios_olympus"}]}])");
    in.now = base::FromUnixSeconds(1777604400);  // 2026-05-01 12:00 in Tokyo
  }

  // First column of the first row. A failing query is recorded as a test failure and gives an
  // empty Value, so the test goes on to its comparison.
  Value one(const std::string& sql) {
    auto r = db->QueryRow(ctx, sql);
    EXPECT_TRUE(r) << sql;
    return r ? (*r)[0] : Value();
  }

  // Two matches with three chats each. The first match names mode and map in lower case and the
  // second only a playlist, so both ways of finding a catalogue entry are used. The chats cover
  // the default minutes, a fixed send time and explicit minutes. The chat list is passed as an
  // argument, so its braces need no doubling.
  static std::string draftJSON(std::string_view name, bool activate, std::string_view firstDate = "2026-05-02") {
    std::string chats = R"([{"message":"a"},{"message":"b","send_time":"19:30"},{"message":"c","minutes_before":10}])";
    return fmt::format(
        R"({{"name":"{}","activate":{},"matches":[
            {{"scheduled_date":"{}","scheduled_time":"20:00","map_name":"olympus","mode_name":"trios","chats":{}}},
            {{"scheduled_date":"2026-05-02","scheduled_time":"20:30","playlist_name":"des_trios_sp","chats":{}}}]}})",
        name, activate ? "true" : "false", firstDate, chats, chats);
  }
};

TEST_F(BuilderTest, ContextWithoutAIService) {
  auto a = builderContext(in, AIState{});
  ASSERT_TRUE(a.ok());
  // Compared as a whole object, so no other AI field may appear when the service is missing.
  EXPECT_EQ(a.body["ai"], Value(Map{{"available", false}}));
  EXPECT_EQ(a.body["timezone"].AsText(), "Asia/Tokyo");
  EXPECT_EQ(a.body["now"].AsText(), "2026-05-01T12:00:00+09:00");
  EXPECT_TRUE(a.body["warnings"].AsList().empty());
  EXPECT_EQ(a.body["draft"]["matches"].AsList().size(), 1u);
  // Only the modes are emptied while in.catalogue keeps its two entries, so the warning follows
  // catalogueModes. An empty reasoning effort is shown as "high".
  in.catalogueModes = Value();
  auto empty = builderContext(in, AIState{.available = true, .configured = true, .backend = "codex", .model = "", .reasoningEffort = ""});
  EXPECT_EQ(empty.body["warnings"], Value(List{Value(std::string(kNoCatalogueWarning))}));
  EXPECT_EQ(empty.body["ai"]["reasoning_effort"].AsText(), "high");
  EXPECT_TRUE(empty.body["playlist_modes"].AsList().empty());
}

TEST_F(BuilderTest, TurnSendsTheConversationAndReadsTheNewDraft) {
  std::string sentUser;
  std::string answer;
  GenerateFunc fake = [&](const base::Context& c, std::string_view system, std::string_view user)
      -> base::Result<GeneratedText> {
    // The background context has no deadline, so one seen here was added by draftTurn.
    EXPECT_TRUE(c.Deadline().has_value());
    EXPECT_NE(system.find("JSONオブジェクトだけ"), std::string_view::npos);
    sentUser = std::string(user);
    return GeneratedText{answer, Map{{"backend", "openai_api"}}};
  };
  answer = "```json\n{\"assistant_message\":\" 了解 \",\"draft\":" + draftJSON("春", false) + "}\n```";
  // The separate "message" member becomes the last message of the conversation, trimmed; the
  // prompt is searched for it below.
  auto a = draftTurn(ctx, J(R"({"messages":[],"message":" 大会を作って "})").AsMap(), in, fake);
  ASSERT_TRUE(a.ok()) << base::WriteJSON(a.body);
  EXPECT_EQ(a.body["assistant_message"].AsText(), "了解");
  EXPECT_EQ(a.body["draft"]["matches"].AsList().size(), 2u);
  EXPECT_EQ(a.body["draft"]["matches"].AsList()[0]["playlist_name"].AsText(), "des_trios_olympus");
  EXPECT_EQ(a.body["provider"]["backend"].AsText(), "openai_api");
  EXPECT_TRUE(sentUser.starts_with("次のJSONを読み、会話の最新要求をcurrent_draftへ反映してください。\n{\n  \"conversation\""))
      << sentUser;
  EXPECT_NE(sentUser.find("\"content\": \"大会を作って\""), std::string::npos);
  size_t order[] = {sentUser.find("\"current_draft\""), sentUser.find("\"current_local_time\""),
                    sentUser.find("\"playlist_catalog\""), sentUser.find("\"required_draft_shape\"")};
  EXPECT_TRUE(std::is_sorted(std::begin(order), std::end(order)) && order[0] != std::string::npos);

  // A whole answer that is itself the draft, 40 matches, no assistant message.
  std::string forty;
  // Starts run from 10:00 to 10:39, all different, so no warning about repeated starts joins the
  // one about the cut from 40 to 30.
  for (int i = 0; i < 40; ++i)
    forty += fmt::format(R"({}{{"scheduled_date":"2026-05-03","scheduled_time":"{:02}:{:02}","playlist_name":"des_trios_sp"}})",
                         i ? "," : "", 10 + i / 60, i % 60);
  answer = R"({"name":"x","matches":[)" + forty + "]}";
  auto whole = draftTurn(ctx, J(R"({"messages":[{"role":"user","content":"40試合"}]})").AsMap(), in, fake);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole.body["draft"]["matches"].AsList().size(), 30u);
  EXPECT_EQ(whole.body["warnings"], Value(List{Value("試合を最大30件に絞りました。")}));
  EXPECT_EQ(whole.body["assistant_message"].AsText(),
            "内容を更新しました。右側の確認事項を見ながら、未定の項目を教えてください。");
}

TEST_F(BuilderTest, TurnRefusals) {
  GenerateFunc failing = [](const base::Context&, std::string_view, std::string_view) -> base::Result<GeneratedText> {
    return base::Fail("upstream 500");
  };
  GenerateFunc prose = [](const base::Context&, std::string_view, std::string_view) -> base::Result<GeneratedText> {
    return GeneratedText{"ごめんなさい", {}};
  };
  GenerateFunc noDraft = [](const base::Context&, std::string_view, std::string_view) -> base::Result<GeneratedText> {
    return GeneratedText{R"({"assistant_message":"?"})", {}};
  };
  GenerateFunc badDraft = [](const base::Context&, std::string_view, std::string_view) -> base::Result<GeneratedText> {
    return GeneratedText{R"({"draft":{"name":5}})", {}};
  };
  // A valid request, so the cases using it get as far as the AI call or, with no generator, the
  // Unavailable answer.
  const std::string user = R"({"messages":[{"role":"user","content":"hi"}]})";
  struct Case {
    std::string body;
    GenerateFunc gen;
    Outcome outcome;
    std::string errorPrefix;
    bool hasDraft;
  } cases[] = {
      {user, nullptr, Outcome::Unavailable, "AI分析機能を初期化できていません", false},
      {R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"},{"role":"user","content":" "}]})",
       failing, Outcome::Invalid, "送信するメッセージを入力してください", false},
      {R"({"messages":{}})", failing, Outcome::Invalid, "messagesの形式が不正です", false},
      {R"({"messages":[{"role":"user","content":"hi"}],"current_draft":{"matches":{}}})", failing, Outcome::Invalid,
       "現在の編集内容を読み込めません: ", false},
      {user, failing, Outcome::UpstreamFailed, "AIとの通信に失敗しました: upstream 500", true},
      {user, prose, Outcome::UpstreamFailed, "AIの回答を構成データとして読み取れませんでした: JSONオブジェクトがありません", true},
      {user, noDraft, Outcome::UpstreamFailed, "AIの回答にdraftが含まれていません", true},
      {user, badDraft, Outcome::UpstreamFailed, "AIが返した編集内容を読み取れません: ", true},
  };
  // A generator that fails would give UpstreamFailed, so an Invalid outcome with it shows that the
  // request was refused before the call. The replies to failures after that point also carry a
  // draft.
  for (const auto& c : cases) {
    auto a = draftTurn(ctx, J(c.body).AsMap(), in, c.gen);
    EXPECT_EQ(a.outcome, c.outcome) << c.body;
    EXPECT_TRUE(a.body["error"].AsText().starts_with(c.errorPrefix)) << a.body["error"].AsText();
    EXPECT_EQ(a.body.Find("draft") != nullptr, c.hasDraft) << c.errorPrefix;
  }
}

TEST_F(BuilderTest, CreateWritesEverythingInOneTransaction) {
  // An active tournament is stored first so that activating the new one must also turn this one
  // back to a draft.
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO tournaments (name, point_settings, is_active, status) VALUES ('old', '{}', 1, 'active')"));
  auto a = createFromDraft(ctx, db.get(), J(R"({"draft":)" + draftJSON("春の大会", true) + "}").AsMap(), in);
  ASSERT_TRUE(a.ok()) << base::WriteJSON(a.body);
  EXPECT_EQ(a.body["schedule_count"], Value(2));
  EXPECT_EQ(a.body["chat_count"], Value(6));
  EXPECT_EQ(a.body["activated"], Value(true));
  EXPECT_EQ(a.body["message"].AsText(), "大会と試合スケジュールを作成しました");
  int64_t id = a.body["tournament_id"].AsInt();
  EXPECT_EQ(one("SELECT COUNT(*) FROM tournaments WHERE is_active = 1"), Value(1));
  EXPECT_EQ(one(fmt::format("SELECT status FROM tournaments WHERE id = {}", id)), Value("active"));
  EXPECT_EQ(one("SELECT status FROM tournaments WHERE name = 'old'"), Value("draft"));
  EXPECT_EQ(one("SELECT mode_label FROM match_schedules ORDER BY id LIMIT 1"), Value("春の大会 第1試合（Trios / Olympus）"));
  EXPECT_EQ(one("SELECT playlist_name FROM match_schedules ORDER BY id LIMIT 1"), Value("des_trios_olympus"));
  // The expected "5//a" shows the default of 5 minutes and a send_time stored as empty text:
  // joining with NULL would give NULL, which group_concat leaves out. The chat with a fixed time
  // has its minutes set to 0.
  EXPECT_EQ(one("SELECT group_concat(minutes_before || '/' || send_time || '/' || message, ',') FROM "
                "(SELECT * FROM schedule_chat_messages ORDER BY id LIMIT 3)"),
            Value("5//a,0/19:30/b,10//c"));

  // A start in the past is refused and nothing is stored.
  auto past = createFromDraft(ctx, db.get(), J(draftJSON("過去", false, "2026-04-30")).AsMap(), in);
  EXPECT_EQ(past.outcome, Outcome::Invalid);
  EXPECT_EQ(past.body["error"].AsText(), "第1試合の開始日時は現在より後にしてください");
  EXPECT_EQ(one("SELECT COUNT(*) FROM tournaments"), Value(2));

  // A failing insert rolls the tournament back too.
  ASSERT_TRUE(db->Exec(ctx, "CREATE TRIGGER no_chats BEFORE INSERT ON schedule_chat_messages "
                            "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto failed = createFromDraft(ctx, db.get(), J(draftJSON("失敗", false)).AsMap(), in);
  EXPECT_TRUE(failed.failure.has_value());
  EXPECT_TRUE(failed.failure.has_value());
  EXPECT_EQ(one("SELECT COUNT(*) FROM tournaments"), Value(2));
  EXPECT_EQ(one("SELECT COUNT(*) FROM match_schedules"), Value(2));

  // A missing database is reported as a failure even though the empty body holds no usable draft.
  EXPECT_TRUE(createFromDraft(ctx, nullptr, Map{}, in).failure.has_value());
}

}  // namespace
}  // namespace velmora::aitournament
