/*
 * Plays the game's side of the live link for tests. The encoders turn base::Map values into
 * protobuf frames through descriptors loaded at run time, and DecodeRequest turns the program's
 * binary frames back into an action with its fields. FakeGame::Connect does a blocking TCP connect
 * and WebSocket handshake, then hands the socket to one io thread that reads in a loop and writes
 * from a queue. Test threads post work to that thread and wait on a promise or on a condition
 * variable; received requests, texts, prepared replies and the end of the connection are shared
 * under one mutex.
 */
#include "tests/support/fake_game.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/assets.h"
#include "base/random.h"
#include "base/strings.h"
#include "liveapi/schema.h"

namespace velmora::testing {

namespace pb = google::protobuf;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using base::Error;
using base::Errorf;
using base::Fail;
using base::Map;
using base::Result;
using base::Value;

namespace {

// The game's own copy of the protocol.
struct Protocol {
  // The pool reads its files from db and the factory builds messages from the pool's descriptors,
  // so each must outlive the one that depends on it.
  pb::SimpleDescriptorDatabase db;
  std::unique_ptr<pb::DescriptorPool> pool;
  std::unique_ptr<pb::DynamicMessageFactory> factory;
  std::optional<liveapi::Schema> schema;
  std::string error;

  // The same bytes are loaded twice: into the pool, which builds messages for encoding, and into
  // schema, which DecodeRequest uses to turn a message into a Map. A failure in either leaves its
  // text in error, and pool stays null when the bytes themselves could not be parsed.
  Protocol() {
    auto bytes = base::Asset("proto/events.pb");
    pb::FileDescriptorSet set;
    if (!bytes || !set.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
      error = "no embedded protocol";
      return;
    }
    for (const auto& f : set.file()) db.Add(f);
    pool = std::make_unique<pb::DescriptorPool>(&db);
    // A pool over a database builds a file when it is first asked for, so this asks for each one
    // up front.
    for (const auto& f : set.file()) pool->FindFileByName(f.name());
    factory = std::make_unique<pb::DynamicMessageFactory>(pool.get());
    auto s = liveapi::loadSchema(*bytes);
    if (s) schema = *s;
    else error = s.error().Text();
  }

