// Snapshot: everything recorded about one match while it is played.
//
// The recorder (Session) holds one Snapshot for the match in progress and is its only
// writer; the per-event rules (record*) fill it; the save writes it into the database;
// its JSON form is the "snapshot" member of the recovery file. Every other reader gets
// a deep copy from liveCopy().
//
// Threading: a Snapshot has no lock of its own. The recorder's state lock guards the
// held one; a copy belongs to one reader. The free functions below keep no state and
// may be called from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"
#include "liveapi/event.h"

namespace velmora::matchstate {

// An object taken from event data (a position, view angles, a ring centre, a health
// record). Stored objects are never changed, so copies of a snapshot share them.
// A null pointer is "none" (written as JSON null).
using Object = std::shared_ptr<const base::Map>;
Object MakeObject(base::Map m = {});

struct WeaponStats {
  int64_t Damage = 0;
  int64_t Kills = 0;
  int64_t Knockdowns = 0;
  int64_t ShotsFired = 0;
  bool operator==(const WeaponStats&) const = default;
};

struct RingStats {
  int64_t DamageDealt = 0;
  int64_t DamageTaken = 0;
  int64_t Kills = 0;
  int64_t Knockdowns = 0;
  int64_t ItemsUsed = 0;
  int64_t AbilitiesUsed = 0;
  bool operator==(const RingStats&) const = default;
};

struct Player {
  std::string NucleusHash;
  std::string Name;
  int64_t TeamID = 0;
  std::string TeamName;
  int64_t SquadIndex = 0;
  std::string Character;
  std::string Skin;
  std::string HardwareName;
  int64_t ConnectedAt = 0;
  int64_t DisconnectedAt = 0;
  bool Alive = false;
  bool Downed = false;
  int64_t Health = 0;
  int64_t MaxHealth = 0;
  int64_t Shield = 0;
  int64_t ShieldMax = 0;
  int64_t FinalPlacement = 0;
  int64_t DamageDealt = 0;
  int64_t DamageTaken = 0;
  int64_t Kills = 0;
  int64_t Deaths = 0;
  int64_t Knockdowns = 0;
  int64_t TimesKnocked = 0;
  int64_t Assists = 0;
  int64_t RevivesGiven = 0;
  int64_t RevivesReceived = 0;
  int64_t RespawnsGiven = 0;
  int64_t GrenadesThrown = 0;
  int64_t AbilitiesUsed = 0;
  std::string CurrentWeapon;
  std::map<std::string, WeaponStats> Weapons;
  std::map<int64_t, RingStats> Rings;
  bool operator==(const Player&) const = default;
};

struct CombatEvent {
  std::string Type;
  int64_t Timestamp = 0;
  int64_t RingStage = 0;
  std::string AttackerHash;
  std::string VictimHash;
  std::string Weapon;
  int64_t Damage = 0;
  std::string AwardedToHash;
  Object AttackerPos;
  Object VictimPos;
};

struct RingEvent {
  std::string Type;
  int64_t Timestamp = 0;
  int64_t Stage = 0;
  Object Center;
  double CurrentRadius = 0;
  double EndRadius = 0;
  double ShrinkDuration = 0;
};

struct ItemEvent {
  std::string NucleusHash;
  int64_t Timestamp = 0;
  int64_t RingStage = 0;
  std::string Type;
  std::string Item;
  int64_t Quantity = 0;
};

struct PositionSample {
  std::string NucleusHash;
  int64_t Timestamp = 0;
  int64_t RingStage = 0;
  Object Position;
  Object Angles;
  Object Health;
};

struct ObserverView {
  std::string ObserverHash;
  std::string ObserverName;
  std::string TargetHash;
  std::string TargetName;
  int64_t TargetTeamID = 0;
  int64_t TargetDisplayTeamID = 0;
  int64_t TargetSquadIndex = 0;
  std::string TargetCharacter;
  int64_t Timestamp = 0;
};

// The recorder's roster entry for the automatic camera.
struct RosterPlayer {
  std::string NucleusHash;
  std::string Name;
  int64_t TeamID = 0;
  int64_t SquadIndex = 0;
  bool Alive = false;
  bool Disconnected = false;
};

using Inventory = std::map<std::string, int64_t>;

class Snapshot {
 public:
  int64_t MatchID = 0;
  int64_t TournamentID = 0;
  std::string MatchUUID;
  std::string ServerID;
  std::string Map;
  std::string PlaylistName;
  std::string PlaylistDesc;
  std::string Datacenter;
  bool AimAssistOn = false;
  bool AnonymousMode = false;
  int64_t StartTimestamp = 0;
  int64_t EndTimestamp = 0;
  std::string EndState;
  int64_t RingStage = 0;
  std::string GameState;
  std::map<std::string, Player> Players;
  std::vector<std::string> Winners;
  std::vector<CombatEvent> Combat;
  std::vector<RingEvent> Rings;
  std::vector<ItemEvent> Items;
  std::vector<PositionSample> Positions;
  std::vector<ObserverView> ObserverViews;
  std::map<std::string, Inventory> Inventories;
  std::map<std::string, int64_t> InventoryTimes;
  Inventory StartingInventory;
  std::map<std::string, std::string> KnockdownWeapons;
  std::map<int64_t, int64_t> TeamEliminatedAt;
  // Not written: the recorder's clock time of each player's last position sample.
  std::map<std::string, base::Clock::time_point> LastPositionAt;
  // Not written: clock time of the latest applied damage event (zero when none).
  base::Clock::time_point LastDamageAt{};

