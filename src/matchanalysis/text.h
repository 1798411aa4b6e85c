// Texts an analysis passes through on its way out: Discord messages cut at line
// breaks, the spoken script cleaned of Markdown and shortened at a sentence end, the
// instructions for writing that script, and the reading of a stored JSON document.
//
// The functions keep no state; any thread may call them. Lengths count Unicode code
// points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"

namespace velmora::matchanalysis {

// The longest Discord message the analysis posts.
inline constexpr int64_t kDiscordPieceLimit = 1900;

// The trimmed text in pieces of at most limit characters, each ending at the last line
// break in its second half, else cut hard; an empty text gives no pieces.
std::vector<std::string> splitDiscordText(std::string_view text, int64_t limit);

// The script without code fences, block markers, links, emphasis, pipes and blank
// lines, at most maxChars characters (cut after the last line break, "。", "！" or "？"
// in the second half, else hard); maxChars below 1 keeps the whole text.
std::string cleanSpeechScript(std::string_view text, int64_t maxChars);

// The system text for condensing a report into a spoken script of at most maxChars.
std::string speechInstructions(int64_t maxChars);

// The text decoded as exactly one JSON object (numbers as floating point), else nullopt.
std::optional<base::Map> decodeJSONObject(std::string_view text);

}  // namespace velmora::matchanalysis