  // Accepts a type URL, a full name or a short name. "type.googleapis.com/rtech.liveapi.Response"
  // is cut after its last slash and found by full name, while "Response" fails that lookup and is
  // found with the package put in front. Null when nothing matches or the pool was not built.
  const pb::Descriptor* Find(std::string_view type) const {
    if (!pool) return nullptr;
    std::string name(type);
    if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    if (const auto* d = pool->FindMessageTypeByName(name)) return d;
    return pool->FindMessageTypeByName("rtech.liveapi." + name);
  }
};

// The first call builds it. C++ guards the initialisation of a local static, so the io thread and
// a test thread may both get here first.
Protocol& Proto() {
  static Protocol* p = new Protocol();  // never destroyed: messages may outlive static teardown
  return *p;
}

// Gives a value only when it fits int64_t exactly: 3.0 becomes 3, while 3.5 and a Uint above
// INT64_MAX give nullopt.
std::optional<int64_t> AsInteger(const Value& v) {
  switch (v.type()) {
    case Value::Type::Int:
      return v.AsInt();
    case Value::Type::Uint:
      if (v.AsUint() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.AsUint());
      return std::nullopt;
    case Value::Type::Double:
      // NaN fails the first comparison because it equals nothing, and infinity fails the second.
      // The bound lies just below 2^63, about 9.223e18, so the cast cannot overflow.
      if (std::trunc(v.AsDouble()) == v.AsDouble() && std::fabs(v.AsDouble()) < 9.2e18)
        return static_cast<int64_t>(v.AsDouble());
      return std::nullopt;
    case Value::Type::Number:
      return base::ParseInt64(v.AsNumber().text);
    case Value::Type::Text:
      return base::ParseInt64(v.AsText());
    default:
      return std::nullopt;
  }
}

std::optional<double> AsDouble(const Value& v) {
  switch (v.type()) {
    case Value::Type::Int:
      return static_cast<double>(v.AsInt());
    case Value::Type::Uint:
      return static_cast<double>(v.AsUint());
    case Value::Type::Double:
      return v.AsDouble();
    case Value::Type::Number:
      return base::ParseDouble(v.AsNumber().text);
    case Value::Type::Text:
      // JSON has no number for these three, so they come as text, spelled as in protobuf's JSON
      // mapping.
      if (v.AsText() == "NaN") return std::nan("");
      if (v.AsText() == "Infinity") return INFINITY;
      if (v.AsText() == "-Infinity") return -INFINITY;
      return base::ParseDouble(v.AsText());
    default:
      return std::nullopt;
  }
}

// Declared ahead because Fill, SetOne and FillAny call each other to descend into nested messages.
base::Status Fill(pb::Message& m, const Map& fields);

// Builds the message that "@type" names, fills it from the remaining keys and stores it in the Any
// as serialised bytes next to its type URL.
base::Status FillAny(pb::Message& any, const Map& fields) {
  const auto* d = any.GetDescriptor();
  const auto* r = any.GetReflection();
  const Value* type = fields.contains("@type") ? &fields.at("@type") : nullptr;
  if (!type || !type->IsText()) return Fail(Error("an Any needs \"@type\""));
  const pb::Descriptor* inner = Proto().Find(type->AsText());
  if (!inner) return Fail(Errorf("unknown message {}", type->AsText()));
  std::unique_ptr<pb::Message> m(Proto().factory->GetPrototype(inner)->New());
  // "@type" is no field of the inner message and Fill refuses unknown keys, so it is taken out of
  // a copy first.
  Map rest = fields;
  rest.erase("@type");
  if (auto st = Fill(*m, rest); !st) return st;
  std::string url = type->AsText();
  // A type that already has a slash is kept as the caller wrote it. A bare name gets the usual
  // prefix and the full name, so "Response" is sent as
  // "type.googleapis.com/rtech.liveapi.Response".
  if (url.find('/') == std::string::npos) url = "type.googleapis.com/" + inner->full_name();
  r->SetString(&any, d->FindFieldByName("type_url"), url);
  r->SetString(&any, d->FindFieldByName("value"), m->SerializeAsString());
  return {};
}

// Sets a singular field or appends one element to a repeated one; Fill calls it once per list
// element. The field's C++ type decides which kinds of Value are accepted, and the error names the
// field and the kind it was given.
base::Status SetOne(pb::Message& m, const pb::FieldDescriptor* f, const Value& v) {
  const auto* r = m.GetReflection();
  bool rep = f->is_repeated();
  auto bad = [&] { return Fail(Errorf("field {}: cannot use a {} value", f->full_name(), base::TypeName(v.type()))); };
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: {
      auto i = AsInteger(v);
      if (!i) return bad();
      rep ? r->AddInt32(&m, f, static_cast<int32_t>(*i)) : r->SetInt32(&m, f, static_cast<int32_t>(*i));
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_UINT32: {
      auto i = AsInteger(v);
      if (!i) return bad();
      rep ? r->AddUInt32(&m, f, static_cast<uint32_t>(*i)) : r->SetUInt32(&m, f, static_cast<uint32_t>(*i));
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_INT64: {
      auto i = AsInteger(v);
      if (!i) return bad();
      rep ? r->AddInt64(&m, f, *i) : r->SetInt64(&m, f, *i);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t u;
      // Uint and text are read as unsigned before AsInteger is tried, because that stops at
      // INT64_MAX. The text "18446744073709551615" therefore keeps its full value.
      if (v.IsUint()) u = v.AsUint();
      else if (v.IsText() && base::ParseUint64(v.AsText())) u = *base::ParseUint64(v.AsText());
      else if (auto i = AsInteger(v)) u = static_cast<uint64_t>(*i);
      else return bad();
      rep ? r->AddUInt64(&m, f, u) : r->SetUInt64(&m, f, u);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
      auto d = AsDouble(v);
      if (!d) return bad();
      if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_FLOAT)
        rep ? r->AddFloat(&m, f, static_cast<float>(*d)) : r->SetFloat(&m, f, static_cast<float>(*d));
      else
        rep ? r->AddDouble(&m, f, *d) : r->SetDouble(&m, f, *d);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      if (!v.IsBool()) return bad();
      rep ? r->AddBool(&m, f, v.AsBool()) : r->SetBool(&m, f, v.AsBool());
      return {};
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      int n;
      // A name has to exist in the enum, whereas a number is passed on without looking it up
      // there.
      if (v.IsText()) {
        const auto* ev = f->enum_type()->FindValueByName(v.AsText());
        if (!ev) return bad();
        n = ev->number();
      } else if (auto i = AsInteger(v)) {
        n = static_cast<int>(*i);
      } else {
        return bad();
      }
      rep ? r->AddEnumValue(&m, f, n) : r->SetEnumValue(&m, f, n);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string s;
      // Raw bytes are taken as they are. Text means base64 for a bytes field and the characters
      // themselves for a string field.
      if (v.IsBytes()) s = v.AsBytes().data;
      else if (v.IsText() && f->type() == pb::FieldDescriptor::TYPE_BYTES) {
        auto dec = base::DecodeBase64Std(v.AsText());
        if (!dec) return bad();
        s = *dec;
      } else if (v.IsText()) s = v.AsText();
      else return bad();
      rep ? r->AddString(&m, f, s) : r->SetString(&m, f, s);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
      if (!v.IsMap()) return bad();
      // AddMessage and MutableMessage attach the sub-message to m at once, so an empty map still
      // leaves the field present, only with nothing in it. The factory is passed so that the child
      // comes from the same place as its parent.
      pb::Message* sub = rep ? r->AddMessage(&m, f, Proto().factory.get())
                             : r->MutableMessage(&m, f, Proto().factory.get());
      if (f->message_type()->full_name() == "google.protobuf.Any") return FillAny(*sub, v.AsMap());
      return Fill(*sub, v.AsMap());
    }
  }
  return bad();
}

// Stops at the first key that fails and leaves the earlier fields set, so a caller has to discard
// m on an error, as the ones here do. A repeated field needs a list, and an empty list adds
// nothing.
base::Status Fill(pb::Message& m, const Map& fields) {
  const auto* d = m.GetDescriptor();
  for (const auto& [key, v] : fields) {
    const pb::FieldDescriptor* f = d->FindFieldByName(key);
    // Runs only when the name from the .proto did not match, and then tries the JSON spelling, so
    // a field foo_bar is also found as fooBar.
    for (int i = 0; !f && i < d->field_count(); ++i)
      if (d->field(i)->json_name() == key) f = d->field(i);
    if (!f) return Fail(Errorf("{} has no field {}", d->full_name(), key));
    if (f->is_repeated()) {
      if (!v.IsList()) return Fail(Errorf("field {} needs a list", f->full_name()));
      for (const auto& el : v.AsList())
        if (auto st = SetOne(m, f, el); !st) return st;
    } else if (auto st = SetOne(m, f, v); !st) {
      return st;
    }
  }
  return {};
}

}  // namespace

Result<std::string> EncodeMessage(std::string_view type, const Map& fields) {
  auto& p = Proto();
  if (!p.error.empty()) return Fail(Error(p.error));
  const pb::Descriptor* d = p.Find(type);
  if (!d) return Fail(Errorf("unknown message {}", type));
  std::unique_ptr<pb::Message> m(p.factory->GetPrototype(d)->New());
  // An Any at the top needs the same "@type" treatment that SetOne gives a nested one; plain Fill
  // would refuse that key.
  if (d->full_name() == "google.protobuf.Any") {
    if (auto st = FillAny(*m, fields); !st) return Fail(st.error());
  } else if (auto st = Fill(*m, fields); !st) {
    return Fail(st.error());
  }
  return m->SerializeAsString();
}

// Encodes the message and puts it in the envelope as an Any. The URL is made from the descriptor's
// full name, so a short type name from the caller still gives a complete URL.
Result<std::string> EncodeEvent(std::string_view type, const Map& fields) {
  const pb::Descriptor* d = Proto().Find(type);
  if (!d) return Fail(Errorf("unknown message {}", type));
  auto value = EncodeMessage(d->full_name(), fields);
  if (!value) return value;
  return EncodeEventRaw("type.googleapis.com/" + d->full_name(), *value);
}

namespace {

// Base-128, low seven bits first, with the high bit set on each byte but the last. 300 gives AC
// 02: its low seven bits are 2C, plus 80, and 300 >> 7 is 2. Zero still takes one byte.
void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

}  // namespace

// levels counts the Anys nested in the Response, including the empty innermost one. With 1 the
// loop adds nothing and the Response is just 12 00, a result of length zero. With replies_between
// a further Response sits between each Any and the next.
std::string EncodeNestedEvent(int levels, bool replies_between) {
  // Every level is a header in front of the one inside it, so the frame is the headers
  // from the outermost in; each header needs the size of what it holds, known from the
  // innermost out.
  const std::string any_url = "type.googleapis.com/google.protobuf.Any";
  const std::string reply_url = "type.googleapis.com/rtech.liveapi.Response";
  // Collecting the headers and joining them once keeps the work linear in levels. Wrapping a
  // growing string would copy everything inside it again at each level.
  std::vector<std::string> headers;  // innermost first
  size_t inner = 0;                  // size of what the next header holds
  // A tag byte is the field number times 8 plus 2, the wire type for length-delimited data: 0A is
  // field 1, 12 is field 2 and 1A is field 3.
  auto field = [&](char tag, std::string_view text) {
    std::string h;
    h += tag;
    AppendVarint(h, text.size());
    h += text;
    return h;
  };
  auto wrap = [&](std::string h) {
    // inner now includes this header, which makes it the length that the next header outwards has
    // to announce.
    inner += h.size();
    headers.push_back(std::move(h));
  };
  auto wrap_any = [&](const std::string& url) {
    std::string h = field('\x0a', url);
    // With nothing inside yet, the value field is left out rather than written with length zero.
    if (inner > 0) {
      h += '\x12';
      AppendVarint(h, inner);
    }
    wrap(std::move(h));
  };
  auto wrap_reply = [&] {  // Response.result (field 2)
    std::string h = "\x12";
    AppendVarint(h, inner);
    wrap(std::move(h));
  };
  wrap("");  // the innermost Any is empty
  for (int i = 1; i < levels; ++i) {
    if (replies_between) {
      wrap_reply();
      wrap_any(reply_url);
    } else {
      wrap_any(any_url);
    }
  }
  wrap_reply();         // the Response that holds the outermost Any
  wrap_any(reply_url);  // the envelope's gameMessage
  std::string out = "\x1a";  // LiveAPIEvent.gameMessage (field 3)
  AppendVarint(out, inner);
  out.reserve(out.size() + inner);
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) out += *it;
  return out;
}

