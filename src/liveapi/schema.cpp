#include "liveapi/schema.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "base/numbers.h"
#include "base/random.h"
#include "base/strings.h"

namespace velmora::liveapi {

namespace pb = google::protobuf;
using base::Error;
using base::Errorf;
using base::Fail;
using base::Map;
using base::Result;
using base::Value;

namespace {

constexpr std::string_view kLiveAPIEvent = "rtech.liveapi.LiveAPIEvent";
constexpr std::string_view kResponse = "rtech.liveapi.Response";
constexpr std::string_view kRequest = "rtech.liveapi.Request";
constexpr std::string_view kPlayer = "rtech.liveapi.Player";
constexpr std::string_view kAny = "google.protobuf.Any";

// The protobuf runtime writes parse complaints (such as invalid UTF-8 in a string) to
// standard error; the codec reports them as errors instead.
void SilenceProtobufLog() {
  static std::once_flag once;
  std::call_once(once, [] { pb::SetLogHandler([](pb::LogLevel, const char*, int, const std::string&) {}); });
}

class CollectErrors : public pb::DescriptorPool::ErrorCollector {
 public:
  void AddError(const std::string& filename, const std::string& element_name, const pb::Message*,
                ErrorLocation, const std::string& message) override {
    if (!text.empty()) text += "; ";
    text += filename + ": " + element_name + ": " + message;
  }
  std::string text;
};

}  // namespace

// Hashes texts and views alike, so lookups by a view allocate nothing.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct MessageTable;

// What decoding needs of one field, worked out once at load.
struct FieldEntry {
  const pb::FieldDescriptor* field = nullptr;
  std::string json_name;
  pb::FieldDescriptor::CppType cpp_type{};
  bool repeated = false;
  bool bytes = false;
  const MessageTable* message = nullptr;  // for message fields: the table of their type
  int rank = 0;                           // place of json_name among the fields' names
};

// The decoding table of one message type: its fields by index.
struct MessageTable {
  std::vector<FieldEntry> fields;
  bool any = false;     // google.protobuf.Any
  bool player = false;  // gets the four health values
  // For Any: its two fields.
  const pb::FieldDescriptor* type_url = nullptr;
  const pb::FieldDescriptor* value = nullptr;
  // For players: the health fields that are filled in when left out, each with the
  // index of the field whose JSON name is the health field's own name (-1 for none):
  // either one being set keeps it from being filled in.
  struct Health {
    const FieldEntry* field;
    int alias;
  };
  std::vector<Health> health;
  // The message fields by field number, for walks over encoded bytes.
  std::vector<std::pair<int, const MessageTable*>> nested;
  // Whether an Any or the type itself can be reached through message fields: then how
  // deep an encoded message nests can only be told from its bytes. Otherwise height is
  // the most levels a message of this type spans (1 without message fields).
  bool open_depth = true;
  int height = 1;

  const MessageTable* Nested(int number) const {
    auto it = std::lower_bound(nested.begin(), nested.end(), number,
                               [](const auto& p, int n) { return p.first < n; });
    return it != nested.end() && it->first == number ? it->second : nullptr;
  }
};

struct Schema::Impl {
  // The pool owns the descriptors; the factory's prototypes point into it. Declared
  // first so they are destroyed last.
  std::unique_ptr<pb::SimpleDescriptorDatabase> database;
  std::unique_ptr<pb::DescriptorPool> pool;
  std::unique_ptr<pb::DynamicMessageFactory> factory;
  const pb::FileDescriptor* file = nullptr;
  // full name -> prototype
  std::unordered_map<std::string, const pb::Message*, TextHash, std::equal_to<>> messages;
  // Every message type reachable from the protocol's files; built once at load and
  // never changed after, so entries may point at each other.
  std::unordered_map<const pb::Descriptor*, MessageTable> tables;
  const pb::Message* envelope = nullptr;               // LiveAPIEvent prototype
  const MessageTable* envelope_table = nullptr;
  const pb::FieldDescriptor* game_message = nullptr;  // its gameMessage field
  // Whether some reachable message has a required field. Without one (the protocol is
  // proto3) every parsed message is complete, and the parser's completeness walk over
  // the whole message is skipped.
  bool has_required = true;
  bool camera_coordinates = false;

