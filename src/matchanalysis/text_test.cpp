// The texts around an analysis: Markdown tables turned into lines, Discord pieces,
// the cleaned spoken script, stored documents, and the two texts sent to the AI.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "matchanalysis/prompt.h"
#include "matchanalysis/text.h"
#include "tests/support/testsupport.h"

namespace velmora::matchanalysis {
namespace {

using base::Map;
using base::Value;

// Repeats whole strings, so Repeat("あ", n) has n code points but 3n bytes in UTF-8. The limit
// tests rely on that difference.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Each case is one whole text. Together they fix where a table starts and ends, which lines
// vanish, and how cells pair with headers when the counts differ.
TEST(TableToListMarkdown, TablesBecomeBulletLines) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"header, separator, row", "| 順位 | チーム | キル |\n|---|---|---|\n| 1 | A | 12 |", "- 順位: 1 / チーム: A / キル: 12"},
      {"text around stays unchanged", "# 見出し\n\n  本文  \n|a|b|\n|:-:|--|\n|1|2|\n\n後",
       "# 見出し\n\n  本文  \n- a: 1 / b: 2\n\n後"},
      {"no separator line", "|a|b|\n|1|2|", "- a: 1 / b: 2"},
      {"lone separator dropped", "前\n|---|\n後", "前\n後"},
      {"two tables in a row are one", "|a|b|\n|-|-|\n|1|2|\n|c|d|\n|-|-|\n|3|4|",
       "- a: 1 / b: 2\n- a: c / b: d\n- a: 3 / b: 4"},
      {"a line between starts a new table", "|a|\n|1|\nx\n|b|\n|2|", "- a: 1\nx\n- b: 2"},
      {"more cells than header, empty header cell", "| | h |\n|1|2|3|", "- 1 / h: 2 / 3"},
      {"outer pipes and indentation go, inner ones split", "  ||a||b||  \n||1||2||", "- a: 1 /  / b: 2"},
      {"pipe inside a line is no table", "a | b", "a | b"},
      {"empty text", "", ""},
  };
  // The case name is printed on failure, since the loop reports the same source line for every
  // case.
  for (const Case& c : cases) EXPECT_EQ(tableToListMarkdown(c.in), c.want) << c.name;
}

