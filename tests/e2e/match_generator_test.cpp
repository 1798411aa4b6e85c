// The match generator that the end-to-end tests and benchmarks feed the program with.
#include "tests/support/match_generator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/assets.h"
#include "base/json.h"
#include "liveapi/schema.h"
#include "tests/support/fake_game.h"
#include "tests/support/testsupport.h"

namespace velmora::testing {
namespace {

// Checks generated matches for repeatability, for their overall shape, and for surviving both the
// binary encoding and the JSON Lines log. The first two tests look at the events alone; the last
// two send them through the encoders that stand in for the game and the replay tool. Codec
// supplies the decoding side: it loads the embedded schema on first use and hands the same object
// to later callers.
const liveapi::Schema& Codec() {
  static const liveapi::Schema schema = [] {
    auto s = liveapi::loadSchema(base::Asset("proto/events.pb").value_or(std::string_view()));
    EXPECT_TRUE(s.has_value());
    return *s;
  }();
  return schema;
}

TEST(MatchGenerator, SameSeedSameEventsOtherSeedOtherMatch) {
  MatchSpec spec;
  spec.Events = 3000;
  auto a = GenerateMatch(spec);
  auto b = GenerateMatch(spec);
  ASSERT_EQ(a.Events.size(), b.Events.size());
  // Events are compared as their JSON lines, which covers the type and all logged fields at once;
  // the index in the message shows where two runs first part.
  for (size_t i = 0; i < a.Events.size(); ++i) ASSERT_EQ(EventJSONLine(a.Events[i]), EventJSONLine(b.Events[i])) << i;
  spec.Seed = 2;
  auto c = GenerateMatch(spec);
  // The player hashes depend on the seed, so matches made with different seeds do not share the
  // same list of players.
  EXPECT_NE(a.PlayerHashes, c.PlayerHashes);
}

TEST(MatchGenerator, FullMatchShape) {
  auto m = GenerateMatch();  // 20 teams of 3, about 20,000 events
  EXPECT_GE(m.Events.size(), 19900u);
  // The number of events is a target that the generator may miss slightly, hence a range instead
  // of an exact count.
  EXPECT_LE(m.Events.size(), 20300u);
  EXPECT_EQ(m.PlayerHashes.size(), 60u);
  // The set drops duplicates, so a size of 60 proves that no two players share a hash.
  EXPECT_EQ(std::set<std::string>(m.PlayerHashes.begin(), m.PlayerHashes.end()).size(), 60u);
  EXPECT_EQ(m.WinnerHashes.size(), 3u);

  auto counts = m.CountByType();
  EXPECT_EQ(counts["rtech.liveapi.MatchSetup"], 1u);
  EXPECT_EQ(counts["rtech.liveapi.MatchStateEnd"], 1u);
  EXPECT_EQ(counts["rtech.liveapi.PlayerConnected"], 60u);
  EXPECT_EQ(counts["rtech.liveapi.CharacterSelected"], 60u);
  EXPECT_EQ(counts["rtech.liveapi.GameStateChanged"], 4u);
  // With this variable set, the test also prints the count of each event type; the checks stay the
  // same.
  if (std::getenv("VELMORA_PRINT_MIX"))
    for (const auto& [type, n] : counts) std::printf("%-40s %6zu\n", type.c_str(), n);
  // Of 20 teams all but the winning one are eliminated.
  EXPECT_EQ(counts["rtech.liveapi.SquadEliminated"], 19u);
  // Each ring that starts to close also finishes before the match ends.
  EXPECT_EQ(counts["rtech.liveapi.RingStartClosing"], counts["rtech.liveapi.RingFinishedClosing"]);
  EXPECT_GE(counts["rtech.liveapi.RingStartClosing"], 6u);
  // Every player but the winners dies at least once.
  EXPECT_GE(counts["rtech.liveapi.PlayerKilled"], 57u);
  for (const char* common : {"PlayerDamaged", "PlayerDowned", "PlayerAssist", "PlayerRevive", "PlayerRespawnTeam",
                             "BannerCollected", "InventoryPickUp", "InventoryDrop", "InventoryUse", "AmmoUsed",
                             "WeaponSwitched", "PlayerAbilityUsed", "GrenadeThrown", "ObserverSwitched",
                             "PlayerStatChanged"})
    EXPECT_GT(counts[std::string("rtech.liveapi.") + common], 10u) << common;
  EXPECT_GT(counts["rtech.liveapi.PlayerDamaged"], 3000u);

  // The setup is the first event of the match proper, the end the last, and game time
  // never runs backwards.
  EXPECT_EQ(m.Events[1].Type, "rtech.liveapi.MatchSetup");
  EXPECT_EQ(m.Events.back().Type, "rtech.liveapi.MatchStateEnd");
  // Neighbouring events may share a second, so the times have to be non-decreasing, not strictly
  // rising.
  int64_t last = 0;
  for (const auto& ev : m.Events) {
    int64_t t = ev.Fields.at("timestamp").AsInt();
    ASSERT_GE(t, last);
    last = t;
  }
  EXPECT_EQ(last, m.EndTimestamp);
}

TEST(MatchGenerator, EveryEventDecodesToItsTypeAndPlayers) {
  MatchSpec spec;
  spec.Events = 2500;
  auto m = GenerateMatch(spec);
  auto short_match = ShortMatch();
  // The short match is added so that its events go through the same check as the generated ones.
  m.Events.insert(m.Events.end(), short_match.Events.begin(), short_match.Events.end());
  for (const auto& ev : m.Events) {
    auto bytes = EncodeEvent(ev.Type, ev.Fields);
    ASSERT_TRUE(bytes.has_value()) << ev.Type << ": " << bytes.error().Text();
    auto decoded = Codec().DecodeEvent(*bytes);
    ASSERT_TRUE(decoded.has_value()) << ev.Type;
    EXPECT_EQ(decoded->Type, ev.Type);
    // The timestamp must come back with the same value, as it orders the events of a match.
    EXPECT_EQ(decoded->Data.at("timestamp"), ev.Fields.at("timestamp")) << ev.Type;
    // An event has just some of these roles, and those it lacks are skipped. For a role it has,
    // the decoded player must carry the same nucleusHash, which shows that the nested player
    // message survived.
    for (const char* role : {"player", "attacker", "victim", "target"}) {
      auto it = ev.Fields.find(role);
      if (it == ev.Fields.end()) continue;
      const base::Value* hash = decoded->Data.at(role).Find("nucleusHash");
      ASSERT_NE(hash, nullptr) << ev.Type << " " << role;
      EXPECT_EQ(*hash, *it->second.Find("nucleusHash"));
    }
    // Damage is checked separately because it is a plain number on the event and not part of a
    // player.
    if (auto it = ev.Fields.find("damageInflicted"); it != ev.Fields.end()) {
      EXPECT_EQ(decoded->Data.at("damageInflicted"), it->second);
    }
  }
}

TEST(MatchGenerator, JsonLinesReplayAsTheSameMessages) {
  auto m = ShortMatch();
  TempDir dir;
  ASSERT_TRUE(WriteMatchJSONL(dir / "match.jsonl", m.Events).has_value());
  std::string text = ReadFileOrEmpty(dir / "match.jsonl");
  size_t line = 0, start = 0;
  // Walks the file by newlines: start moves past each one while line counts records. Text after
  // the last newline would not be read, so a final record without a newline shows up as a wrong
  // count at the end.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, ++line) {
    // Guards the index into the events in case the file has more lines than the match has events.
    ASSERT_LT(line, m.Events.size());
    auto rec = base::ParseJSON(std::string_view(text).substr(start, nl - start), base::NumberMode::Int64OrDouble);
    ASSERT_TRUE(rec.has_value());
    // The log record's own timestamp is text, unlike the whole number in the event's fields.
    ASSERT_TRUE(rec->Find("timestamp") && rec->Find("timestamp")->IsText());
    const auto& ev = m.Events[line];
    EXPECT_EQ(rec->Find("event_type")->AsText(), ev.Type);
    // What the replay tool sends is what the game would have sent.
    auto replayed = EncodeLoggedEvent(ev.Type, rec->Find("data")->AsMap());
    ASSERT_TRUE(replayed.has_value()) << ev.Type;
    // The encoded bytes are compared, so a field whose type changed on the way through JSON would
    // show up here.
    EXPECT_EQ(*replayed, *EncodeEvent(ev.Type, ev.Fields)) << ev.Type;
  }
  // Catches a file that ends too early, which the loop alone would accept.
  EXPECT_EQ(line, m.Events.size());
}

}  // namespace
}  // namespace velmora::testing