  const pb::Message* Prototype(std::string_view name) const {
    auto it = messages.find(name);
    return it == messages.end() ? nullptr : it->second;
  }
  const MessageTable& Table(const pb::Descriptor* d, MessageTable& scratch) const;
  // The table of a protocol message type by full name; null when it is not one.
  const MessageTable* TableOf(std::string_view name) const {
    const pb::Message* proto = Prototype(name);
    if (!proto) return nullptr;
    auto it = tables.find(proto->GetDescriptor());
    return it == tables.end() ? nullptr : &it->second;
  }
  // Parses a whole message; fails on invalid data and on missing required fields.
  bool Parse(pb::Message& m, std::string_view bytes) const {
    if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
    int n = static_cast<int>(bytes.size());
    return has_required ? m.ParseFromArray(bytes.data(), n) : m.ParsePartialFromArray(bytes.data(), n);
  }
  // A fresh message whose deleter keeps this schema alive.
  std::shared_ptr<pb::Message> New(const pb::Message* proto, std::shared_ptr<const Impl> self) const {
    return std::shared_ptr<pb::Message>(proto->New(), [self](pb::Message* m) { delete m; });
  }

  bool NestingFits(std::string_view bytes, const MessageTable& t, int depth) const;
  // Walks over messages carry the depth of the message they are at (1 for the
  // outermost) and refuse to go below kMaxMessageDepth.
  Result<Event> UnpackAny(const pb::Message& any, std::string_view raw, const std::shared_ptr<const Impl>& self,
                          int depth, KeptMessages kept = KeptMessages::Every) const;
  Result<Map> ToData(const pb::Message& m, const MessageTable& t, bool normalize, int depth) const;
  Result<Value> FieldValue(const pb::Message& m, const FieldEntry& e, int index, bool normalize, int depth) const;
  Result<Map> AnyTable(const pb::Message& any, const MessageTable& t, int depth) const;
  Result<Map> AnyData(std::string_view url, std::string_view value, int depth) const;
};

// ---------------------------------------------------------------------------------
// Loading

namespace {

void AddMessages(const pb::Descriptor* d, Schema::Impl& impl) {
  impl.messages[d->full_name()] = impl.factory->GetPrototype(d);
  for (int i = 0; i < d->nested_type_count(); ++i) AddMessages(d->nested_type(i), impl);
}

const char* kHealthFields[] = {"currentHealth", "maxHealth", "shieldHealth", "shieldMaxHealth"};

// The table of d without links to the tables of its message fields.
MessageTable BuildTable(const pb::Descriptor* d) {
  MessageTable t;
  t.any = d->full_name() == kAny;
  t.player = d->full_name() == kPlayer;
  t.fields.resize(static_cast<size_t>(d->field_count()));
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    auto& e = t.fields[static_cast<size_t>(i)];
    e.field = f;
    e.json_name = f->json_name();
    e.cpp_type = f->cpp_type();
    e.repeated = f->is_repeated();
    e.bytes = f->type() == pb::FieldDescriptor::TYPE_BYTES;
  }
  // Members are added to the data in name order, each at the end of the map.
  std::vector<FieldEntry*> by_name;
  for (auto& e : t.fields) by_name.push_back(&e);
  std::stable_sort(by_name.begin(), by_name.end(),
                   [](const FieldEntry* a, const FieldEntry* b) { return a->json_name < b->json_name; });
  for (size_t i = 0; i < by_name.size(); ++i) by_name[i]->rank = static_cast<int>(i);
  if (t.any) {
    t.type_url = d->FindFieldByName("type_url");
    t.value = d->FindFieldByName("value");
  }
  if (t.player) {
    for (const char* name : kHealthFields) {
      const auto* f = d->FindFieldByName(name);
      if (!f || f->is_repeated() || f->has_presence()) continue;
      if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_INT32 &&
          f->cpp_type() != pb::FieldDescriptor::CPPTYPE_UINT32)
        continue;
      int alias = -1;
      for (const auto& e : t.fields)
        if (e.json_name == f->name()) alias = e.field->index();
      t.health.push_back({&t.fields[static_cast<size_t>(f->index())], alias});
    }
  }
  return t;
}

// Adds the tables of d and of every message type its fields reach.
void AddTables(const pb::Descriptor* d, Schema::Impl& impl) {
  if (impl.tables.contains(d)) return;
  impl.tables.emplace(d, BuildTable(d));
  for (int i = 0; i < d->field_count(); ++i)
    if (const auto* sub = d->field(i)->message_type()) AddTables(sub, impl);
  for (int i = 0; i < d->nested_type_count(); ++i) AddTables(d->nested_type(i), impl);
}

