/*
 * Checks the codec from both ends: frames made by the test encoders are decoded and compared with
 * exact data, and requests built by the codec are compared as bytes or decoded back. Apart from
 * the two tests that feed loadSchema their own descriptors, each test builds its own codec through
 * Load. The helpers come in pairs: P, E and pp shape what goes into a frame, while PD, ED and ppd
 * shape what must come out of it. DecodeResponseResult works on Event::Message, so a frame has to
 * be decoded with its message kept before its result can be read.
 */
#include "liveapi/schema.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include "base/assets.h"
#include "base/json.h"
#include "tests/support/fake_game.h"
#include "tests/support/match_generator.h"

namespace velmora::liveapi {
namespace {

using base::List;
using base::Map;
using base::Value;
using testing::EncodeEvent;
using testing::EncodeEventRaw;
using testing::EncodeMessage;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so do
// not compile in a function that returns a Schema. The error text is streamed only when loading
// failed, since error() belongs to the failed state.
Schema Load() {
  auto bytes = base::Asset("proto/events.pb");
  EXPECT_TRUE(bytes.has_value());
  auto s = loadSchema(*bytes);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
  return *s;
}

// Iterating as unsigned char keeps bytes from 0x80 up in the range 128 to 255, so each byte gives
// exactly two digits: 0xca becomes "ca" and 0x08 becomes "08".
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Comparing as JSON text gives a readable difference on failure, but it can hide a difference of
// value type, so tests that care about types compare the maps too. The expected texts list their
// keys in sorted order.
std::string J(const Map& m) { return base::WriteJSON(Value(m)); }

// A player as the game sends it, and as Data carries it (health filled with 0).
Map P(std::string name, int team) { return Map{{"name", Value(name)}, {"teamId", team}}; }
// Sets the four health values unconditionally, so it suits only players that were sent without
// them; a player with real health values needs its expected map written out. The zeros are int64_t
// because decoded data is also compared by value type.
Map PD(std::string name, int team) {
  Map m = P(std::move(name), team);
  for (const char* k : {"currentHealth", "maxHealth", "shieldHealth", "shieldMaxHealth"}) m[k] = int64_t{0};
  return m;
}
// Too large for 32 bits but well inside the int64 range, so a decoded event carries it as an
// int64. Inside a reply's own data the same number appears as the text "1734400000123".
constexpr uint64_t kTS = 1734400000123;

// Adds the two fields that most event messages here share to the fields being encoded. The
// timestamp goes in unsigned, and ED holds the signed form that decoding must give back. The map
// is taken by value, so the caller's copy stays as it was.
Map E(Map fields) {
  fields["timestamp"] = Value(kTS);
  fields["category"] = "cat";
  return fields;
}
// The expected counterpart of E: same time and category, but the timestamp is an int64. Change the
// two together, or the cases built from them stop matching.
Map ED(Map fields) {
  fields["timestamp"] = Value(static_cast<int64_t>(kTS));
  fields["category"] = "cat";
  return fields;
}

// Pins an answer about the embedded protocol, not just that it loads: its descriptors offer no
// camera coordinates. If the asset gains them, this expectation has to change with it.
TEST(Schema, LoadsTheEmbeddedProtocol) {
  Schema s = Load();
  EXPECT_FALSE(s.CameraCoordinatesSupported());
}

// Covers two separate stages of loading. Three 0xff bytes have their continuation bits set, so
// they end inside an unfinished varint and cannot be parsed. The second input parses well but
// holds no file named events.proto, so the lookup fails instead.
TEST(Schema, LoadFailures) {
  auto bad = loadSchema("\xff\xff\xff");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("decode embedded LiveAPI descriptor: ")) << bad.error().Text();
  // A set without events.proto.
  std::string any_only;
  {
    // field 1 of FileDescriptorSet: one FileDescriptorProto with only a name.
    std::string file = "\x0a\x09other.pro";
    // The length is written as one byte, which is a complete varint only below 128. Here the inner
    // file is 11 bytes: a tag, a length of 9 and the nine characters of the name.
    any_only = "\x0a" + std::string(1, static_cast<char>(file.size())) + file;
  }
  auto missing = loadSchema(any_only);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "find events.proto in embedded LiveAPI descriptor set: not found");
}

// The descriptor set is taken apart with the protobuf runtime's own FileDescriptorSet class, so
// this test gets the single file without going through the codec it is checking.
TEST(Schema, LoadsASingleFileDescriptor) {
  // One FileDescriptorProto of events.proto alone; its import comes from the runtime.
  auto set_bytes = base::Asset("proto/events.pb");
  google::protobuf::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromArray(set_bytes->data(), static_cast<int>(set_bytes->size())));
  std::string file;
  for (const auto& f : set.file())
    if (f.name() == "events.proto") file = f.SerializeAsString();
  // Without this check, an asset lacking events.proto would send an empty string to loadSchema,
  // and the failure would point at the loader rather than at the asset.
  ASSERT_FALSE(file.empty());
  auto s = loadSchema(file);
  ASSERT_TRUE(s) << s.error().Text();
  // Loading alone would not prove that the imported type was linked correctly. Decoding an event
  // goes through the envelope's Any, and the reply below has a second Any in its result, which
  // must be resolved as well.
  auto ev = s->DecodeEvent(*EncodeEvent("GameStateChanged", Map{{"state", "Playing"}}));
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(J(ev->Data), R"({"state":"Playing"})");
  auto resp = s->DecodeEvent(*testing::EncodeResponse(true, "CustomMatch_LobbyPlayers", Map{{"playerToken", "t"}}));
  ASSERT_TRUE(resp) << resp.error().Text();

  // A file whose import cannot be found does not load.
  google::protobuf::FileDescriptorProto broken;
  // The name has to be the one the loader looks for. With another name the lookup would fail
  // first, and the unresolved import would never be reached.
  broken.set_name("events.proto");
  broken.add_dependency("missing.proto");
  auto bad = loadSchema(broken.SerializeAsString());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("load embedded LiveAPI descriptor: ")) << bad.error().Text();
}

// One row of the decoding table: type is the message name without the "rtech.liveapi." prefix,
// which the loop adds for its check; in is what the encoder gets, and want is the exact Data,
// value types included.
struct DecodeCase {
  std::string type;
  Map in;
  Map want;
};

