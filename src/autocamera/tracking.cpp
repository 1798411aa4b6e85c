// The camera's short memory of the fighting: where each player was seen, who hit whom
// last, when each team last dealt or took damage, where the team on screen is
// fighting; and the questions the decisions ask of it. Everything here runs with the
// camera's lock held.
#include <algorithm>
#include <cmath>

#include "autocamera/autocamera.h"
#include "base/convert.h"
#include "base/strings.h"

namespace velmora::autocamera {

namespace {

using namespace std::chrono_literals;

// Bounds the memory and the linear searches; at the limit, rememberPlayerLocked drops the player
// not seen for the longest time.
constexpr size_t kMaxActivity = 256;
constexpr auto kTeamDamageMemory = 15s;  // other teams' damage times are forgotten after this
constexpr auto kRecentHit = 2s;          // a hit counts as recent while younger than this
constexpr auto kFreshPosition = 5s;      // positions count for distance up to this age
constexpr auto kCombatPhase = 4s;        // "combat" rather than "waiting" before this

bool IsSet(TimePoint t) { return t != TimePoint{}; }

const base::Value* Object(const base::Map& data, std::string_view key) {
  const base::Value* v = base::findMember(data, key);
  return v && v->IsMap() ? v : nullptr;
}

// A player object's position: "pos" with finite "x", "y" and "z".
std::optional<Position> CameraPosition(const base::Value& player) {
  // A position counts as a whole or not at all: if one coordinate is missing, unreadable or
  // infinite, there is none, so distances never mix real and made-up numbers.
  const base::Value* pos = player.Find("pos");
  if (!pos || !pos->IsMap()) return std::nullopt;
  double xyz[3];
  const char* names[3] = {"x", "y", "z"};
  for (int i = 0; i < 3; ++i) {
    const base::Value* c = pos->Find(names[i]);
    if (!c) return std::nullopt;
    auto [f, ok] = base::exactFloat(*c);
    if (!ok || !std::isfinite(f)) return std::nullopt;
    xyz[i] = f;
  }
  return Position{xyz[0], xyz[1], xyz[2]};
}

}  // namespace

// Two hashes decide alone, even if the names agree. If either is missing, the names are compared
// without regard to case; with nothing to compare, the answer is no. The relation is not
// transitive: a nameless-hash entry "kai" matches both (h1, "Kai") and (h2, "Kai"), which do not
// match each other.
bool SamePlayer(std::string_view hashA, std::string_view nameA, std::string_view hashB, std::string_view nameB) {
  std::string ha = base::TrimSpace(hashA), hb = base::TrimSpace(hashB);
  if (!ha.empty() && !hb.empty()) return ha == hb;
  std::string na = base::TrimSpace(nameA), nb = base::TrimSpace(nameB);
  if (!na.empty() && !nb.empty()) return base::EqualFold(na, nb);
  return false;
}

// Turns the game's team number into the one the camera compares. Without a map, raw 2 becomes 1,
// while 0 and 1 become 0, meaning no team.
int64_t Manager::combatTeamID(int64_t raw) const {
  if (teamMap_) return teamMap_(raw);
  return raw > 1 ? raw - 1 : 0;
}

// Looks at every role a player can have in the events used here; roles absent from this event are
// skipped.
void Manager::capturePositionsLocked(const base::Map& data, TimePoint t) {
  for (std::string_view key : {"player", "attacker", "victim", "target", "revived", "reviver"})
    if (const base::Value* p = Object(data, key)) rememberPlayerLocked(*p, t);
}

// Finds or creates the player's record and refreshes it. Returns null for a player without
// identity or playing team. Use the pointer before the next call, since adding or evicting a
// record may move the others.
Activity* Manager::rememberPlayerLocked(const base::Value& player, TimePoint t) {
  std::string hash = base::textOrEmpty(player["nucleusHash"]);
  std::string name = base::textOrEmpty(player["name"]);
  auto [raw, ok] = base::parseInteger(player["teamId"]);
  if (!ok) raw = 0;
  if ((hash.empty() && name.empty()) || raw <= 1) return nullptr;
  Activity* a = activityForLocked(hash, name);
  if (!a) {
    // Room is made before the new record is added, so the count does not exceed the limit.
    if (playerActivity_.size() >= kMaxActivity) {
      auto oldest = std::min_element(playerActivity_.begin(), playerActivity_.end(),
                                     [](const Activity& x, const Activity& y) { return x.seenAt < y.seenAt; });
      playerActivity_.erase(oldest);
    }
    a = &playerActivity_.emplace_back();
  }
  // Empty texts do not overwrite known ones, so a record gathers hash and name from different
  // events.
  if (!hash.empty()) a->player.Hash = hash;
  if (!name.empty()) a->player.Name = name;
  // Hits and positions from an earlier team must not count for the new one. The comparison has to
  // come before TeamID is overwritten below.
  if (raw != a->player.TeamID) {
    a->damageAt = TimePoint{};
    a->positionAt = TimePoint{};
    a->combatTeam = 0;
  }
  a->player.TeamID = raw;
  a->player.Alive = true;
  a->seenAt = t;
  // Without a position in this event the old one stays with its old time, and combatDistanceLocked
  // stops using it once it is too old.
  if (auto pos = CameraPosition(player)) {
    a->position = *pos;
    a->positionAt = t;
  }
  return a;
}

Activity* Manager::activityForLocked(std::string_view hash, std::string_view name) {
  for (auto& a : playerActivity_)
    if (SamePlayer(a.player.Hash, a.player.Name, hash, name)) return &a;
  return nullptr;
}

void Manager::recordCombatLocked(const base::Value& attacker, const base::Value& victim, int64_t a, int64_t v,
                                 int64_t damage, TimePoint t) {
  const int64_t o = observedTeamID_;
  // The team on screen is exempt: its last damage time stays correct for lastTeamActivityLocked,
  // however old it is. Other teams are forgotten at 15 s so the map does not keep growing.
  std::erase_if(teamDamage_, [&](const auto& e) { return e.first != o && t - e.second >= kTeamDamageMemory; });
  teamDamage_[a] = t;
  teamDamage_[v] = t;
  // The attacker's record is completed before the victim is remembered, because that call may
  // invalidate this pointer. Only attackers get a damage time; being hit does not make a player a
  // recent fighter.
  if (Activity* entry = rememberPlayerLocked(attacker, t)) {
    entry->damageAt = t;
    entry->damage = damage;
    entry->combatTeam = a;
  }
  rememberPlayerLocked(victim, t);
  if (a == o || v == o) {
    // The place of the fight is where the opponent stands, not the own player, so that teammates
    // can be ranked by their distance to the enemy.
    const base::Value& opponent = v == o ? attacker : victim;
    if (auto pos = CameraPosition(opponent)) {
      fightPosition_ = *pos;
      fightPositionAt_ = t;
    }
  }
}

bool Manager::isPlayerDownedLocked(std::string_view hash, std::string_view name) const {
  for (const auto& d : downedPlayers_)
    if (SamePlayer(d.Hash, d.Name, hash, name)) return true;
  return false;
}

// A downed player is refused first, whatever the roster says. Otherwise the first matching roster
// entry decides. A player missing from the roster is still accepted if a hash or name is known, so
// an empty roster does not stop the camera.
bool Manager::eligibleInRosterLocked(std::string_view hash, std::string_view name, const std::vector<Player>& roster) {
  if (isPlayerDownedLocked(hash, name)) return false;
  for (const auto& p : roster)
    if (SamePlayer(p.Hash, p.Name, hash, name)) return p.Alive && !p.Disconnected;
  return !base::TrimSpace(hash).empty() || !base::TrimSpace(name).empty();
}

bool Manager::eligibleLocked(std::string_view hash, std::string_view name) {
  std::vector<Player> roster = roster_ ? roster_() : std::vector<Player>{};
  return eligibleInRosterLocked(hash, name, roster);
}

// Returns the squared distance to the fight, which is enough for comparing: offsets of 3, 4 and 0
// give 25. There is no result if either position is missing or older than 5 s.
std::optional<double> Manager::combatDistanceLocked(const Activity* a, TimePoint t) const {
  if (!a || !IsSet(a->positionAt) || t - a->positionAt > kFreshPosition) return std::nullopt;
  if (!IsSet(fightPositionAt_) || t - fightPositionAt_ > kFreshPosition) return std::nullopt;
  double dx = a->position.X - fightPosition_.X, dy = a->position.Y - fightPosition_.Y,
         dz = a->position.Z - fightPosition_.Z;
  double d = dx * dx + dy * dy + dz * dz;
  // Finite coordinates can still overflow when squared; such a result is treated as unknown.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Negative puts p first, positive puts q first, 0 leaves it open. A recent hit outranks distance,
// a known distance outranks an unknown one, then the nearer player wins. A player who hit 1 s ago
// thus comes before one standing closer who has not.
int Manager::preferCombatPlayerLocked(const Player& p, const Player& q, TimePoint t) {
  const Activity* ap = activityForLocked(p.Hash, p.Name);
  const Activity* aq = activityForLocked(q.Hash, q.Name);
  auto recent = [&](const Activity* a) { return a && IsSet(a->damageAt) && t - a->damageAt < kRecentHit; };
  bool rp = recent(ap), rq = recent(aq);
  if (rp != rq) return rp ? -1 : 1;
  auto dp = combatDistanceLocked(ap, t), dq = combatDistanceLocked(aq, t);
  if (dp.has_value() != dq.has_value()) return dp ? -1 : 1;
  if (dp && dq && *dp != *dq) return *dp < *dq ? -1 : 1;
  return 0;
}

// Ties fall through to squad index, name and hash, so the result does not depend on the input
// order of distinguishable players. The time is fixed for the whole sort; reading the clock in
// between could make comparisons contradict each other.
void Manager::sortByCameraOrderLocked(std::vector<Player>& players, TimePoint t) {
  std::sort(players.begin(), players.end(), [&](const Player& p, const Player& q) {
    if (int c = preferCombatPlayerLocked(p, q, t); c != 0) return c < 0;
    if (p.SquadIndex != q.SquadIndex) return p.SquadIndex < q.SquadIndex;
    if (p.Name != q.Name) return p.Name < q.Name;
    return p.Hash < q.Hash;
  });
}

// Finds the best teammate whose latest hit is under 2 s old and reached the minimum. Only that
// latest hit is stored, so a small one hides a larger one just before it.
std::optional<Player> Manager::activeTeammateLocked(TimePoint t, int64_t minimum) {
  std::vector<Player> roster = roster_ ? roster_() : std::vector<Player>{};
  std::vector<Player> candidates;
  for (const auto& a : playerActivity_) {
    if (a.combatTeam != observedTeamID_ || !IsSet(a.damageAt) || t - a.damageAt >= kRecentHit ||
        a.damage < minimum)
      continue;
    // The roster is fetched once above and reused for each candidate.
    if (eligibleInRosterLocked(a.player.Hash, a.player.Name, roster)) candidates.push_back(a.player);
  }
  if (candidates.empty()) return std::nullopt;
  sortByCameraOrderLocked(candidates, t);
  return candidates.front();
}

// A team that has neither dealt nor taken damage since it came on screen is held from the moment
// it was acquired.
TimePoint Manager::lastTeamActivityLocked() const {
  if (auto it = teamDamage_.find(observedTeamID_); it != teamDamage_.end()) return it->second;
  return teamAcquiredAt_;
}

// Reports the same hold that combatEventLocked applies, with the seconds left. A hold by the
// operator is named first because it blocks damage switches altogether. Activity 3 s ago gives
// "combat"; from 4 s on it is "waiting", until the hold ends with "ready".
std::pair<std::string, double> Manager::engagementStatusLocked(TimePoint t) {
  using Seconds = std::chrono::duration<double>;
  if (!enabledLocked() || !active_ || observedTeamID_ <= 0) return {"searching", 0};
  if (t < manualHoldUntil_) return {"manual_hold", Seconds(manualHoldUntil_ - t).count()};
  auto e = t - lastTeamActivityLocked();
  if (e >= kTeamHold) return {"ready", 0};
  double left = Seconds(kTeamHold - e).count();
  return {e < kCombatPhase ? "combat" : "waiting", left};
}

}  // namespace velmora::autocamera
