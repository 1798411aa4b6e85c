/*
 * Builds synthetic matches as lists of game events for tests, and passes such lists on as JSON
 * lines, as a file or through a fake game. GenerateMatch runs a Simulation that makes the players,
 * writes the opening events, plays until the event target is nearly reached and then ends the
 * match; each phase reads state the earlier ones left. An event holds a snapshot of its players
 * taken when it is added, so state must change before the event that reports it. The random draws
 * of a run share one seeded generator, so adding, removing or reordering a draw changes what
 * follows it. ShortMatch draws nothing: its events are written out by hand.
 */
#include "tests/support/match_generator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>

#include "base/json.h"
#include "base/timeutil.h"
#include "tests/support/fake_game.h"

namespace velmora::testing {

using base::List;
using base::Map;
using base::Value;

namespace {

// splitmix64: small, fast and the same everywhere (the standard distributions are not).
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  // The state moves by a fixed step before it is mixed, so a seed of 0 works like any other.
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // In [0, n).
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
  // Both ends are included and lo must not exceed hi. Between(1, 3) takes 0 to 2 from Below(3) and
  // adds 1.
  int64_t Between(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(Below(static_cast<uint64_t>(hi - lo + 1))); }
  // Chance(60) holds for the draws 0 to 59 out of 100. It uses up one draw whatever the answer, so
  // its place in a condition affects the rest of the match.
  bool Chance(unsigned percent) { return Below(100) < percent; }
  // A coordinate step that a 32-bit float holds exactly (quarters).
  double Step(int64_t max) { return static_cast<double>(Between(-max * 4, max * 4)) / 4.0; }
  // The vector must not be empty: Below(0) returns 0, and element 0 would not exist. The result
  // refers into the vector, which therefore has to outlive it.
  template <class T>
  const T& Pick(const std::vector<T>& v) { return v[Below(v.size())]; }

 private:
  uint64_t s_;
};

// Two numbers of 16 zero-padded digits each make 32 characters, and the buffer has one more for
// the terminator. The padding keeps the length the same for small values.
std::string Hex(uint64_t a, uint64_t b) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return buf;
}

