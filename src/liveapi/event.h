// Event: one decoded message from the game.
//
// Events are plain values: copy freely. Once handed on, an event is shared read-only
// by the latest-message store, the raw event log and the event road.
//
// The decoder names each event twice: Type, the full message name the store and the
// raw log write, and Kind, the EventType the road's consumers switch on, worked out
// once when the frame is decoded. Consumers read the few fields they use through the
// accessors below (IntField, FloatField, TextField, ...), which share one rule for
// every number.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/value.h"

namespace google::protobuf {
class Message;
}

namespace velmora::liveapi {

// The message types the program acts on. Every other message of the protocol, and a
// type the protocol does not know, is Other.
enum class EventType : uint8_t {
  Other,
  Init,
  Response,
  MatchSetup,
  MatchStateEnd,
  GameStateChanged,
  CharacterSelected,
  PlayerConnected,
  PlayerDisconnected,
  PlayerDamaged,
  RevenantForgedShadowDamaged,
  PlayerKilled,
  PlayerDowned,
  PlayerAssist,
  PlayerRevive,
  PlayerRespawnTeam,
  SquadEliminated,
  RingStartClosing,
  RingFinishedClosing,
  InventoryPickUp,
  InventoryDrop,
  InventoryUse,
  PlayerAbilityUsed,
  GrenadeThrown,
  ObserverSwitched,
  AmmoUsed,
  WeaponSwitched,
  PlayerStatChanged,
  PlayerStatusUpdate,
};

// The EventType of a full message name ("rtech.liveapi.PlayerKilled"); Other for any
// name the program does not act on.
EventType EventTypeOf(std::string_view fullName);
// The full message name of a type; "" for Other.
std::string_view EventTypeName(EventType type);

// The data of an event: one JSON-shaped map, made once by the decoder and from then
// on shared read-only, never copied: the latest-message store keeps the very object
// the road reads. It reads as a const base::Map.
class EventData {
 public:
  EventData() = default;
  EventData(base::Map m) : v_(std::make_shared<const base::Value>(std::move(m))) {}

  const base::Map& map() const { return v_ ? v_->AsMap() : empty_map(); }
  operator const base::Map&() const { return map(); }
  // The map as one shared value (null for the empty data of a default event).
  const std::shared_ptr<const base::Value>& shared() const { return v_; }

  bool empty() const { return map().empty(); }
  size_t size() const { return map().size(); }
  base::Map::const_iterator begin() const { return map().begin(); }
  base::Map::const_iterator end() const { return map().end(); }
  base::Map::const_iterator find(std::string_view key) const { return map().find(key); }
  bool contains(std::string_view key) const { return map().contains(key); }
  const base::Value& at(std::string_view key) const { return map().at(std::string(key)); }
  // The member, or a null value when there is none.
  const base::Value& operator[](std::string_view key) const {
    static const base::Value kNull;
    auto it = map().find(key);
    return it == map().end() ? kNull : it->second;
  }
  friend bool operator==(const EventData& a, const base::Map& b) { return a.map() == b; }

 private:
  static const base::Map& empty_map() {
    static const base::Map kEmpty;
    return kEmpty;
  }
  std::shared_ptr<const base::Value> v_;
};

struct Event {
  // The full message name, such as "rtech.liveapi.PlayerKilled"; for a type the
  // protocol does not know, whatever the type URL named (possibly empty).
  std::string Type;
  // What the road switches on. The decoder sets it; an event built by hand leaves it
  // unresolved and kind() then works it out from Type.
  std::optional<EventType> Kind;
  // The decoded message; null when the type is unknown or the decoder was asked to
  // keep only replies (KeptMessages). It keeps the schema that decoded it alive.
  std::shared_ptr<const google::protobuf::Message> Message;
  // The message as a JSON-shaped map under the protocol's JSON field names: texts,
  // booleans, int64 for whole numbers, doubles, lists and maps. Fields at their default
  // value are absent, except the four health fields of every player.
  EventData Data;
  // The bytes of the whole received WebSocket message, viewed, not copied: valid only
  // while the event is being delivered; empty for the result of a reply.
  std::string_view Raw;

  EventType kind() const { return Kind ? *Kind : EventTypeOf(Type); }
};

// ---------------------------------------------------------------------------
// Reading event data. One rule for every number of an event: an integer as it is; a
// 64-bit float truncated toward zero (NaN and values outside the int64 range read as
// the int64 minimum, never an undefined conversion); an unsigned integer when it fits;
// a text, trimmed, read as the integer literal at its start (sign, base prefix,
// digits and underscores between them); a JSON number text read as a base-10
// integer. Anything else, or a missing member, is no integer.

// The integer of a value by the rule above, with whether it was one.
std::pair<int64_t, bool> IntOf(const base::Value* v);
// A number: integers and floats as they are, a JSON number text as it reads; 0 for
// anything else.
double FloatOf(const base::Value* v);

// The member of data, or nullptr.
const base::Value* Field(const base::Map& data, std::string_view key);
// The member as an integer by the rule above; 0 when it is none.
int64_t IntField(const base::Map& data, std::string_view key);
// The member as a number; 0 when it is none.
double FloatField(const base::Map& data, std::string_view key);
// The member when it is a text, else "".
std::string TextField(const base::Map& data, std::string_view key);
// The member when it is a boolean, else false.
bool BoolField(const base::Map& data, std::string_view key);
// The member when it is an object, else nullptr.
const base::Map* ObjectField(const base::Map& data, std::string_view key);
// The member when it is a list, else nullptr.
const base::List* ListField(const base::Map& data, std::string_view key);

}  // namespace velmora::liveapi
