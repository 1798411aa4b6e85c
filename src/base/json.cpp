#include "base/json.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <cmath>

#include "base/random.h"
#include "base/strings.h"
#include "base/timeutil.h"

namespace velmora::base {

namespace {

// Deeper documents are refused: nothing we read legitimately nests this far, and it
// keeps the recursive writer and destructors far from the stack's end.
constexpr size_t kMaxDepth = 1000;

// What the allocator hands out for a request of n bytes: n plus its size word,
// rounded up to 16, at least 32.
constexpr size_t HeapChunk(size_t n) {
  size_t c = (n + 8 + 15) & ~size_t{15};
  return c < 32 ? 32 : c;
}
// The heap a text takes beyond its own object (none while it fits inline).
size_t TextHeap(const std::string& s) { return s.capacity() > 15 ? HeapChunk(s.capacity() + 1) : 0; }
// One member of a Map: the tree node with its key and value.
constexpr size_t kMapNode = HeapChunk(32 + sizeof(std::pair<const std::string, Value>));

// Builds a Value tree from the parser's events. Texts and numbers may arrive in
// parts; they are gathered before use so that each number's own characters are kept.
// It keeps a running estimate of the memory the tree takes and stops the parse once
// that passes the limit, or once its lease's budget has no room for the next step.
struct Builder {
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  NumberMode mode;
  size_t max_cost;
  size_t cost = 0;
  bool over_cost = false;
  // The lease that pays for the tree beyond `granted` bytes, and whether its budget
  // had no room.
  MemoryLease* lease = nullptr;
  size_t granted = 0;
  bool no_room = false;
  // Lists inside a streamed element keep at most this many items plus one.
  size_t keep_list = std::numeric_limits<size_t>::max();
  struct Frame {
    Value value;
    std::string key;  // pending key inside an object
    bool streamed = false;  // the streamed array: its elements go to the sink
    size_t begin_cost = 0;  // the estimate when the value began
  };
  std::vector<Frame> stack;
  std::optional<Value> root;
  std::string part;
  std::string key_part;
  // Streaming (ParseJSONStreaming): the top-level member whose array elements are
  // handed to sink one by one; the sink's error ends the parse. An element handed over
  // is gone, so the estimate goes back to what it was before the array began: the
  // limit then holds for each element.
  std::string_view streamed;
  const std::function<Status(size_t, Value&&)>* sink = nullptr;
  size_t streamedIndex = 0;
  bool streamedSeen = false;
  size_t streamedBase = 0;
  std::optional<Error> failure;

  Builder(NumberMode m, const CostLimit& limit)
      : mode(m), max_cost(limit.max), lease(limit.lease), granted(limit.covered) {}

  // Adds n bytes to the estimate; false (and the parse ends) past the limit or when
  // the lease cannot grow to cover them.
  bool Charge(size_t n, boost::system::error_code& ec) {
    cost += n;
    if (cost > max_cost) {
      over_cost = true;
      ec = boost::json::error::exception;
      return false;
    }
    if (lease && cost > granted && !Grow()) {
      no_room = true;
      ec = boost::json::error::exception;
      return false;
    }
    return true;
  }
  // Takes what the estimate passed `granted` by from the lease, in steps of at least
  // a quarter of what is granted (1 MiB at least, never past the limit), so that a
  // growing tree comes back to the budget only a few dozen times.
  bool Grow() {
    size_t need = cost - granted;
    size_t step = std::min(std::max({need, granted / 4, size_t{1} << 20}), max_cost - granted);
    if (lease->TryGrow(step)) {
      granted += step;
      return true;
    }
    if (step > need && lease->TryGrow(need)) {
      granted += need;
      return true;
    }
    return false;
  }

  // The heap a value holds of its own (texts, numbers as written, bytes).
  static size_t OwnHeap(const Value& v) {
    if (const std::string* t = v.IfText()) return TextHeap(*t);
    if (v.IsNumber()) return TextHeap(v.AsNumber().text);
    return 0;
  }

  // Past its kept items a list inside a streamed element only counts as longer.
  bool Dropped() const {
    if (stack.size() < 3 || !stack[1].streamed) return false;
    const List* l = stack.back().value.IfList();
    return l && l->size() > keep_list;
  }