// The "category" the game puts into every event: the message name in lower camel case.
std::string Category(std::string_view type) {
  // Without a dot rfind returns npos, and adding 1 wraps to 0, so the whole name is kept.
  // "rtech.liveapi.MatchSetup" becomes "matchSetup".
  std::string name(type.substr(type.rfind('.') + 1));
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// A weapon is stored as an index into this list, and the same index selects its ammunition in
// kAmmo.
const std::vector<std::string> kWeapons = {"R-301 Carbine", "Flatline",  "R-99",     "Volt",
                                           "Peacekeeper",   "Wingman",   "Havoc",    "Spitfire",
                                           "Kraber",        "Mastiff",   "EVA-8",    "G7 Scout",
                                           "Triple Take",   "Rampage",   "30-30 Repeater"};
// Parallel to kWeapons: entry n is the ammunition of weapon n, so both lists must keep the same
// length and order. Index 4 pairs "Peacekeeper" with "Shotgun Shells".
const std::vector<std::string> kAmmo = {"Heavy Rounds", "Heavy Rounds", "Light Rounds", "Energy Ammo",
                                        "Shotgun Shells", "Heavy Rounds", "Energy Ammo", "Light Rounds",
                                        "Sniper Ammo", "Shotgun Shells", "Shotgun Shells", "Light Rounds",
                                        "Energy Ammo", "Heavy Rounds", "Heavy Rounds"};
const std::vector<std::string> kLoot = {
    "Light Rounds", "Heavy Rounds", "Energy Ammo", "Shotgun Shells", "Sniper Ammo",
    "Syringe", "Med Kit", "Shield Cell", "Shield Battery", "Phoenix Kit",
    "Frag Grenade", "Thermite Grenade", "Arc Star", "Body Shield (Level 2)", "Helmet (Level 1)",
    "Backpack (Level 2)", "Knockdown Shield (Level 1)", "Extended Light Mag (Level 2)"};
// Step treats "Syringe" and "Med Kit" as healing and the other entries as shield items, so a new
// healing item has to be added to its test there as well.
const std::vector<std::string> kMeds = {"Syringe", "Med Kit", "Shield Cell", "Shield Battery", "Phoenix Kit"};
const std::vector<std::string> kGrenades = {"Frag Grenade", "Thermite Grenade", "Arc Star"};
const std::vector<std::string> kCharacters = {"bangalore", "bloodhound", "caustic", "gibraltar", "lifeline",
                                              "pathfinder", "wraith", "octane", "wattson", "crypto",
                                              "horizon", "valkyrie", "seer", "ash", "catalyst"};
const std::vector<std::string> kAbilities = {"Tactical (Smoke Launcher)", "Tactical (Eye of the Allfather)",
                                             "Ultimate (Rolling Thunder)", "Ultimate (Drop Pod)",
                                             "Passive (Double Time)", "Tactical (Grappling Hook)"};
// Step reports these with random values. The "kills" it sends is unrelated to the running count
// that Kill sends under the same name.
const std::vector<std::string> kStats = {"kills", "damageDealt", "knockdowns", "revivesGiven", "survivalTime"};

// Appends events to a list it does not own, which must outlive it. The caller moves the clock;
// events added without moving it share one timestamp.
class Builder {
 public:
  explicit Builder(std::vector<GameEvent>* out) : out_(out) {}
  int64_t now = 0;

  // Sets the timestamp and category itself and replaces values the caller passed for them. The
  // category is worked out before the type string is moved into the event.
  void Add(std::string_view name, Map fields) {
    std::string type = "rtech.liveapi." + std::string(name);
    fields["timestamp"] = Value(now);
    fields["category"] = Category(type);
    out_->push_back(GameEvent{std::move(type), std::move(fields)});
  }
  size_t Count() const { return out_->size(); }

 private:
  std::vector<GameEvent>* out_;
};

// One player's state during the run. Standing means alive and not downed; a dead player has downed
// cleared, so the two flags tell three states apart. bannerTaken matters only while the player is
// dead.
struct SimPlayer {
  FakePlayer p;
  size_t team = 0;  // index into teams
  bool alive = true;
  bool downed = false;
  bool bannerTaken = false;
  int64_t kills = 0, damage = 0;
  size_t weapon = 0;
};

// Players are addressed by their index in players_, and teams_ holds such indexes for each team.
// The list does not grow after MakePlayers, which is why later methods may hold references into
// it. The spec is kept by reference and has to outlive the run.
class Simulation {
 public:
  Simulation(const MatchSpec& spec, GeneratedMatch* out) : spec_(spec), rng_(spec.Seed), out_(out), b_(&out->Events) {}

  void Run() {
    // The default id drops the first eight digits, the upper half of the seed: seed 7 gives
    // "gen-00000007" followed by sixteen zeros. Seeds with the same lower 32 bits share an id
    // unless the spec names one.
    out_->ServerID = spec_.ServerID.empty() ? "gen-" + Hex(spec_.Seed, 0).substr(8) : spec_.ServerID;
    out_->Map = spec_.Map;
    out_->StartTimestamp = spec_.StartTimestamp;
    MakePlayers();
    Prelude();
    Play();
    Finish();
  }

 private:
  void MakePlayers() {
    for (int t = 0; t < spec_.Teams; ++t) {
      std::vector<size_t> members;
      // The team's drop point; its members start within 300 units of it on each axis.
      double cx = rng_.Step(30000), cy = rng_.Step(30000);
      for (int m = 0; m < spec_.PlayersPerTeam; ++m) {
        SimPlayer sp;
        sp.team = static_cast<size_t>(t);
        sp.p.NucleusHash = Hex(rng_.Next(), rng_.Next());
        sp.p.Name = "Player" + std::to_string(t + 1) + "_" + std::to_string(m + 1);
        sp.p.HardwareName = m % 3 == 2 ? "PlayStation 5" : "PC(Steam)";
        // Team ids start at 2 because the observer uses 1. Finish adds the same 2 to name the
        // winning team, so both places must change together.
        sp.p.TeamID = t + 2;
        sp.p.TeamName = "Team " + std::to_string(t + 1);
        sp.p.SquadIndex = m;
        // Neighbouring teams are offset by three characters. Team 1 with three players gets
        // entries 3, 4 and 5, and team 5 wraps round to entry 0.
        sp.p.Character = kCharacters[(static_cast<size_t>(t) * 3 + static_cast<size_t>(m)) % kCharacters.size()];
        sp.p.Skin = "Skin " + std::to_string(rng_.Below(40));
        sp.p.X = cx + rng_.Step(300);
        sp.p.Y = cy + rng_.Step(300);
        sp.p.Z = static_cast<double>(rng_.Between(0, 4000));
        sp.p.Shield = 0;
        sp.p.ShieldMax = 50;
        sp.weapon = rng_.Below(kWeapons.size());
        members.push_back(players_.size());
        out_->PlayerHashes.push_back(sp.p.NucleusHash);
        players_.push_back(std::move(sp));
      }
      teams_.push_back(std::move(members));
      teamAlive_.push_back(true);
    }
    // Derived from the seed without a draw, so the observer does not shift the random sequence. It
    // is not added to PlayerHashes, which lists players of the match only.
    observer_.NucleusHash = Hex(spec_.Seed, 0xfeed);
    observer_.Name = "Observer";
    observer_.TeamID = 1;
    observer_.TeamName = "Observers";
  }

  // Copies the player's state as it is now; later changes do not reach events already added.
  Map Entity(size_t i) { return PlayerEntity(players_[i].p); }
  List TeamList(size_t team) {
    List l;
    for (size_t i : teams_[team]) l.emplace_back(Entity(i));
    return l;
  }

  void Prelude() {
    // The first event lies two minutes before the start time of the match, so the first timestamp
    // in the list is not StartTimestamp.
    b_.now = spec_.StartTimestamp - 120;
    b_.Add("Init", {{"gameVersion", "v3.0.58.26"},
                    {"apiVersion", Map{{"majorNum", 2}, {"minorNum", 1}}},
                    {"platform", "PC(STEAM)"},
                    {"name", "Velmora generated match"}});
    b_.now = spec_.StartTimestamp;
    // Takes the setup fields from SetupEvent so that generated and short matches share one shape.
    // Add supplies the timestamp and category again.
    Map setup = SetupEvent(spec_.StartTimestamp, out_->ServerID, spec_.Map, spec_.PlaylistName).Fields;
    setup.erase("timestamp");
    setup.erase("category");
    b_.Add("MatchSetup", std::move(setup));
    b_.Add("GameStateChanged", {{"state", "WaitingForPlayers"}});
    for (size_t i = 0; i < players_.size(); ++i) {
      // Six players connect per second, with a step before the first one too. For 60 players this
      // loop and the next take 10 seconds each, so play starts 10 + 10 + 5 + 20 = 45 seconds after
      // StartTimestamp.
      if (i % 6 == 0) ++b_.now;
      b_.Add("PlayerConnected", {{"player", Entity(i)}});
    }
    b_.Add("GameStateChanged", {{"state", "PickLoadout"}});
    for (size_t i = 0; i < players_.size(); ++i) {
      if (i % 6 == 0) ++b_.now;
      b_.Add("CharacterSelected", {{"player", Entity(i)}});
    }
    b_.now += 5;
    b_.Add("GameStateChanged", {{"state", "Prematch"}});
    b_.now += 20;
    b_.Add("GameStateChanged", {{"state", "Playing"}});
    playStart_ = b_.now;
  }

  // Counts teams not yet eliminated, whether or not their players are standing.
  size_t AliveTeams() const { return static_cast<size_t>(std::count(teamAlive_.begin(), teamAlive_.end(), true)); }

  // Members who can act: neither dead nor downed. Ordinary play downs a player only when a
  // teammate still stands, so a team in play keeps at least one.
  std::vector<size_t> Standing(size_t team) const {
    std::vector<size_t> v;
    for (size_t i : teams_[team])
      if (players_[i].alive && !players_[i].downed) v.push_back(i);
    return v;
  }
  std::vector<size_t> StandingAll() const {
    std::vector<size_t> v;
    for (size_t t = 0; t < teams_.size(); ++t)
      if (teamAlive_[t])
        for (size_t i : Standing(t)) v.push_back(i);
    return v;
  }

  // Clamping keeps the random walk inside the map's bounds however long the match runs.
  void Move(size_t i) {
    auto& p = players_[i].p;
    p.X = std::clamp(p.X + rng_.Step(150), -32000.0, 32000.0);
    p.Y = std::clamp(p.Y + rng_.Step(150), -32000.0, 32000.0);
    p.Z = std::clamp(p.Z + rng_.Step(20), 0.0, 8000.0);
    p.Yaw = static_cast<double>(rng_.Between(0, 359));
  }

  // The shield absorbs damage first and health takes the rest: 30 damage against a shield of 20
  // costs 10 health. Health stops at 1, since only Down may bring it to 0 and a hit alone must not
  // leave a player at zero without a knockdown event.
  void Hurt(size_t v, int64_t amount) {
    auto& p = players_[v].p;
    int64_t fromShield = std::min(p.Shield, amount);
    p.Shield -= fromShield;
    p.Health = std::max<int64_t>(1, p.Health - (amount - fromShield));
  }

  // One hit: attacker a on victim v.
  void Damage(size_t a, size_t v, int64_t amount) {
    // Applied before the event is added, so the victim in the event shows health and shield after
    // the hit.
    Hurt(v, amount);
    players_[a].damage += amount;
    b_.Add("PlayerDamaged", {{"attacker", Entity(a)}, {"victim", Entity(v)},
                             {"weapon", kWeapons[players_[a].weapon]}, {"damageInflicted", amount}});
  }

  // Lands one to three hits and then forces the knockdown, whatever health they left. The flags
  // and zeroed values are set first so that the PlayerDowned event shows them.
  void Down(size_t a, size_t v) {
    for (int k = 0, n = static_cast<int>(rng_.Between(1, 3)); k < n; ++k) Damage(a, v, rng_.Between(12, 45));
    auto& victim = players_[v];
    victim.downed = true;
    victim.p.Health = 0;
    victim.p.Shield = 0;
    b_.Add("PlayerDowned", {{"attacker", Entity(a)}, {"victim", Entity(v)}, {"weapon", kWeapons[players_[a].weapon]}});
  }

  // Downs the victim first if still standing, so a kill has its knockdown before it. The victim
  // must be alive. This does not mark the team as eliminated; EliminateTeam does that.
  void Kill(size_t a, size_t v, std::optional<size_t> assistant) {
    if (!players_[v].downed) Down(a, v);
    auto& victim = players_[v];
    victim.alive = false;
    victim.downed = false;
    // A player who was respawned still has this set from the previous death. Clearing it makes the
    // team collect a new banner before the next respawn.
    victim.bannerTaken = false;
    players_[a].kills++;
    b_.Add("PlayerKilled", {{"attacker", Entity(a)}, {"victim", Entity(v)}, {"awardedTo", Entity(a)},
                            {"weapon", kWeapons[players_[a].weapon]}});
    if (assistant)
      b_.Add("PlayerAssist", {{"assistant", Entity(*assistant)}, {"victim", Entity(v)},
                              {"weapon", kWeapons[players_[*assistant].weapon]}});
    b_.Add("PlayerStatChanged", {{"player", Entity(a)}, {"statName", "kills"}, {"newValue", players_[a].kills}});
  }

  // A fight that wipes out one team.
  void EliminateTeam() {
    std::vector<size_t> alive;
    for (size_t t = 0; t < teams_.size(); ++t)
      if (teamAlive_[t]) alive.push_back(t);
    // At least two teams must be alive here, or the loop below could never find a killer team.
    // Play and Finish both check this before they call.
    size_t victimTeam = rng_.Pick(alive);
    size_t killerTeam = victimTeam;
    while (killerTeam == victimTeam || Standing(killerTeam).empty()) {
      killerTeam = rng_.Pick(alive);
      if (std::none_of(alive.begin(), alive.end(),
                       [&](size_t t) { return t != victimTeam && !Standing(t).empty(); })) {
        // Nobody else is standing: revive someone of another team first.
        for (size_t t : alive)
          if (t != victimTeam)
            for (size_t i : teams_[t])
              if (players_[i].alive) players_[i].downed = false;
      }
    }
    for (size_t v : teams_[victimTeam]) {
      if (!players_[v].alive) continue;
      // The killer is drawn anew for each victim, so the kills of one fight can be spread over the
      // team.
      auto killers = Standing(killerTeam);
      size_t a = rng_.Pick(killers);
      std::optional<size_t> assistant;
      // The loop has no early exit, so the last standing teammate other than the killer gets the
      // assist. With killers 3, 4 and 5 and killer 5, that is 4; with killer 3 it is 5.
      if (killers.size() > 1 && rng_.Chance(60))
        for (size_t k : killers)
          if (k != a) assistant = k;
      Kill(a, v, assistant);
    }
    // Counted before the team is marked as out, so it includes the losing team: with 20 teams left
    // the loser places 20th, and the last loser places 2nd.
    placement_ = AliveTeams();
    List members = TeamList(victimTeam);
    b_.Add("SquadEliminated", {{"players", std::move(members)}, {"placement", static_cast<int64_t>(placement_)}});
    teamAlive_[victimTeam] = false;
  }

  void Ring(int stage, bool start) {
    // Closing halves the radius: stage 0 starts at 24000 and finishes at 12000. Only the start
    // event carries endRadius.
    double radius = 24000.0 / (stage + 1);
    Map center{{"x", ringX_}, {"y", ringY_}, {"z", 0.0}};
    Map fields{{"stage", static_cast<int64_t>(stage)}, {"center", center},
               {"currentRadius", start ? radius : radius * 0.5}, {"shrinkDuration", 90.0}};
    if (start) fields["endRadius"] = radius * 0.5;
    b_.Add(start ? "RingStartClosing" : "RingFinishedClosing", std::move(fields));
  }

  void Play() {
    // Small requests are raised to 400 events. The opening events count towards the target, and
    // one pass can add several events, so the final number is close to the target rather than
    // equal to it.
    const size_t target = spec_.Events > 400 ? spec_.Events : 400;
    const size_t teams = teams_.size();
    int ringStage = 0;
    bool ringClosing = false;
    ringX_ = rng_.Step(8000);
    ringY_ = rng_.Step(8000);
    while (b_.Count() + 2 < target) {
      // Progress is measured in events, not time. The clock follows from it, and the maximum keeps
      // timestamps from running backwards.
      double p = static_cast<double>(b_.Count()) / static_cast<double>(target);
      b_.now = std::max(b_.now, playStart_ + static_cast<int64_t>(p * static_cast<double>(spec_.DurationSeconds)));

      // Ring stages at fixed points of the match.
      double nextRing = 0.06 + 0.13 * ringStage;
      if (!ringClosing && ringStage < 7 && p >= nextRing) {
        Ring(ringStage, true);
        ringClosing = true;
        continue;
      }
      if (ringClosing && p >= nextRing + 0.05) {
        Ring(ringStage, false);
        ringClosing = false;
        ++ringStage;
        continue;
      }

      // Teams fall steadily until one is left shortly before the end.
      size_t wantAlive = teams - static_cast<size_t>(std::floor(static_cast<double>(teams - 1) * std::min(1.0, p / 0.96)));
      // One team falls per pass; if several are due, the following passes catch up. The lower
      // bound of 1 protects the last team.
      if (AliveTeams() > std::max<size_t>(1, wantAlive)) {
        EliminateTeam();
        continue;
      }
      Step();
    }
  }

  // One ordinary event of the match, chosen by weight.
  void Step() {
    auto standing = StandingAll();
    if (standing.empty()) return;
    size_t i = rng_.Pick(standing);
    Move(i);
    auto& sp = players_[i];
    // The limits below are cumulative, in thousandths: 26% hits, then 380 - 260 = 12% ammunition
    // use, and so on. Changing one limit also changes the share of the branch after it.
    uint64_t roll = rng_.Below(1000);
    if (roll < 260) {  // a burst of hits on someone of another team
      std::vector<size_t> foes;
      for (size_t j : standing)
        if (players_[j].team != sp.team) foes.push_back(j);
      // Once a single team is left there are no foes. Returning without an event is harmless,
      // because Play calls again and the next draws differ.
      if (foes.empty()) return;
      size_t v = rng_.Pick(foes);
      Move(v);
      int n = static_cast<int>(rng_.Between(1, 3));
      for (int k = 0; k < n; ++k) Damage(i, v, rng_.Between(8, 40));
      // A knockdown when the victim has a teammate standing to pick them up.
      if (rng_.Chance(12) && Standing(players_[v].team).size() > 1) Down(i, v);
    } else if (roll < 380) {
      b_.Add("AmmoUsed", {{"player", Entity(i)}, {"ammoType", kAmmo[sp.weapon]},
                          {"amountUsed", rng_.Between(1, 28)}, {"oldAmmoCount", int64_t{60}},
                          {"newAmmoCount", rng_.Between(0, 59)}});
    } else if (roll < 430) {
      size_t old = sp.weapon;
      sp.weapon = rng_.Below(kWeapons.size());
      b_.Add("WeaponSwitched", {{"player", Entity(i)}, {"oldWeapon", kWeapons[old]}, {"newWeapon", kWeapons[sp.weapon]}});
    } else if (roll < 610) {
      b_.Add("InventoryPickUp", {{"player", Entity(i)}, {"item", rng_.Pick(kLoot)}, {"quantity", rng_.Between(1, 60)}});
    } else if (roll < 650) {
      b_.Add("InventoryDrop", {{"player", Entity(i)}, {"item", rng_.Pick(kLoot)}, {"quantity", rng_.Between(1, 20)},
                               {"extraData", List{}}});
    } else if (roll < 720) {
      const std::string& med = rng_.Pick(kMeds);
      // Healing adds 25 up to the maximum: a shield of 40 with a maximum of 50 ends at 50. Shields
      // start at 0, so these items are what fills them.
      if (med == "Syringe" || med == "Med Kit") sp.p.Health = std::min(sp.p.MaxHealth, sp.p.Health + 25);
      else sp.p.Shield = std::min(sp.p.ShieldMax, sp.p.Shield + 25);
      b_.Add("InventoryUse", {{"player", Entity(i)}, {"item", med}, {"quantity", int64_t{1}}});
    } else if (roll < 760) {
      b_.Add("PlayerAbilityUsed", {{"player", Entity(i)}, {"linkedEntity", rng_.Pick(kAbilities)}});
    } else if (roll < 775) {
      b_.Add("GrenadeThrown", {{"player", Entity(i)}, {"linkedEntity", rng_.Pick(kGrenades)}});
    } else if (roll < 835) {
      b_.Add("PlayerStatChanged", {{"player", Entity(i)}, {"statName", rng_.Pick(kStats)},
                                   {"newValue", rng_.Between(0, 2000)}});
    } else if (roll < 865) {
      b_.Add("ObserverSwitched", {{"observer", PlayerEntity(observer_)}, {"target", Entity(i)},
                                  {"targetTeam", TeamList(sp.team)}});
    } else if (roll < 875) {
      b_.Add("ZiplineUsed", {{"player", Entity(i)}, {"linkedEntity", "Zipline"}});
    } else if (roll < 885) {
      b_.Add("PlayerUltimateCharged", {{"player", Entity(i)}, {"linkedEntity", "Ultimate"}});
    } else if (roll < 890) {
      b_.Add("BlackMarketAction", {{"player", Entity(i)}, {"item", rng_.Pick(kMeds)}});
    } else if (roll < 893) {
      // Package ids count up from 1 and are unique within one match.
      uint32_t id = static_cast<uint32_t>(++carePackages_);
      Map pos{{"x", rng_.Step(20000)}, {"y", rng_.Step(20000)}, {"z", 100.0}};
      b_.Add("CarePackageLanded", {{"packageId", static_cast<int64_t>(id)}, {"position", pos}});
    } else {
      // A downed player of another team finished off (their team fights on).
      if (rng_.Chance(12)) {
        // Takes the first match in player order. The checks require a teammate of the victim to be
        // standing, so this kill cannot wipe out a team without a SquadEliminated event.
        for (size_t j = 0; j < players_.size(); ++j) {
          auto& v = players_[j];
          if (v.team == sp.team || !teamAlive_[v.team] || !v.alive || !v.downed) continue;
          if (Standing(v.team).empty()) continue;
          Kill(i, j, std::nullopt);
          return;
        }
      }
      // Teamwork: a revive of a downed teammate, else a banner and a respawn.
      for (size_t j : teams_[sp.team]) {
        // The first teammate in need decides the event, one stage per call: a downed mate is
        // revived, a dead one has the banner collected, and on a later call is respawned. The
        // acting player stands, so the team is still in play.
        auto& mate = players_[j];
        if (j == i) continue;
        if (mate.alive && mate.downed) {
          mate.downed = false;
          mate.p.Health = 30;
          b_.Add("PlayerRevive", {{"player", Entity(i)}, {"revived", Entity(j)}});
          return;
        }
        if (!mate.alive && !mate.bannerTaken) {
          mate.bannerTaken = true;
          b_.Add("BannerCollected", {{"player", Entity(i)}, {"collected", Entity(j)}});
          return;
        }
        if (!mate.alive && mate.bannerTaken) {
          // State is restored before the event so that the respawned teammate appears alive, with
          // full health and beside the rescuer.
          mate.alive = true;
          mate.p.Health = 100;
          mate.p.Shield = 0;
          mate.p.X = sp.p.X + 50;
          mate.p.Y = sp.p.Y;
          b_.Add("PlayerRespawnTeam", {{"player", Entity(i)}, {"respawned", mate.p.Name},
                                       {"respawnedTeammates", List{Entity(j)}}});
          return;
        }
      }
      // Reached when no teammate needs help, so this branch of the roll still adds an event.
      b_.Add("PlayerStatChanged", {{"player", Entity(i)}, {"statName", "survivalTime"},
                                   {"newValue", b_.now - playStart_}});
    }
  }

  void Finish() {
    // The last team standing wins; any team still alive beyond it falls now.
    while (AliveTeams() > 1) EliminateTeam();
    size_t winner = 0;
    for (size_t t = 0; t < teams_.size(); ++t)
      if (teamAlive_[t]) winner = t;
    // The end lies one second after the full duration. With 60 players and a duration of 1200
    // seconds, play starts at StartTimestamp + 45 and the match ends at StartTimestamp + 1246.
    b_.now = std::max(b_.now, playStart_ + spec_.DurationSeconds) + 1;
    List winners;
    // Lists the whole squad, including members who are dead or downed at the end.
    for (size_t i : teams_[winner]) {
      winners.emplace_back(Entity(i));
      out_->WinnerHashes.push_back(players_[i].p.NucleusHash);
    }
    out_->WinningTeam = static_cast<int64_t>(winner) + 2;
    b_.Add("MatchStateEnd", {{"state", "Resolution"}, {"winners", std::move(winners)}});
    out_->EndTimestamp = b_.now;
  }

  const MatchSpec& spec_;
  Rng rng_;
  GeneratedMatch* out_;
  Builder b_;
  std::vector<SimPlayer> players_;
  std::vector<std::vector<size_t>> teams_;
  std::vector<bool> teamAlive_;
  FakePlayer observer_;
  int64_t playStart_ = 0;
  size_t placement_ = 0;
  uint64_t carePackages_ = 0;
  double ringX_ = 0, ringY_ = 0;
};

}  // namespace

