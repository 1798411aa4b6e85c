// The scoring engine: turns the recorded figures of one match into each player's
// points under one point settings document.
//
// CalculateRowsChecked is a pure function of its inputs: it reads no file, database or
// clock and keeps no state between calls, so it may run on any number of threads at
// once. All arithmetic is on checked signed 64-bit integers; every fraction (ring
// multipliers, damage per point, caps) is an exact rational rounded once, by truncation
// toward zero or by rounding half to even. No floating point enters any figure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "itemfilter/itemfilter.h"
#include "points/settings.h"

namespace velmora::points {

// Every scoring failure wraps this kind; its text is followed by ": " and the detail.
inline const base::ErrorKind ErrInvalidScoringData{"採点データが不正、または計算可能な数値範囲を超えています"};

// Counters of every row must lie in [0, kMaxCounter].
inline constexpr int64_t kMaxCounter = 1000000000;

// One player of the match. Time stamps of player and combat rows share one clock.
struct PlayerRow {
  int64_t MatchPlayerID = 0;
  std::string NucleusHash;  // may be empty
  std::string Name;
  int64_t TeamID = 0;
  std::string TeamName;
  int64_t FinalPlacement = 0;  // 0: unknown
  int64_t DisconnectedAt = 0;  // 0: never disconnected
  int64_t EndTimestamp = 0;    // 0: no end
  int64_t Kills = 0;
  int64_t Deaths = 0;
  int64_t Knockdowns = 0;
  int64_t TimesKnocked = 0;
  int64_t Assists = 0;
  int64_t Damage = 0;
  int64_t Revives = 0;
  int64_t Respawns = 0;
};

// One player and weapon.
struct WeaponRow {
  int64_t MatchPlayerID = 0;
  std::string Weapon;
  int64_t Kills = 0;
  int64_t Knocks = 0;
};

// One item use (several rows may name the same player and item; each counts).
struct ItemRow {
  int64_t MatchPlayerID = 0;
  std::string Item;
  int64_t TotalUsed = 0;
};

// One combat event ("kill", "knockdown", "assist", "damage", "squad_eliminated", …).
struct CombatRow {
  std::string EventType;
  int64_t RingStage = 0;
  std::string AttackerHash;
  std::string VictimHash;
  std::string AwardedToHash;
  std::string Weapon;
  int64_t Damage = 0;
  int64_t Timestamp = 0;
};

struct Breakdown {
  int64_t KillPoints = 0;
  int64_t AssistPoints = 0;
  int64_t KnockdownPoints = 0;
  int64_t DamagePoints = 0;
  int64_t RevivePoints = 0;
  int64_t RespawnPoints = 0;
  int64_t ItemPoints = 0;
  int64_t WeaponBonusPoints = 0;
  int64_t PlacementPoints = 0;
};

// Non-positive under validated settings; Total is the checked sum of the six.
struct Penalties {
  int64_t Death = 0;
  int64_t Knocked = 0;
  int64_t EarlyQuit = 0;
  int64_t SelfDamage = 0;
  int64_t TeamDamage = 0;
  int64_t Suicide = 0;
  int64_t Total = 0;
};

struct Stats {
  int64_t Kills = 0;
  int64_t Assists = 0;
  int64_t Knockdowns = 0;
  int64_t Damage = 0;
  int64_t Deaths = 0;
  int64_t TimesKnocked = 0;
  int64_t Revives = 0;
  int64_t Respawns = 0;
};

// One player's points. TotalPoints is the checked sum of the nine breakdown parts and
// Penalties.Total, raised to limits.min_total_points when that is set and larger.
struct Result {
  int64_t MatchPlayerID = 0;
  std::string NucleusHash;
  std::string Name;
  int64_t TeamID = 0;
  std::string TeamName;
  int64_t FinalPlacement = 0;
  int64_t TotalPoints = 0;
  points::Breakdown Breakdown;
  points::Penalties Penalties;
  points::Stats Stats;
};

// An item-point candidate test: item name as recorded -> may it earn item points.
using ItemCandidate = itemfilter::CandidateFunc;

// Scores one match. Returns one Result per player row, highest total first (ties by
// nucleus hash ascending, then input order), or an error wrapping
// ErrInvalidScoringData. A null candidate test means itemPointCandidate.
base::Result<std::vector<Result>> CalculateRowsChecked(const std::vector<PlayerRow>& players,
                                                       const std::vector<WeaponRow>& weapons,
                                                       const std::vector<ItemRow>& items,
                                                       const std::vector<CombatRow>& combat,
                                                       const Settings& settings,
                                                       const ItemCandidate& candidate = nullptr);

// The default candidate test: the candidate flag of the name's default category.
bool itemPointCandidate(std::string_view name);

// Whether a kill at killTime came after the squad of the player it is credited to was
// eliminated at squadEliminatedAt (0 when that squad was not eliminated; a time of 0 or
// less is unknown and never "after"). Such a kill counts for nobody: the scoring, the
// recording and the repair of stored matches all decide it here.
constexpr bool killAfterSquadEliminated(int64_t killTime, int64_t squadEliminatedAt) {
  return killTime > 0 && squadEliminatedAt > 0 && squadEliminatedAt < killTime;
}

// A Result as JSON, members in declared order ("match_player_id", …, "stats").
void WriteResultJSON(base::JsonWriter& w, const Result& r);
// The same members into an object the caller opened, for rows that add their own.
void WriteResultMembers(base::JsonWriter& w, const Result& r);
// Its three records alone, members in declared order.
void WriteBreakdownJSON(base::JsonWriter& w, const Breakdown& b);
void WritePenaltiesJSON(base::JsonWriter& w, const Penalties& p);
void WriteStatsJSON(base::JsonWriter& w, const Stats& s);
std::string EncodeResult(const Result& r);

}  // namespace velmora::points