  bool Put(Value v, boost::system::error_code& ec) {
    if (Dropped()) return true;
    size_t charge = OwnHeap(v);
    if (stack.empty()) {
      root = std::move(v);
      return Charge(charge, ec);
    }
    Frame& top = stack.back();
    if (top.streamed) {
      if (!Charge(charge, ec)) return false;
      if (auto st = (*sink)(streamedIndex++, std::move(v)); !st) {
        failure = st.error();
        ec = boost::json::error::syntax;
        return false;
      }
      cost = streamedBase;
      return true;
    }
    if (List* l = top.value.IfList()) {
      // A full list moves to storage twice its size; both are held while it moves.
      size_t old_storage = 0;
      if (l->size() == l->capacity()) {
        charge += HeapChunk((l->capacity() ? 2 * l->capacity() : 1) * sizeof(Value));
        if (l->capacity()) old_storage = HeapChunk(l->capacity() * sizeof(Value));
      }
      if (!Charge(charge, ec)) return false;
      l->push_back(std::move(v));
      cost -= old_storage;
    } else {
      if (!Charge(charge + kMapNode + TextHeap(top.key), ec)) return false;
      top.value.AsMap().insert_or_assign(std::move(top.key), std::move(v));
      top.key.clear();
    }
    return true;
  }

  // The text gathered in buf and its last part, as valid UTF-8; buf's bytes are
  // taken over without a copy when they already are, and buf is left empty.
  static std::string Gather(std::string& buf, boost::json::string_view last) {
    if (buf.empty()) {
      std::string_view s(last.data(), last.size());
      return ValidUTF8(s) ? std::string(s) : SanitizeUTF8(s);
    }
    buf.append(last.data(), last.size());
    std::string out = ValidUTF8(buf) ? std::move(buf) : SanitizeUTF8(buf);
    // A long text's buffer is not kept for the next one.
    std::string().swap(buf);
    return out;
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    stack.push_back({Value(Map{}), {}, false, cost});
    return true;
  }
  bool Close(boost::system::error_code& ec) {
    Value v = std::move(stack.back().value);
    size_t begin = stack.back().begin_cost;
    stack.pop_back();
    if (Dropped()) {
      cost = begin;  // what it took is let go with it
      return true;
    }
    return Put(std::move(v), ec);
  }
  bool on_object_end(std::size_t, boost::system::error_code& ec) { return Close(ec); }
  bool on_array_begin(boost::system::error_code&) {
    bool stream = sink && stack.size() == 1 && stack[0].value.IsMap() && stack[0].key == streamed;
    if (stream) streamedBase = cost;
    stack.push_back({Value(List{}), {}, stream, cost});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code& ec) { return Close(ec); }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_part.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    stack.back().key = Gather(key_part, s);
    if (sink && stack.size() == 1 && stack[0].key == streamed) {
      if (streamedSeen) {
        failure = Errorf("invalid JSON: member \"{}\" given twice", streamed);
        ec = boost::json::error::syntax;
        return false;
      }
      streamedSeen = true;
    }
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    return Put(Value(Gather(part, s)), ec);
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool Number(boost::json::string_view s, boost::system::error_code& ec, bool integral) {
    part.append(s.data(), s.size());
    std::string text = std::move(part);
    part.clear();
    switch (mode) {
      case NumberMode::AsWritten:
        return Put(Value(base::Number{std::move(text)}), ec);
      case NumberMode::Int64OrDouble:
        if (integral) {
          if (auto i = ParseInt64(text)) return Put(Value(*i), ec);
        }
        [[fallthrough]];
      case NumberMode::Double: {
        auto d = ParseDouble(text);
        if (!d) {
          ec = boost::json::error::exponent_overflow;
          return false;
        }
        return Put(Value(*d), ec);
      }
    }
    return true;
  }
  bool on_int64(std::int64_t, boost::json::string_view s, boost::system::error_code& ec) {
    return Number(s, ec, true);
  }
  bool on_uint64(std::uint64_t, boost::json::string_view s, boost::system::error_code& ec) {
    return Number(s, ec, true);
  }
  bool on_double(double, boost::json::string_view s, boost::system::error_code& ec) {
    return Number(s, ec, false);
  }
  bool on_bool(bool b, boost::system::error_code& ec) { return Put(Value(b), ec); }
  bool on_null(boost::system::error_code& ec) { return Put(Value(), ec); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

namespace {

Result<Value> Parse(std::string_view text, NumberMode mode, const CostLimit& limit, std::string_view streamed,
                    const std::function<Status(size_t, Value&&)>* sink, size_t keep_list) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_invalid_utf8 = true;
  boost::json::basic_parser<Builder> p(opts, mode, limit);
  p.handler().streamed = streamed;
  p.handler().sink = sink;
  p.handler().keep_list = keep_list;
  boost::system::error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (p.handler().failure) return Fail(*p.handler().failure);
  if (p.handler().over_cost) return Fail(Error(ErrJSONTooCostly));
  if (p.handler().no_room) return Fail(Error(ErrBudgetFull));
  if (ec) return Fail(Errorf("invalid JSON: {}", ec.message()));
  if (n != text.size()) return Fail(Error("invalid JSON: extra data after the value"));
  if (!p.done() || !p.handler().root) return Fail(Error("invalid JSON: unexpected end of input"));
  return std::move(*p.handler().root);
}

}  // namespace

Result<Value> ParseJSON(std::string_view text, NumberMode mode) {
  return Parse(text, mode, CostLimit(), {}, nullptr, std::numeric_limits<size_t>::max());
}

Result<Value> ParseJSON(std::string_view text, NumberMode mode, const CostLimit& limit) {
  return Parse(text, mode, limit, {}, nullptr, std::numeric_limits<size_t>::max());
}

Result<Value> ParseJSONStreaming(std::string_view text, NumberMode mode, std::string_view streamed,
                                 const std::function<Status(size_t index, Value&& element)>& fn,
                                 const CostLimit& limit, size_t keep_list) {
  return Parse(text, mode, limit, streamed, &fn, keep_list);
}

// ---- writing ---------------------------------------------------------------

// Which bytes a text's run of plain bytes ends at: 1 for the bytes every text escapes
// (controls, quote, backslash) and every byte of a multi-byte character, which is
// checked on its own; 2 for the bytes escaped only with escape_html.
constexpr auto kEscapeClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<size_t>(c)] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<size_t>(c)] = 1;
  t['"'] = t['\\'] = 1;
  t['<'] = t['>'] = t['&'] = 2;
  return t;
}();

