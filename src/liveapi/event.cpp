/*
 * Translates between full message names and EventType, and reads single members out of an event's
 * data map. One constant table serves both directions of the translation. The typed accessors all
 * go through Field, which gives nullptr for a missing member; IntOf and FloatOf accept that
 * pointer, so a missing member and one of the wrong type both end in the neutral value without a
 * check by the caller. Nothing here changes an event, and the returned object and list pointers
 * refer into the caller's map.
 */
#include "liveapi/event.h"

#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "base/numbers.h"
#include "base/strings.h"

namespace velmora::liveapi {

using base::Value;

namespace {

// A new EventType needs a row here, or its messages read as Other and its name as "". Other itself
// has no row for that reason. The views point at string literals, so they stay valid for the whole
// run.
constexpr std::pair<EventType, std::string_view> kNames[] = {
    {EventType::Init, "rtech.liveapi.Init"},
    {EventType::Response, "rtech.liveapi.Response"},
    {EventType::MatchSetup, "rtech.liveapi.MatchSetup"},
    {EventType::MatchStateEnd, "rtech.liveapi.MatchStateEnd"},
    {EventType::GameStateChanged, "rtech.liveapi.GameStateChanged"},
    {EventType::CharacterSelected, "rtech.liveapi.CharacterSelected"},
    {EventType::PlayerConnected, "rtech.liveapi.PlayerConnected"},
    {EventType::PlayerDisconnected, "rtech.liveapi.PlayerDisconnected"},
    {EventType::PlayerDamaged, "rtech.liveapi.PlayerDamaged"},
    {EventType::RevenantForgedShadowDamaged, "rtech.liveapi.RevenantForgedShadowDamaged"},
    {EventType::PlayerKilled, "rtech.liveapi.PlayerKilled"},
    {EventType::PlayerDowned, "rtech.liveapi.PlayerDowned"},
    {EventType::PlayerAssist, "rtech.liveapi.PlayerAssist"},
    {EventType::PlayerRevive, "rtech.liveapi.PlayerRevive"},
    {EventType::PlayerRespawnTeam, "rtech.liveapi.PlayerRespawnTeam"},
    {EventType::SquadEliminated, "rtech.liveapi.SquadEliminated"},
    {EventType::RingStartClosing, "rtech.liveapi.RingStartClosing"},
    {EventType::RingFinishedClosing, "rtech.liveapi.RingFinishedClosing"},
    {EventType::InventoryPickUp, "rtech.liveapi.InventoryPickUp"},
    {EventType::InventoryDrop, "rtech.liveapi.InventoryDrop"},
    {EventType::InventoryUse, "rtech.liveapi.InventoryUse"},
    {EventType::PlayerAbilityUsed, "rtech.liveapi.PlayerAbilityUsed"},
    {EventType::GrenadeThrown, "rtech.liveapi.GrenadeThrown"},
    {EventType::ObserverSwitched, "rtech.liveapi.ObserverSwitched"},
    {EventType::AmmoUsed, "rtech.liveapi.AmmoUsed"},
    {EventType::WeaponSwitched, "rtech.liveapi.WeaponSwitched"},
    {EventType::PlayerStatChanged, "rtech.liveapi.PlayerStatChanged"},
    {EventType::PlayerStatusUpdate, "rtech.liveapi.PlayerStatusUpdate"},
};

}  // namespace

// The match is exact, including letter case and the "rtech.liveapi." prefix. The static map is
// initialised once even when several threads make the first call together.
EventType EventTypeOf(std::string_view fullName) {
  // Built once; the decoder asks once per frame.
  static const std::unordered_map<std::string_view, EventType> byName = [] {
    std::unordered_map<std::string_view, EventType> m;
    for (const auto& [type, name] : kNames) m.emplace(name, type);
    return m;
  }();
  auto it = byName.find(fullName);
  return it == byName.end() ? EventType::Other : it->second;
}

std::string_view EventTypeName(EventType type) {
  for (const auto& [t, name] : kNames)
    if (t == type) return name;
  return {};
}

// ---------------------------------------------------------------------------
// Reading event data

namespace {

// Letters give 10 to 35 whatever the base, and 99 stands for no digit. The caller stops at a value
// not below its base, so "g" (16) ends a hexadecimal number and "a" (10) a decimal one.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Reads the integer literal at the start of s:
// an optional sign, a base prefix ("0b", "0o", "0x", or a leading "0" for octal), then
// every following digit of that base or "_" forms the token; the rest is ignored. The
// token must read as an integer literal: underscores only between digits (the prefix
// counts as one), at least one digit, and a value that fits.
std::pair<int64_t, bool> scanIntPrefix(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  int base = 10;
  bool prefixDigit = false;  // a leading "0", with or without a letter after it
  bool letterPrefix = false;
  if (i < s.size() && s[i] == '0') {
    ++i;
    prefixDigit = true;
    // A leading zero alone means octal: "017" gives 15. In "08" the 8 is no octal digit, so the
    // token ends after the zero and the result is a valid 0.
    base = 8;
    if (i < s.size()) {
      // Setting this bit turns an ASCII capital into its small letter, so "0X1F" reads like
      // "0x1F".
      char c = char(s[i] | 0x20);
      if (c == 'b' || c == 'o' || c == 'x') {
        base = c == 'b' ? 2 : c == 'o' ? 8 : 16;
        letterPrefix = true;
        ++i;
      }
    }
  }
  uint64_t acc = 0;
  // The negative range reaches one further than the positive one, so the magnitude may be 2^63
  // after a minus sign.
  const uint64_t limit = neg ? uint64_t{1} << 63 : uint64_t(std::numeric_limits<int64_t>::max());
  // afterDigit starts true after a prefix, which allows "0_7" and "0x_1F" but rejects "_1".
  bool overflow = false, bodyDigit = false, afterDigit = prefixDigit, lastUnderscore = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!afterDigit) return {0, false};  // "__", or "_" with no digit before it
      afterDigit = false;
      lastUnderscore = true;
      continue;
    }
    int d = digitValue(c);
    if (d >= base) break;
    afterDigit = true;
    lastUnderscore = false;
    bodyDigit = true;
    // Tested by division before multiplying, because the product itself could wrap. With the
    // positive limit 9223372036854775807 and acc 922337203685477580, a next digit 7 still fits,
    // while 8 lowers the quotient to 922337203685477579 and counts as overflow.
    if (acc > (limit - uint64_t(d)) / uint64_t(base)) overflow = true;
    if (!overflow) acc = acc * uint64_t(base) + uint64_t(d);
  }
  // An underscore at the end of the token spoils it all: "12_" is no integer, not 12. Overflow is
  // reported the same way, never as a clipped value.
  if (lastUnderscore || overflow) return {0, false};
  // "0" is complete by itself, but "0x" needs a digit after the letter. A lone sign or a text such
  // as "abc" fails here too.
  if (letterPrefix ? !bodyDigit : !(prefixDigit || bodyDigit)) return {0, false};
  // 2^63 has no positive int64 form to negate, so the minimum is returned directly.
  if (neg) return {acc == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -int64_t(acc), true};
  return {int64_t(acc), true};
}

}  // namespace

