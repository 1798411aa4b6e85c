// The camera's decisions: which player the controlled observer should show after each
// game event, the "changeCam" request to the game, and the confirmation of a switch by
// the observer's own switch event. Everything here runs with the camera's lock held.
#include "autocamera/autocamera.h"
#include "base/convert.h"
#include "base/strings.h"
#include "base/timeutil.h"

namespace velmora::autocamera {

namespace {

using namespace std::chrono_literals;

constexpr auto kPendingLimit = 3s;     // an unconfirmed switch is dropped after this
constexpr auto kRequestLimit = 2s;     // time limit of one camera request
constexpr auto kAttemptSpacing = 1s;   // damage causes at most one attempt per second
constexpr auto kTeammateSettle = 2s;   // no switch to a teammate sooner than this after a switch

// A default-constructed TimePoint means "never happened", so a moment has to pass this test before
// an age is computed from it.
bool IsSet(TimePoint t) { return t != TimePoint{}; }


bool NonEmptyObject(const base::Value& v) { return v.IsMap() && !v.AsMap().empty(); }

// A missing or unreadable number becomes 0. The team checks below reject 0 because they refuse raw
// values up to 1, while a minimum damage of 0 lets a positive hit through.
int64_t IntOrZero(const base::Value& v) {
  auto [n, ok] = base::parseInteger(v);
  return ok ? n : 0;
}

// The hash and the trimmed name of a player object.
std::pair<std::string, std::string> Identity(const base::Value& p) {
  // The hash stays as received. SamePlayer trims both sides itself, so the difference does not
  // matter to its comparisons.
  return {base::textOrEmpty(p["nucleusHash"]), base::TrimSpace(base::textOrEmpty(p["name"]))};
}

}  // namespace

// One lock covers the whole event, including calls to the roster, the clock and the request
// sender. Those callbacks must therefore not wait for another thread that needs this lock.
void Manager::HandleEvent(const base::Context& ctx, liveapi::EventType type, const base::Map& data) {
  using liveapi::EventType;
  std::lock_guard lock(mu_);
  // Runs before the switch below, so a decision made for this event already sees the positions the
  // event carries.
  if (enabledLocked() && active_) capturePositionsLocked(data, currentTime());
  switch (type) {
    case EventType::MatchSetup:
      // The reset leaves active_ alone, so the flag is set separately here and at the end of the
      // match.
      clearRuntimeLocked();
      active_ = true;
      break;
    case EventType::MatchStateEnd:
      clearRuntimeLocked();
      active_ = false;
      break;
    case EventType::PlayerDowned: playerDownedLocked(ctx, data); break;
    case EventType::PlayerKilled:
      // A killed player leaves the downed list; from then on it is the roster's Alive flag that
      // keeps them from being chosen. An absent victim is passed as a null pointer and ignored.
      setPlayerDownedLocked(data.contains("victim") ? &base::member(data, "victim") : nullptr, false);
      break;
    case EventType::PlayerRevive:
      setPlayerDownedLocked(data.contains("revived") ? &base::member(data, "revived") : nullptr, false);
      break;
    case EventType::PlayerRespawnTeam:
      if (const base::List* list = base::member(data, "respawnedTeammates").IfList())
        for (const auto& p : *list)
          if (p.IsMap()) setPlayerDownedLocked(&p, false);
      break;
    case EventType::PlayerDamaged: combatEventLocked(ctx, data, base::member(data, "damageInflicted")); break;
    case EventType::ObserverSwitched: observerSwitchedLocked(data); break;
    default: break;
  }
}

// Keeps one entry per player and completes it in place. If a player was first listed by the name
// "Kai" without a hash, a later event with hash h1 and name "kai" matches through the name, and
// the entry then holds both. Marking twice adds nothing, and clearing an unlisted player does
// nothing.
void Manager::setPlayerDownedLocked(const base::Value* player, bool downed) {
  if (!player || !NonEmptyObject(*player)) return;
  std::string hash = base::TrimSpace(base::textOrEmpty((*player)["nucleusHash"]));
  std::string name = base::TrimSpace(base::textOrEmpty((*player)["name"]));
  if (hash.empty() && name.empty()) return;
  for (auto it = downedPlayers_.begin(); it != downedPlayers_.end(); ++it) {
    if (!SamePlayer(it->Hash, it->Name, hash, name)) continue;
    if (downed) {
      if (!hash.empty()) it->Hash = hash;
      if (!name.empty()) it->Name = name;
    } else {
      // Erasing invalidates the iterator, so the loop must not continue after this; the return
      // below ends it.
      downedPlayers_.erase(it);
    }
    return;
  }
  if (downed) downedPlayers_.push_back({hash, name});
}

// Moves the camera off the player on screen when that player is knocked down. The downed mark is
// recorded before the checks, so the list stays current while the camera is disabled, outside a
// match or without a roster.
void Manager::playerDownedLocked(const base::Context& ctx, const base::Map& data) {
  const base::Value& victim = base::member(data, "victim");
  setPlayerDownedLocked(data.contains("victim") ? &victim : nullptr, true);
  if (!enabledLocked() || !active_ || !NonEmptyObject(victim) || !roster_) return;
  auto [hash, name] = Identity(victim);
  if (!SamePlayer(hash, name, observedTargetHash_, observedTargetName_)) return;
  int64_t raw = IntOrZero(victim["teamId"]);
  int64_t team = combatTeamID(raw);
  // Both forms are tested because the team map may turn a valid raw number into 0. Without a map,
  // raw 5 is team 4, and raw 1 is no team.
  if (raw <= 1 || team <= 0) return;
  TimePoint t = currentTime();
  // An overdue request is dropped first; otherwise it would still block the replacement in the
  // next line.
  expirePendingLocked(t);
  if (pendingSwitch_) return;
  auto replacement = replacementPlayerLocked(hash, name, team);
  if (!replacement) return;
  // A knocked-down player on screen is replaced at once: no cooldown, operator hold or
  // attempt spacing applies here.
  dispatchTargetLocked(ctx, replacement->Hash, replacement->Name, team, 0, "knockdown_teammate", t);
}

// Picks the best standing teammate from a fresh roster, or nothing if none is left. The player
// being replaced is excluded by identity as well as through the downed list.
std::optional<Player> Manager::replacementPlayerLocked(std::string_view hash, std::string_view name, int64_t team) {
  std::vector<Player> roster = roster_ ? roster_() : std::vector<Player>{};
  std::vector<Player> candidates;
  for (const auto& p : roster) {
    std::string h = base::TrimSpace(p.Hash), n = base::TrimSpace(p.Name);
    if (h.empty() && n.empty()) continue;
    if (!p.Alive || p.Disconnected || p.TeamID <= 1) continue;
    // The roster carries raw team numbers, so they are mapped before being compared with the
    // camera's own team number.
    if (combatTeamID(p.TeamID) != team) continue;
    if (SamePlayer(h, n, hash, name) || isPlayerDownedLocked(h, n)) continue;
    // The copy gets the trimmed texts, so a hash of blanks becomes empty and dispatchTargetLocked
    // falls back to the name.
    Player c = p;
    c.Hash = h;
    c.Name = n;
    candidates.push_back(std::move(c));
  }
  if (candidates.empty()) return std::nullopt;
  sortByCameraOrderLocked(candidates, currentTime());
  return candidates.front();
}

// Handles one hit in two stages: first it is recorded, then it may move the camera. Fights of
// other teams go through the team hold and the cooldown; a hit dealt by the team on screen can
// only move the camera to a teammate.
void Manager::combatEventLocked(const base::Context& ctx, const base::Map& data, const base::Value& damageValue) {
  if (!enabledLocked() || !active_) return;
  auto [damage, ok] = base::parseInteger(damageValue);
  if (!ok || damage <= 0) return;
  int64_t minimum = IntOrZero(base::member(settings_, "minimum_damage"));
  const base::Value& attacker = base::member(data, "attacker");
  const base::Value& victim = base::member(data, "victim");
  if (!NonEmptyObject(attacker) || !NonEmptyObject(victim)) return;
  int64_t rawA = IntOrZero(attacker["teamId"]), rawV = IntOrZero(victim["teamId"]);
  int64_t a = combatTeamID(rawA), v = combatTeamID(rawV);
  // Damage from the ring, the world or a teammate never moves the camera.
  if (rawA <= 1 || rawV <= 1 || a <= 0 || v <= 0 || a == v) return;
  // The same hash on both sides is one player even if the team numbers differ. Two empty hashes
  // prove nothing and are let through.
  std::string hashA = base::textOrEmpty(attacker["nucleusHash"]), hashV = base::textOrEmpty(victim["nucleusHash"]);
  if (!hashA.empty() && hashA == hashV) return;

  TimePoint t = currentTime();
  expirePendingLocked(t);
  // Recorded before the limits below, so hits that cannot move the camera still count as activity.
  // With a minimum of 50, a hit of 12 by the team on screen causes no switch but restarts that
  // team's hold.
  recordCombatLocked(attacker, victim, a, v, damage, t);
  if (damage < minimum || pendingSwitch_ || t < manualHoldUntil_) return;
  // Counts failed sends too, because the attempt time is stored before sending.
  if (IsSet(lastDispatchAttempt_) && t - lastDispatchAttempt_ < kAttemptSpacing) return;

  const int64_t o = observedTeamID_;
  // With no team on screen yet, o is 0. Both teams are above 0 here, so the fight counts as
  // elsewhere and the hold does not apply.
  if (a != o && v != o) {
    // A fight elsewhere takes the camera once the team on screen is no longer held.
    if (o > 0 && t - lastTeamActivityLocked() < kTeamHold) return;
    // lastRequest_ is set by a successful send and cleared when the request expires or is
    // overridden by hand, so a request that came to nothing does not cost a cooldown.
    if (IsSet(lastRequest_) && t - lastRequest_ < cooldownLocked()) return;
    std::string side = base::textOrEmpty(base::member(settings_, "target"));
    const base::Value& chosen = side == "victim" ? victim : attacker;
    int64_t team = side == "victim" ? v : a;
    auto [hash, name] = Identity(chosen);
    // There is no fallback to the other player: if the chosen side cannot be shown, the camera
    // stays.
    if ((hash.empty() && name.empty()) || !eligibleLocked(hash, name)) return;
    dispatchTargetLocked(ctx, hash, name, team, damage, side, t);
    return;
  }
  if (v == o) return;  // the team on screen is being hit: stay
  // The team on screen deals damage: move to the teammate who is actually fighting.
  if (t - lastConfirmedAt_ < kTeammateSettle) return;
  // Stay while the player on screen is fighting. The hit was recorded above, so one dealt by this
  // player ends here. If their last hit was at 10.0 s, a teammate's hit at 11.5 s changes nothing,
  // but one at 12.0 s can take the camera.
  if (const Activity* own = activityForLocked(observedTargetHash_, observedTargetName_);
      own && IsSet(own->damageAt) && t - own->damageAt < kTeammateSettle)
    return;
  // The choice is made among recent hitters of the team, so it need not be the attacker of this
  // event. The damage stored with the request is still this event's.
  auto mate = activeTeammateLocked(t, minimum);
  if (!mate || SamePlayer(mate->Hash, mate->Name, observedTargetHash_, observedTargetName_)) return;
  dispatchTargetLocked(ctx, mate->Hash, mate->Name, o, damage, "combat_teammate", t);
}

// Sends one request and, on success, stores it as pending until observerSwitchedLocked confirms it
// or it expires. A true result means sent, not switched; the observed player is not changed here.
bool Manager::dispatchTargetLocked(const base::Context& ctx, const std::string& hash, const std::string& name,
                                   int64_t team, int64_t damage, std::string_view side, TimePoint t) {
  // The hash identifies the player whenever there is one; the name is sent only without it.
  // observerSwitchedLocked confirms by the same choice.
  base::Map fields;
  if (!hash.empty())
    fields["nucleusHash"] = hash;
  else if (!name.empty())
    fields["name"] = name;
  else
    return false;
  if (!live_) {
    lastError_ = kNotConnected;
    return false;
  }
  auto bytes = live_->BuildRequest("changeCam", fields);
  if (!bytes) {
    lastError_ = kBuildFailed;
    return false;
  }
  // Set before the send, so that a failing connection is also tried at most once per second by
  // damage events.
  lastDispatchAttempt_ = t;
  bool sent;
  {
    auto [rctx, cancel] = base::Context::WithTimeout(ctx, kRequestLimit);
    sent = live_->SendRequest(rctx, *bytes);
    cancel.Cancel();
  }
  if (!sent) {
    lastError_ = kNotConnected;
    return false;
  }
  lastRequest_ = t;
  lastError_.clear();
  // The second time keeps fractions because the expiry is computed from it. In whole seconds, a
  // request sent at 10.9 s would read as 10 s and expire at 13.0 s, after only 2.1 s.
  pendingSwitch_ = base::Map{
      {"timestamp", base::FormatRFC3339(t)},
      {"requested_at_internal", base::FormatRFC3339(t, base::Zone::Local, base::Fraction::NanosTrimmed)},
      {"team_id", team},
      {"player_name", name},
      {"player_hash", hash},
      {"side", std::string(side)},
      {"damage", damage},
  };
  return true;
}

bool Manager::expirePendingLocked(TimePoint t) {
  if (!pendingSwitch_) return false;
  auto at = base::ParseRFC3339(base::textOrEmpty(base::member(*pendingSwitch_, "requested_at_internal")));
  if (!at || t - *at < kPendingLimit) return false;
  pendingSwitch_.reset();
  // A lost request must not start the cooldown, so the next fight may try again. The attempt time
  // is kept.
  lastRequest_ = TimePoint{};
  lastError_ = kNotConfirmed;
  return true;
}

// Learns which player is really on screen. The first confirmed request also binds the controlled
// observer; after that, switches by other observers are ignored until the runtime state is
// cleared.
void Manager::observerSwitchedLocked(const base::Map& data) {
  if (!enabledLocked() || !active_) return;
  TimePoint t = currentTime();
  // A confirmation that arrives 3 s or more after the request finds nothing pending, and from a
  // bound observer it then counts as a switch by hand.
  expirePendingLocked(t);
  const base::Value& target = base::member(data, "target");
  if (!NonEmptyObject(target)) return;
  const base::Value& observer = base::member(data, "observer");
  std::string obsHash = base::textOrEmpty(observer["nucleusHash"]);
  std::string obsName = base::textOrEmpty(observer["name"]);
  int64_t obsTeam = IntOrZero(observer["teamId"]);
  int64_t targetRaw = IntOrZero(target["teamId"]);
  auto [targetHash, targetName] = Identity(target);
  if (obsTeam != 1 || obsHash.empty() || targetRaw <= 1 || (targetHash.empty() && targetName.empty())) return;
  if (!controlledObserverHash_.empty() && controlledObserverHash_ != obsHash) return;  // another observer client

  bool confirmed = false;
  if (pendingSwitch_) {
    std::string ph = base::textOrEmpty(base::member(*pendingSwitch_, "player_hash"));
    std::string pn = base::textOrEmpty(base::member(*pendingSwitch_, "player_name"));
    // A request made by hash is confirmed by the hash alone, even if the names agree; the name
    // decides only when the request had no hash.
    confirmed = (!ph.empty() && ph == targetHash) || (ph.empty() && !pn.empty() && pn == targetName);
    if (confirmed) {
      controlledObserverHash_ = obsHash;
      controlledObserverName_ = obsName;
      // The internal time is removed because this map goes out through Status. The timestamp
      // changes from the moment of the request to that of the confirmation.
      base::Map done = *pendingSwitch_;
      done.erase("requested_at_internal");
      done["timestamp"] = base::FormatRFC3339(t);
      lastSwitch_ = std::move(done);
      pendingSwitch_.reset();
      lastError_.clear();
    } else {
      if (controlledObserverHash_.empty()) return;  // not ours to judge yet: the switch stays pending
      // The bound observer landed on another player, so the request is void. The code below then
      // treats the event as a switch by hand.
      pendingSwitch_.reset();
      lastRequest_ = TimePoint{};
      lastError_.clear();
    }
  }
  int64_t team = combatTeamID(targetRaw);
  if (!confirmed) {
    if (controlledObserverHash_.empty()) return;
    // The operator switched by hand: respect it for the cooldown.
    manualHoldUntil_ = t + std::chrono::duration_cast<std::chrono::system_clock::duration>(cooldownLocked());
    // Forgetting the team's old damage time makes lastTeamActivityLocked fall back to
    // teamAcquiredAt_, set just below, so the hold starts at the operator's switch.
    teamDamage_.erase(team);
  }
  // A confirmed move between teammates keeps the team's start time and the place of the fight. A
  // new team or a switch by hand restarts both.
  if (team != observedTeamID_ || !confirmed) {
    teamAcquiredAt_ = t;
    fightPositionAt_ = TimePoint{};
  }
  // Set for switches by hand as well, so the teammate settling time also runs from those.
  lastConfirmedAt_ = t;
  observedTeamID_ = team;
  observedTargetHash_ = targetHash;
  observedTargetName_ = targetName;
}

}  // namespace velmora::autocamera
