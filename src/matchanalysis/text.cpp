/*
 * Cuts and cleans text by code point, builds the instructions for a spoken script, and reads
 * stored JSON objects. Both shortening functions decode UTF-8 into a vector of code points, pick a
 * cut index there and encode the kept range again, so no character is split. The patterns are
 * compiled on first use and then shared by all callers.
 */
#include "matchanalysis/text.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include "base/json.h"
#include "base/strings.h"

namespace velmora::matchanalysis {

namespace {

// Code points of a text, and the text of a range of them.
std::vector<uint32_t> runes(std::string_view s) {
  // The loop has no increment of its own: DecodeRune moves i past the code point it reads.
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) out.push_back(base::DecodeRune(s, i));
  return out;
}

std::string join(const std::vector<uint32_t>& r, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < r.size(); ++i) base::AppendRune(out, r[i]);
  return out;
}

// Anchored at the line start and used with a single Replace, so one marker goes per line. Every
// marker but ">" needs white space after it, which keeps "#タグ" whole.
const RE2& blockMarker() {
  static const RE2 re(R"(^[ \t\n\f\r]*(?:#{1,6}[ \t\n\f\r]+|[-*+][ \t\n\f\r]+|[0-9]+[.)][ \t\n\f\r]+|>[ \t\n\f\r]*))");
  return re;
}
const RE2& markdownLink() {
  static const RE2 re(R"(\[([^\]]*)\]\([^)]*\))");
  return re;
}
const RE2& spaceRun() {
  static const RE2 re("(?:[ \t]|\u3000)+");
  return re;
}

bool sentenceEnd(uint32_t cp) { return cp == '\n' || cp == U'。' || cp == U'！' || cp == U'？'; }

}  // namespace

std::vector<std::string> splitDiscordText(std::string_view text, int64_t limit) {
  std::vector<std::string> pieces;
  std::string rest = base::TrimSpace(text);
  if (limit < 1) {
    if (!rest.empty()) pieces.push_back(rest);
    return pieces;
  }
  const size_t L = static_cast<size_t>(limit), h = L / 2;
  while (true) {
    std::vector<uint32_t> r = runes(rest);
    if (r.size() <= L) break;
    size_t cut = L;
    // With limit 1900 this tries characters 1900 down to 951. The cut is always above h, hence at
    // least 1, so every round shortens rest and the outer loop ends.
    for (size_t i = L; i > h; --i) {
      if (r[i - 1] == '\n') {
        cut = i;
        break;
      }
    }
    pieces.push_back(base::TrimSpace(join(r, 0, cut)));
    rest = base::TrimSpace(join(r, cut, r.size()));
  }
  if (!rest.empty()) pieces.push_back(rest);
  return pieces;
}

std::string cleanSpeechScript(std::string_view input, int64_t maxChars) {
  std::string text = base::ReplaceAll(base::TrimSpace(input), "\r\n", "\n");
  // The closing fence goes first; the size is tested again because a text of just three backticks
  // is empty by now.
  if (text.size() >= 3 && text.ends_with("```")) text.resize(text.size() - 3);
  if (text.size() >= 3 && text.starts_with("```")) text.erase(0, 3);
  std::vector<std::string> kept;
  for (std::string line : base::Split(text, "\n")) {
    RE2::Replace(&line, blockMarker(), "");
    RE2::GlobalReplace(&line, markdownLink(), R"(\1)");
    line = base::ReplaceAll(line, "**", "");
    line = base::ReplaceAll(line, "__", "");
    line = base::ReplaceAll(line, "`", "");
    // Pipes become spaces before the folding below, so "a|b" reads "a b" and "a | b" gets no
    // double gaps.
    line = base::ReplaceAll(line, "|", " ");
    RE2::GlobalReplace(&line, spaceRun(), " ");
    line = base::TrimSpace(line);
    if (!line.empty()) kept.push_back(std::move(line));
  }
  std::string joined = base::JoinStrings(kept, "\n");
  std::vector<uint32_t> r = runes(joined);
  if (maxChars < 1 || r.size() <= static_cast<size_t>(maxChars)) return joined;
  const size_t n = static_cast<size_t>(maxChars);
  // At least 1, so r[i - 1] stays in range and the unsigned countdown can end.
  const size_t h = std::max<size_t>(n / 2, 1);
  size_t cut = n;
  // Unlike in splitDiscordText, the half itself counts: with maxChars 400, i runs from 400 down to
  // 200 inclusive.
  for (size_t i = n; i >= h; --i) {
    if (sentenceEnd(r[i - 1])) {
      cut = i;
      break;
    }
  }
  return base::TrimSpace(join(r, 0, cut));
}

std::string speechInstructions(int64_t maxChars) {
  return fmt::format(
      "あなたはHollowfallカスタム大会の実況アナウンサーです。与えられた試合分析レポートを、Discordのボイスチャンネルで"
      "音声合成が読み上げる原稿にまとめてください。全体で{}文字以内にし、Markdown記号、見出し、箇条書き、絵文字、URLを使わず、"
      "自然な話し言葉の日本語で書いてください。最初に試合の結果（マップや勝利チームなど）を伝え、次に勝敗を分けた場面と注目プレイヤーを"
      "1人か2人紹介し、最後に参加者へのひとことで締めてください。レポートにない事実は加えず、個人攻撃、煽り、チート疑惑は書かないでください。"
      "返答は原稿の本文だけにしてください。",
      maxChars);
}

std::optional<base::Map> decodeJSONObject(std::string_view text) {
  auto v = base::ParseJSON(text, base::NumberMode::Double);
  if (!v || !v->IsMap()) return std::nullopt;
  return std::move(v->AsMap());
}

}  // namespace velmora::matchanalysis