std::string EncodeEventRaw(std::string_view type_url, std::string_view value) {
  // Written by hand so that tests can send any type URL: field 3 (gameMessage) holding
  // an Any with field 1 (type_url) and field 2 (value).
  auto varint = AppendVarint;
  std::string any;
  // An empty part is left out instead of being written with length zero. With both empty the frame
  // is 1A 00, an event whose gameMessage is present but empty.
  if (!type_url.empty()) {
    any += '\x0a';
    varint(any, type_url.size());
    any += type_url;
  }
  if (!value.empty()) {
    any += '\x12';
    varint(any, value.size());
    any += value;
  }
  std::string out = "\x1a";
  varint(out, any.size());
  out += any;
  return out;
}

Result<std::string> EncodeResponse(bool success, std::string_view result_type, const Map& result_fields) {
  Map resp;
  // An absent bool reads as false, so a failed response carries no success field.
  if (success) resp["success"] = true;
  if (!result_type.empty()) {
    Map any = result_fields;
    // The result field is an Any, so its type travels as "@type" for FillAny to pick up. An
    // "@type" already in result_fields is replaced.
    any["@type"] = Value(std::string(result_type));
    resp["result"] = Value(std::move(any));
  }
  return EncodeEvent("rtech.liveapi.Response", resp);
}