// Keys are full type names such as "rtech.liveapi.PlayerKilled", not the short names given to Add.
std::map<std::string, size_t> GeneratedMatch::CountByType() const {
  std::map<std::string, size_t> counts;
  for (const auto& ev : Events) ++counts[ev.Type];
  return counts;
}

Map PlayerEntity(const FakePlayer& p) {
  return Map{{"name", p.Name},
             {"teamId", p.TeamID},
             {"pos", Map{{"x", p.X}, {"y", p.Y}, {"z", p.Z}}},
             {"angles", Map{{"x", 0.0}, {"y", p.Yaw}, {"z", 0.0}}},
             {"currentHealth", p.Health},
             {"maxHealth", p.MaxHealth},
             {"shieldHealth", p.Shield},
             {"shieldMaxHealth", p.ShieldMax},
             {"nucleusHash", p.NucleusHash},
             {"hardwareName", p.HardwareName},
             {"teamName", p.TeamName},
             {"squadIndex", p.SquadIndex},
             {"character", p.Character},
             {"skin", p.Skin}};
}

GeneratedMatch GenerateMatch(const MatchSpec& spec) {
  GeneratedMatch out;
  // The margin avoids regrowth for the few events beyond the target. It is only a hint: a spec
  // asking for fewer than 400 events still yields more.
  out.Events.reserve(spec.Events + 64);
  Simulation(spec, &out).Run();
  return out;
}