// Covers the hard cut, both sides of the half-way boundary, and the trimming of pieces.
TEST(SplitDiscordText, PiecesEndAtLineBreaksInTheirSecondHalf) {
  // 4000 characters without a line break: 1900, 1900, 200.
  auto hard = splitDiscordText(Repeat("あ", 4000), 1900);
  ASSERT_EQ(hard.size(), 3u);
  // Counted in code points because size() would give 5700 bytes for this piece.
  EXPECT_EQ(base::RuneCount(hard[0]), 1900u);
  EXPECT_EQ(base::RuneCount(hard[1]), 1900u);
  EXPECT_EQ(base::RuneCount(hard[2]), 200u);

  // A line break as character 951 is a cut point; as character 950 it is not.
  auto at951 = splitDiscordText(Repeat("a", 950) + "\n" + Repeat("b", 1500), 1900);
  // The text has 950 + 1 + 1500 = 2451 characters. The search from 1900 down to 951 meets the
  // break at its very last step, and trimming then removes it from the first piece.
  ASSERT_EQ(at951.size(), 2u);
  EXPECT_EQ(at951[0], Repeat("a", 950));
  EXPECT_EQ(at951[1], Repeat("b", 1500));
  auto at950 = splitDiscordText(Repeat("a", 949) + "\n" + Repeat("b", 1500), 1900);
  // Here the break lies one character before the searched range, so the cut is hard at 1900. The
  // first piece keeps the break inside it: 949 + 1 + 950 characters.
  ASSERT_EQ(at950.size(), 2u);
  EXPECT_EQ(base::RuneCount(at950[0]), 1900u);

  struct Case {
    const char* name;
    std::string in;
    int64_t limit;
    std::vector<std::string> want;
  };
  // In the third case the breaks are characters 5 and 8. The search starts at 8 and takes it at
  // once, leaving "gh ij", which fits the limit.
  const std::vector<Case> cases = {
      {"empty", "  \n ", 10, {}},
      {"fits", "  abc  ", 3, {"abc"}},
      {"last break wins, pieces trimmed", "abcd\nef\ngh ij", 8, {"abcd\nef", "gh ij"}},
      {"code points, not bytes", "日本語の文章", 3, {"日本語", "の文章"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitDiscordText(c.in, c.limit), c.want) << c.name;
}

// The table covers the removal of markup with limits that never shorten the text; the checks after
// it cover the cut with a limit of 400.
TEST(CleanSpeechScript, MarkdownRemovedAndCutAtSentenceEnd) {
  struct Case {
    const char* name;
    std::string in;
    int64_t max;
    std::string want;
  };
  // Several cases pin what must stay: the word after an opening fence, seven hashes (the pattern
  // takes at most six and then needs white space), and the second marker of "- - x".
  const std::vector<Case> cases = {
      {"fence removed, language word stays", "```text\n本文です。\n```", 400, "text\n本文です。"},
      {"heading", "## 試合結果", 400, "試合結果"},
      {"bullet with emphasis", "- **A**", 400, "A"},
      {"numbered and quoted", "1. 一\n2) 二\n>三\n  > 四", 400, "一\n二\n三\n四"},
      {"seven hashes stay", "####### 七", 400, "####### 七"},
      {"hash without space stays", "#タグ", 400, "#タグ"},
      {"link keeps its text", "詳細は[公式](https://x.example)まで", 400, "詳細は公式まで"},
      {"pipes, code and underscores", "a|b `c` __d__", 400, "a b c d"},
      {"spaces folded, blank lines dropped", "a \t\u3000 b\r\n\r\n\r\nc", 400, "a b\nc"},
      {"only the first marker goes", "- - x", 400, "- x"},
      {"no limit below 1", Repeat("あ", 50), 0, Repeat("あ", 50)},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanSpeechScript(c.in, c.max), c.want) << c.name;

  // 520 characters; the last "。" among characters 200..400 is character 350.
  std::string sentence = Repeat("あ", 349) + "。" + Repeat("い", 170);
  // The search goes from character 400 down to 200, so it passes the "い" run and stops at 350,
  // keeping the mark itself.
  EXPECT_EQ(cleanSpeechScript(sentence, 400), Repeat("あ", 349) + "。");
  // No mark among characters 200..400: the first 400, trimmed.
  std::string early = Repeat("あ", 150) + "。" + Repeat("い", 369);
  // The only mark is character 151, below the half, so it is ignored: 150 + 1 + 249 makes the full
  // 400.
  EXPECT_EQ(cleanSpeechScript(early, 400), Repeat("あ", 150) + "。" + Repeat("い", 249));
  // A mark at character 200 (the half) still counts; exactly 400 stays whole.
  EXPECT_EQ(cleanSpeechScript(Repeat("あ", 199) + "！" + Repeat("い", 300), 400), Repeat("あ", 199) + "！");
  // A text of exactly the limit returns before any search for a sentence end.
  EXPECT_EQ(cleanSpeechScript(Repeat("あ", 400), 400), Repeat("あ", 400));
  // A line break ends the script there and is trimmed away.
  EXPECT_EQ(cleanSpeechScript(Repeat("あ", 300) + "\n" + Repeat("い", 200), 400), Repeat("あ", 300));
}

// Covers surrounding white space, number handling and the inputs that must be refused.
TEST(DecodeJSONObject, OnlyOneObject) {
  EXPECT_EQ(base::WriteJSON(Value(*decodeJSONObject(R"( {"a": 1, "b": [2.5]} )"))), R"({"a":1,"b":[2.5]})");
  // An integer literal also has to arrive as a double; the written form above cannot show this, as
  // 1 is printed without a fraction.
  EXPECT_TRUE(decodeJSONObject(R"({"n": 3})")->at("n").IsDouble());
  // The list mixes broken JSON, valid JSON that is not an object, and two objects in a row, which
  // must not be read as the first one.
  for (const char* bad : {"", "null", "[1]", "\"text\"", "{} {}", "{", "# plain markdown"})
    EXPECT_FALSE(decodeJSONObject(bad)) << bad;
}

TEST(AnalysisTexts, BountyChangesInstructionsAndOutline) {
  // "enabled" is the string "true" here, not the boolean, so the bounty must count as inactive
  // although the member is still sent with the data.
  Map plain{{"match", Map{{"id", 1}}}, {"bounty", Map{{"enabled", "true"}}}};
  Map bounty{{"match", Map{{"id", 1}}}, {"bounty", Map{{"enabled", true}, {"source", "match"}}}};
  EXPECT_FALSE(bountyActive(plain));
  EXPECT_TRUE(bountyActive(bounty));
  EXPECT_EQ(analysisInstructions(plain).find("賞金首"), std::string::npos);
  EXPECT_TRUE(analysisInstructions(bounty).ends_with(
      "この試合では賞金首制度が有効です。賞金首の設定、対象プレイヤー、キル結果、それが試合展開に与えた影響も分析に含めてください。"));
  // Stops before the full stop because an active bounty adds one more point of view there. The
  // outline differs as well, so only head and tail are shared by both expectations.
  const std::string head =
      "以下のHollowfallマッチデータを分析し、参加プレイヤーに見せられる試合分析レポートをMarkdownで作成してください。\n観点: "
      "試合全体の流れ、勝敗を分けた要素、注目チーム、注目プレイヤー、武器・アイテム使用の特徴、バトルロワイアルでは安全地帯の収縮タイミング";
  const std::string tail =
      " を目安にしてください。\n表示形式: Markdownテーブルは使わず、見出しと箇条書きで書いてください。\nデータ:\n";
  EXPECT_EQ(analysisPrompt(plain),
            head + "。\n構成: # 見出し、## 試合概要、## 試合の流れ、## キーモーメント、## 注目チーム、## 注目プレイヤー、"
                   "## 武器・アイテム傾向、## 参加者向けコメント" +
                tail + R"({"bounty":{"enabled":"true"},"match":{"id":1}})");
  EXPECT_EQ(analysisPrompt(bounty),
            head + "、賞金首の対象とキル結果。\n構成: # 見出し、## 試合概要、## 試合の流れ、## キーモーメント、## 注目チーム、"
                   "## 注目プレイヤー、## 武器・アイテム傾向、## 賞金首、## 参加者向けコメント" +
                tail + R"({"bounty":{"enabled":true,"source":"match"},"match":{"id":1}})");
  // Names are data: markup in them stays escaped inside the JSON.
  Map named{{"players", base::List{Map{{"name", "<img src=x onerror=alert(1)>"}}}}};
  EXPECT_NE(analysisPrompt(named).find(R"(\u003cimg src=x onerror=alert(1)\u003e)"), std::string::npos);
}

TEST(AnalysisTexts, InputSummaryTakesDocumentAndJobFacts) {
  // The document has no team count, which is why "team_count" is expected as null rather than left
  // out.
  Map doc{{"match", Map{{"map_name", "Olympus"}, {"player_count", 60}}},
          {"combat_summary", Map{{"event_count", 42}}}};
  // Filled by position, so a change in the field order of SummaryFacts has to be repeated here:
  // the 2 is durationSeconds, between the two times.
  SummaryFacts facts{7, "low", "auto", "openai_api", "2026-03-01T19:05:09", 2, "2026-03-01T19:05:11"};
  // The comparison is on the whole text, so it also fixes the key order. "generated_input_at"
  // repeats the job's start, not its completion.
  EXPECT_EQ(compactJSON(inputSummary(doc, facts)),
            R"({"analysis_completed_at":"2026-03-01T19:05:11","analysis_duration_seconds":2,)"
            R"("analysis_started_at":"2026-03-01T19:05:09","backend":"openai_api","background_mode":"auto",)"
            R"("combat_event_count":42,"generated_input_at":"2026-03-01T19:05:09","map_name":"Olympus",)"
            R"("match_id":7,"player_count":60,"reasoning_effort":"low","team_count":null})");
  EXPECT_EQ(compactJSON(analysisDocument("# r")), R"({"format":"markdown","markdown":"# r"})");
}

TEST(SpeechInstructions, CarryTheLimit) {
  // The number is checked together with the words after it, so a limit placed elsewhere in the
  // text would fail.
  EXPECT_NE(speechInstructions(400).find("400文字以内"), std::string::npos);
}

}  // namespace
}  // namespace velmora::matchanalysis
