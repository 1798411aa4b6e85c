// Event: one decoded message from the game.
//
// Events are plain values: copy freely. Once handed on, an event is shared read-only
// by the latest-message store, the raw event log and the event handler.
#pragma once

#include <memory>
#include <string>

#include "base/value.h"

namespace google::protobuf {
class Message;
}

namespace velmora::liveapi {

struct Event {
  // The full message name, such as "rtech.liveapi.PlayerKilled"; for a type the
  // protocol does not know, whatever the type URL named (possibly empty).
  std::string Type;
  // The decoded message; null when the type is unknown. It keeps the schema that
  // decoded it alive.
  std::shared_ptr<const google::protobuf::Message> Message;
  // The message as a JSON-shaped map under the protocol's JSON field names: texts,
  // booleans, int64 for whole numbers, doubles, lists and maps. Fields at their default
  // value are absent, except the four health fields of every player.
  base::Map Data;
  // The bytes of the whole received WebSocket message; empty for the result of a reply.
  std::string Raw;
};

}  // namespace velmora::liveapi