// Works out open_depth and height of t and of every type its fields reach.
void MeasureDepth(MessageTable& t, std::unordered_map<const MessageTable*, int>& state) {
  int& st = state[&t];
  if (st == 2) return;
  st = 1;
  t.open_depth = t.any;
  t.height = 1;
  for (const auto& [number, sub] : t.nested) {
    auto& mutable_sub = const_cast<MessageTable&>(*sub);
    if (state[sub] == 1) {
      t.open_depth = true;  // a type that contains itself
      continue;
    }
    MeasureDepth(mutable_sub, state);
    t.open_depth = t.open_depth || sub->open_depth;
    t.height = std::max(t.height, sub->height + 1);
  }
  state[&t] = 2;
}

}  // namespace

const MessageTable& Schema::Impl::Table(const pb::Descriptor* d, MessageTable& scratch) const {
  if (auto it = tables.find(d); it != tables.end()) return it->second;
  // Not reachable from the protocol's files (not expected): built for this use only.
  scratch = BuildTable(d);
  return scratch;
}

Result<Schema> loadSchema(std::string_view bytes) {
  SilenceProtobufLog();
  auto impl = std::make_shared<Schema::Impl>();
  std::vector<const pb::FileDescriptor*> files;

  pb::FileDescriptorSet set;
  bool is_set = set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) && set.file_size() > 0;
  if (!is_set) {
    pb::FileDescriptorProto proto;
    if (!proto.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
      return Fail(Error::Wrap("decode embedded LiveAPI descriptor", Error("invalid descriptor data")));
    // Standard imports such as google/protobuf/any.proto come from the runtime's own copies.
    impl->pool = std::make_unique<pb::DescriptorPool>(pb::DescriptorPool::generated_pool());
    CollectErrors errors;
    const pb::FileDescriptor* f = impl->pool->BuildFileCollectingErrors(proto, &errors);
    if (!f)
      return Fail(Error::Wrap("load embedded LiveAPI descriptor",
                              Error(errors.text.empty() ? "invalid descriptor" : errors.text)));
    impl->file = f;
    files.push_back(f);
  } else {
    impl->database = std::make_unique<pb::SimpleDescriptorDatabase>();
    for (const auto& f : set.file()) {
      if (!impl->database->Add(f))
        return Fail(Error::Wrap("load embedded LiveAPI descriptor set",
                                Errorf("duplicate or invalid file {}", base::Quote(f.name()))));
    }
    CollectErrors errors;
    impl->pool = std::make_unique<pb::DescriptorPool>(impl->database.get(), &errors);
    for (const auto& f : set.file()) {
      const pb::FileDescriptor* fd = impl->pool->FindFileByName(f.name());
      if (!fd)
        return Fail(Error::Wrap("load embedded LiveAPI descriptor set",
                                Error(errors.text.empty() ? "cannot build " + f.name() : errors.text)));
      files.push_back(fd);
    }
    impl->file = impl->pool->FindFileByName("events.proto");
    if (!impl->file)
      return Fail(Error::Wrap("find events.proto in embedded LiveAPI descriptor set", Error("not found")));
  }

  impl->factory = std::make_unique<pb::DynamicMessageFactory>(impl->pool.get());
  for (const auto* f : files)
    for (int i = 0; i < f->message_type_count(); ++i) AddMessages(f->message_type(i), *impl);
  for (const auto* f : files)
    for (int i = 0; i < f->message_type_count(); ++i) AddTables(f->message_type(i), *impl);
  // Links from message fields to their types' tables (the map no longer changes).
  for (auto& [d, t] : impl->tables) {
    for (auto& e : t.fields)
      if (const auto* sub = e.field->message_type()) {
        e.message = &impl->tables.at(sub);
        t.nested.emplace_back(e.field->number(), e.message);
      }
    std::sort(t.nested.begin(), t.nested.end());
  }
  {
    std::unordered_map<const MessageTable*, int> state;  // 1: being measured, 2: done
    for (auto& [d, t] : impl->tables) MeasureDepth(t, state);
  }
  impl->has_required = false;
  for (const auto& [d, t] : impl->tables)
    for (const auto& e : t.fields)
      if (e.field->is_required()) impl->has_required = true;
  impl->envelope = impl->Prototype(kLiveAPIEvent);
  if (impl->envelope) {
    impl->envelope_table = &impl->tables.at(impl->envelope->GetDescriptor());
    const auto* f = impl->envelope->GetDescriptor()->FindFieldByName("gameMessage");
    if (f && f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && !f->is_repeated()) impl->game_message = f;
  }

  if (const auto* req = impl->pool->FindMessageTypeByName(std::string(kRequest))) {
    const auto* cam = req->FindFieldByName("customMatch_SetCameraPosition");
    if (cam && cam->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      const auto* m = cam->message_type();
      impl->camera_coordinates = m->FindFieldByName("x") && m->FindFieldByName("y") && m->FindFieldByName("z");
    }
  }
  return Schema(std::move(impl));
}