// The playlist is used twice and so is copied, while the map and server id are used once and
// moved. The timestamp is repeated inside the datacenter entry, which is shaped like an event of
// its own.
GameEvent SetupEvent(int64_t timestamp, std::string serverID, std::string map, std::string playlist) {
  Map loadout{{"weapons", List{}},
              {"equipment", List{Map{{"item", "Body Shield (Level 1)"}, {"quantity", int64_t{1}}},
                                 Map{{"item", "Syringe"}, {"quantity", int64_t{2}}}}}};
  Map fields{{"timestamp", timestamp},
             {"category", "matchSetup"},
             {"map", std::move(map)},
             {"playlistName", playlist},
             {"playlistDesc", playlist + " (generated)"},
             {"datacenter", Map{{"timestamp", timestamp}, {"category", "datacenter"}, {"name", "tokyo"}}},
             {"aimAssistOn", true},
             {"serverId", std::move(serverID)},
             {"startingLoadout", std::move(loadout)}};
  return GameEvent{"rtech.liveapi.MatchSetup", std::move(fields)};
}

// A fixed match of 18 events and two teams of two, for tests that need exact values. Play starts
// 11 seconds after start, the kill follows at 76 and the end at 83. b2 has no kill event and
// leaves only through SquadEliminated.
GeneratedMatch ShortMatch(int64_t start, std::string serverID) {
  GeneratedMatch out;
  out.ServerID = serverID;
  out.Map = "mp_rr_canyonlands_hu";
  out.StartTimestamp = start;
  std::vector<GameEvent> setup{SetupEvent(start, serverID, out.Map)};
  out.Events = std::move(setup);
  Builder b(&out.Events);
  b.now = start;

  auto player = [](std::string hash, std::string name, int64_t team, std::string teamName, int64_t squad,
                   std::string character, double x) {
    FakePlayer p;
    p.NucleusHash = std::move(hash);
    p.Name = std::move(name);
    p.TeamID = team;
    p.TeamName = std::move(teamName);
    p.SquadIndex = squad;
    p.Character = std::move(character);
    p.X = x;
    p.Y = 1000;
    p.Z = 50;
    return p;
  };
  FakePlayer a1 = player("short-a1", "Alpha One", 2, "Alpha", 0, "wraith", 100);
  FakePlayer a2 = player("short-a2", "Alpha Two", 2, "Alpha", 1, "lifeline", 200);
  FakePlayer b1 = player("short-b1", "Bravo One", 3, "Bravo", 0, "bangalore", 1100);
  FakePlayer b2 = player("short-b2", "Bravo Two", 3, "Bravo", 1, "gibraltar", 1200);
  for (const auto* p : {&a1, &a2, &b1, &b2}) out.PlayerHashes.push_back(p->NucleusHash);

  b.Add("GameStateChanged", {{"state", "WaitingForPlayers"}});
  b.now += 1;
  for (const auto* p : {&a1, &a2, &b1, &b2}) b.Add("PlayerConnected", {{"player", PlayerEntity(*p)}});
  for (const auto* p : {&a1, &a2, &b1, &b2}) b.Add("CharacterSelected", {{"player", PlayerEntity(*p)}});
  b.now += 10;
  b.Add("GameStateChanged", {{"state", "Playing"}});
  b.now += 60;
  // No simulation runs here, so health and shield are set by hand before each event that must show
  // them. The two hits add up to 60 + 90 = 150 damage.
  b1.Shield = 15;
  b.Add("PlayerDamaged", {{"attacker", PlayerEntity(a1)}, {"victim", PlayerEntity(b1)},
                          {"weapon", "R-301 Carbine"}, {"damageInflicted", int64_t{60}}});
  b.now += 2;
  b1.Shield = 0;
  b1.Health = 0;
  b.Add("PlayerDamaged", {{"attacker", PlayerEntity(a1)}, {"victim", PlayerEntity(b1)},
                          {"weapon", "R-301 Carbine"}, {"damageInflicted", int64_t{90}}});
  b.Add("PlayerDowned", {{"attacker", PlayerEntity(a1)}, {"victim", PlayerEntity(b1)}, {"weapon", "R-301 Carbine"}});
  b.now += 3;
  b.Add("PlayerKilled", {{"attacker", PlayerEntity(a1)}, {"victim", PlayerEntity(b1)},
                         {"awardedTo", PlayerEntity(a1)}, {"weapon", "R-301 Carbine"}});
  b.Add("PlayerAssist", {{"assistant", PlayerEntity(a2)}, {"victim", PlayerEntity(b1)}, {"weapon", "Wingman"}});
  b.now += 5;
  b.Add("SquadEliminated", {{"players", List{PlayerEntity(b1), PlayerEntity(b2)}}, {"placement", int64_t{2}}});
  b.now += 2;
  b.Add("MatchStateEnd", {{"state", "Resolution"}, {"winners", List{PlayerEntity(a1), PlayerEntity(a2)}}});
  out.EndTimestamp = b.now;
  out.WinnerHashes = {a1.NucleusHash, a2.NucleusHash};
  out.WinningTeam = 2;
  return out;
}

