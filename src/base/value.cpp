#include "base/value.h"

namespace velmora::base {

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

}  // namespace velmora::base