  // A deep copy without position samples, sample times and the last damage time.
  Snapshot liveCopy() const;
  // The match's own fields, its players and winners only: no event lists, rings,
  // observer views or inventories. Cheap at any match size.
  Snapshot playersCopy() const;

  void noteTeamElimination(int64_t team, int64_t time);
  // May rebuild TeamEliminatedAt from the combat list, hence not const.
  int64_t teamEliminationTime(int64_t team);

  // --- Event accumulation (one rule per event kind). data is the event's Data. ---
  // The player upsert: the record for the entity, or nullptr when it has no hash.
  Player* updatePlayer(const base::Value& entity, int64_t eventTime);
  // now: the recorder's clock, which tells a burst of hits.
  void recordDamageAt(const base::Map& data, int64_t eventTime, base::Clock::time_point now);
  void recordKill(const base::Map& data, int64_t eventTime);
  void recordDown(const base::Map& data, int64_t eventTime);
  void recordAssist(const base::Map& data, int64_t eventTime);
  void recordRevive(const base::Map& data, int64_t eventTime);
  void recordRespawn(const base::Map& data, int64_t eventTime);
  void recordSquadEliminated(const base::Map& data, int64_t eventTime);
  void recordRing(liveapi::EventType type, const base::Map& data, int64_t eventTime);
  void recordInventory(liveapi::EventType type, const base::Map& data, int64_t eventTime);
  // The same, for a type given by its full message name.
  void recordRing(std::string_view type, const base::Map& data, int64_t eventTime) {
    recordRing(liveapi::EventTypeOf(type), data, eventTime);
  }
  void recordInventory(std::string_view type, const base::Map& data, int64_t eventTime) {
    recordInventory(liveapi::EventTypeOf(type), data, eventTime);
  }
  void recordAbility(const base::Map& data, int64_t eventTime);
  void recordGrenade(const base::Map& data, int64_t eventTime);
  void recordObserver(const base::Map& data, int64_t eventTime);
  // The starting loadout of a setup event's "startingLoadout" object.
  void loadStartingInventory(const base::Value& loadout);

  bool isMixtape() const;

 private:
  RingStats& ringRecord(Player& p);
  Inventory& trackedInventory(const std::string& hash);
  void resetInventory(const std::string& hash, int64_t eventTime);
  CombatEvent& newCombat(std::string type, int64_t eventTime);
};

// Counters add amounts taken from the game as they come. An absurd amount (or a
// counter read back absurd from the recovery file) stops at the int64 limit instead of
// wrapping: a wrapped sum could turn a huge figure into a small or negative one that
// the scoring would then accept as real.
inline void addSaturating(int64_t& counter, int64_t amount) {
  if (__builtin_add_overflow(counter, amount, &counter))
    counter = amount > 0 ? std::numeric_limits<int64_t>::max()
                         : std::numeric_limits<int64_t>::min();
}

// The match family of a playlist: "tdm", "control", "gunrun" or "".
std::string DetectMixtapeMode(std::string_view playlistName, std::string_view mapName);
// The team number shown to users.
int64_t DisplayTeamID(int64_t teamID, std::string_view playlistName, std::string_view mapName);

// Lenient coercions used to read every member of event data and of stored objects.
// A null pointer is an absent value.
// They are the event road's one number rule (liveapi::IntOf, liveapi::FloatOf).
inline std::pair<int64_t, bool> intValue(const base::Value* v) { return liveapi::IntOf(v); }
inline std::pair<int64_t, bool> intValue(const base::Value& v) { return liveapi::IntOf(&v); }
inline double floatValue(const base::Value* v) { return liveapi::FloatOf(v); }
inline double floatValue(const base::Value& v) { return liveapi::FloatOf(&v); }

// [{"item": name, "quantity": n}, …] of the positive counts, names in byte order.
base::List sortedInventory(const Inventory& inv);
// One of the environmental death causes (bleeding out, the ring, a fall, fire).
bool isEnvironmentalWeapon(std::string_view weapon);

// JSON form of a snapshot (the recovery file's "snapshot" member), compact.
std::string EncodeSnapshotJSON(const Snapshot& s);
// Reads the JSON form (a parsed object). Members of the wrong type are an error;
// null entries of players, weapons and ring stages must be refused beforehand by
// validateRecoveredSnapshot.
base::Result<Snapshot> DecodeSnapshot(const base::Value& v);

}  // namespace velmora::matchstate