bool Schema::CameraCoordinatesSupported() const { return impl_->camera_coordinates; }

// ---------------------------------------------------------------------------------
// Decoding

namespace {

// A float or double as the proto3 JSON mapping writes it and the JSON reader reads it
// back: the shortest decimal that reads back as the same value (for a float, the same
// 32-bit value), which becomes an int64 when it is whole and fits, else a double.
Value FloatingValue(double v, bool is32) {
  if (std::isnan(v)) return Value("NaN");
  if (std::isinf(v)) return Value(v > 0 ? "Infinity" : "-Infinity");
  // Below 2^24 (float) or 2^53 (double) every whole number is exact, so its shortest
  // decimal is the number itself.
  const double exact = is32 ? 16777216.0 : 9007199254740992.0;
  if (auto n = base::WholeToInt64(v); n && std::fabs(v) < exact) return Value(*n);
  char buf[64];
  auto res = is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                  : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  // text: [-]d[.ddd]e[+-]xx
  size_t e = text.find('e');
  std::string_view mant = text.substr(0, e);
  std::string_view exp_text = text.substr(e + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  bool neg = !mant.empty() && mant[0] == '-';
  char whole[48];
  size_t len = 0;
  if (neg) whole[len++] = '-';
  int n = 0;
  for (char c : mant)
    if (c >= '0' && c <= '9') {
      whole[len++] = c;
      ++n;
    }
  if (n == 1 && whole[len - 1] == '0') return Value(int64_t{0});
  if (exp >= n - 1 && exp < 21) {
    for (int i = 0; i < exp - (n - 1); ++i) whole[len++] = '0';
    int64_t i = 0;
    auto r = std::from_chars(whole, whole + len, i);
    if (r.ec == std::errc() && r.ptr == whole + len) return Value(i);
  }
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return Value(d);
}

base::Error TooDeep() { return Errorf("messages nested deeper than {} levels", kMaxMessageDepth); }

// An encoded Any's type URL and value as views into its bytes (the last of each wins,
// as when parsing); nullopt when the bytes are not a well-formed message or the type
// URL is no UTF-8 text.
struct AnyView {
  std::string_view url, value;
};

// Calls field(number, bytes) for every length-delimited field of an encoded message,
// in order; other fields are skipped. False when the bytes are not well-formed or
// field returned false.
template <typename F>
bool EachLengthField(std::string_view bytes, F&& field) {
  using pb::internal::WireFormatLite;
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  pb::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  for (;;) {
    uint32_t tag = in.ReadTag();
    if (tag == 0) return in.ConsumedEntireMessage();
    if (WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      if (!WireFormatLite::SkipField(&in, tag)) return false;
      continue;
    }
    uint32_t len = 0;
    if (!in.ReadVarint32(&len)) return false;
    size_t pos = static_cast<size_t>(in.CurrentPosition());
    if (len > bytes.size() - pos) return false;
    if (!field(static_cast<int>(WireFormatLite::GetTagFieldNumber(tag)), bytes.substr(pos, len))) return false;
    if (!in.Skip(static_cast<int>(len))) return false;
  }
}

std::optional<AnyView> ReadAny(std::string_view bytes) {
  AnyView out;
  bool ok = EachLengthField(bytes, [&out](int number, std::string_view v) {
    if (number == 1) out.url = v;
    if (number == 2) out.value = v;
    return true;
  });
  if (!ok || !base::ValidUTF8(out.url)) return std::nullopt;
  return out;
}

std::string_view TypeName(std::string_view url) {
  size_t slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

std::string HexLower(std::string_view s) {
  static const char* k = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

}  // namespace

// Whether an encoded message of table t, itself at the given depth, nests no deeper
// than kMaxMessageDepth. It reads views into the bytes only, and is checked before a
// frame is parsed at all. Bytes it cannot read are left to the parser to refuse.
bool Schema::Impl::NestingFits(std::string_view bytes, const MessageTable& t, int depth) const {
  if (depth > kMaxMessageDepth) return false;
  if (!t.open_depth && depth + t.height - 1 <= kMaxMessageDepth) return true;
  if (t.any) {
    auto a = ReadAny(bytes);
    if (!a) return true;
    const MessageTable* inner = TableOf(TypeName(a->url));
    return !inner || NestingFits(a->value, *inner, depth + 1);
  }
  bool fits = true;
  EachLengthField(bytes, [&](int number, std::string_view v) {
    const MessageTable* sub = t.Nested(number);
    if (sub && !NestingFits(v, *sub, depth + 1)) fits = false;
    return fits;
  });
  return fits;
}

Result<Value> Schema::Impl::FieldValue(const pb::Message& m, const FieldEntry& e, int index, bool normalize,
                                       int depth) const {
  const pb::Reflection* r = m.GetReflection();
  const pb::FieldDescriptor* f = e.field;
  bool rep = e.repeated;
  switch (e.cpp_type) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return Value(int64_t{rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f)});
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return Value(int64_t{rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f)});
    case pb::FieldDescriptor::CPPTYPE_INT64: {
      // The JSON mapping writes 64-bit integers as texts; only descriptor-aware
      // normalisation turns them back into numbers.
      int64_t v = rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
      return normalize ? Value(v) : Value(std::to_string(v));
    }
    case pb::FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t v = rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
      if (normalize && v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return Value(static_cast<int64_t>(v));
      return Value(std::to_string(v));
    }
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return FloatingValue(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f), true);
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return FloatingValue(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f), false);
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return Value(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      int n = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
      if (const auto* ev = f->enum_type()->FindValueByNumber(n)) return Value(ev->name());
      return Value(int64_t{n});
    }
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s =
          rep ? r->GetRepeatedStringReference(m, f, index, &scratch) : r->GetStringReference(m, f, &scratch);
      if (e.bytes) return Value(base::Base64Std(s));
      return Value(std::string(s));
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
      const pb::Message& sub = rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f);
      MessageTable scratch;
      const MessageTable& t = e.message ? *e.message : Table(sub.GetDescriptor(), scratch);
      auto data = t.any ? AnyTable(sub, t, depth + 1) : ToData(sub, t, normalize, depth + 1);
      if (!data) return Fail(data.error());
      return Value(std::move(*data));
    }
  }
  return Fail(Errorf("unsupported field {}", f->full_name()));
}

