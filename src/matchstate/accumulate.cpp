// The per-event rules that fold the game's combat, ring, item, ability and observer
// events into the held snapshot. No rule fails: data of the wrong shape reads as an
// empty object, empty text, 0 or an empty list, and a rule that finds no player does
// less or nothing.
#include <chrono>

#include "base/convert.h"
#include "base/strings.h"
#include "matchstate/snapshot.h"
#include "points/scoring.h"

namespace velmora::matchstate {

using base::findMember;
using base::textMember;
using base::Value;

namespace {

// One shared static object, so that functions returning a reference have something lasting to
// refer to when the data is missing or of the wrong shape.
const Value& emptyObject() {
  static const Value v{base::Map{}};
  return v;
}

// A member of the data that holds a player: an empty object when missing or not one.
const Value& entity(const base::Map& data, std::string_view key) {
  auto it = data.find(key);
  if (it == data.end() || !it->second.IsMap()) return emptyObject();
  return it->second;
}
// The same fallback as entity, for a value already in hand, such as an element of a player list.
const Value& entityOf(const Value& v) { return v.IsMap() ? v : emptyObject(); }

std::string text(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  return v && v->IsText() ? v->AsText() : std::string();
}
int64_t wholeNumber(const base::Map& data, std::string_view key) {
  return intValue(findMember(data, key)).first;
}

std::string hashOf(const Value& ent) { return text(ent, "nucleusHash"); }

// The entity's "pos" object, or a new empty object.
Object posOf(const Value& ent) {
  const Value* p = ent.Find("pos");
  if (p && p->IsMap()) return MakeObject(p->AsMap());
  return MakeObject();
}

// Missing or empty text leaves the old value alone, so an event that omits a name does not wipe
// the one already known.
void refreshText(const Value& ent, std::string_view key, std::string& out) {
  const Value* v = ent.Find(key);
  if (v && v->IsText() && !v->AsText().empty()) out = v->AsText();
}
// Unlike empty text, a 0 does overwrite: a currentHealth of 0 has to replace the earlier health.
void refreshInt(const Value& ent, std::string_view key, int64_t& out) {
  auto [n, ok] = intValue(ent.Find(key));
  if (ok) out = n;
}

}  // namespace

// The rules reach player records through here, so an event both finds or creates the player and
// refreshes the details it carries. Without a nucleusHash nothing is created and the result is
// null, which callers must check.
Player* Snapshot::updatePlayer(const Value& ent, int64_t eventTime) {
  const Value& e = entityOf(ent);
  std::string hash = hashOf(e);
  if (hash.empty()) return nullptr;
  auto [it, inserted] = Players.try_emplace(hash);
  Player& p = it->second;
  // Only a new record starts alive. A later event that merely mentions an eliminated player must
  // not bring them back.
  if (inserted) {
    p.NucleusHash = hash;
    p.Alive = true;
  }
  refreshText(e, "name", p.Name);
  refreshText(e, "teamName", p.TeamName);
  refreshText(e, "character", p.Character);
  refreshText(e, "skin", p.Skin);
  refreshText(e, "hardwareName", p.HardwareName);
  refreshInt(e, "teamId", p.TeamID);
  refreshInt(e, "squadIndex", p.SquadIndex);
  refreshInt(e, "currentHealth", p.Health);
  refreshInt(e, "maxHealth", p.MaxHealth);
  refreshInt(e, "shieldHealth", p.Shield);
  refreshInt(e, "shieldMaxHealth", p.ShieldMax);
  // Keeps the first positive event time: events at 0, 50 and 80 leave 50.
  if (eventTime > 0 && p.ConnectedAt == 0) p.ConnectedAt = eventTime;
  return &p;
}

// Creates the record of the current ring stage on first use, so counts go to the stage that
// RingStage holds when the event is handled.
RingStats& Snapshot::ringRecord(Player& p) { return p.Rings[RingStage]; }

// A player seen for the first time gets a copy of StartingInventory, so later changes count from
// the loadout. Loading more of the loadout afterwards does not alter a copy already made.
Inventory& Snapshot::trackedInventory(const std::string& hash) {
  auto it = Inventories.find(hash);
  if (it == Inventories.end()) it = Inventories.emplace(hash, StartingInventory).first;
  return it->second;
}

// Replaces whatever the player had gathered with the starting loadout, as recordKill (in mixtape)
// and recordRespawn need.
void Snapshot::resetInventory(const std::string& hash, int64_t eventTime) {
  Inventories[hash] = StartingInventory;
  InventoryTimes[hash] = eventTime;
}

// Appends an entry stamped with the current ring stage and returns it, so the caller can fill in
// the remaining fields.
CombatEvent& Snapshot::newCombat(std::string type, int64_t eventTime) {
  CombatEvent& c = Combat.emplace_back();
  c.Type = std::move(type);
  c.Timestamp = eventTime;
  c.RingStage = RingStage;
  return c;
}

void Snapshot::recordDamageAt(const base::Map& data, int64_t eventTime,
                              base::Clock::time_point now) {
  int64_t amount = wholeNumber(data, "damageInflicted");
  // A hit without positive damage leaves no trace: no player is refreshed and LastDamageAt does
  // not move.
  if (amount < 1) return;
  const Value& att = entity(data, "attacker");
  const Value& vic = entity(data, "victim");
  std::string a = hashOf(att), v = hashOf(vic), w = textMember(data, "weapon");
  int64_t ta = intValue(att.Find("teamId")).first;
  int64_t tv = intValue(vic.Find("teamId")).first;
  bool self = !a.empty() && a == v;
  // Equal team ids count as team damage only above 1. A missing teamId reads as 0, so two entities
  // without a team would otherwise pass for teammates.
  bool team = !a.empty() && !v.empty() && a != v && ta == tv && ta > 1;
  // Self-inflicted damage changes no totals, dealt or taken, but still gets a combat entry below.
  if (!self) {
    // With team damage the attacker is still refreshed but gets no credit, while the victim's
    // DamageTaken grows as usual.
    if (Player* p = updatePlayer(att, eventTime); p && !team) {
      addSaturating(p->DamageDealt, amount);
      addSaturating(ringRecord(*p).DamageDealt, amount);
      if (!w.empty()) addSaturating(p->Weapons[w].Damage, amount);
    }
    if (Player* p = updatePlayer(vic, eventTime)) {
      addSaturating(p->DamageTaken, amount);
      addSaturating(ringRecord(*p).DamageTaken, amount);
    }
  }
  // The old time is saved before it is replaced, so the gap runs from the previous hit and not
  // from the start of the burst. Hits at 0, 200 and 400 ms can therefore share one entry. Self and
  // team damage move this time as well.
  base::Clock::time_point prev = LastDamageAt;
  LastDamageAt = now;
  // A burst of hits of one attacker on one victim with one weapon within a quarter
  // of a second (same game second and ring stage) is one entry.
  if (!self && !team && !Combat.empty() && prev != base::Clock::time_point{}) {
    auto gap = now - prev;
    // Only the newest entry is considered, so another event recorded in between, such as a
    // knockdown, ends the burst.
    CombatEvent& last = Combat.back();
    if (gap >= std::chrono::nanoseconds(0) && gap <= std::chrono::milliseconds(250) &&
        last.Type == "damage" && last.AttackerHash == a && last.VictimHash == v &&
        last.Weapon == w && last.RingStage == RingStage && eventTime > 0 &&
        eventTime == last.Timestamp) {
      // Two hits of 14 become one entry of 28, with the positions of the later hit.
      addSaturating(last.Damage, amount);
      last.AttackerPos = posOf(att);
      last.VictimPos = posOf(vic);
      return;
    }
  }
  CombatEvent& c = newCombat("damage", eventTime);
  c.AttackerHash = a;
  c.VictimHash = v;
  c.Weapon = w;
  c.Damage = amount;
  c.AttackerPos = posOf(att);
  c.VictimPos = posOf(vic);
}

// Credits the kill, marks the victim, and then writes the combat entry. The entry is written even
// when nobody is credited.
void Snapshot::recordKill(const base::Map& data, int64_t eventTime) {
  const Value& att = entity(data, "attacker");
  const Value& vic = entity(data, "victim");
  const Value& awd = entity(data, "awardedTo");
  std::string a = hashOf(att), v = hashOf(vic), g = hashOf(awd);
  std::string weapon = textMember(data, "weapon");
  // If the victim was knocked down earlier, an environmental death takes the weapon remembered by
  // recordDown. Someone knocked by an R-301 who then dies to such a cause counts as an R-301 kill.
  if (isEnvironmentalWeapon(weapon)) {
    auto it = KnockdownWeapons.find(v);
    if (it != KnockdownWeapons.end() && !it->second.empty()) weapon = it->second;
  }
  // awardedTo takes precedence over the attacker when it has a hash. A player who would be
  // credited with their own death gets no kill.
  const std::string& credited = g.empty() ? a : g;
  const Value& creditedEnt = g.empty() ? att : awd;
  if (!credited.empty() && credited != v) {
    if (Player* p = updatePlayer(creditedEnt, eventTime)) {
      // A kill credited after the player's own squad was eliminated is not counted.
      if (!points::killAfterSquadEliminated(eventTime, teamEliminationTime(p->TeamID))) {
        addSaturating(p->Kills, 1);
        addSaturating(ringRecord(*p).Kills, 1);
        if (!weapon.empty()) addSaturating(p->Weapons[weapon].Kills, 1);
      }
    }
  }
  // In mixtape the victim stays alive after a death and, further down, goes back to the starting
  // loadout; in other modes Alive becomes false.
  bool mixtape = isMixtape();
  if (Player* p = updatePlayer(vic, eventTime)) {
    addSaturating(p->Deaths, 1);
    p->Alive = mixtape;
    p->Downed = false;
  }
  // The remembered weapon belongs to this death only; left in place, it could be given to a later
  // environmental death.
  KnockdownWeapons.erase(v);
  CombatEvent& c = newCombat("kill", eventTime);
  c.AttackerHash = a;
  c.VictimHash = v;
  c.Weapon = weapon;
  // The entry keeps the attacker and the awarded player apart, so readers can choose; only the
  // position follows the credited one.
  c.AwardedToHash = g;
  c.AttackerPos = posOf(creditedEnt);
  c.VictimPos = posOf(vic);
  if (mixtape && !v.empty()) resetInventory(v, eventTime);
}

void Snapshot::recordDown(const base::Map& data, int64_t eventTime) {
  const Value& att = entity(data, "attacker");
  const Value& vic = entity(data, "victim");
  std::string a = hashOf(att), v = hashOf(vic), w = textMember(data, "weapon");
  // A knockdown without a known attacker, or one caused by the victim, gives no credit, but the
  // victim's TimesKnocked still grows.
  if (!a.empty() && a != v) {
    if (Player* p = updatePlayer(att, eventTime)) {
      addSaturating(p->Knockdowns, 1);
      addSaturating(ringRecord(*p).Knockdowns, 1);
      if (!w.empty()) addSaturating(p->Weapons[w].Knockdowns, 1);
    }
  }
  if (Player* p = updatePlayer(vic, eventTime)) {
    addSaturating(p->TimesKnocked, 1);
    p->Downed = true;
  }
  // Remembered for recordKill. An environmental weapon is not stored, so it cannot replace the
  // weapon of an earlier knockdown.
  if (!v.empty() && !w.empty() && !isEnvironmentalWeapon(w)) KnockdownWeapons[v] = w;
  CombatEvent& c = newCombat("knockdown", eventTime);
  c.AttackerHash = a;
  c.VictimHash = v;
  c.Weapon = w;
  c.AttackerPos = posOf(att);
  c.VictimPos = posOf(vic);
}

void Snapshot::recordAssist(const base::Map& data, int64_t eventTime) {
  const Value& as = entity(data, "assistant");
  const Value& vic = entity(data, "victim");
  if (Player* p = updatePlayer(as, eventTime)) addSaturating(p->Assists, 1);
  CombatEvent& c = newCombat("assist", eventTime);
  // The assistant takes the attacker's place in the entry, and no weapon or position is filled in.
  c.AttackerHash = hashOf(as);
  c.VictimHash = hashOf(vic);
}

void Snapshot::recordRevive(const base::Map& data, int64_t eventTime) {
  const Value& rv = entity(data, "player");
  const Value& rd = entity(data, "revived");
  if (Player* p = updatePlayer(rv, eventTime)) addSaturating(p->RevivesGiven, 1);
  if (Player* p = updatePlayer(rd, eventTime)) {
    addSaturating(p->RevivesReceived, 1);
    p->Alive = true;
    p->Downed = false;
  }
  CombatEvent& c = newCombat("revive", eventTime);
  // The reviver is stored as the attacker and the revived player as the victim.
  c.AttackerHash = hashOf(rv);
  c.VictimHash = hashOf(rd);
  c.AttackerPos = posOf(rv);
  c.VictimPos = posOf(rd);
}

void Snapshot::recordRespawn(const base::Map& data, int64_t eventTime) {
  const Value& rs = entity(data, "player");
  // Counted once per event and before the list is read. Bringing back two teammates adds 1 here
  // but writes two "respawn" entries.
  if (Player* p = updatePlayer(rs, eventTime)) addSaturating(p->RespawnsGiven, 1);
  std::string r = hashOf(rs);
  const Value* list = findMember(data, "respawnedTeammates");
  if (!list || !list->IsList()) return;
  for (const Value& el : list->AsList()) {
    const Value& mate = entityOf(el);
    Player* p = updatePlayer(mate, eventTime);
    if (!p) continue;
    p->Alive = true;
    p->Downed = false;
    std::string h = p->NucleusHash;
    // A returning teammate starts again from the loadout; items held before the death are dropped.
    resetInventory(h, eventTime);
    CombatEvent& c = newCombat("respawn", eventTime);
    c.AttackerHash = r;
    c.VictimHash = h;
    c.Weapon = "respawn_beacon";
    c.AttackerPos = posOf(rs);
    c.VictimPos = posOf(mate);
  }
}

void Snapshot::recordSquadEliminated(const base::Map& data, int64_t eventTime) {
  int64_t placement = wholeNumber(data, "placement");
  const Value* list = findMember(data, "players");
  // Without a usable player list, the elimination is still recorded as one entry that has no
  // victim.
  if (!list || !list->IsList() || list->AsList().empty()) {
    newCombat("squad_eliminated", eventTime);
    return;
  }
  for (const Value& el : list->AsList()) {
    Player* p = updatePlayer(entityOf(el), eventTime);
    if (!p) continue;
    p->FinalPlacement = placement;
    p->Alive = false;
    p->Downed = false;
    std::string h = p->NucleusHash;
    // Must come after updatePlayer, because this event may be the one that sets TeamID. recordKill
    // compares later kills with the team's elimination time.
    noteTeamElimination(p->TeamID, eventTime);
    newCombat("squad_eliminated", eventTime).VictimHash = h;
  }
}

void Snapshot::recordRing(liveapi::EventType type, const base::Map& data, int64_t eventTime) {
  int64_t stage = wholeNumber(data, "stage");
  bool start = type == liveapi::EventType::RingStartClosing;
  // Only the start of a closing moves RingStage. The end of the closing leaves it, so what follows
  // still counts towards that stage until the next start.
  if (start) RingStage = stage;
  RingEvent& r = Rings.emplace_back();
  r.Type = start ? "start_closing" : "finished_closing";
  r.Timestamp = eventTime;
  r.Stage = stage;
  const Value* center = findMember(data, "center");
  r.Center = center && center->IsMap() ? MakeObject(center->AsMap()) : MakeObject();
  r.CurrentRadius = floatValue(findMember(data, "currentRadius"));
  r.EndRadius = floatValue(findMember(data, "endRadius"));
  r.ShrinkDuration = floatValue(findMember(data, "shrinkDuration"));
}

void Snapshot::recordInventory(liveapi::EventType type, const base::Map& data, int64_t eventTime) {
  Player* p = updatePlayer(entity(data, "player"), eventTime);
  if (!p) return;
  std::string hash = p->NucleusHash;
  std::string item = base::TrimSpace(textMember(data, "item"));
  auto [q, ok] = intValue(findMember(data, "quantity"));
  // A missing, unreadable or non-positive quantity counts as 1, since the event itself shows that
  // something was moved.
  int64_t quantity = ok && q >= 1 ? q : 1;
  std::string kind;
  int64_t change;
  if (type == liveapi::EventType::InventoryPickUp) {
    kind = "pickup";
    change = quantity;
  } else if (type == liveapi::EventType::InventoryDrop) {
    kind = "drop";
    change = -quantity;
  } else {
    // Whatever is neither a pick-up nor a drop is treated as a use, so callers must pass inventory
    // events only.
    kind = "use";
    change = -quantity;
  }
  if (kind == "use") addSaturating(ringRecord(*p).ItemsUsed, quantity);
  // The event is logged even without an item name; only the inventory change below needs one.
  Items.push_back(ItemEvent{hash, eventTime, RingStage, kind, item, quantity});
  if (item.empty()) return;
  Inventory& inv = trackedInventory(hash);
  int64_t& count = inv[item];
  addSaturating(count, change);
  // Only positive counts stay in the inventory. With 2 held, using 3 gives -1 and removes the
  // item, so a later pick-up of 1 counts from 0.
  if (count < 1) inv.erase(item);
  InventoryTimes[hash] = eventTime;
}

void Snapshot::recordAbility(const base::Map& data, int64_t eventTime) {
  Player* p = updatePlayer(entity(data, "player"), eventTime);
  if (!p) return;
  std::string l = textMember(data, "linkedEntity");
  std::string kind = "ability";
  // The search is case-sensitive and the first match wins; a linkedEntity with none of these words
  // keeps the kind "ability".
  if (l.find("Ultimate") != std::string::npos)
    kind = "ultimate";
  else if (l.find("Tactical") != std::string::npos)
    kind = "tactical";
  else if (l.find("Passive") != std::string::npos)
    kind = "passive";
  addSaturating(p->AbilitiesUsed, 1);
  addSaturating(ringRecord(*p).AbilitiesUsed, 1);
  Items.push_back(ItemEvent{p->NucleusHash, eventTime, RingStage, kind, l, 1});
}

void Snapshot::recordGrenade(const base::Map& data, int64_t eventTime) {
  std::string l = textMember(data, "linkedEntity");
  std::string n = base::TrimSpace(l);
  // The mark is ASCII, so an ASCII lower-case copy keeps the byte offsets of n.
  std::string lower = base::ToLower(n);
  size_t mark = lower.rfind(" (level ");
  // Drops a trailing level: in "Frag Grenade (level 2)" the mark is at offset 12, which leaves
  // "Frag Grenade". Without a closing bracket at the end, the name stays whole.
  if (mark != std::string::npos && !n.empty() && n.back() == ')')
    n = base::TrimSpace(std::string_view(n).substr(0, mark));
  std::string nl = base::ToLowerUnicode(n);
  bool known = nl == "frag grenade" || nl == "thermite grenade" || nl == "arc star" ||
               n == "フラググレネード" || n == "テルミットグレネード" || n == "アークスター";
  // Other thrown things are ignored before updatePlayer runs, so they do not even refresh the
  // player.
  if (!known) return;
  Player* p = updatePlayer(entity(data, "player"), eventTime);
  if (!p) return;
  std::string hash = p->NucleusHash;
  addSaturating(p->GrenadesThrown, 1);
  // The log keeps the name as it was sent, including the level.
  Items.push_back(ItemEvent{hash, eventTime, RingStage, "grenade", l, 1});
  if (l.empty()) return;
  Inventory& inv = trackedInventory(hash);
  int64_t& count = inv[l];
  addSaturating(count, -1);
  if (count < 1) inv.erase(l);
  InventoryTimes[hash] = eventTime;
}

void Snapshot::recordObserver(const base::Map& data, int64_t eventTime) {
  const Value& target = entity(data, "target");
  Player* p = updatePlayer(target, eventTime);
  // A view needs an identifiable target; without one nothing is stored.
  if (!p) return;
  const Value& obs = entity(data, "observer");
  ObserverView& o = ObserverViews.emplace_back();
  // The observer is read directly and not passed to updatePlayer, so watching does not create a
  // player record here.
  o.ObserverHash = text(obs, "nucleusHash");
  o.ObserverName = text(obs, "name");
  o.TargetHash = p->NucleusHash;
  o.TargetName = p->Name;
  o.TargetTeamID = p->TeamID;
  // Worked out now and stored with the other target details, so the view keeps the team as it was
  // at this moment.
  o.TargetDisplayTeamID = DisplayTeamID(p->TeamID, PlaylistName, Map);
  o.TargetSquadIndex = p->SquadIndex;
  o.TargetCharacter = p->Character;
  o.Timestamp = eventTime;
}

// Adds to StartingInventory without clearing it, so loading the same loadout twice doubles the
// counts, and an item listed under both weapons and equipment is summed.
void Snapshot::loadStartingInventory(const Value& loadout) {
  const Value& lo = entityOf(loadout);
  for (const char* listName : {"weapons", "equipment"}) {
    const Value* list = lo.Find(listName);
    if (!list || !list->IsList()) continue;
    for (const Value& el : list->AsList()) {
      if (!el.IsMap()) continue;
      std::string item = text(el, "item");
      auto [q, ok] = intValue(el.Find("quantity"));
      // Here a missing or non-positive quantity skips the item, whereas recordInventory would
      // count it as 1.
      if (!item.empty() && ok && q > 0) addSaturating(StartingInventory[item], q);
    }
  }
}

}  // namespace velmora::matchstate
