// Generated matches for tests, benchmarks and demos: the events a game would stream
// for one match, as readable descriptions that the fake game (fake_game.h) encodes.
//
// GenerateMatch plays a whole battle royale of N teams of M players from a seed: the
// lobby (connections, character selection, game states), a stream of fights (damage
// bursts, knockdowns, kills, assists, revives, respawns, squad eliminations), loot and
// ammunition, abilities and grenades, ring stages, observer switches and statistic
// changes, each event's players carrying their position, view angles and health, and
// last the end event naming the winners. The same spec always gives the same events,
// byte for byte, on any platform (the generator uses its own random numbers).
//
// ShortMatch is the smallest match that exercises the whole recording road: a setup,
// four players in two teams, one fight ending in a kill, one squad elimination and a
// win. Its expected statistics are documented where it is defined, for tests that
// check rows and points exactly.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace velmora::testing {

class FakeGame;

// One event as the game sends it: the full message name and its fields under the
// protocol's JSON names.
struct GameEvent {
  std::string Type;  // e.g. "rtech.liveapi.PlayerKilled"
  base::Map Fields;
};

struct MatchSpec {
  uint64_t Seed = 1;
  int Teams = 20;
  int PlayersPerTeam = 3;
  // About this many events in all (setup and end included); the generator stops the
  // fights close to it and then plays the last eliminations.
  size_t Events = 20000;
  int64_t StartTimestamp = 1767225600;  // game time in seconds
  int64_t DurationSeconds = 1500;
  std::string Map = "mp_rr_tropic_island_mu2";
  std::string PlaylistName = "Custom Trios";
  std::string ServerID;  // empty: derived from the seed
};

struct GeneratedMatch {
  std::vector<GameEvent> Events;
  std::string ServerID;
  std::string Map;
  int64_t StartTimestamp = 0;  // the setup event's time
  int64_t EndTimestamp = 0;    // the end event's time
  std::vector<std::string> PlayerHashes;  // every player of the match, in team order
  std::vector<std::string> WinnerHashes;
  int64_t WinningTeam = 0;

  // Number of events of each full type name.
  std::map<std::string, size_t> CountByType() const;
};

// A player of a generated match, and the entity ("Player" message) that events carry.
struct FakePlayer {
  std::string NucleusHash;
  std::string Name;
  std::string HardwareName = "PC(Steam)";
  int64_t TeamID = 2;
  std::string TeamName;
  int64_t SquadIndex = 0;
  std::string Character = "bangalore";
  std::string Skin = "Default";
  double X = 0, Y = 0, Z = 0;
  double Yaw = 0;
  int64_t Health = 100, MaxHealth = 100, Shield = 75, ShieldMax = 75;
};
base::Map PlayerEntity(const FakePlayer& p);

GeneratedMatch GenerateMatch(const MatchSpec& spec = {});

// The short match, all at game times from start:
//   setup (server serverID, map "mp_rr_canyonlands_hu", playlist "Custom Duos");
//   players "short-a1" and "short-a2" of team 2 ("Alpha"), "short-b1" and "short-b2" of
//   team 3 ("Bravo"), each connected and with a character;
//   a1 hits b1 with "R-301 Carbine" for 60 and then 90 (two events, two seconds apart),
//   knocks b1 down and kills b1 with it; a2 is credited an assist on b1;
//   squad elimination of b1 and b2 at placement 2; end "Resolution" with a1 and a2 as
//   winners (placement 1).
// Under the default point settings: a1 100 kill + 25 knockdown + 1 damage = 126;
// a2 50 (assist); b1 -50 death -10 knocked = -60; b2 0.
GeneratedMatch ShortMatch(int64_t start = 1767225600, std::string serverID = "short-server-1");

// The setup event alone (for repeated and superseding setups).
GameEvent SetupEvent(int64_t timestamp, std::string serverID, std::string map,
                     std::string playlist = "Custom Duos");

// One line of the raw event log format that tools/replay reads:
// {"data":{...},"event_type":"rtech.liveapi.X","timestamp":"<RFC 3339 of the event time>"}
std::string EventJSONLine(const GameEvent& ev);
// Writes every event as one line.
base::Status WriteMatchJSONL(const std::filesystem::path& path, const std::vector<GameEvent>& events);

// Sends the events in order through the fake game; the first failure ends it.
base::Status SendEvents(FakeGame& game, const std::vector<GameEvent>& events);

}  // namespace velmora::testing