Result<Map> Schema::Impl::ToData(const pb::Message& m, const MessageTable& t, bool normalize, int depth) const {
  if (depth > kMaxMessageDepth) return Fail(TooDeep());
  Map out;
  const pb::Reflection* r = m.GetReflection();
  // Set fields only: proto3 fields at their default value are not listed.
  thread_local std::vector<const pb::FieldDescriptor*> listed;
  listed.clear();
  r->ListFields(m, &listed);
  // The list is reused by nested messages: walk a copy of the indexes. A health value
  // of a player that is left out is added as zero: its index is entered as -1 - index.
  int indexes[64];
  std::vector<int> many;
  int* idx = indexes;
  size_t count = listed.size();
  size_t fill = normalize && t.player ? t.health.size() : 0;
  if (count + fill > std::size(indexes)) {
    many.resize(count + fill);
    idx = many.data();
  }
  for (size_t i = 0; i < count; ++i) idx[i] = listed[i]->index();
  for (size_t h = 0; h < fill; ++h) {
    const auto& health = t.health[h];
    auto set = [&](int index) { return index >= 0 && std::find(idx, idx + count, index) != idx + count; };
    if (!set(health.field->field->index()) && !set(health.alias)) idx[count++] = -1 - health.field->field->index();
  }
  auto rank = [&t](int i) { return t.fields[static_cast<size_t>(i < 0 ? -1 - i : i)].rank; };
  std::sort(idx, idx + count, [&rank](int a, int b) { return rank(a) < rank(b); });
  // Members come in name order: each is added at the end of the map.
  for (size_t i = 0; i < count; ++i) {
    if (idx[i] < 0) {
      out.emplace_hint(out.end(), t.fields[static_cast<size_t>(-1 - idx[i])].json_name, Value(int64_t{0}));
      continue;
    }
    const FieldEntry& e = t.fields[static_cast<size_t>(idx[i])];
    if (e.repeated) {
      int n = r->FieldSize(m, e.field);
      if (n == 0) continue;
      base::List list;
      list.reserve(static_cast<size_t>(n));
      for (int j = 0; j < n; ++j) {
        auto v = FieldValue(m, e, j, normalize, depth);
        if (!v) return Fail(v.error());
        list.push_back(std::move(*v));
      }
      out.insert_or_assign(out.end(), e.json_name, Value(std::move(list)));
    } else {
      auto v = FieldValue(m, e, 0, normalize, depth);
      if (!v) return Fail(v.error());
      out.insert_or_assign(out.end(), e.json_name, std::move(*v));
    }
  }
  return out;
}