// The table fixes how Data differs from what was sent: zero numbers, false flags and empty lists
// disappear, floats without a fraction become int64, and players in match events get the health
// values they lack. A new event type needs a row here with both sides written out.
TEST(Schema, DecodesEveryEventType) {
  Schema s = Load();
  // Has the optional parts of a player filled in, including a nested position, and stands for the
  // observer in the ObserverSwitched case.
  Map fullPlayerIn{{"name", "Ash"},          {"teamId", 3},        {"pos", Map{{"x", 1.5}, {"y", -2.0}, {"z", 0.0}}},
                   {"currentHealth", 100},   {"maxHealth", 100},   {"shieldHealth", 0},
                   {"shieldMaxHealth", 75},  {"nucleusHash", "nh"}, {"hardwareName", "PC"},
                   {"teamName", "Team 3"},   {"squadIndex", 1},    {"character", "Wraith"},
                   {"skin", "Default"}};
  // Traced from the input: x stays the double 1.5, y goes from -2.0 to the int64 -2, and z, being
  // 0.0, is left out. shieldHealth is also 0 but stays, because a missing health value is put back
  // as 0. PD cannot build this map, since it would overwrite the health of 100.
  Map fullPlayerOut{{"name", "Ash"},          {"teamId", int64_t{3}}, {"pos", Map{{"x", 1.5}, {"y", int64_t{-2}}}},
                    {"currentHealth", int64_t{100}}, {"maxHealth", int64_t{100}}, {"shieldHealth", int64_t{0}},
                    {"shieldMaxHealth", int64_t{75}}, {"nucleusHash", "nh"}, {"hardwareName", "PC"},
                    {"teamName", "Team 3"}, {"squadIndex", int64_t{1}}, {"character", "Wraith"},
                    {"skin", "Default"}};
  // extraData is a plain text in an item, whereas the InventoryDrop case carries a list of texts
  // under the same name. The two must not be merged into one shape.
  Map item{{"quantity", 2}, {"item", "Med Kit"}, {"extraData", "x"}};
  Map itemD{{"quantity", int64_t{2}}, {"item", "Med Kit"}, {"extraData", "x"}};
  // Mixes fractional and whole coordinates on purpose: 10.25 and -3.5 stay doubles, while 20.0
  // must come out as the int64 20. Ring and care package cases share it.
  Map vec{{"x", 10.25}, {"y", 20.0}, {"z", -3.5}};
  Map vecD{{"x", 10.25}, {"y", int64_t{20}}, {"z", -3.5}};
  // Adds the acting player to an event's fields, so a row wraps E in pp and ED in ppd. Both
  // lambdas work on a copy of the map they are given.
  auto pp = [](Map extra) {
    extra["player"] = Value(P("A", 1));
    return extra;
  };
  auto ppd = [](Map extra) {
    extra["player"] = Value(PD("A", 1));
    return extra;
  };
  // Some rows carry a rule of their own. Init sends major_num and build_stamp, yet Data has
  // majorNum and buildStamp. MatchSetup drops anonymousMode because it is false and equipment
  // because the list is empty. The players of CustomMatch_LobbyPlayers get no health values,
  // unlike those in match events. Rows that skip E and ED expect no category; the pause
  // notification sets its own timestamp.
  std::vector<DecodeCase> cases = {
      {"Datacenter", E({{"name", "tokyo"}}), ED({{"name", "tokyo"}})},
      {"Init",
       E({{"gameVersion", "v1"}, {"apiVersion", Map{{"major_num", 2}, {"minorNum", 1}, {"build_stamp", 7}, {"revision", "r"}}},
          {"platform", "PC"}, {"name", "obs"}}),
       ED({{"gameVersion", "v1"},
           {"apiVersion", Map{{"majorNum", int64_t{2}}, {"minorNum", int64_t{1}}, {"buildStamp", int64_t{7}}, {"revision", "r"}}},
           {"platform", "PC"}, {"name", "obs"}})},
      {"ObserverSwitched", E({{"observer", fullPlayerIn}, {"target", P("B", 2)}, {"targetTeam", List{P("B", 2), P("C", 2)}}}),
       ED({{"observer", fullPlayerOut}, {"target", PD("B", 2)}, {"targetTeam", List{PD("B", 2), PD("C", 2)}}})},
      {"ObserverAnnotation", E({{"annotationSerial", -4}}), ED({{"annotationSerial", int64_t{-4}}})},
      {"MatchSetup",
       E({{"map", "mp_rr_tropic_island_mu2"}, {"playlistName", "ranked"}, {"playlistDesc", "d"},
          {"datacenter", Map{{"timestamp", 5}, {"name", "dc"}}}, {"aimAssistOn", true}, {"anonymousMode", false},
          {"serverId", "srv-1"}, {"startingLoadout", Map{{"weapons", List{item}}, {"equipment", List{}}}}}),
       ED({{"map", "mp_rr_tropic_island_mu2"}, {"playlistName", "ranked"}, {"playlistDesc", "d"},
           {"datacenter", Map{{"timestamp", int64_t{5}}, {"name", "dc"}}}, {"aimAssistOn", true},
           {"serverId", "srv-1"}, {"startingLoadout", Map{{"weapons", List{itemD}}}}})},
      {"GameStateChanged", E({{"state", "Playing"}}), ED({{"state", "Playing"}})},
      {"CharacterSelected", pp(E({})), ppd(ED({}))},
      {"MatchStateEnd", E({{"state", "WinnerDetermined"}, {"winners", List{P("A", 1)}}}),
       ED({{"state", "WinnerDetermined"}, {"winners", List{PD("A", 1)}}})},
      {"RingStartClosing",
       E({{"stage", 2}, {"center", vec}, {"currentRadius", 1200.0}, {"endRadius", 1200.5}, {"shrinkDuration", 0.1}}),
       ED({{"stage", int64_t{2}}, {"center", vecD}, {"currentRadius", int64_t{1200}}, {"endRadius", 1200.5},
           {"shrinkDuration", 0.1}})},
      {"RingFinishedClosing", E({{"stage", 2}, {"center", vec}, {"currentRadius", 900.0}, {"shrinkDuration", 45.0}}),
       ED({{"stage", int64_t{2}}, {"center", vecD}, {"currentRadius", int64_t{900}}, {"shrinkDuration", int64_t{45}}})},
      {"PlayerConnected", pp(E({})), ppd(ED({}))},
      {"PlayerDisconnected", pp(E({{"canReconnect", true}, {"isAlive", false}})), ppd(ED({{"canReconnect", true}}))},
      {"PlayerStatChanged", pp(E({{"statName", "kills"}, {"newValue", 3}})),
       ppd(ED({{"statName", "kills"}, {"newValue", int64_t{3}}}))},
      {"PlayerUpgradeTierChanged", pp(E({{"level", 2}})), ppd(ED({{"level", int64_t{2}}}))},
      {"PlayerDamaged",
       E({{"attacker", P("A", 1)}, {"victim", P("B", 2)}, {"weapon", "R-301"}, {"damageInflicted", 17}}),
       ED({{"attacker", PD("A", 1)}, {"victim", PD("B", 2)}, {"weapon", "R-301"}, {"damageInflicted", int64_t{17}}})},
      {"PlayerKilled",
       E({{"attacker", P("A", 1)}, {"victim", P("B", 2)}, {"awardedTo", P("A", 1)}, {"weapon", "Wingman"}}),
       ED({{"attacker", PD("A", 1)}, {"victim", PD("B", 2)}, {"awardedTo", PD("A", 1)}, {"weapon", "Wingman"}})},
      {"PlayerDowned", E({{"attacker", P("A", 1)}, {"victim", P("B", 2)}, {"weapon", "Flatline"}}),
       ED({{"attacker", PD("A", 1)}, {"victim", PD("B", 2)}, {"weapon", "Flatline"}})},
      {"PlayerAssist", E({{"assistant", P("A", 1)}, {"victim", P("B", 2)}, {"weapon", "Flatline"}}),
       ED({{"assistant", PD("A", 1)}, {"victim", PD("B", 2)}, {"weapon", "Flatline"}})},
      {"SquadEliminated", E({{"players", List{P("B", 2), P("C", 2)}}, {"placement", 20}}),
       ED({{"players", List{PD("B", 2), PD("C", 2)}}, {"placement", int64_t{20}}})},
      {"PlayerUltimateCharged", pp(E({{"linkedEntity", "ult"}})), ppd(ED({{"linkedEntity", "ult"}}))},
      {"GibraltarShieldAbsorbed", E({{"attacker", P("A", 1)}, {"victim", P("B", 2)}, {"damageInflicted", 9}}),
       ED({{"attacker", PD("A", 1)}, {"victim", PD("B", 2)}, {"damageInflicted", int64_t{9}}})},
      {"RevenantForgedShadowDamaged", E({{"attacker", P("A", 1)}, {"victim", P("B", 2)}, {"damageInflicted", 9}}),
       ED({{"attacker", PD("A", 1)}, {"victim", PD("B", 2)}, {"damageInflicted", int64_t{9}}})},
      {"PlayerRespawnTeam", pp(E({{"respawned", "B, C"}, {"respawnedTeammates", List{P("B", 1)}}})),
       ppd(ED({{"respawned", "B, C"}, {"respawnedTeammates", List{PD("B", 1)}}}))},
      {"PlayerRevive", pp(E({{"revived", P("B", 1)}})), ppd(ED({{"revived", PD("B", 1)}}))},
      {"ArenasItemSelected", pp(E({{"item", "ammo"}, {"quantity", 3}})), ppd(ED({{"item", "ammo"}, {"quantity", int64_t{3}}}))},
      {"ArenasItemDeselected", pp(E({{"item", "ammo"}, {"quantity", 3}})), ppd(ED({{"item", "ammo"}, {"quantity", int64_t{3}}}))},
      {"InventoryPickUp", pp(E({{"item", "Shield Cell"}, {"quantity", 2}})),
       ppd(ED({{"item", "Shield Cell"}, {"quantity", int64_t{2}}}))},
      {"InventoryDrop", pp(E({{"item", "Shield Cell"}, {"quantity", 1}, {"extraData", List{"a", "b"}}})),
       ppd(ED({{"item", "Shield Cell"}, {"quantity", int64_t{1}}, {"extraData", List{"a", "b"}}}))},
      {"InventoryUse", pp(E({{"item", "Syringe"}, {"quantity", 1}})), ppd(ED({{"item", "Syringe"}, {"quantity", int64_t{1}}}))},
      {"BannerCollected", pp(E({{"collected", P("B", 1)}})), ppd(ED({{"collected", PD("B", 1)}}))},
      {"PlayerAbilityUsed", pp(E({{"linkedEntity", "tac"}})), ppd(ED({{"linkedEntity", "tac"}}))},
      {"LegendUpgradeSelected", pp(E({{"upgradeName", "u"}, {"upgradeDesc", "d"}, {"level", 2}})),
       ppd(ED({{"upgradeName", "u"}, {"upgradeDesc", "d"}, {"level", int64_t{2}}}))},
      {"ZiplineUsed", pp(E({{"linkedEntity", "zip"}})), ppd(ED({{"linkedEntity", "zip"}}))},
      {"GrenadeThrown", pp(E({{"linkedEntity", "frag"}})), ppd(ED({{"linkedEntity", "frag"}}))},
      {"BlackMarketAction", pp(E({{"item", "bat"}})), ppd(ED({{"item", "bat"}}))},
      {"WraithPortal", pp(E({})), ppd(ED({}))},
      {"WarpGateUsed", pp(E({})), ppd(ED({}))},
      {"AmmoUsed", pp(E({{"ammoType", "light"}, {"amountUsed", 5}, {"oldAmmoCount", 60}, {"newAmmoCount", 55}})),
       ppd(ED({{"ammoType", "light"}, {"amountUsed", int64_t{5}}, {"oldAmmoCount", int64_t{60}}, {"newAmmoCount", int64_t{55}}}))},
      {"WeaponSwitched", pp(E({{"oldWeapon", "a"}, {"newWeapon", "b"}})), ppd(ED({{"oldWeapon", "a"}, {"newWeapon", "b"}}))},
      {"CarePackageLaunched", E({{"packageId", 7}, {"position", vec}, {"contents", List{"Kraber", "Gold Armor"}}}),
       ED({{"packageId", int64_t{7}}, {"position", vecD}, {"contents", List{"Kraber", "Gold Armor"}}})},
      {"CarePackageLanded", E({{"packageId", 7}, {"position", vec}}), ED({{"packageId", int64_t{7}}, {"position", vecD}})},
      {"CarePackageOpened", pp(E({{"packageId", 7}, {"position", vec}})),
       ppd(ED({{"packageId", int64_t{7}}, {"position", vecD}}))},
      {"RespawnFromDeathbox", pp(E({{"inventory", List{item}}, {"respawnedTeammates", List{P("B", 1)}}})),
       ppd(ED({{"inventory", List{itemD}}, {"respawnedTeammates", List{PD("B", 1)}}}))},
      {"PauseStateChangeNotification",
       Map{{"timestamp", Value(kTS)}, {"isPausing", true}, {"timeLeft", Value(uint64_t{30})}, {"message", "paused"}},
       Map{{"timestamp", Value(static_cast<int64_t>(kTS))}, {"isPausing", true}, {"timeLeft", int64_t{30}}, {"message", "paused"}}},
      {"CustomMatch_LobbyPlayers",
       Map{{"playerToken", "tok"}, {"players", List{Map{{"name", "A"}, {"teamId", 2}, {"nucleusHash", "n"}, {"hardwareName", "PC"}}}},
           {"teams", List{Map{{"id", 2}, {"name", "T2"}, {"spawnPoint", -1}}}}},
       Map{{"playerToken", "tok"},
           {"players", List{Map{{"name", "A"}, {"teamId", int64_t{2}}, {"nucleusHash", "n"}, {"hardwareName", "PC"}}}},
           {"teams", List{Map{{"id", int64_t{2}}, {"name", "T2"}, {"spawnPoint", int64_t{-1}}}}}}},
      {"CustomMatch_LegendBanStatus", Map{{"legends", List{Map{{"name", "Wraith"}, {"reference", "wraith"}, {"banned", true}}}}},
       Map{{"legends", List{Map{{"name", "Wraith"}, {"reference", "wraith"}, {"banned", true}}}}}},
      {"CustomMatch_SetSettings", Map{{"playlistName", "pl"}, {"adminChat", true}, {"anonMode", false}},
       Map{{"playlistName", "pl"}, {"adminChat", true}}},
      {"RequestStatus", Map{{"status", "ok"}}, Map{{"status", "ok"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The encoder returns a result of its own, so a mistake in a row's input stops here with the
    // encoder's error and is not taken for a decoding failure.
    auto bytes = EncodeEvent(c.type, c.in);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    auto ev = s.DecodeEvent(*bytes);
    ASSERT_TRUE(ev) << ev.error().Text();
    EXPECT_EQ(ev->Type, "rtech.liveapi." + c.type);
    // Compared first as text, whose difference is easy to read. The map comparison after it also
    // catches a number of the right value but the wrong type.
    EXPECT_EQ(J(ev->Data), J(c.want));
    EXPECT_TRUE(ev->Data == c.want);  // same value types, not only the same JSON
    // Raw holds the whole envelope as received, not just the bytes of the message inside it.
    EXPECT_EQ(ev->Raw, *bytes);
    // DecodeEvent was called with its default, which keeps each known message. Asserted, not
    // merely expected, because the next line dereferences it.
    ASSERT_TRUE(ev->Message);
    EXPECT_EQ(ev->Message->GetDescriptor()->full_name(), ev->Type);
  }
}

// A float is first written as the shortest decimal that reads back as the same 32-bit value, and
// that decimal decides the result. So 0.1 comes out as 0.1, not 0.10000000149, and 123456792 comes
// out as 123456790, because 1.2345679e8 already identifies that float. Whole values become int64
// when they fit: 1200.0 does, while 1e20 is beyond the range and stays a double. The three
// non-finite values are texts.
TEST(Schema, NumbersFollowTheJSONMapping) {
  Schema s = Load();
  struct NumCase {
    Value in;
    Value want;
  };
  // currentRadius is a float: the shortest decimal of the 32-bit value is what counts.
  std::vector<NumCase> cases = {
      {1200.0, int64_t{1200}},      {1200.5, 1200.5},         {0.1, 0.1},
      {-0.5, -0.5},                 {123456792.0, int64_t{123456790}},
      {1e20, 1e20},                 {3e-7, 3e-7},             {"NaN", "NaN"},
      {"Infinity", "Infinity"},     {"-Infinity", "-Infinity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::WriteJSON(c.in));
    auto bytes = EncodeEvent("RingStartClosing", Map{{"currentRadius", c.in}});
    ASSERT_TRUE(bytes);
    auto ev = s.DecodeEvent(*bytes);
    ASSERT_TRUE(ev) << ev.error().Text();
    // A dropped field would make the lookups below fail without a clear message, so its presence
    // is asserted first.
    ASSERT_TRUE(ev->Data.contains("currentRadius"));
    EXPECT_TRUE(ev->Data.at("currentRadius") == c.want) << base::WriteJSON(ev->Data.at("currentRadius"));
  }
  // A uint64 above the int64 range stays a text; at the edge it is an int64.
  auto big = s.DecodeEvent(*EncodeEvent("Datacenter", Map{{"timestamp", Value(uint64_t{18446744073709551615ull})}}));
  ASSERT_TRUE(big);
  // 18446744073709551615 is 2^64 - 1, about twice the int64 maximum. Keeping it as a text loses no
  // digit, where a double would round it to 2^64.
  EXPECT_TRUE(big->Data.at("timestamp") == Value("18446744073709551615"));
  auto edge = s.DecodeEvent(*EncodeEvent("Datacenter", Map{{"timestamp", Value(uint64_t{9223372036854775807ull})}}));
  ASSERT_TRUE(edge);
  // 2^63 - 1 is the last value that becomes an int64. A detour through double would show up here,
  // since rounding turns it into 2^63.
  EXPECT_TRUE(edge->Data.at("timestamp") == Value(int64_t{9223372036854775807}));
}

// Separates three outcomes: an unknown type is a usable event, a damaged frame is an error naming
// the message that failed to decode, and a message that decodes but has no JSON form is an error
// of the conversion.
TEST(Schema, UnknownAndBrokenMessages) {
  Schema s = Load();
  // A type the protocol does not know is an event of that type, not an error.
  std::string raw = EncodeEventRaw("type.googleapis.com/rtech.liveapi.FutureEvent", "\x0a\x01");
  // The type name is the part of the URL after the slash. The two value bytes 0a and 01 are not a
  // complete message, which does not matter: for an unknown type they are copied as hex and never
  // parsed.
  auto unk = s.DecodeEvent(raw);
  ASSERT_TRUE(unk) << unk.error().Text();
  EXPECT_EQ(unk->Type, "rtech.liveapi.FutureEvent");
  EXPECT_FALSE(unk->Message);
  EXPECT_EQ(J(unk->Data), R"({"raw_data":"0a01","type":"rtech.liveapi.FutureEvent"})");
  EXPECT_EQ(unk->Raw, raw);

  // Without a slash the whole URL is the name; an empty URL gives an empty name.
  auto bare = s.DecodeEvent(EncodeEventRaw("rtech.liveapi.GameStateChanged", *EncodeMessage("GameStateChanged", Map{{"state", "x"}})));
  // The known type is found although the URL has no slash, so the state is decoded as usual
  // instead of ending up as raw_data.
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Type, "rtech.liveapi.GameStateChanged");
  EXPECT_EQ(J(bare->Data), R"({"state":"x"})");
  auto empty = s.DecodeEvent(EncodeEventRaw("", "\x01\x02"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Type, "");
  EXPECT_EQ(J(empty->Data), R"({"raw_data":"0102","type":""})");

  // error is only the beginning of the expected text. What follows the prefix gives the detail and
  // is not pinned here.
  struct Bad {
    std::string bytes;
    std::string error;
  };
  std::string good = *EncodeEvent("PlayerKilled", E({{"weapon", "Kraber"}}));
  // An empty frame is a valid envelope with nothing set, so it fails for its missing gameMessage
  // and not as undecodable. Inputs with zero bytes pass an explicit length, because a string built
  // from a plain literal stops at the first zero. In the PlayerKilled row the literal is split so
  // that "ab" is not read as part of the hex escape; its field claims five bytes and has two.
  std::vector<Bad> bad = {
      {good.substr(0, good.size() - 3), "decode LiveAPIEvent: "},
      {"", "LiveAPIEvent has no gameMessage"},
      {std::string("\x0d\x01\x00\x00\x00", 5), "LiveAPIEvent has no gameMessage"},  // only event_size
      {"\xff\xff", "decode LiveAPIEvent: "},
      {EncodeEventRaw("type.googleapis.com/rtech.liveapi.PlayerKilled", "\x32\x05" "ab"),
       "decode rtech.liveapi.PlayerKilled: "},
      // Invalid UTF-8 in a string field.
      {EncodeEventRaw("type.googleapis.com/rtech.liveapi.GameStateChanged", "\x1a\x02\xff\xfe"),
       "decode rtech.liveapi.GameStateChanged: "},
      // A reply whose result names an unknown type cannot be written as JSON.
      {EncodeEventRaw("type.googleapis.com/rtech.liveapi.Response",
                      std::string("\x12\x0a\x0a\x08rtech.Xy", 12)),
       "convert rtech.liveapi.Response to JSON data: "},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.error);
    auto ev = s.DecodeEvent(b.bytes);
    ASSERT_FALSE(ev);
    EXPECT_TRUE(ev.error().Text().starts_with(b.error)) << ev.error().Text();
  }
}

// Looks at a reply's result in two ways: as part of the reply's Data, where it sits under "result"
// with an "@type" key, and unpacked by DecodeResponseResult, where it is an event of its own with
// the type in Type.
TEST(Schema, ResponsesCarryTheirResult) {
  Schema s = Load();
  auto bytes = testing::EncodeResponse(
      true, "rtech.liveapi.CustomMatch_LobbyPlayers",
      Map{{"playerToken", "tok"}, {"players", List{Map{{"name", "A"}, {"teamId", 2}}}}});
  ASSERT_TRUE(bytes);
  auto ev = s.DecodeEvent(*bytes);
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(ev->Type, "rtech.liveapi.Response");
  EXPECT_EQ(J(ev->Data),
            R"({"result":{"@type":"type.googleapis.com/rtech.liveapi.CustomMatch_LobbyPlayers","playerToken":"tok","players":[{"name":"A","teamId":2}]},"success":true})");
  auto res = s.DecodeResponseResult(*ev->Message);
  EXPECT_TRUE(res.Present);
  ASSERT_FALSE(res.Err);
  EXPECT_EQ(res.Result.Type, "rtech.liveapi.CustomMatch_LobbyPlayers");
  // The result did not arrive as a frame of its own, so there are no raw bytes to give. Code that
  // logs or replays frames has to use the reply's Raw.
  EXPECT_EQ(res.Result.Raw, "");
  EXPECT_EQ(J(res.Result.Data), R"({"playerToken":"tok","players":[{"name":"A","teamId":2}]})");

  // Inside the reply's own data the result is not normalised: 64-bit fields stay texts
  // and players get no health values; the separately unpacked result is normalised.
  auto kill = testing::EncodeResponse(true, "PlayerKilled", E({{"victim", P("B", 2)}}));
  auto kev = s.DecodeEvent(*kill);
  ASSERT_TRUE(kev) << kev.error().Text();
  EXPECT_EQ(J(kev->Data.at("result").AsMap()),
            R"({"@type":"type.googleapis.com/rtech.liveapi.PlayerKilled","category":"cat","timestamp":"1734400000123","victim":{"name":"B","teamId":2}})");
  auto kres = s.DecodeResponseResult(*kev->Message);
  ASSERT_TRUE(kres.Present && !kres.Err);
  // The map comparison checks what the text above cannot: the timestamp is now an int64, no longer
  // a text, and the victim has gained four zero health values.
  EXPECT_TRUE(kres.Result.Data == ED({{"victim", PD("B", 2)}}));

  // A reply without result, and a message that is not a reply.
  auto none = s.DecodeEvent(*testing::EncodeResponse(true, "", {}));
  // An empty type name makes the encoder leave the result out. The reply still decodes normally,
  // and success is then the one key in its data.
  ASSERT_TRUE(none);
  EXPECT_EQ(J(none->Data), R"({"success":true})");
  EXPECT_FALSE(s.DecodeResponseResult(*none->Message).Present);
  auto other = s.DecodeEvent(*EncodeEvent("GameStateChanged", Map{{"state", "x"}}));
  EXPECT_FALSE(s.DecodeResponseResult(*other->Message).Present);

  // A result of unknown type cannot be unpacked into Data, but the result alone can.
  auto unk = s.DecodeEvent(EncodeEventRaw("type.googleapis.com/rtech.liveapi.Response", std::string("\x12\x00", 2)));
  // The two bytes set the result field to an Any of length zero. Set but empty differs from not
  // set: Data has an empty "result" map here and no such key in the reply above.
  ASSERT_TRUE(unk) << unk.error().Text();
  EXPECT_EQ(J(unk->Data), R"({"result":{}})");
  auto ures = s.DecodeResponseResult(*unk->Message);
  // Present tells that the field was set, not that it names a type, so a caller has to be ready
  // for a result whose Type is empty.
  EXPECT_TRUE(ures.Present);
  EXPECT_EQ(ures.Result.Type, "");
}

// Decoding that keeps only the replies' messages gives the same events and the same
// errors, frame after frame on one thread, whatever came before (a frame larger than
// the decoder's reused memory, a broken one).
TEST(Schema, KeepingOnlyRepliesGivesTheSameEvents) {
  // Each frame is decoded twice in a row, once keeping its message and once on the reused memory,
  // and the outcomes are compared. The order of the frames matters: it shows whether something
  // left from one frame leaks into the next.
  Schema s = Load();
  std::vector<std::string> frames;
  for (const auto& ev : testing::GenerateMatch().Events) frames.push_back(*EncodeEvent(ev.Type, ev.Fields));
  List many;
  // Four thousand players make a frame far larger than an ordinary event. It appears both as an
  // event and inside a reply, so the reused memory and the kept message each meet a large one.
  for (int i = 0; i < 4000; ++i) many.push_back(Map{{"name", "player " + std::to_string(i)}, {"teamId", i % 20}});
  // The attacker in the PlayerKilled frame has two of its four health values, so filling in the
  // others is compared for a partly complete player as well. The later entries fail at different
  // points: in the inner message, in the conversion to JSON and in the envelope.
  std::vector<std::string> odd = {
      *EncodeEvent("CustomMatch_LobbyPlayers", Map{{"playerToken", "t"}, {"players", many}}),
      *EncodeEvent("PlayerKilled", E({{"attacker", Map{{"name", "A"}, {"currentHealth", 5}, {"shieldMaxHealth", 75}}},
                                      {"victim", P("B", 2)}})),
      *testing::EncodeResponse(true, "PlayerKilled", E({{"victim", P("B", 2)}})),
      *testing::EncodeResponse(true, "rtech.liveapi.CustomMatch_LobbyPlayers", Map{{"players", many}}),
      *testing::EncodeResponse(true, "", {}),
      EncodeEventRaw("type.googleapis.com/rtech.liveapi.FutureEvent", "\x0a\x01"),
      EncodeEventRaw("type.googleapis.com/rtech.liveapi.GameStateChanged", "\x1a\x02\xff\xfe"),
      EncodeEventRaw("type.googleapis.com/rtech.liveapi.PlayerKilled", "\x32\x05" "ab"),
      EncodeEventRaw("type.googleapis.com/rtech.liveapi.Response", std::string("\x12\x0a\x0a\x08rtech.Xy", 12)),
      "\xff\xff",
      "",
  };
  // The odd frames spread among the match's.
  for (size_t i = 0; i < odd.size(); ++i) frames.insert(frames.begin() + static_cast<ptrdiff_t>(i * 997 % frames.size()), odd[i]);
  // The odd frames come a second time, one straight after another, so large, small and broken ones
  // follow each other without match events between them.
  frames.insert(frames.end(), odd.begin(), odd.end());
  for (const auto& bytes : frames) {
    auto every = s.DecodeEvent(bytes);
    auto replies = s.DecodeEvent(bytes, KeptMessages::Replies);
    // Asserted because the rest of the loop reads both results in the same state; if just one had
    // failed, reading the other's error or value would be invalid.
    ASSERT_EQ(every.has_value(), replies.has_value());
    // A refused frame has no event to compare, so the error texts must agree and the loop moves
    // on.
    if (!every) {
      EXPECT_EQ(replies.error().Text(), every.error().Text());
      continue;
    }
    SCOPED_TRACE(every->Type);
    EXPECT_EQ(replies->Type, every->Type);
    EXPECT_EQ(replies->kind(), every->kind());
    EXPECT_EQ(replies->Raw, every->Raw);
    EXPECT_TRUE(replies->Data == every->Data.map());
    // Ties the presence of the message to the kind of event in both directions: a reply must keep
    // its message, and any other event must have none. Replies without a result count as replies
    // too.
    EXPECT_EQ(bool(replies->Message), every->kind() == EventType::Response);
    if (replies->Message)
      EXPECT_EQ(replies->Message->SerializeAsString(), every->Message->SerializeAsString());
  }
}

// Tests the limit from both sides, on two shapes of nesting. The envelope is level 1, its Any
// level 2 and the reply level 3, so the first Any in the result is at level 4.
TEST(Schema, NestingIsBoundedAndDeeperFramesAreRefused) {
  Schema s = Load();
  // Each Any nested in the reply's result adds a level (the reply is at level 3), and
  // with replies between, a reply and an Any do.
  struct Case {
    // The number of Anys on the path from the outer reply's result down to the innermost one,
    // which is empty. It is not the depth of the frame, which also counts the messages around and
    // between them.
    int levels;
    bool replies;
    bool ok;
  };
  // Without replies between, the depth is 3 + levels: 29 gives 32 and passes, 30 gives 33 and is
  // refused. With replies it is 2 + 2 * levels: 15 gives 32 and 16 gives 34. That second shape
  // meets the limit exactly only while kMaxMessageDepth is even. The two frames of 21000 levels
  // must get the same plain error, although following them by recursion could use up the stack.
  const std::vector<Case> cases = {
      {1, false, true},
      {kMaxMessageDepth - 3, false, true},   // exactly at the limit
      {kMaxMessageDepth - 2, false, false},  // one level beyond
      {(kMaxMessageDepth - 2) / 2, true, true},
      {(kMaxMessageDepth - 2) / 2 + 1, true, false},
      {21000, false, false},  // about 500 KB
      {21000, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} levels, replies between: {}", c.levels, c.replies));
    std::string frame = testing::EncodeNestedEvent(c.levels, c.replies);
    auto ev = s.DecodeEvent(frame);
    if (!c.ok) {
      ASSERT_FALSE(ev);
      // The rows are computed from kMaxMessageDepth, but the 32 in this text is written out, as it
      // is near the end of the test. Changing the constant means changing both texts.
      EXPECT_EQ(ev.error().Text(), "decode LiveAPIEvent: messages nested deeper than 32 levels");
      continue;
    }
    ASSERT_TRUE(ev) << ev.error().Text();
    EXPECT_EQ(ev->Type, "rtech.liveapi.Response");
    // The data nests as the frame does, down to the empty innermost Any.
    const Map* m = &ev->Data.at("result").AsMap();
    // Starts at 1 because m already points at the first Any, so a case with one level skips the
    // loop. A reply written inside an Any has its fields beside "@type", so the way down is
    // "result". An Any inside an Any has a special JSON form that puts its content under "value".
    for (int i = 1; i < c.levels; ++i) {
      if (c.replies) {
        ASSERT_EQ(m->at("@type"), Value("type.googleapis.com/rtech.liveapi.Response"));
        m = &m->at("result").AsMap();
      } else {
        ASSERT_EQ(m->at("@type"), Value("type.googleapis.com/google.protobuf.Any"));
        m = &m->at("value").AsMap();
      }
    }
    // The innermost Any names no type and has no content, and its JSON form is an empty map.
    EXPECT_TRUE(m->empty()) << J(*m);
    // A frame that passed the depth check must also have a result that can be unpacked, including
    // the one that sits exactly at the limit.
    auto res = s.DecodeResponseResult(*ev->Message);
    EXPECT_TRUE(res.Present);
    EXPECT_FALSE(res.Err) << res.Err->Text();
  }
  // The same bound holds for a single message read on its own.
  auto data = s.MessageData("rtech.liveapi.LiveAPIEvent", testing::EncodeNestedEvent(kMaxMessageDepth - 2));
  // Counting starts at the message handed in. That is the envelope here, so 30 nested Anys are
  // again one too many and 29 fit. The error comes without the "decode LiveAPIEvent: " prefix that
  // DecodeEvent puts in front.
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().Text(), "messages nested deeper than 32 levels");
  EXPECT_TRUE(s.MessageData("rtech.liveapi.LiveAPIEvent", testing::EncodeNestedEvent(kMaxMessageDepth - 3)));
}

// Reads built requests back through the JSON mapping. An action's name changes on the way:
// customMatch_CreateLobby is the name for building and customMatchCreateLobby the key in the data,
// so the one cannot be used to look up the other.
TEST(Schema, MessageData) {
  Schema s = Load();
  auto req = s.BuildRequest("customMatch_CreateLobby", {});
  ASSERT_TRUE(req);
  auto data = s.MessageData("rtech.liveapi.Request", *req);
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(J(*data), R"({"customMatchCreateLobby":{},"withAck":true})");
  auto missing = s.MessageData("rtech.liveapi.Nope", "");
  // The name is looked up before the bytes matter: empty bytes would be a valid message of a known
  // type, so this error can only come from the name.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "message descriptor rtech.liveapi.Nope is missing");
  auto cam = s.BuildRequest("changeCam", Map{{"poi", "UNSPECIFIED"}});
  ASSERT_TRUE(cam);
  // A oneof member set to its default value is still written.
  EXPECT_EQ(J(*s.MessageData("rtech.liveapi.Request", *cam)), R"({"changeCam":{"poi":"UNSPECIFIED"},"withAck":true})");
}

// Pins the exact encoding of a request, not just its meaning. The rows share the start 0801, which
// is withAck set to true, and the action message follows with its own tag and length.
TEST(Schema, BuildRequestBytes) {
  Schema s = Load();
  // hex is the whole request in lower case, as Hex writes it. Some rows split it into adjacent
  // literals for reading; the compiler joins them.
  struct ByteCase {
    std::string action;
    Map fields;
    std::string hex;
  };
  // In the chat row, 9201 is the action's tag, 04 its length, and 0a02676c the text field with the
  // two letters "gl". A team id of 4 gives the same bytes as a Number, a double or a uint64. With
  // isReady false the action has length 00: the default value is not written, yet the action
  // itself still is. The preTimer of 1.5 is stored as a 32-bit float, low byte first.
  std::vector<ByteCase> cases = {
      {"customMatch_CreateLobby", {}, "08015200"},
      {"customMatch_SendChat", Map{{"text", "gl"}}, "0801920104" "0a02676c"},
      {"changeCam", Map{{"poi", "KILL_LEADER"}}, "0801220208" "03"},
      {"changeCam", Map{{"poi", 5}}, "0801220208" "05"},
      {"changeCam", Map{{"name", "Ash"}}, "080122051203417368"},
      {"customMatch_SetLegendBan", Map{{"legendRefs", List{"wraith", "bangalore"}}},
       "0801ca0113" "0a06777261697468" "0a0962616e67616c6f7265"},
      {"customMatch_SetTeam", Map{{"teamId", base::Number{"4"}}}, "08017a020804"},
      {"customMatch_SetTeam", Map{{"teamId", 4.0}}, "08017a020804"},
      {"customMatch_SetTeam", Map{{"teamId", Value(uint64_t{4})}}, "08017a020804"},
      {"customMatch_SetEndRingExclusion", Map{{"sectionToExclude", "CENTER"}}, "0801ba01020804"},
      {"pauseToggle", Map{{"preTimer", 1.5}}, "08012a050d0000c03f"},
      {"pauseToggle", Map{{"preTimer", base::Number{"1.5"}}}, "08012a050d0000c03f"},
      {"customMatch_SetReady", Map{{"isReady", false}}, "08016a00"},
      {"joinPartyServer", {}, "0801fa0100"},
      {"customMatch_JoinLobby", Map{{"roleToken", "r"}}, "08015a030a0172"},
  };
  for (const auto& c : cases) {
    // Several rows share an action, so the trace includes the fields to tell which one failed.
    SCOPED_TRACE(c.action + " " + base::WriteJSON(c.fields));
    auto bytes = s.BuildRequest(c.action, c.fields);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    EXPECT_EQ(Hex(*bytes), c.hex);
  }
}

// Error texts are compared in full. Those for a bad field name the action and the field, so a
// change in wording or in the order of the checks shows up here.
TEST(Schema, BuildRequestRefusals) {
  Schema s = Load();
  struct BadCase {
    std::string action;
    Map fields;
    std::string error;
  };
  // Near misses matter most. customMatchSendChat is the JSON spelling and withAck a field outside
  // the actions group, so neither is an action. 2^40 cut to 32 bits would be 0 and pass as a valid
  // camera target. 2147483648 is one above the int32 maximum, and 1e19 does not even fit an int64.
  // The double 4.0 works as a team id, but the Number "2.0" is refused as written. In a list each
  // element is checked, and the error names just the field.
  std::vector<BadCase> cases = {
      {"customMatchSendChat", {}, R"(unsupported LiveAPI action "customMatchSendChat")"},
      {"withAck", {}, R"(unsupported LiveAPI action "withAck")"},
      {"preSharedKey", {}, R"(unsupported LiveAPI action "preSharedKey")"},
      {"customMatch_SendChat", Map{{"message", "x"}}, "unknown field customMatch_SendChat.message"},
      {"customMatch_SendChat", Map{{"text", 5}}, "invalid field customMatch_SendChat.text: expected a string"},
      {"changeCam", Map{{"poi", 9}}, "invalid field changeCam.poi: unknown enum number 9"},
      {"changeCam", Map{{"poi", int64_t{1} << 40}}, "invalid field changeCam.poi: unknown enum number 1099511627776"},
      {"changeCam", Map{{"poi", "BEST"}}, R"(invalid field changeCam.poi: unknown enum value "BEST")"},
      {"changeCam", Map{{"poi", true}}, "invalid field changeCam.poi: expected an enum name or number"},
      {"changeCam", Map{{"poi", 2.5}}, "invalid field changeCam.poi: expected an enum name or number"},
      {"customMatch_SetTeam", Map{{"teamId", 2.5}}, "invalid field customMatch_SetTeam.teamId: expected a 32-bit integer"},
      {"customMatch_SetTeam", Map{{"teamId", "2"}}, "invalid field customMatch_SetTeam.teamId: expected a 32-bit integer"},
      {"customMatch_SetTeam", Map{{"teamId", base::Number{"2.0"}}},
       "invalid field customMatch_SetTeam.teamId: expected a 32-bit integer"},
      {"customMatch_SetTeam", Map{{"teamId", int64_t{2147483648}}},
       "invalid field customMatch_SetTeam.teamId: expected a 32-bit integer"},
      {"customMatch_SetTeam", Map{{"teamId", 1e19}}, "invalid field customMatch_SetTeam.teamId: expected a 32-bit integer"},
      {"customMatch_SetReady", Map{{"isReady", 1}}, "invalid field customMatch_SetReady.isReady: expected a boolean"},
      {"customMatch_SetLegendBan", Map{{"legendRefs", "wraith"}},
       "invalid field customMatch_SetLegendBan.legendRefs: expected an array"},
      {"customMatch_SetLegendBan", Map{{"legendRefs", List{"a", 1}}},
       "invalid field customMatch_SetLegendBan.legendRefs: expected a string"},
      {"pauseToggle", Map{{"preTimer", "1"}}, "invalid field pauseToggle.preTimer: expected a finite 32-bit number"},
      {"pauseToggle", Map{{"preTimer", 1e39}}, "invalid field pauseToggle.preTimer: expected a finite 32-bit number"},
      {"pauseToggle", Map{{"preTimer", Value(uint64_t{1})}},
       "invalid field pauseToggle.preTimer: expected a finite 32-bit number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto bytes = s.BuildRequest(c.action, c.fields);
    // Asserted because error() may be read only from a failed result; a request that was built by
    // mistake ends the test here.
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().Text(), c.error);
  }
  // The largest 32-bit float is accepted.
  EXPECT_TRUE(s.BuildRequest("pauseToggle", Map{{"preTimer", 3.4028234663852886e38}}));
}

// What the raw event log keeps of an event is enough to replay it byte for byte in
// meaning: decoding the replayed message gives the same event.
TEST(Schema, LoggedEventsReplayAsTheSameEvents) {
  // Follows an event through the log and back: decode, write Data as JSON, parse it, encode it
  // again from type and data, and decode once more. Raw is not part of that path, so the new frame
  // has to come from the logged data alone.
  Schema s = Load();
  // Chosen for what could get lost on the way: a float such as 0.1, a uint64 that Data holds as a
  // text, a result inside a reply, and unknown or empty types whose content survives as hex in
  // raw_data.
  std::vector<std::string> sent = {
      *EncodeEvent("PlayerKilled", E({{"attacker", P("A", 1)}, {"victim", P("B", 2)}, {"weapon", "Kraber"}})),
      *EncodeEvent("RingStartClosing", E({{"currentRadius", 1200.5}, {"center", Map{{"x", 0.1}}}})),
      *EncodeEvent("Datacenter", Map{{"timestamp", Value(uint64_t{18446744073709551615ull})}}),
      *testing::EncodeResponse(true, "PlayerKilled", E({{"victim", P("B", 2)}})),
      EncodeEventRaw("type.googleapis.com/rtech.liveapi.FutureEvent", "\x0a\x01"),
      EncodeEventRaw("", "\x01"),
  };
  for (const auto& bytes : sent) {
    auto ev = s.DecodeEvent(bytes);
    ASSERT_TRUE(ev) << ev.error().Text();
    SCOPED_TRACE(ev->Type);
    // The log keeps the data as JSON; read it back as the replay tool does.
    auto logged = base::ParseJSON(base::WriteJSON(Value(ev->Data)), base::NumberMode::Int64OrDouble);
    ASSERT_TRUE(logged);
    auto again = testing::EncodeLoggedEvent(ev->Type, logged->AsMap());
    ASSERT_TRUE(again) << again.error().Text();
    auto ev2 = s.DecodeEvent(*again);
    ASSERT_TRUE(ev2) << ev2.error().Text();
    EXPECT_EQ(ev2->Type, ev->Type);
    // Compares the decoded data and not the frames, which may differ in bytes: health values
    // filled in by the first decoding are part of the log, although the first frame never had
    // them.
    EXPECT_EQ(J(ev2->Data), J(ev->Data));
  }
}

// Reads a request with the decoder of the test support, so that a mistake shared by BuildRequest
// and MessageData would not go unnoticed.
TEST(Schema, RequestsDecodeAsTheGameSeesThem) {
  Schema s = Load();
  auto bytes = s.BuildRequest("customMatch_SetSettings",
                              Map{{"playlistName", "des_hu"}, {"adminChat", true}, {"aimAssist", false}});
  ASSERT_TRUE(bytes);
  auto req = testing::DecodeRequest(*bytes);
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->WithAck);
  // The action comes back under the name it was built with, not under its JSON spelling.
  EXPECT_EQ(req->Action, "customMatch_SetSettings");
  // aimAssist was set to false, the default, so it is not in the encoded bytes and the receiver
  // cannot tell it from a field that was never given. withAck is reported apart from the action's
  // fields.
  EXPECT_EQ(J(req->Fields), R"({"adminChat":true,"playlistName":"des_hu"})");
}

}  // namespace
}  // namespace velmora::liveapi