// An event whose timestamp is absent or not an integer is dated to the epoch, 1970-01-01, instead
// of failing. The time appears twice in the record: as a number inside data and as text beside it.
std::string EventJSONLine(const GameEvent& ev) {
  int64_t seconds = 0;
  if (auto it = ev.Fields.find("timestamp"); it != ev.Fields.end() && it->second.IsInt()) seconds = it->second.AsInt();
  base::TimePoint at{std::chrono::seconds(seconds)};
  Map record{{"data", ev.Fields},
             {"event_type", ev.Type},
             {"timestamp", base::FormatRFC3339(at, base::Zone::UTC, base::Fraction::NanosTrimmed)}};
  return base::WriteJSON(Value(std::move(record)));
}

base::Status WriteMatchJSONL(const std::filesystem::path& path, const std::vector<GameEvent>& events) {
  // Binary mode keeps line ends as a single newline on Windows too, and an existing file is
  // replaced. The parent folder must already exist.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return base::Fail(base::Errorf("cannot create {}", path.string()));
  for (const auto& ev : events) out << EventJSONLine(ev) << '\n';
  // Flushing first brings out errors of writes still held in the buffer. Earlier failures stay set
  // in the stream, so one check covers the whole loop.
  out.flush();
  if (!out) return base::Fail(base::Errorf("cannot write {}", path.string()));
  return {};
}

// Sends in list order and stops at the first failure, returning its status; events before it have
// already been sent. An empty list succeeds.
base::Status SendEvents(FakeGame& game, const std::vector<GameEvent>& events) {
  for (const auto& ev : events)
    if (auto st = game.SendEvent(ev.Type, ev.Fields); !st) return st;
  return {};
}

}  // namespace velmora::testing