// An Any inside a message, as the JSON mapping writes it: "@type" and the fields of
// the message it holds. The descriptor of the Any has none of those fields, so they are
// not normalised (64-bit values stay texts, players get no health values).
Result<Map> Schema::Impl::AnyTable(const pb::Message& any, const MessageTable& t, int depth) const {
  const auto* fu = t.type_url;
  const auto* fv = t.value;
  if (!fu || !fv) return Fail(Error("invalid google.protobuf.Any descriptor"));
  const pb::Reflection* r = any.GetReflection();
  std::string url_scratch, value_scratch;
  const std::string& url = r->GetStringReference(any, fu, &url_scratch);
  const std::string& value = r->GetStringReference(any, fv, &value_scratch);
  return AnyData(url, value, depth);
}

// AnyTable of an Any at the given depth from its type URL and value. An Any held
// inside is read straight from the value's bytes: nothing is copied for it.
Result<Map> Schema::Impl::AnyData(std::string_view url, std::string_view value, int depth) const {
  if (depth > kMaxMessageDepth) return Fail(TooDeep());
  if (url.empty()) {
    if (value.empty()) return Map{};
    return Fail(Error("google.protobuf.Any: type_url is not set"));
  }
  std::string_view name = TypeName(url);
  const pb::Message* proto = Prototype(name);
  if (!proto) return Fail(Errorf("google.protobuf.Any: unable to resolve {}: not found", base::Quote(url)));
  Map out;
  if (name == kAny) {
    auto inner = ReadAny(value);
    if (!inner) return Fail(Errorf("google.protobuf.Any: unable to unmarshal {}", base::Quote(url)));
    auto v = AnyData(inner->url, inner->value, depth + 1);
    if (!v) return Fail(v.error());
    out["value"] = Value(std::move(*v));
  } else {
    std::unique_ptr<pb::Message> inner(proto->New());
    if (value.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
        !inner->ParsePartialFromArray(value.data(), static_cast<int>(value.size())))
      return Fail(Errorf("google.protobuf.Any: unable to unmarshal {}", base::Quote(url)));
    MessageTable scratch;
    auto v = ToData(*inner, Table(inner->GetDescriptor(), scratch), false, depth + 1);
    if (!v) return Fail(v.error());
    out = std::move(*v);
  }
  out["@type"] = Value(std::string(url));
  return out;
}

