// Value: the loose value that request bodies, settings maps, database rows and
// decoded game messages travel in.
//
// A Value is null, a boolean, a text, a number as written (the exact characters of a
// JSON number in a request body), a signed or unsigned 64-bit integer, a double,
// bytes, a time, a list or a map. Maps keep keys in ascending byte order, which is
// the order in which they are written as JSON. Values are plain data: copy freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::base {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;
using TimePoint = std::chrono::system_clock::time_point;

// A JSON number kept exactly as it was written ("1.50", "-0", "1e3").
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};
// A point in time; `utc` chooses how it is written (RFC 3339 with "Z" or local offset).
struct Time {
  TimePoint at;
  bool utc = true;
  bool operator==(const Time&) const = default;
};

class Value {
 public:
  enum class Type { Null, Bool, Text, Number, Int, Uint, Double, Bytes, Time, List, Map };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(long i) : v_(int64_t{i}) {}
  Value(long long i) : v_(int64_t{i}) {}
  Value(unsigned u) : v_(int64_t{u}) {}
  Value(unsigned long u) : v_(uint64_t{u}) {}
  Value(unsigned long long u) : v_(uint64_t{u}) {}
  Value(double d) : v_(d) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Time t) : v_(t) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool IsNull() const { return type() == Type::Null; }
  bool IsBool() const { return type() == Type::Bool; }
  bool IsText() const { return type() == Type::Text; }
  bool IsNumber() const { return type() == Type::Number; }
  bool IsInt() const { return type() == Type::Int; }
  bool IsUint() const { return type() == Type::Uint; }
  bool IsDouble() const { return type() == Type::Double; }
  bool IsBytes() const { return type() == Type::Bytes; }
  bool IsTime() const { return type() == Type::Time; }
  bool IsList() const { return type() == Type::List; }
  bool IsMap() const { return type() == Type::Map; }

  // Accessors; calling the wrong one is a programming error (std::bad_variant_access).
  bool AsBool() const { return std::get<bool>(v_); }
  const std::string& AsText() const { return std::get<std::string>(v_); }
  const Number& AsNumber() const { return std::get<Number>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  const Bytes& AsBytes() const { return std::get<Bytes>(v_); }
  const Time& AsTime() const { return std::get<Time>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  List& AsList() { return std::get<List>(v_); }
  const Map& AsMap() const { return std::get<Map>(v_); }
  Map& AsMap() { return std::get<Map>(v_); }

  // Pointers that are null when the value is of another type.
  const bool* IfBool() const { return std::get_if<bool>(&v_); }
  const std::string* IfText() const { return std::get_if<std::string>(&v_); }
  const List* IfList() const { return std::get_if<List>(&v_); }
  const Map* IfMap() const { return std::get_if<Map>(&v_); }
  List* IfList() { return std::get_if<List>(&v_); }
  Map* IfMap() { return std::get_if<Map>(&v_); }

  // Map member lookup: nullptr when this is not a map or the key is absent.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Map member or a shared null value.
  const Value& operator[](std::string_view key) const;

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  std::variant<std::monostate, bool, std::string, Number, int64_t, uint64_t, double, Bytes, Time,
               List, Map>
      v_;
};

// A name for the type, for messages ("text", "number", "map", …).
std::string_view TypeName(Value::Type t);

// A value in its default text form: "<nil>", "true", texts as
// they are, numbers as written or in shortest form, lists "[a b]", maps "map[k:v]",
// bytes "[1 2]", times "2006-01-02 15:04:05.999999999 -0700 MST".
std::string FormatValue(const Value& v);

}  // namespace velmora::base
