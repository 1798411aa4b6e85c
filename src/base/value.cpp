/*
 * Looks up members of loose values and renders values as plain text. FormatValue picks a writer by
 * type and calls itself for the elements of lists and maps, with Bracketed supplying the brackets
 * and spaces, while TimeText builds on the time helpers.
 */
#include "base/value.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/json.h"
#include "base/timeutil.h"

namespace velmora::base {

// The map's transparent comparator lets the key be searched for without building a std::string.
// The pointer stays good until that member is removed or the map goes away.
const Value* Value::Find(std::string_view key) const {
  const Map* m = IfMap();
  if (!m) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

Value* Value::Find(std::string_view key) {
  Map* m = IfMap();
  if (!m) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

const Value& Value::operator[](std::string_view key) const {
  // One null lives for the whole program, so the returned reference is valid on a miss and lookups
  // can be chained through absent keys.
  static const Value kNull;
  const Value* v = Find(key);
  return v ? *v : kNull;
}

std::string_view TypeName(Value::Type t) {
  switch (t) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return "bool";
    case Value::Type::Text: return "string";
    case Value::Type::Number: return "number";
    case Value::Type::Int: return "int64";
    case Value::Type::Uint: return "uint64";
    case Value::Type::Double: return "float64";
    case Value::Type::Bytes: return "bytes";
    case Value::Type::Time: return "time";
    case Value::Type::List: return "list";
    case Value::Type::Map: return "map";
  }
  return "unknown";
}

namespace {
std::string TimeText(const Time& t) {
  Zone z = t.utc ? Zone::UTC : Zone::Local;
  std::string out = FormatTime(t.at, "%Y-%m-%d %H:%M:%S", z);
  std::string frac = FormatTime(t.at, "%N", z);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
  int off = t.utc ? 0 : LocalOffsetSeconds(t.at);
  // Absolute values keep the sign out of the division: -12600 gives 3 hours and 1800 / 60 = 30
  // minutes, written "-0330".
  out += fmt::format(" {}{:02}{:02}", off < 0 ? '-' : '+', std::abs(off) / 3600, std::abs(off) % 3600 / 60);
  out += " " + (t.utc ? std::string("UTC") : FormatTime(t.at, "%Z", z));
  return out;
}

template <typename It, typename F>
std::string Bracketed(std::string open, It begin, It end, F each) {
  std::string out = std::move(open);
  for (It it = begin; it != end; ++it) {
    if (it != begin) out += ' ';
    out += each(*it);
  }
  return out + "]";
}
}  // namespace

std::string FormatValue(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return "<nil>";
    case Value::Type::Bool: return v.AsBool() ? "true" : "false";
    case Value::Type::Text: return v.AsText();
    case Value::Type::Number: return v.AsNumber().text;
    case Value::Type::Int: return std::to_string(v.AsInt());
    case Value::Type::Uint: return std::to_string(v.AsUint());
    case Value::Type::Double: return FormatG(v.AsDouble());
    case Value::Type::Bytes: {
      const std::string& d = v.AsBytes().data;
      // The cast keeps bytes from 128 up positive where char is signed: 0xFF prints as 255, not
      // -1.
      return Bracketed("[", d.begin(), d.end(), [](char c) { return std::to_string(static_cast<unsigned char>(c)); });
    }
    case Value::Type::Time: return TimeText(v.AsTime());
    case Value::Type::List: {
      const List& l = v.AsList();
      return Bracketed("[", l.begin(), l.end(), [](const Value& e) { return FormatValue(e); });
    }
    case Value::Type::Map: {
      const Map& m = v.AsMap();
      // Keys and texts are neither quoted nor escaped, so a space or colon inside them looks like
      // a separator.
      return Bracketed("map[", m.begin(), m.end(), [](const auto& kv) { return kv.first + ":" + FormatValue(kv.second); });
    }
  }
  return "";
}

}  // namespace velmora::base
