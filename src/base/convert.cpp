/*
 * Turns loosely typed Values into integers, floats, booleans, text, durations and maps. Most
 * integer conversions of written digits go through ParseDecimal and the float ones through
 * ParseFloatText; the functions around them choose which Value types count and what bad input
 * gives. That last choice differs: some return a success flag, some a caller's default, some 0 or
 * the nearest bound. Pick a converter by those rules, since similar ones disagree on trimming, on
 * Number values and on failure.
 */
#include "base/convert.h"

#include <algorithm>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/json.h"
#include "base/numbers.h"
#include "base/strings.h"

namespace velmora::base {

namespace {

// A 64-bit float text: decimal or exponent form, hexadecimal floats and the
// words for infinity and NaN; out of range gives ±Inf with ok false.
std::pair<double, bool> ParseFloatText(std::string_view s) {
  if (s.empty()) return {0, false};
  std::string lower = base::ToLower(s);
  std::string_view w = lower;
  bool neg = false;
  std::string_view unsigned_w = w;
  if (!w.empty() && (w[0] == '+' || w[0] == '-')) {
    neg = w[0] == '-';
    unsigned_w = w.substr(1);
  }
  if (unsigned_w == "inf" || unsigned_w == "infinity")
    return {neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity(), true};
  // A sign before nan is accepted and dropped.
  if (unsigned_w == "nan") return {std::numeric_limits<double>::quiet_NaN(), true};
  for (char c : unsigned_w) {
    bool okc = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '+' || c == '-' || c == 'x' || c == 'p' ||
               (c >= 'a' && c <= 'f') || c == '_';
    if (!okc) return {0, false};
  }
  // Underscores pass the character test above but are refused here, so "1_000" fails, as does a
  // lone sign.
  if (unsigned_w.empty() || unsigned_w.find('_') != std::string_view::npos) return {0, false};
  bool hex = unsigned_w.starts_with("0x");
  if (!hex) {
    // Plain decimal: digits with at most one point, then an optional exponent.
    for (char c : unsigned_w)
      if ((c >= 'a' && c <= 'f' && c != 'e') || c == 'x' || c == 'p') return {0, false};
  } else if (unsigned_w.find('p') == std::string_view::npos) {
    return {0, false};  // a hexadecimal float needs its binary exponent
  }
  std::string str(s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(str.c_str(), &end);
  // strtod stops at the first character it cannot use, so anything short of the full text, as in
  // "1.2.3", is a failure.
  if (end != str.c_str() + str.size()) return {0, false};
  // ERANGE is also raised for results too small to represent; those still succeed with the tiny or
  // zero value. "1e400" gives infinity with false.
  if (errno == ERANGE && std::isinf(v)) return {v, false};
  return {v, true};
}

}  // namespace

// Reads an optional sign and decimal digits, with no trimming. Syntax errors give 0; values out of
// range give the nearest int64 bound with Range, so callers that take only the number get a
// saturated result.
std::pair<int64_t, DecimalStatus> ParseDecimal(std::string_view s) {
  if (s.empty()) return {0, DecimalStatus::Syntax};
  bool neg = false;
  std::string_view d = s;
  if (d[0] == '+' || d[0] == '-') {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return {0, DecimalStatus::Syntax};
  // All characters are checked before any arithmetic, so a long digit run with a stray letter at
  // its end is Syntax and not Range.
  for (char c : d)
    if (c < '0' || c > '9') return {0, DecimalStatus::Syntax};
  uint64_t v = 0;
  bool overflow = false;
  for (char c : d) {
    // Leaves room for one more digit up to 9 without wrapping. Stopping early loses nothing, as a
    // further digit would put v far above either int64 bound.
    if (v > (UINT64_MAX - 9) / 10) {
      overflow = true;
      break;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (neg) {
    // The negative side reaches one further: "-9223372036854775808" has magnitude 2^63 and is
    // still Ok. Negating in unsigned arithmetic avoids signed overflow for it.
    if (overflow || v > (uint64_t{1} << 63)) return {INT64_MIN, DecimalStatus::Range};
    return {static_cast<int64_t>(0 - v), DecimalStatus::Ok};
  }
  if (overflow || v > static_cast<uint64_t>(INT64_MAX)) return {INT64_MAX, DecimalStatus::Range};
  return {static_cast<int64_t>(v), DecimalStatus::Ok};
}

// Walks lists and maps recursively and stops at the first infinite or NaN Double. Other types
// pass, including Number, whose text is not examined.
bool AllFinite(const Value& v) {
  switch (v.type()) {
    case Value::Type::Double: return std::isfinite(v.AsDouble());
    case Value::Type::List:
      for (const auto& e : v.AsList())
        if (!AllFinite(e)) return false;
      return true;
    case Value::Type::Map:
      for (const auto& [k, e] : v.AsMap())
        if (!AllFinite(e)) return false;
      return true;
    default: return true;
  }
}

std::string textOrEmpty(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return "";
    case Value::Type::Text: return base::TrimSpace(v.AsText());
    default: {
      std::string s = base::FormatValue(v);
      // The formatter's nil marker becomes empty, while a Text value that spells "<nil>" took the
      // case above and is kept.
      return s == "<nil>" ? "" : s;
    }
  }
}

// Strict conversion: the number counts only when the flag is true, as out-of-range text comes back
// saturated with false. Text is trimmed first, Number text is not.
std::pair<int64_t, bool> parseInteger(const Value& v) {
  switch (v.type()) {
    case Value::Type::Text: {
      auto [n, st] = ParseDecimal(base::TrimSpace(v.AsText()));
      return {n, st == DecimalStatus::Ok};
    }
    case Value::Type::Number: {
      auto [n, st] = ParseDecimal(v.AsNumber().text);
      return {n, st == DecimalStatus::Ok};
    }
    case Value::Type::Int: return {v.AsInt(), true};
    case Value::Type::Uint:
      if (v.AsUint() > static_cast<uint64_t>(INT64_MAX)) return {0, false};
      return {static_cast<int64_t>(v.AsUint()), true};
    case Value::Type::Double:
      if (auto n = WholeToInt64(v.AsDouble())) return {*n, true};
      return {0, false};
    default: return {0, false};
  }
}

// Returns the value and then whether it was recognised. Int, Uint and Double are not accepted, so
// an Int 1 yields false in the second place, although the Number "1" is true.
std::pair<bool, bool> parseBoolean(const Value& v) {
  switch (v.type()) {
    case Value::Type::Bool: return {v.AsBool(), true};
    case Value::Type::Text: {
      std::string s = base::ToLower(base::TrimSpace(v.AsText()));
      if (s == "1" || s == "true" || s == "yes" || s == "on") return {true, true};
      if (s == "0" || s == "false" || s == "no" || s == "off") return {false, true};
      return {false, false};
    }
    case Value::Type::Number:
      if (v.AsNumber().text == "1") return {true, true};
      if (v.AsNumber().text == "0") return {false, true};
      return {false, false};
    default: return {false, false};
  }
}

int boolInteger(const Value& v, bool def) {
  auto [b, ok] = parseBoolean(v);
  if (!ok) b = def;
  return b ? 1 : 0;
}

// Unlike boolInteger, this reads text as an integer: "2" is true and "0" false, while "yes" or
// "true" gives def.
bool booleanDefault(const Value& v, bool def) {
  switch (v.type()) {
    case Value::Type::Bool: return v.AsBool();
    case Value::Type::Text:
    case Value::Type::Number:
    case Value::Type::Int:
    case Value::Type::Uint:
    case Value::Type::Double: {
      auto [n, ok] = parseInteger(v);
      return ok ? n != 0 : def;
    }
    default: return def;
  }
}

// Never reports failure: malformed text gives 0 and digits out of range give the nearest bound.
// Text is not trimmed, so " 5" gives 0.
int64_t int64Value(const Value& v) {
  switch (v.type()) {
    case Value::Type::Text: return ParseDecimal(v.AsText()).first;
    case Value::Type::Number: return ParseDecimal(v.AsNumber().text).first;
    case Value::Type::Int: return v.AsInt();
    case Value::Type::Uint:
      return v.AsUint() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v.AsUint());
    case Value::Type::Double: return TruncateToInt64(v.AsDouble());
    default: return 0;
  }
}

// Clamps whatever was chosen, def included, so lo must not exceed hi. With bounds 1 and 100, Text
// "500" gives 100 and Text "abc" gives def brought into the bounds.
int64_t boundedAnyInt(const Value& v, int64_t def, int64_t lo, int64_t hi) {
  int64_t n = def;
  switch (v.type()) {
    case Value::Type::Text: {
      auto [parsed, st] = ParseDecimal(v.AsText());
      if (st == DecimalStatus::Ok) n = parsed;
      break;
    }
    // The status is ignored here, unlike for Text: a Number that is not a plain integer, such as
    // "1.5", counts as 0 before clamping, not as def.
    case Value::Type::Number: n = ParseDecimal(v.AsNumber().text).first; break;
    case Value::Type::Int: n = v.AsInt(); break;
    case Value::Type::Uint:
      n = v.AsUint() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v.AsUint());
      break;
    case Value::Type::Double: {
      if (std::isfinite(v.AsDouble())) n = SaturateToInt64(v.AsDouble());
      break;
    }
    default: break;
  }
  return std::clamp(n, lo, hi);
}

// Differs from int64Value in that a Number falls to the default case and gives 0.
int64_t anyInt(const Value& v) {
  switch (v.type()) {
    case Value::Type::Text: return ParseDecimal(v.AsText()).first;
    case Value::Type::Int: return v.AsInt();
    case Value::Type::Uint:
      return v.AsUint() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v.AsUint());
    case Value::Type::Double: return TruncateToInt64(v.AsDouble());
    default: return 0;
  }
}

// Accepts Bytes holding decimal digits but not Number. A Uint above INT64_MAX fails instead of
// saturating.
std::pair<int64_t, bool> interfaceInt64(const Value& v) {
  switch (v.type()) {
    case Value::Type::Text: {
      auto [n, st] = ParseDecimal(v.AsText());
      return {n, st == DecimalStatus::Ok};
    }
    case Value::Type::Bytes: {
      auto [n, st] = ParseDecimal(v.AsBytes().data);
      return {n, st == DecimalStatus::Ok};
    }
    case Value::Type::Int: return {v.AsInt(), true};
    case Value::Type::Uint:
      if (v.AsUint() > static_cast<uint64_t>(INT64_MAX)) return {0, false};
      return {static_cast<int64_t>(v.AsUint()), true};
    case Value::Type::Double: return {TruncateToInt64(v.AsDouble()), true};
    default: return {0, false};
  }
}

std::pair<double, bool> exactFloat(const Value& v) {
  switch (v.type()) {
    case Value::Type::Text: return ParseFloatText(base::TrimSpace(v.AsText()));
    case Value::Type::Number: return ParseFloatText(v.AsNumber().text);
    case Value::Type::Int: return {static_cast<double>(v.AsInt()), true};
    case Value::Type::Uint: return {static_cast<double>(v.AsUint()), true};
    case Value::Type::Double: return {v.AsDouble(), true};
    default: return {0, false};
  }
}

// Copies by writing JSON and reading it back, so values return in the form JSON gives them, not
// necessarily with their old type.
base::Map cloneMap(const base::Map& m) {
  Value whole(m);
  // JSON has no spelling for infinity or NaN, so one at any depth makes the result empty, as does
  // a failed parse.
  if (!AllFinite(whole)) return {};
  auto back = base::ParseJSON(base::WriteJSON(whole), base::NumberMode::Double);
  if (!back || !back->IsMap()) return {};
  return std::move(back->AsMap());
}

base::Map cloneMap(const Value& v) {
  if (!v.IsMap()) return {};
  return cloneMap(v.AsMap());
}

// Reads a count of seconds. Types not listed in the switch, Text and Uint among them, give the 8
// second default.
std::chrono::nanoseconds durationValue(const Value& v) {
  constexpr std::chrono::nanoseconds kDefault = std::chrono::seconds(8);
  double secs = 0;
  switch (v.type()) {
    case Value::Type::Int: secs = static_cast<double>(v.AsInt()); break;
    case Value::Type::Double: secs = v.AsDouble(); break;
    case Value::Type::Number: {
      // Written digits that do not read (or lie beyond a double) count as 0 seconds.
      auto [f, ok] = ParseFloatText(v.AsNumber().text);
      secs = ok ? f : 0;
      break;
    }
    default: return kDefault;
  }
  return SecondsToDuration(secs, kDefault);
}

// Does not trim, so " 1" gives nullopt. Overflowing text does too, yet the written word "inf"
// returns infinity.
std::optional<double> parseFloat(std::string_view s) {
  auto [v, ok] = ParseFloatText(s);
  if (!ok) return std::nullopt;
  return v;
}

// An exact key wins over one differing in case; among several such keys the first in map order is
// taken. The pointer refers into m and must not outlive that entry.
const Value* foldMember(const Map& m, std::string_view key) {
  if (const Value* v = findMember(m, key)) return v;
  for (const auto& [k, v] : m)
    if (EqualFold(k, key)) return &v;
  return nullptr;
}

std::string firstText(std::initializer_list<const base::Value*> values) {
  for (const base::Value* v : values) {
    // Null pointers are skipped, so lookup results can be passed in unchecked; blank text is
    // passed over as well.
    if (!v) continue;
    std::string t = textOrEmpty(*v);
    if (!t.empty()) return t;
  }
  return {};
}

// Copies the maps out of a list and skips other elements, so positions may shift: a map, a number
// and a map give two entries. A value that is not a list gives none.
std::vector<base::Map> anyMapSlice(const base::Value& v) {
  std::vector<base::Map> out;
  if (const base::List* list = v.IfList())
    for (const base::Value& e : *list)
      if (const base::Map* m = e.IfMap()) out.push_back(*m);
  return out;
}

}  // namespace velmora::base
