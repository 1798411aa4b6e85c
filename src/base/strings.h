// Small text helpers shared by every package (UTF-8 aware where it matters).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::base {

// Trims ASCII and Unicode white space from both ends.
std::string TrimSpace(std::string_view s);
// ASCII lower/upper case (other bytes unchanged).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Unicode-aware lower case for the common scripts (Latin-1, Latin Extended-A, Greek,
// Cyrillic, full-width Latin); other code points unchanged.
std::string ToLowerUnicode(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);
bool Contains(std::string_view s, std::string_view sub);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// UTF-8.
bool ValidUTF8(std::string_view s);
// Every invalid byte sequence becomes U+FFFD (one per invalid byte).
std::string SanitizeUTF8(std::string_view s);
// Number of code points (an invalid byte counts as one).
size_t RuneCount(std::string_view s);
// The first n code points.
std::string_view CutRunes(std::string_view s, size_t n);
// A text for messages and replies: invalid UTF-8 made U+FFFD, then cut to at most
// max_bytes bytes without splitting a code point.
std::string CleanCut(std::string_view s, size_t max_bytes);
// Decodes one code point at s[i]; returns the code point (0xFFFD when invalid) and
// advances i by its length (1 for an invalid byte).
uint32_t DecodeRune(std::string_view s, size_t& i);
void AppendRune(std::string& out, uint32_t cp);
// Whether a code point is printable (letters, marks, numbers,
// punctuation, symbols and the ASCII space).
bool IsPrintRune(uint32_t cp);
bool IsSpaceRune(uint32_t cp);

// The one quoting of a text for messages: in double quotes, with backslash escapes for
// quotes, backslashes, controls, invalid bytes and non-printable runes (\x, \u forms).
std::string Quote(std::string_view s);

// Strict decimal integer: optional sign, digits only, within int64.
std::optional<int64_t> ParseInt64(std::string_view s);
std::optional<uint64_t> ParseUint64(std::string_view s);
// Strict decimal/exponent float as strtod reads it, whole text consumed.
std::optional<double> ParseDouble(std::string_view s);

}  // namespace velmora::base
