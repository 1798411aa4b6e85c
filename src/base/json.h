// JSON reading and the one JSON writer.
//
// Reading: three modes, one per kind of input. Request bodies keep every number as
// written (Number); settings files and documents read every number as a double;
// decoded game messages read whole numbers as int64 and others as double. Invalid
// UTF-8 in texts becomes U+FFFD. Duplicate keys: the last one wins.
//
// Writing: map keys in ascending byte order (Map already is), record members in the
// order the caller writes them (JsonWriter), "<", ">", "&", U+2028 and U+2029
// escaped as \u003c …, invalid UTF-8 written as U+FFFD, floats in the shortest form
// that reads back (no ".0"; exponent form below 1e-6 and from 1e21, as in 1e+21 and
// 1e-7). Non-finite floats are written as null. Compact output is one line; indented
// output uses two spaces.
#pragma once

#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "base/budget.h"
#include "base/error.h"
#include "base/value.h"

namespace velmora::base {

enum class NumberMode {
  AsWritten,      // Number{"1.50"}
  Double,         // double
  Int64OrDouble,  // int64 for integer literals that fit, else double
};

// Parses exactly one JSON value (surrounding white space allowed). Errors read like
// "invalid character 'x' looking for beginning of value" are not promised; callers
// that show errors use their own texts.
Result<Value> ParseJSON(std::string_view text, NumberMode mode);
// The memory a parse of text from outside may build: at most `max` bytes of tree.
// With a lease, its first `covered` bytes are already held by the lease, and each
// further step is taken from the lease's budget before it is built, so that parses
// running at once never hold more than the budget between them.
struct CostLimit {
  CostLimit(size_t max_cost = std::numeric_limits<size_t>::max()) : max(max_cost) {}  // NOLINT: a bare figure
  CostLimit(size_t max_cost, MemoryLease* from, size_t already_covered)
      : max(max_cost), lease(from), covered(already_covered) {}
  size_t max;
  MemoryLease* lease = nullptr;
  size_t covered = 0;
};
// The same, for text from outside: the value is refused (ErrJSONTooCostly) as soon
// as the tree built for it would take more than the limit's bytes of memory, and
// (ErrBudgetFull) when the lease's budget has no room for the next step now. The
// figure counts the tree's own allocations (list storage, map nodes, long texts), so
// a caller bounds the memory of a parse by its input's size times a factor.
Result<Value> ParseJSON(std::string_view text, NumberMode mode, const CostLimit& limit);
inline const ErrorKind ErrJSONTooCostly{"invalid JSON: the value needs more memory than allowed"};

// Parses one JSON object like ParseJSON, but hands each element of its top-level array
// member `streamed` to fn as soon as the element is complete, with its index, instead
// of keeping it: the returned object holds that member as an empty list, so a large
// array is never held whole. An error fn returns ends the parse and is returned as it
// is. A document that is not an object, or whose `streamed` member is not an array,
// is read whole; one that names `streamed` twice is refused, as its elements would
// already have been handed over. The limit bounds the tree as for ParseJSON, counting
// each element on its own with the members read before it. keep_list: inside an
// element, a list of more than keep_list items keeps only its first keep_list + 1
// (the rest are read and checked as JSON but not built), for a reader that refuses
// any longer list without looking at its items.
Result<Value> ParseJSONStreaming(std::string_view text, NumberMode mode, std::string_view streamed,
                                 const std::function<Status(size_t index, Value&& element)>& fn,
                                 const CostLimit& limit = {},
                                 size_t keep_list = std::numeric_limits<size_t>::max());

struct WriteOptions {
  bool indent = false;          // two-space indentation, "key": value
  bool final_newline = false;   // append "\n" after the value
  bool escape_html = true;      // escape < > & (U+2028/U+2029 are always escaped)
};

class JsonWriter {
 public:
  explicit JsonWriter(WriteOptions opts = {});
  // Writes into buffer, emptied first but keeping its storage: a caller that writes
  // one text after another hands back what Release returned and allocates no more.
  JsonWriter(WriteOptions opts, std::string buffer);

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // A value written by its type; maps in key order.
  JsonWriter& Write(const Value& v);
  // Already-encoded compact JSON, inserted as one value (re-indented when indenting).
  JsonWriter& Raw(std::string_view json);

  // The text so far, with the final newline if requested. The writer stays usable.
  std::string Finish() const;
  // The same text moved out without a copy; the writer is left empty.
  std::string Release();

 private:
  void BeforeValue();
  void Newline();
  WriteOptions opts_;
  std::string out_;
  struct Level {
    bool array;
    bool empty = true;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Whole value to text.
std::string WriteJSON(const Value& v, WriteOptions opts = {});
// Compact reply form: one line ending in "\n".
inline std::string ReplyJSON(const Value& v) { return WriteJSON(v, {.final_newline = true}); }

// The JSON text of a string (quotes and escapes included).
std::string JSONString(std::string_view s, bool escape_html = true);
// The JSON form of a double (see top of file); "null" for non-finite values.
std::string FormatJSONFloat(double d);
// The shortest form that reads back, exponent form for large and small values: "1e+09", "0.5", "1.5e-05".
std::string FormatG(double d);
// A float in the default text form of loose values (the same shortest form).
inline std::string FormatFloatV(double d) { return FormatG(d); }

}  // namespace velmora::base