static void AppendEscaped(std::string& out, std::string_view s, bool escape_html) {
  static const char* hex = "0123456789abcdef";
  // The bytes that end a run: every class above, or only those of class 1.
  const uint8_t stop = escape_html ? 3 : 1;
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy the run of bytes that need no attention in one go.
    size_t run = i;
    while (run < s.size() && !(kEscapeClass[static_cast<unsigned char>(s[run])] & stop)) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
      }
      ++i;
      continue;
    }
    size_t start = i;
    uint32_t cp = DecodeRune(s, i);
    if (cp == 0xFFFD && i - start == 1) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
}

std::string JSONString(std::string_view s, bool escape_html) {
  std::string out;
  AppendEscaped(out, s, escape_html);
  return out;
}

std::string FormatJSONFloat(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[64];
  double a = std::fabs(d);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

std::string FormatG(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  // The shortest %g uses the exponent form below 1e-4 and from 1e6 ("1e+09").
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

JsonWriter::JsonWriter(WriteOptions opts) : opts_(opts) { out_.reserve(256); }

JsonWriter::JsonWriter(WriteOptions opts, std::string buffer) : opts_(opts), out_(std::move(buffer)) {
  out_.clear();
  out_.reserve(256);
}

void JsonWriter::Newline() {
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (!l.empty) out_ += ',';
  l.empty = false;
  if (opts_.indent) Newline();
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back({false});
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (opts_.indent && !empty) Newline();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({true});
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (opts_.indent && !empty) Newline();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendEscaped(out_, key, opts_.escape_html);
  out_ += opts_.indent ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendEscaped(out_, s, opts_.escape_html);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  BeforeValue();
  out_ += FormatJSONFloat(v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Write(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return Null();
    case Value::Type::Bool: return Bool(v.AsBool());
    case Value::Type::Text: return String(v.AsText());
    case Value::Type::Number:
      BeforeValue();
      out_ += v.AsNumber().text;
      return *this;
    case Value::Type::Int: return Int(v.AsInt());
    case Value::Type::Uint: return Uint(v.AsUint());
    case Value::Type::Double: return Double(v.AsDouble());
    case Value::Type::Bytes: return String(Base64Std(v.AsBytes().data));
    case Value::Type::Time: {
      const Time& t = v.AsTime();
      return String(FormatRFC3339(t.at, t.utc ? Zone::UTC : Zone::Local, Fraction::NanosTrimmed));
    }
    case Value::Type::List:
      BeginArray();
      for (const auto& e : v.AsList()) Write(e);
      return EndArray();
    case Value::Type::Map:
      BeginObject();
      for (const auto& [k, e] : v.AsMap()) {
        Key(k);
        Write(e);
      }
      return EndObject();
  }
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  if (!opts_.indent) {
    BeforeValue();
    out_ += json;
    return *this;
  }
  auto v = ParseJSON(json, NumberMode::AsWritten);
  if (!v) return Null();
  return Write(*v);
}

std::string JsonWriter::Finish() const {
  if (!opts_.final_newline) return out_;
  return out_ + "\n";
}

std::string JsonWriter::Release() {
  if (opts_.final_newline) out_ += '\n';
  stack_.clear();
  after_key_ = false;
  return std::move(out_);
}

std::string WriteJSON(const Value& v, WriteOptions opts) {
  JsonWriter w(opts);
  w.Write(v);
  return w.Finish();
}

}  // namespace velmora::base
