/*
 * Decodes and encodes UTF-8 and builds text cleaning, cutting, trimming, case folding and quoting
 * on that, next to byte-wise splitting and replacing and strict number parsing. The code point
 * loops hand an index to DecodeRune, which moves it forward by at least one byte, so they end on
 * malformed input too. A result of 0xFFFD after a one-byte step means an invalid byte, while a
 * genuine U+FFFD takes three bytes; callers compare the index before and after to tell them apart.
 * The functions share no mutable state.
 */
#include "base/strings.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace velmora::base {

// Needs i < s.size(), since the first byte is read unchecked; the continuation bytes are
// bounds-checked by cont. Example: E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC and moves i by 3.
uint32_t DecodeRune(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only spell values below 0x80 in two bytes; with them
  // gone, this form needs no range check afterwards.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    uint32_t cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    i += 2;
    return cp;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    uint32_t cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    // Rejects overlong forms (E0 80 80 would be 0) and surrogates (ED A0 80 would be 0xD800). A
    // rejected sequence falls through to the end, where just its lead byte is consumed.
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      i += 3;
      return cp;
    }
  } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    uint32_t cp = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                  (b(i + 3) & 0x3F);
    // The lower bound rejects overlong forms, the upper one values such as F4 90 80 80, which
    // would be 0x110000.
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      i += 4;
      return cp;
    }
  }
  ++i;
  return 0xFFFD;
}

void AppendRune(std::string& out, uint32_t cp) {
  // Surrogates and values past the Unicode range are replaced first, so what is appended is
  // well-formed UTF-8.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    uint32_t cp = DecodeRune(s, i);
    // A U+FFFD that is really in the text (EF BF BD) advances by three and so passes as valid.
    if (cp == 0xFFFD && i - start == 1 && static_cast<unsigned char>(s[start]) >= 0x80) return false;
  }
  return true;
}

std::string SanitizeUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  // A replaced byte grows from one byte to three, so the slack covers four replacements before the
  // string must grow.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    uint32_t cp = DecodeRune(s, i);
    if (cp == 0xFFFD && i - start == 1)
      AppendRune(out, 0xFFFD);
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) DecodeRune(s, i);
  return n;
}

// The result is a view into s and lives no longer than its storage. With n beyond the end it is
// the whole text.
std::string_view CutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) DecodeRune(s, i);
  return s.substr(0, i);
}

// Cleans before measuring, because replacements lengthen the text. Example: 'a' followed by FF
// becomes 4 bytes; with max_bytes 3 the cut falls back to the end of 'a', leaving 1 byte.
std::string CleanCut(std::string_view s, size_t max_bytes) {
  std::string clean = SanitizeUTF8(s);
  if (clean.size() <= max_bytes) return clean;
  size_t end = 0;
  for (size_t i = 0; i < clean.size();) {
    DecodeRune(clean, i);
    if (i > max_bytes) break;
    end = i;
  }
  clean.resize(end);
  return clean;
}

bool IsSpaceRune(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool IsPrintRune(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
  if (cp == 0xAD) return false;               // soft hyphen (format)
  if (cp == 0xFFFD) return true;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp == 0xFEFF || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F))
    return false;  // format characters
  if (cp == 0x2028 || cp == 0x2029) return false;
  if (IsSpaceRune(cp) && cp != ' ') return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  // Matches the last two code points of a plane, for example 0x1FFFE and 0x1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;        // non-characters
  return cp <= 0x10FFFF;
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t i = b;
    uint32_t cp = DecodeRune(s, i);
    if (!IsSpaceRune(cp)) break;
    b = i;
  }
  while (e > b) {
    // Step back one code point.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    // Decoding forward again from the presumed lead byte must end exactly at e; otherwise the tail
    // is malformed and trimming stops. For 'a' C2 A0, k lands on C2, U+00A0 is decoded and e drops
    // to 1.
    size_t i = k;
    uint32_t cp = DecodeRune(s, i);
    if (i != e || !IsSpaceRune(cp)) break;
    e = k;
  }
  return std::string(s.substr(b, e - b));
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Maps one code point to one code point by fixed offsets per range; whatever has no rule here is
// returned unchanged.
static uint32_t LowerRune(uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp < 0x80) return cp;
  if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 32;
  if (cp >= 0x100 && cp <= 0x17F && cp != 0x130 && cp != 0x138 && cp != 0x149 && cp != 0x178) {
    // Upper and lower case alternate in this block. Mostly the even one is upper case (0x100 to
    // 0x101), but in these two stretches it is the odd one (0x139 to 0x13A).
    bool odd_upper = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
    if (odd_upper) return (cp % 2 == 1) ? cp + 1 : cp;
    return (cp % 2 == 0) ? cp + 1 : cp;
  }
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  if (cp >= 0xFF21 && cp <= 0xFF3A) return cp + 32;
  return cp;
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    uint32_t cp = DecodeRune(s, i);
    // Invalid bytes are copied as they are, not replaced, so EqualFold still tells texts with
    // different invalid bytes apart.
    if (cp == 0xFFFD && i - start == 1) {
      out.append(s.substr(start, 1));
      continue;
    }
    AppendRune(out, LowerRune(cp));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return ToLowerUnicode(a) == ToLowerUnicode(b); }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at start without moving it, and the loop below would not end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    // Empty parts are kept: "a,,b" split at "," gives "a", "" and "b", and an empty text gives one
    // empty part.
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(from, start);
    if (p == std::string_view::npos) break;
    out.append(s.substr(start, p - start));
    out.append(to);
    // The search resumes after the match in the source, so inserted text is not searched again:
    // "aaa" with "aa" replaced by "b" gives "ba".
    start = p + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    uint32_t cp = DecodeRune(s, i);
    if (cp == 0xFFFD && i - start == 1) {
      unsigned char c = static_cast<unsigned char>(s[start]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      continue;
    }
    // Here continue moves on to the next code point of the outer loop, while break goes on to the
    // printable test below.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrintRune(cp)) {
      out.append(s.substr(start, i - start));
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      out += hex[cp >> 4];
      out += hex[cp & 15];
    } else if (cp < 0x10000) {
      out += "\\u";
      for (int k = 12; k >= 0; k -= 4) out += hex[(cp >> k) & 15];
    } else {
      out += "\\U";
      for (int k = 28; k >= 0; k -= 4) out += hex[(cp >> k) & 15];
    }
  }
  out += '"';
  return out;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  for (char c : body)
    if (c < '0' || c > '9') return std::nullopt;
  // The magnitude is parsed unsigned because that of INT64_MIN, 2^63, does not fit in int64_t.
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
  if (neg) {
    if (v > uint64_t{1} << 63) return std::nullopt;
    // Unsigned subtraction wraps without overflow: for v = 2^63 it yields 2^63 again, which
    // converts to INT64_MIN.
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Takes a leading plus but no minus, not even for "-0"; a value past 64 bits gives nullopt through
// ec.
std::optional<uint64_t> ParseUint64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// std::from_chars ignores the locale and takes neither leading white space nor a plus sign, but
// does read "inf" and "nan". A value out of range, such as "1e999", gives nullopt.
std::optional<double> ParseDouble(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (p != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace velmora::base