namespace {

// Scratch memory for the messages a thread decodes and drops (the envelope of every
// frame, the messages that are not kept): one arena per thread, whose first block
// stays from frame to frame, so that a usual frame is parsed without allocating and
// dropped without freeing anything. Scratch marks the use of one frame and empties
// the arena at its end.
class Scratch {
 public:
  Scratch() : arena_(Arena()) { ++arena_.users; }
  ~Scratch() {
    if (--arena_.users == 0) arena_.arena.Reset();
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  pb::Arena* arena() { return &arena_.arena; }

 private:
  static constexpr size_t kFirstBlock = 64 * 1024;
  struct ThreadArena {
    ThreadArena() : block(new char[kFirstBlock]), arena(Options(block.get())) {}
    static pb::ArenaOptions Options(char* first) {
      pb::ArenaOptions o;
      o.initial_block = first;
      o.initial_block_size = kFirstBlock;
      return o;
    }
    std::unique_ptr<char[]> block;
    pb::Arena arena;
    int users = 0;
  };
  static ThreadArena& Arena() {
    thread_local ThreadArena a;
    return a;
  }
  ThreadArena& arena_;
};

}  // namespace

Result<Event> Schema::Impl::UnpackAny(const pb::Message& any, std::string_view raw,
                                      const std::shared_ptr<const Impl>& self, int depth, KeptMessages kept) const {
  MessageTable scratch;
  const MessageTable& t = Table(any.GetDescriptor(), scratch);
  const auto* fu = t.any ? t.type_url : any.GetDescriptor()->FindFieldByName("type_url");
  const auto* fv = t.any ? t.value : any.GetDescriptor()->FindFieldByName("value");
  if (!fu || !fv) return Fail(Error("invalid google.protobuf.Any descriptor"));
  const pb::Reflection* r = any.GetReflection();
  std::string url_scratch, value_scratch;
  const std::string& url = r->GetStringReference(any, fu, &url_scratch);
  const std::string& value = r->GetStringReference(any, fv, &value_scratch);
  Event ev;
  ev.Type = TypeName(url);
  ev.Kind = EventTypeOf(ev.Type);
  ev.Raw = raw;
  const pb::Message* proto = Prototype(ev.Type);
  if (!proto) {
    ev.Data = base::Map{{"type", Value(ev.Type)}, {"raw_data", Value(HexLower(value))}};
    return ev;
  }
  const bool keep = kept == KeptMessages::Every || ev.Kind == EventType::Response;
  std::optional<Scratch> dropped;
  std::shared_ptr<pb::Message> held;
  pb::Message* msg = nullptr;
  if (keep) {
    held = New(proto, self);
    msg = held.get();
  } else {
    msg = proto->New(dropped.emplace().arena());
  }
  if (!Parse(*msg, value))
    return Fail(Error::Wrap("decode " + ev.Type, Error("cannot parse invalid wire-format data")));
  auto data = ToData(*msg, Table(msg->GetDescriptor(), scratch), true, depth + 1);
  if (!data) return Fail(Error::Wrap("convert " + ev.Type + " to JSON data", data.error()));
  ev.Data = std::move(*data);
  ev.Message = std::move(held);
  return ev;
}

Result<Event> Schema::DecodeEvent(std::string_view bytes, KeptMessages kept) const {
  const pb::Message* proto = impl_->envelope;
  if (!proto) return Fail(Error("LiveAPIEvent descriptor is missing"));
  // A frame that nests too deep is refused before anything of it is parsed or copied.
  if (!impl_->NestingFits(bytes, *impl_->envelope_table, 1))
    return Fail(Error::Wrap("decode LiveAPIEvent", TooDeep()));
  // The envelope is never kept: it is parsed on scratch memory.
  Scratch scratch;
  pb::Message* env = proto->New(scratch.arena());
  if (!impl_->Parse(*env, bytes))
    return Fail(Error::Wrap("decode LiveAPIEvent", Error("cannot parse invalid wire-format data")));
  const auto* f = impl_->game_message;
  if (!f || !env->GetReflection()->HasField(*env, f))
    return Fail(Error("LiveAPIEvent has no gameMessage"));
  return impl_->UnpackAny(env->GetReflection()->GetMessage(*env, f), bytes, impl_, 2, kept);
}

ResponseResult Schema::DecodeResponseResult(const pb::Message& message) const {
  ResponseResult out;
  if (message.GetDescriptor()->full_name() != kResponse) return out;
  const auto* f = message.GetDescriptor()->FindFieldByName("result");
  if (!f || f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || f->is_repeated() ||
      !message.GetReflection()->HasField(message, f))
    return out;
  out.Present = true;
  auto ev = impl_->UnpackAny(message.GetReflection()->GetMessage(message, f), std::string_view(), impl_, 2);
  if (ev)
    out.Result = std::move(*ev);
  else
    out.Err = ev.error();
  return out;
}

Result<Map> Schema::MessageData(std::string_view full_name, std::string_view bytes) const {
  const pb::Message* proto = impl_->Prototype(full_name);
  if (!proto) return Fail(Errorf("message descriptor {} is missing", full_name));
  MessageTable scratch;
  const MessageTable& t = impl_->Table(proto->GetDescriptor(), scratch);
  if (!impl_->NestingFits(bytes, t, 1)) return Fail(TooDeep());
  std::unique_ptr<pb::Message> m(proto->New());
  if (!impl_->Parse(*m, bytes))
    return Fail(Error("cannot parse invalid wire-format data"));
  return impl_->ToData(*m, t, true, 1);
}

// ---------------------------------------------------------------------------------
// Building requests

namespace {

// A whole number as the request builder accepts it (see BuildRequest).
std::optional<int64_t> WholeNumber(const Value& v) {
  switch (v.type()) {
    case Value::Type::Int:
      return v.AsInt();
    case Value::Type::Uint:
      if (v.AsUint() <= std::numeric_limits<uint32_t>::max()) return static_cast<int64_t>(v.AsUint());
      return std::nullopt;
    case Value::Type::Number:
      return base::ParseInt64(v.AsNumber().text);
    case Value::Type::Double:
      return base::WholeToInt64(v.AsDouble());
    default:
      return std::nullopt;
  }
}

// A number for double and float fields: floats, signed 64-bit integers and JSON
// number texts; unsigned (32-bit) integers are not numbers here.
std::optional<double> FloatNumber(const Value& v) {
  switch (v.type()) {
    case Value::Type::Double:
      return v.AsDouble();
    case Value::Type::Int:
      return static_cast<double>(v.AsInt());
    case Value::Type::Number:
      return base::ParseDouble(v.AsNumber().text);
    default:
      return std::nullopt;
  }
}

base::Status SetValue(pb::Message& m, const pb::FieldDescriptor* f, const Value& v) {
  const pb::Reflection* r = m.GetReflection();
  bool rep = f->is_repeated();
  switch (f->type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE: {
      auto d = FloatNumber(v);
      if (!d || !std::isfinite(*d)) return Fail(Error("expected a finite number"));
      rep ? r->AddDouble(&m, f, *d) : r->SetDouble(&m, f, *d);
      return {};
    }
    case pb::FieldDescriptor::TYPE_FLOAT: {
      auto d = FloatNumber(v);
      if (!d || !std::isfinite(*d) || std::fabs(*d) > static_cast<double>(std::numeric_limits<float>::max()))
        return Fail(Error("expected a finite 32-bit number"));
      float x = static_cast<float>(*d);
      rep ? r->AddFloat(&m, f, x) : r->SetFloat(&m, f, x);
      return {};
    }
    case pb::FieldDescriptor::TYPE_INT32:
    case pb::FieldDescriptor::TYPE_SINT32:
    case pb::FieldDescriptor::TYPE_SFIXED32: {
      auto i = WholeNumber(v);
      if (!i || *i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max())
        return Fail(Error("expected a 32-bit integer"));
      rep ? r->AddInt32(&m, f, static_cast<int32_t>(*i)) : r->SetInt32(&m, f, static_cast<int32_t>(*i));
      return {};
    }
    case pb::FieldDescriptor::TYPE_UINT32:
    case pb::FieldDescriptor::TYPE_FIXED32: {
      auto i = WholeNumber(v);
      if (!i || *i < 0 || *i > std::numeric_limits<uint32_t>::max())
        return Fail(Error("expected an unsigned 32-bit integer"));
      rep ? r->AddUInt32(&m, f, static_cast<uint32_t>(*i)) : r->SetUInt32(&m, f, static_cast<uint32_t>(*i));
      return {};
    }
    case pb::FieldDescriptor::TYPE_BOOL:
      if (!v.IsBool()) return Fail(Error("expected a boolean"));
      rep ? r->AddBool(&m, f, v.AsBool()) : r->SetBool(&m, f, v.AsBool());
      return {};
    case pb::FieldDescriptor::TYPE_STRING:
      if (!v.IsText()) return Fail(Error("expected a string"));
      rep ? r->AddString(&m, f, v.AsText()) : r->SetString(&m, f, v.AsText());
      return {};
    case pb::FieldDescriptor::TYPE_ENUM: {
      int number = 0;
      if (v.IsText()) {
        const auto* ev = f->enum_type()->FindValueByName(v.AsText());
        if (!ev) return Fail(Errorf("unknown enum value {}", base::Quote(v.AsText())));
        number = ev->number();
      } else if (auto i = WholeNumber(v)) {
        if (*i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max() ||
            !f->enum_type()->FindValueByNumber(static_cast<int>(*i)))
          return Fail(Errorf("unknown enum number {}", *i));
        number = static_cast<int>(*i);
      } else {
        return Fail(Error("expected an enum name or number"));
      }
      rep ? r->AddEnumValue(&m, f, number) : r->SetEnumValue(&m, f, number);
      return {};
    }
    default:
      return Fail(Errorf("field kind {} is not supported by request builder",
                         pb::FieldDescriptor::TypeName(f->type())));
  }
}

}  // namespace

Result<std::string> Schema::BuildRequest(std::string_view action, const Map& fields) const {
  const pb::Message* proto = impl_->Prototype(kRequest);
  if (!proto) return Fail(Error("Request descriptor is missing"));
  const pb::Descriptor* rd = proto->GetDescriptor();
  const pb::FieldDescriptor* af = rd->FindFieldByName(std::string(action));
  if (!af || af->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || af->is_repeated() ||
      !af->containing_oneof() || af->containing_oneof()->name() != "actions")
    return Fail(Errorf("unsupported LiveAPI action {}", base::Quote(action)));

  std::unique_ptr<pb::Message> req(proto->New());
  const pb::Reflection* r = req->GetReflection();
  if (const auto* ack = rd->FindFieldByName("withAck")) r->SetBool(req.get(), ack, true);
  pb::Message* am = r->MutableMessage(req.get(), af, impl_->factory.get());
  const pb::Descriptor* ad = am->GetDescriptor();
  for (const auto& [key, value] : fields) {
    const pb::FieldDescriptor* f = ad->FindFieldByName(key);
    if (!f) return Fail(Errorf("unknown field {}.{}", action, key));
    base::Status st;
    if (f->is_repeated()) {
      if (!value.IsList()) {
        st = Fail(Error("expected an array"));
      } else {
        for (const auto& el : value.AsList()) {
          st = SetValue(*am, f, el);
          if (!st) break;
        }
      }
    } else {
      st = SetValue(*am, f, value);
    }
    if (!st) return Fail(Error::Wrap(fmt::format("invalid field {}.{}", action, key), st.error()));
  }
  std::string out;
  if (!req->SerializeToString(&out))
    return Fail(Error::Wrap("encode LiveAPI request", Error("serialization failed")));
  return out;
}

}  // namespace velmora::liveapi
