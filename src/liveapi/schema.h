// Schema: the codec of the game's LiveAPI protocol.
//
// Built once by loadSchema from the descriptor set the program carries
// (base::Asset("proto/events.pb")). No message class is compiled in: every message is
// a dynamic message made from the descriptors at run time.
//
// A Schema is a cheap handle to immutable state: copy it freely; every method may be
// called from any number of threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "liveapi/event.h"

namespace velmora::liveapi {

// What DecodeResponseResult found.
struct ResponseResult {
  Event Result;                     // the reply's result (no Raw); valid when Present and !Err
  bool Present = false;             // the message was a Response holding a result
  std::optional<base::Error> Err;   // the result could not be unpacked
};

// The most levels messages nest in one frame: the outermost message is level 1, and
// each message field and each Any adds one (the deepest the game sends is 7: an
// envelope, its Any, a reply, its Any, a message, a player, a position). A frame that
// nests deeper is undecodable: it is refused before anything of it is parsed.
inline constexpr int kMaxMessageDepth = 32;

// Which decoded messages DecodeEvent keeps in Event::Message.
enum class KeptMessages {
  Every,
  // Only a rtech.liveapi.Response's, the one message DecodeResponseResult reads: every
  // other message is parsed on memory the decoding thread reuses from frame to frame
  // and dropped once its Data is made (Message is then null).
  Replies,
};

class Schema {
 public:
  // Decodes one binary WebSocket message from the game (a LiveAPIEvent envelope). A
  // message of a type the protocol does not know is no error: its Data holds "type"
  // and "raw_data" (the value bytes in lower-case hex) and Message is null.
  base::Result<Event> DecodeEvent(std::string_view bytes, KeptMessages kept = KeptMessages::Every) const;

  // For a decoded rtech.liveapi.Response that carries a result: the result unpacked
  // as an event. For any other message: Present is false.
  ResponseResult DecodeResponseResult(const google::protobuf::Message& message) const;

  // The JSON-shaped map of one encoded message of the given full name.
  base::Result<base::Map> MessageData(std::string_view full_name, std::string_view bytes) const;

  // One encoded rtech.liveapi.Request with withAck true and the action (the field name
  // of a member of Request's "actions" group, e.g. "customMatch_SendChat") set from
  // the fields, keyed by the action message's field names. Values: Bool, Text, Int,
  // Uint, Double, Number (a JSON number as written) and List.
  base::Result<std::string> BuildRequest(std::string_view action, const base::Map& fields) const;

  // Whether the protocol can place the observer camera at coordinates.
  bool CameraCoordinatesSupported() const;

  struct Impl;

 private:
  friend base::Result<Schema> loadSchema(std::string_view descriptor_bytes);
  explicit Schema(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Builds the codec from a serialized FileDescriptorSet (or a single
// FileDescriptorProto) that holds "events.proto".
base::Result<Schema> loadSchema(std::string_view descriptor_bytes);

}  // namespace velmora::liveapi
