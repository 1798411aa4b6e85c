// Readings of loose values: how a text, a number or a boolean is taken from a value
// that may hold any type (request bodies keep numbers as written, settings files read
// them as doubles, game messages as int64 or double). Every double-to-integer step is
// checked first, so NaN, infinities and out-of-range values never reach a C++ cast.
//
// The functions keep no state and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <initializer_list>
#include <utility>
#include <vector>

#include "base/value.h"

namespace velmora::base {

// A base-10 64-bit integer: an optional sign, then digits only, nothing trimmed. Out of
// range gives the nearest limit with Range; any other text 0 with Syntax.
enum class DecimalStatus { Ok, Syntax, Range };
std::pair<int64_t, DecimalStatus> ParseDecimal(std::string_view s);
// Whether no double anywhere in the value is NaN or infinite.
bool AllFinite(const base::Value& v);

// "Fails" gives ok false (as the second member) with 0, except a decimal text out of
// the 64-bit range, which gives the nearest limit.

// null gives ""; a text is trimmed; any other value gives its default text form.
std::string textOrEmpty(const base::Value& v);
// A text (trimmed) or a number as written read as a base-10 int64 (optional sign,
// digits only); int64 as it is; uint64 up to the int64 limit; a double only when it is
// whole and in range. Anything else fails.
std::pair<int64_t, bool> parseInteger(const base::Value& v);
// A boolean; a text "1", "true", "yes", "on" / "0", "false", "no", "off" (trimmed,
// any case); a number as written "1" / "0". Anything else fails.
std::pair<bool, bool> parseBoolean(const base::Value& v);
// parseBoolean as 1 or 0, def when it fails.
int boolInteger(const base::Value& v, bool def);
// A boolean as it is; a text or number that parseInteger reads is true unless 0;
// def otherwise.
bool booleanDefault(const base::Value& v, bool def);
// A text or number as written read as base-10 (0 when unreadable, the nearest limit
// when out of range); integers as they are (uint64 saturates); a double truncated
// toward zero, with NaN and out-of-range values giving the smallest int64; else 0.
int64_t int64Value(const base::Value& v);
// An integer setting limited to [lo, hi]: a text by its base-10 reading when that
// works (def otherwise); a number as written by its base-10 reading even when that
// fails (a fraction gives 0, beyond the range the nearest limit); integers as they
// are; a finite double truncated toward zero (saturating); anything else, NaN and
// infinities included, def. The result, def included, is then clamped.
int64_t boundedAnyInt(const base::Value& v, int64_t def, int64_t lo, int64_t hi);
// int64Value, except that a number as written gives 0.
int64_t anyInt(const base::Value& v);
// A text or bytes read as base-10 int64 (untrimmed); integers as they are (uint64 only
// up to the int64 limit); a double truncated as int64Value does. Anything else fails.
std::pair<int64_t, bool> interfaceInt64(const base::Value& v);
// A text (trimmed) or a number as written read as a 64-bit float (decimal, exponent or
// hexadecimal form, and the words for infinity and NaN); integers and doubles as they
// are. Anything else fails; an out-of-range text fails with ±Inf.
std::pair<double, bool> exactFloat(const base::Value& v);
// The one float reader for text: an optional sign, then a decimal or exponent form, a
// hexadecimal form with its binary exponent, or the words inf, infinity and nan (any
// case); the whole text, nothing trimmed. nullopt when it does not read or is beyond
// the range of a double; a value too small reads as zero or a subnormal.
std::optional<double> parseFloat(std::string_view s);
// A number of seconds as a time span: an integer, a double or a number as written (read
// as a 64-bit float; digits that do not read give 0), saturating at the limits of the
// span; a missing value, NaN or any other kind gives 8 seconds.
std::chrono::nanoseconds durationValue(const base::Value& v);
// A deep copy through JSON: every number becomes a double, bytes Base64 text. A
// value that is not a map, or a map that cannot be written as JSON, gives {}.
base::Map cloneMap(const base::Map& m);
base::Map cloneMap(const base::Value& v);

// The first value whose text form (textOrEmpty) is not empty, trimmed; "" when none.
std::string firstText(std::initializer_list<const base::Value*> values);
// Copies of the objects a list value holds (other entries skipped); any other value
// gives an empty list.
std::vector<base::Map> anyMapSlice(const base::Value& v);

// ---- Member lookup on maps ---------------------------------------------------
// The one way a key is looked up in a map. The key must match exactly unless the
// name says otherwise; nothing is converted: a member of another type reads as absent
// in textMember and intMember.

// The member, or nullptr when the key is absent.
inline const base::Value* findMember(const base::Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}
// The member, or a shared null value when the key is absent (a missing key and a null
// member read alike).
inline const base::Value& member(const base::Map& m, std::string_view key) {
  static const base::Value kNull;
  const base::Value* v = findMember(m, key);
  return v ? *v : kNull;
}
// The member when it holds a text, else "" (nothing trimmed).
inline std::string textMember(const base::Map& m, std::string_view key) {
  const base::Value* v = findMember(m, key);
  return v && v->IsText() ? v->AsText() : std::string();
}
// The member when it holds a map, else nullptr.
inline const base::Map* mapMember(const base::Map& m, std::string_view key) {
  const base::Value* v = findMember(m, key);
  return v ? v->IfMap() : nullptr;
}
// The member when it holds an int64, else 0.
inline int64_t intMember(const base::Map& m, std::string_view key) {
  const base::Value* v = findMember(m, key);
  return v && v->IsInt() ? v->AsInt() : 0;
}
// The member whose key equals key exactly, else the first (in key order) that equals
// it in any letter case, else nullptr. For files people edit by hand.
const base::Value* foldMember(const base::Map& m, std::string_view key);

}  // namespace velmora::base