// The type is looked up by its exact full name, without the shortcuts of Find. A known type is
// encoded from its fields; for an unknown one data must hold the original bytes as hexadecimal
// text in raw_data, which go into the envelope unchanged.
Result<std::string> EncodeLoggedEvent(std::string_view type, const Map& data) {
  if (!Proto().error.empty()) return Fail(Error(Proto().error));
  const pb::Descriptor* d = Proto().pool->FindMessageTypeByName(std::string(type));
  if (!d) {
    const Value* raw = data.contains("raw_data") ? &data.at("raw_data") : nullptr;
    // The loop below reads digits in pairs, so an odd length would make it read past the last one.
    if (!raw || !raw->IsText() || raw->AsText().size() % 2 != 0)
      return Fail(Errorf("unknown message {} without raw_data", type));
    std::string bytes;
    const std::string& hex = raw->AsText();
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
      int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
      if (hi < 0 || lo < 0) return Fail(Errorf("raw_data of {} is not hexadecimal", type));
      // Two digits make one byte: "1a" is 1 * 16 + 10 = 26.
      bytes += static_cast<char>(hi * 16 + lo);
    }
    // An event logged without a type keeps an empty URL, and EncodeEventRaw then leaves that field
    // out.
    std::string url = type.empty() ? std::string() : "type.googleapis.com/" + std::string(type);
    return EncodeEventRaw(url, bytes);
  }
  return EncodeEvent(d->full_name(), data);
}