// The flag separates a real 0 from a value that is no integer; the number is 0 in both cases.
std::pair<int64_t, bool> IntOf(const Value* v) {
  if (v == nullptr) return {0, false};
  switch (v->type()) {
    case Value::Type::Int:
      return {v->AsInt(), true};
    case Value::Type::Uint:
      // A larger value is refused, since the cast would turn it into a negative number.
      if (v->AsUint() > uint64_t(std::numeric_limits<int64_t>::max())) return {0, false};
      return {int64_t(v->AsUint()), true};
    case Value::Type::Double:
      // A double always counts as an integer, so 2.9 gives 2 with the flag set.
      return {base::TruncateToInt64(v->AsDouble()), true};
    case Value::Type::Text:
      // Trimming comes first because the scan accepts no leading blank. " 12 kills" then gives 12,
      // as the scan stops at the inner blank.
      return scanIntPrefix(base::TrimSpace(v->AsText()));
    case Value::Type::Number:
      if (auto n = base::ParseInt64(v->AsNumber().text)) return {*n, true};
      return {0, false};
    default:
      return {0, false};
  }
}

// Texts are not parsed here, unlike in IntOf: the text "12" is 12 there and 0 here.
double FloatOf(const Value* v) {
  if (v == nullptr) return 0;
  switch (v->type()) {
    case Value::Type::Int:
      return double(v->AsInt());
    case Value::Type::Double:
      return v->AsDouble();
    case Value::Type::Number: {
      const std::string& t = v->AsNumber().text;
      char* end = nullptr;
      double d = std::strtod(t.c_str(), &end);
      // strtod stops at the first character it can't use, so the end is compared with the whole
      // text: "1.5x" gives 0, not 1.5.
      if (t.empty() || end != t.c_str() + t.size()) return 0;
      return d;  // strtod gives ±HUGE_VAL (infinity) when out of range
    }
    default:
      return 0;
  }
}


// The pointer refers into data and is valid only while that map and the entry live. A member
// holding JSON null gives a non-null pointer, so it can be told from a missing one.
const Value* Field(const base::Map& data, std::string_view key) {
  auto it = data.find(key);
  return it == data.end() ? nullptr : &it->second;
}

// Drops the flag of IntOf; a caller that must tell 0 from a missing member has to call IntOf on
// Field itself.
int64_t IntField(const base::Map& data, std::string_view key) { return IntOf(Field(data, key)).first; }

double FloatField(const base::Map& data, std::string_view key) { return FloatOf(Field(data, key)); }

// Returns a copy, so the text may outlive the event data.
std::string TextField(const base::Map& data, std::string_view key) {
  const Value* v = Field(data, key);
  return v && v->IsText() ? v->AsText() : std::string();
}

// There is no conversion: the number 1 or the text "true" reads as false.
bool BoolField(const base::Map& data, std::string_view key) {
  const Value* v = Field(data, key);
  return v && v->IsBool() && v->AsBool();
}

// An empty object still gives a pointer; nullptr means the member is missing or of another type.
// The result is borrowed from data.
const base::Map* ObjectField(const base::Map& data, std::string_view key) {
  const Value* v = Field(data, key);
  return v && v->IsMap() ? &v->AsMap() : nullptr;
}

const base::List* ListField(const base::Map& data, std::string_view key) {
  const Value* v = Field(data, key);
  return v && v->IsList() ? &v->AsList() : nullptr;
}

}  // namespace velmora::liveapi