Result<ReceivedRequest> DecodeRequest(std::string_view bytes) {
  auto& p = Proto();
  if (!p.error.empty()) return Fail(Error(p.error));
  const pb::Descriptor* d = p.Find("rtech.liveapi.Request");
  std::unique_ptr<pb::Message> m(p.factory->GetPrototype(d)->New());
  if (!m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return Fail(Error("the game cannot parse the request"));
  ReceivedRequest out;
  out.Raw = std::string(bytes);
  const auto* r = m->GetReflection();
  out.WithAck = r->GetBool(*m, d->FindFieldByName("withAck"));
  const pb::OneofDescriptor* actions = d->FindOneofByName("actions");
  // The action is whichever member of the oneof is set, and its field name becomes Action. With
  // none set the request is still returned, with Action and Fields left as they started.
  if (const pb::FieldDescriptor* f = r->GetOneofFieldDescriptor(*m, actions)) {
    out.Action = f->name();
    const pb::Message& sub = r->GetMessage(*m, f);
    // MessageData works from a type name and serialised bytes, so the sub-message is serialised
    // again for it.
    auto data = p.schema->MessageData(sub.GetDescriptor()->full_name(), sub.SerializeAsString());
    if (!data) return Fail(data.error());
    out.Fields = std::move(*data);
  }
  return out;
}

// ---------------------------------------------------------------------------------
// The client

struct FakeGame::Impl {
  // ws is constructed on ioc, so ioc has to be declared before it; members are destroyed in
  // reverse order, which lets the stream go first.
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  std::thread thread;

  struct Write {
    std::string data;
    bool text = false;
    // Set when a caller waits for the result; null for prepared replies and for all but the last
    // frame of SendAll.
    std::shared_ptr<std::promise<beast::error_code>> done;
  };
  // The front entry stays here until its write has finished, because async_write reads straight
  // from its string. push_back on a deque leaves references to existing elements valid, so more
  // can be queued meanwhile.
  std::deque<Write> writes;  // io thread only
  bool writing = false;      // io thread only
  bool closing = false;      // io thread only
  std::shared_ptr<std::promise<void>> close_done;  // io thread only; set while a close waits

  void StartClose() {  // io thread, no write in progress
    // Taken out of the member first, so that WriteNext cannot start a second close. The promise is
    // fulfilled whether or not the close succeeded.
    auto done = std::move(close_done);
    close_done.reset();
    ws.async_close(websocket::close_code::normal, [done](beast::error_code) { done->set_value(); });
  }

  // Guards the members below it, which both the io thread and test threads use. cv is signalled
  // when a request or text arrives and when the connection ends.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<ReceivedRequest> requests;
  std::deque<std::string> texts;
  std::map<std::string, std::string> replies;  // action -> encoded LiveAPIEvent
  bool ended = false;
  CloseInfo close_info;

  // The first read is queued before the thread starts, since run() returns at once when it has no
  // work. From then on ws belongs to the io thread, and other threads reach it by posting.
  void Start() {
    ws.binary(true);
    ReadNext();
    thread = std::thread([this] { ioc.run(); });
  }

  void ReadNext() {
    ws.async_read(buffer, [this](beast::error_code ec, size_t) { OnRead(ec); });
  }

  // Handles one finished read and starts the next, so there is never more than one read in
  // progress. After an error no further read is started.
  void OnRead(beast::error_code ec) {
    if (ec) {
      std::lock_guard lk(mu);
      ended = true;
      // error::closed means a close frame was received, and its code and reason are kept. Any
      // other end gets 1006, the code WebSocket reserves for a connection that went away without a
      // close frame.
      if (ec == websocket::error::closed) {
        close_info.code = ws.reason().code;
        close_info.reason = std::string(ws.reason().reason.c_str());
      } else {
        close_info.code = 1006;
      }
      cv.notify_all();
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
      return;
    }
    std::string data = beast::buffers_to_string(buffer.data());
    // async_read appends to the buffer, so this message must be removed before the next one is
    // read.
    buffer.consume(buffer.size());
    if (!ws.got_binary()) {
      std::lock_guard lk(mu);
      texts.push_back(std::move(data));
      cv.notify_all();
    } else {
      if (auto req = DecodeRequest(data)) {
        std::optional<std::string> reply;
        {
          std::lock_guard lk(mu);
          // The reply is looked up before req is moved into the queue, because Action goes with
          // it. It is copied under the lock and queued for writing after the lock is released.
          if (auto it = replies.find(req->Action); it != replies.end()) reply = it->second;
          requests.push_back(std::move(*req));
          cv.notify_all();
        }
        if (reply) Enqueue(Write{*reply, false, nullptr});
      }
    }
    ReadNext();
  }

  void Enqueue(Write w) {  // io thread
    // Nothing may follow the close frame, so once Close has begun a late write is refused and its
    // waiting sender is told at once.
    if (closing) {
      if (w.done) w.done->set_value(asio::error::operation_aborted);
      return;
    }
    writes.push_back(std::move(w));
    // The stream allows one write at a time. While one runs, its handler picks up whatever has
    // been queued.
    if (!writing) WriteNext();
  }

  void WriteNext() {  // io thread
    if (writes.empty()) {
      writing = false;
      // A close requested during a write was held back until now, when the queue is empty.
      if (close_done) StartClose();
      return;
    }
    writing = true;
    // The text or binary mode belongs to the stream and not to the message, so it is set again
    // before each write.
    ws.text(writes.front().text);
    ws.async_write(asio::buffer(writes.front().data), [this](beast::error_code ec, size_t) {
      Write w = std::move(writes.front());
      writes.pop_front();
      if (w.done) w.done->set_value(ec);
      WriteNext();
    });
  }

  // Blocks the calling thread until the frame is written, for at most 30 seconds. It must not run
  // on the io thread, which would then wait for itself.
  base::Status Send(std::string data, bool text) {
    {
      std::lock_guard lk(mu);
      if (ended) return Fail(Error("connection ended"));
    }
    // Shared with the queued Write, so the promise still exists if this call times out and the io
    // thread sets it later.
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto fut = done->get_future();
    asio::post(ioc, [this, w = Write{std::move(data), text, done}]() mutable { Enqueue(std::move(w)); });
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return Fail(Error("write timed out"));
    beast::error_code ec = fut.get();
    if (ec) return Fail(Error("write failed: " + ec.message()));
    return {};
  }

  base::Status SendAll(const std::vector<std::string>& frames) {
    // all.back() below needs at least one element.
    if (frames.empty()) return {};
    {
      std::lock_guard lk(mu);
      if (ended) return Fail(Error("connection ended"));
    }
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto fut = done->get_future();
    std::vector<Write> all;
    all.reserve(frames.size());
    for (const auto& f : frames) all.push_back(Write{f, false, nullptr});
    // After a failed write the rest fail as well, so the last one's result tells.
    all.back().done = done;
    // All frames are queued in one handler, so no prepared reply or other send can get between
    // them.
    asio::post(ioc, [this, all = std::move(all)]() mutable {
      for (auto& w : all) Enqueue(std::move(w));
    });
    if (fut.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
      return Fail(Error("write timed out"));
    beast::error_code ec = fut.get();
    if (ec) return Fail(Error("write failed: " + ec.message()));
    return {};
  }

  // Cuts the connection without a close frame. Shutting the socket makes the pending read fail,
  // and OnRead then sets ended. The wait is bounded, after which stop() makes run() return even
  // with work left. A second call finds the thread joined and does nothing.
  void Stop() {
    if (thread.joinable()) {
      asio::post(ioc, [this] {
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws).socket().close(ec);
      });
      {
        std::unique_lock lk(mu);
        cv.wait_for(lk, std::chrono::seconds(10), [&] { return ended; });
      }
      ioc.stop();
      thread.join();
    }
  }
};

FakeGame::FakeGame(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The handlers use Impl and a std::thread must not be destroyed while joinable, so the thread is
// joined before impl_ goes.
FakeGame::~FakeGame() { impl_->Stop(); }

// Retries the TCP connect every 20 ms until opts.wait has passed, which lets a test call it while
// the program is still starting. One attempt is made even with a wait of zero. The handshake is
// tried once.
Result<std::unique_ptr<FakeGame>> FakeGame::Connect(const Options& opts, Refusal* refusal) {
  auto impl = std::make_unique<Impl>();
  auto deadline = std::chrono::steady_clock::now() + opts.wait;
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(opts.host, ec), static_cast<unsigned short>(opts.port));
  if (ec) return Fail(Errorf("bad host {}: {}", opts.host, ec.message()));
  for (;;) {
    beast::get_lowest_layer(impl->ws).socket().connect(ep, ec);
    if (!ec) break;
    beast::error_code ignored;
    // The failed socket is closed so that the next connect opens a fresh one.
    beast::get_lowest_layer(impl->ws).socket().close(ignored);
    if (std::chrono::steady_clock::now() >= deadline) return Fail(Errorf("connect: {}", ec.message()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  impl->ws.set_option(websocket::stream_base::decorator([origin = opts.origin](websocket::request_type& req) {
    if (!origin.empty()) req.set(beast::http::field::origin, origin);
  }));
  websocket::response_type res;
  impl->ws.handshake(res, opts.host + ":" + std::to_string(opts.port), opts.path, ec);
  if (ec) {
    // 101 is the status that accepts a WebSocket upgrade. Another one means an ordinary HTTP
    // answer, whose status and body go to the caller if it passed a refusal.
    if (res.result_int() != 0 && res.result_int() != 101) {
      if (refusal) {
        refusal->status = static_cast<int>(res.result_int());
        refusal->body = res.body();
      }
      return Fail(Errorf("handshake refused: {}", res.result_int()));
    }
    return Fail(Errorf("handshake: {}", ec.message()));
  }
  // Only now, because the blocking handshake used ws on this thread and the io thread takes it
  // over from here.
  impl->Start();
  return std::unique_ptr<FakeGame>(new FakeGame(std::move(impl)));
}

// An encoding error is returned before anything is sent. Success means that the frame was written,
// not that the program has handled it.
base::Status FakeGame::SendEvent(std::string_view type, const Map& fields) {
  auto bytes = EncodeEvent(type, fields);
  if (!bytes) return Fail(bytes.error());
  return impl_->Send(std::move(*bytes), false);
}

base::Status FakeGame::SendBinary(std::string_view bytes) { return impl_->Send(std::string(bytes), false); }
base::Status FakeGame::SendText(std::string_view text) { return impl_->Send(std::string(text), true); }
base::Status FakeGame::SendAllBinary(const std::vector<std::string>& frames) { return impl_->SendAll(frames); }

// Requests come out oldest first. The end of the connection cuts the wait short, but requests that
// arrived before it are still handed out; nullopt means that none was left or came in time.
std::optional<ReceivedRequest> FakeGame::NextRequest(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait_for(lk, timeout, [&] { return !impl_->requests.empty() || impl_->ended; });
  if (impl_->requests.empty()) return std::nullopt;
  ReceivedRequest r = std::move(impl_->requests.front());
  impl_->requests.pop_front();
  return r;
}

std::optional<std::string> FakeGame::NextText(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait_for(lk, timeout, [&] { return !impl_->texts.empty() || impl_->ended; });
  if (impl_->texts.empty()) return std::nullopt;
  std::string t = std::move(impl_->texts.front());
  impl_->texts.pop_front();
  return t;
}

// Prepares the answer OnRead sends to each later request with this action; a second call for the
// same action replaces it. Encoding is done before the lock is taken, so the io thread is not held
// up by it.
void FakeGame::Reply(std::string action, std::string result_type, Map result_fields, bool success) {
  auto bytes = EncodeResponse(success, result_type, result_fields);
  std::lock_guard lk(impl_->mu);
  if (bytes) impl_->replies[std::move(action)] = std::move(*bytes);
}

// nullopt means the connection was still open after the timeout. OnRead sets ended and close_info
// under one lock, so the code and reason are complete here.
std::optional<FakeGame::CloseInfo> FakeGame::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return impl_->ended; })) return std::nullopt;
  return impl_->close_info;
}

bool FakeGame::Connected() const {
  std::lock_guard lk(impl_->mu);
  return !impl_->ended;
}

void FakeGame::Close() {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  // closing, close_done and writing belong to the io thread, so the decision is made there. When a
  // close is already under way this call has nothing to start and is released at once.
  asio::post(impl_->ioc, [this, done] {
    if (impl_->closing) {
      done->set_value();
      return;
    }
    impl_->closing = true;
    impl_->close_done = done;
    if (!impl_->writing) impl_->StartClose();  // else after the last queued write
  });
  fut.wait_for(std::chrono::seconds(10));
  // The close and the read loop finish separately. Waiting for the read loop as well means that
  // Connected() is false and the close code is set once the connection has ended within the wait.
  WaitClosed(std::chrono::seconds(10));
}

// Unlike Close, this sends no close frame, so the program sees the connection break off. The
// destructor may still run Stop afterwards.
void FakeGame::Drop() { impl_->Stop(); }

}  // namespace velmora::testing
