/*
 * Sorts a match into a mode family by its playlist and map names, numbers its teams, tracks when
 * teams were eliminated, copies snapshots and converts them to and from JSON. The mode family
 * steers the rest: it decides how teams are numbered and whether elimination times are kept.
 * Encoding and decoding share one table of scalar members per record, while lists and maps are
 * spelled out by hand on both sides and must be changed together. Decoding runs every member
 * through one Reader, which remembers the first mismatch; the snapshot is handed out only if none
 * was recorded.
 */
#include "matchstate/snapshot.h"

#include <algorithm>
#include <array>
#include <limits>
#include <variant>

#include "base/json.h"
#include "base/numbers.h"
#include "base/strings.h"

namespace velmora::matchstate {

using base::Value;

// Moves the map into shared storage that is const from then on, so records and snapshot copies can
// hold the same object without one changing it under another.
Object MakeObject(base::Map m) { return std::make_shared<const base::Map>(std::move(m)); }

// ---------------------------------------------------------------------------
// Match family and team numbers

std::string DetectMixtapeMode(std::string_view playlistName, std::string_view mapName) {
  // The words must be in lower case, because they are searched for in a lowered name. Order
  // matters as well: the first family with a hit wins, so a name holding both "deathmatch" and
  // "control" is "tdm".
  static const std::array<std::pair<const char*, std::vector<const char*>>, 3> kFamilies = {{
      {"tdm", {"tdm", "deathmatch", "freedm", "チームデスマッチ", "デスマッチ"}},
      {"control", {"control", "コントロール"}},
      {"gunrun", {"gunrun", "gun run", "ガンゲーム", "ガンラン"}},
  }};
  std::string name = base::ToLowerUnicode(playlistName);
  for (const auto& [family, words] : kFamilies)
    for (const char* w : words)
      if (name.find(w) != std::string::npos) return family;
  // Reached only when no family word was found, so "Mixtape Control" has already returned
  // "control" and only a bare "mixtape" falls through to "tdm".
  if (name.find("mixtape") != std::string::npos ||
      base::ToLowerUnicode(mapName).find("freedm") != std::string::npos)
    return "tdm";
  return "";
}

// Turns a team id, whose playable values start at 2, into the number to show; lower ids give 0. In
// "tdm" and "control" all ids fold onto two sides by parity: 2 gives 1, 3 gives 2, 4 gives 1
// again. Elsewhere, "gunrun" included, the id is shifted down by one, so 5 gives 4.
int64_t DisplayTeamID(int64_t teamID, std::string_view playlistName, std::string_view mapName) {
  if (teamID < 2) return 0;
  std::string family = DetectMixtapeMode(playlistName, mapName);
  if (family == "tdm" || family == "control") return teamID % 2 != 0 ? 2 : 1;
  return teamID - 1;
}

// True for all three families, "gunrun" included, although DisplayTeamID folds teams in only two
// of them.
bool Snapshot::isMixtape() const { return !DetectMixtapeMode(PlaylistName, Map).empty(); }

// Keeps the earliest positive time per team, so events may arrive in any order or more than once:
// 900 followed by 700 leaves 700, and a later 800 changes nothing. Mixtape matches never record a
// time here.
void Snapshot::noteTeamElimination(int64_t team, int64_t time) {
  if (team < 2 || time < 1 || isMixtape()) return;
  auto it = TeamEliminatedAt.find(team);
  // A stored 0 means unknown and has to be tested separately, since no valid time is smaller than
  // 0 and the entry could otherwise never be filled.
  if (it == TeamEliminatedAt.end() || it->second == 0 || time < it->second)
    TeamEliminatedAt[team] = time;
}

// Returns the team's elimination time, or 0 when it is unknown, the team id is below 2 or the
// match is a mixtape. It is not const because a miss scans the combat list and stores what it
// finds for every team, not just the one asked for. A team with no time yet causes that scan again
// on each call.
int64_t Snapshot::teamEliminationTime(int64_t team) {
  if (team < 2 || isMixtape()) return 0;
  if (auto it = TeamEliminatedAt.find(team); it != TeamEliminatedAt.end() && it->second > 0)
    return it->second;
  // A snapshot read back without its table gets the times from its combat list.
  for (const CombatEvent& e : Combat) {
    if (e.Type != "squad_eliminated" || e.Timestamp <= 0) continue;
    // The event names a player, not a team, so the team comes from the victim's entry in Players;
    // an event whose victim is not listed there is skipped.
    auto p = Players.find(e.VictimHash);
    if (p == Players.end()) continue;
    noteTeamElimination(p->second.TeamID, e.Timestamp);
  }
  // Looked up afresh because the scan may have inserted the entry since the first search.
  auto it = TeamEliminatedAt.find(team);
  return it == TeamEliminatedAt.end() ? 0 : it->second;
}

// Adds the event lists, inventories and elimination times to playersCopy. Positions is not carried
// over, so the copy keeps that member's default.
Snapshot Snapshot::liveCopy() const {
  Snapshot c = playersCopy();
  // Standard containers copy deeply; the event objects inside entries are
  // immutable and shared on purpose.
  c.Combat = Combat;
  c.Rings = Rings;
  c.Items = Items;
  c.ObserverViews = ObserverViews;
  c.Inventories = Inventories;
  c.InventoryTimes = InventoryTimes;
  c.StartingInventory = StartingInventory;
  c.KnockdownWeapons = KnockdownWeapons;
  c.TeamEliminatedAt = TeamEliminatedAt;
  return c;
}

// Copies the scalar members, the players and the winners. Each member is assigned by name, so a
// scalar added to kSnapshotFields must be added here too or copies will hold its default. Combat
// and TeamEliminatedAt stay behind, which leaves teamEliminationTime nothing to work from on such
// a copy.
Snapshot Snapshot::playersCopy() const {
  Snapshot c;
  c.MatchID = MatchID;
  c.TournamentID = TournamentID;
  c.MatchUUID = MatchUUID;
  c.ServerID = ServerID;
  c.Map = Map;
  c.PlaylistName = PlaylistName;
  c.PlaylistDesc = PlaylistDesc;
  c.Datacenter = Datacenter;
  c.AimAssistOn = AimAssistOn;
  c.AnonymousMode = AnonymousMode;
  c.StartTimestamp = StartTimestamp;
  c.EndTimestamp = EndTimestamp;
  c.EndState = EndState;
  c.RingStage = RingStage;
  c.GameState = GameState;
  c.Players = Players;
  c.Winners = Winners;
  return c;
}

// Lists the items held as item and quantity pairs, dropping entries whose count has fallen to zero
// or below.
base::List sortedInventory(const Inventory& inv) {
  base::List out;
  for (const auto& [item, n] : inv)  // std::map is already in byte order
    if (n > 0) out.push_back(base::Map{{"item", item}, {"quantity", n}});
  return out;
}

// Tells whether a weapon text names a cause of death rather than a weapon. The whole text must
// match after trimming and lowering, so " Bleed Out " counts, while a longer name that merely
// contains one of the words does not.
bool isEnvironmentalWeapon(std::string_view weapon) {
  static const std::array<std::string_view, 5> kCauses = {"失血死", "リング", "落下", "炎",
                                                          "bleed out"};
  std::string w = base::ToLower(base::TrimSpace(weapon));
  for (auto c : kCauses)
    if (w == c) return true;
  return false;
}

// ---------------------------------------------------------------------------
// JSON form

namespace {

// The members of a map keyed by integers, named by the decimal text of the key and in
// ascending byte order of those names, as every JSON map the program writes.
template <typename V>
std::vector<std::pair<std::string, const V*>> byteOrdered(const std::map<int64_t, V>& m) {
  // The result points at the values inside the map instead of copying them, so the map must
  // outlive it and must not lose entries meanwhile.
  std::vector<std::pair<std::string, const V*>> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.emplace_back(std::to_string(k), &v);
  // The map iterates in numeric order, but text order differs: keys 1, 2 and 10 come out as "1",
  // "10", "2".
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// One scalar member of a record in its JSON form: its key and the member itself, whose
// type (text, integer or boolean) decides how it is written and read.
template <typename T>
struct Field {
  std::string_view key;
  std::variant<std::string T::*, int64_t T::*, bool T::*> member;
  // Looked at only in the integer branch of writeFields; setting it on a text or boolean row has
  // no effect.
  bool omitWhenZero = false;  // an integer member left out while it is zero
};

// The scalar members of a snapshot, in the order they are written.
constexpr Field<Snapshot> kSnapshotFields[] = {
    {"match_id", &Snapshot::MatchID},
    {"tournament_id", &Snapshot::TournamentID, true},
    {"match_uuid", &Snapshot::MatchUUID},
    {"server_id", &Snapshot::ServerID},
    {"map", &Snapshot::Map},
    {"playlist_name", &Snapshot::PlaylistName},
    {"playlist_desc", &Snapshot::PlaylistDesc},
    {"datacenter", &Snapshot::Datacenter},
    {"aim_assist_on", &Snapshot::AimAssistOn},
    {"anonymous_mode", &Snapshot::AnonymousMode},
    {"start_timestamp", &Snapshot::StartTimestamp},
    {"end_timestamp", &Snapshot::EndTimestamp},
    {"end_state", &Snapshot::EndState},
    {"ring_stage", &Snapshot::RingStage},
    {"game_state", &Snapshot::GameState},
};

// The scalar members of a player, in the order they are written.
constexpr Field<Player> kPlayerFields[] = {
    {"nucleus_hash", &Player::NucleusHash},
    {"name", &Player::Name},
    {"team_id", &Player::TeamID},
    {"team_name", &Player::TeamName},
    {"squad_index", &Player::SquadIndex},
    {"character", &Player::Character},
    {"skin", &Player::Skin},
    {"hardware_name", &Player::HardwareName},
    {"connected_at", &Player::ConnectedAt},
    {"disconnected_at", &Player::DisconnectedAt},
    {"alive", &Player::Alive},
    {"downed", &Player::Downed},
    {"health", &Player::Health},
    {"max_health", &Player::MaxHealth},
    {"shield", &Player::Shield},
    {"shield_max", &Player::ShieldMax},
    {"final_placement", &Player::FinalPlacement},
    {"damage_dealt", &Player::DamageDealt},
    {"damage_taken", &Player::DamageTaken},
    {"kills", &Player::Kills},
    {"deaths", &Player::Deaths},
    {"knockdowns", &Player::Knockdowns},
    {"times_knocked", &Player::TimesKnocked},
    {"assists", &Player::Assists},
    {"revives_given", &Player::RevivesGiven},
    {"revives_received", &Player::RevivesReceived},
    {"respawns_given", &Player::RespawnsGiven},
    {"grenades_thrown", &Player::GrenadesThrown},
    {"abilities_used", &Player::AbilitiesUsed},
    {"current_weapon", &Player::CurrentWeapon},
};

// Writes the scalar members of a record in table order.
template <typename T, size_t N>
void writeFields(base::JsonWriter& w, const T& rec, const Field<T> (&fields)[N]) {
  // get_if returns a pointer to the stored member pointer, hence the two stars: rec.**m reads as
  // rec.*(*m).
  for (const Field<T>& f : fields) {
    if (auto m = std::get_if<std::string T::*>(&f.member)) {
      w.Key(f.key).String(rec.**m);
    } else if (auto m = std::get_if<int64_t T::*>(&f.member)) {
      if (!f.omitWhenZero || rec.**m != 0) w.Key(f.key).Int(rec.**m);
    } else if (auto m = std::get_if<bool T::*>(&f.member)) {
      w.Key(f.key).Bool(rec.**m);
    }
  }
}

// An unset object is written as null, which Reader::Obj skips, so it is unset again after reading.
void writeObject(base::JsonWriter& w, const Object& o) {
  if (!o)
    w.Null();
  else
    w.Write(Value(*o));
}

// Writes counts as they stand, zero and negative ones included, unlike sortedInventory. An empty
// map becomes an empty object, not null.
void writeCounts(base::JsonWriter& w, const std::map<std::string, int64_t>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) w.Key(k).Int(v);
  w.EndObject();
}

void writePlayer(base::JsonWriter& w, const Player& p) {
  w.BeginObject();
  writeFields(w, p, kPlayerFields);
  w.Key("weapons").BeginObject();
  for (const auto& [name, ws] : p.Weapons) {
    w.Key(name).BeginObject();
    w.Key("damage").Int(ws.Damage);
    w.Key("kills").Int(ws.Kills);
    w.Key("knockdowns").Int(ws.Knockdowns);
    w.Key("shots_fired").Int(ws.ShotsFired);
    w.EndObject();
  }
  w.EndObject();
  w.Key("rings").BeginObject();
  // Stages are numbers in memory but must be text keys in JSON, so they go through byteOrdered;
  // readPlayer parses them back and the map restores numeric order.
  for (const auto& [stage, rs] : byteOrdered(p.Rings)) {
    w.Key(stage).BeginObject();
    w.Key("damage_dealt").Int(rs->DamageDealt);
    w.Key("damage_taken").Int(rs->DamageTaken);
    w.Key("kills").Int(rs->Kills);
    w.Key("knockdowns").Int(rs->Knockdowns);
    w.Key("items_used").Int(rs->ItemsUsed);
    w.Key("abilities_used").Int(rs->AbilitiesUsed);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
}

// Lists are written as null when empty, as a list that was never started is.
template <typename T, typename F>
void writeList(base::JsonWriter& w, const std::vector<T>& list, F each) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& e : list) each(e);
  w.EndArray();
}

}  // namespace

// Writes the scalars from their table, then each collection under a fixed key. Keys and their
// order are part of the output, and each key must match the one DecodeSnapshot reads, because an
// unknown key is ignored there without an error.
std::string EncodeSnapshotJSON(const Snapshot& s) {
  base::JsonWriter w;
  w.BeginObject();
  writeFields(w, s, kSnapshotFields);
  w.Key("players").BeginObject();
  for (const auto& [hash, p] : s.Players) {
    w.Key(hash);
    writePlayer(w, p);
  }
  w.EndObject();
  w.Key("winners");
  writeList(w, s.Winners, [&](const std::string& h) { w.String(h); });
  w.Key("combat");
  writeList(w, s.Combat, [&](const CombatEvent& e) {
    w.BeginObject();
    w.Key("type").String(e.Type);
    w.Key("timestamp").Int(e.Timestamp);
    w.Key("ring_stage").Int(e.RingStage);
    w.Key("attacker_hash").String(e.AttackerHash);
    w.Key("victim_hash").String(e.VictimHash);
    w.Key("weapon").String(e.Weapon);
    w.Key("damage").Int(e.Damage);
    w.Key("awarded_to_hash").String(e.AwardedToHash);
    w.Key("attacker_pos");
    writeObject(w, e.AttackerPos);
    w.Key("victim_pos");
    writeObject(w, e.VictimPos);
    w.EndObject();
  });
  w.Key("rings");
  writeList(w, s.Rings, [&](const RingEvent& e) {
    w.BeginObject();
    w.Key("type").String(e.Type);
    w.Key("timestamp").Int(e.Timestamp);
    w.Key("stage").Int(e.Stage);
    w.Key("center");
    writeObject(w, e.Center);
    w.Key("current_radius").Double(e.CurrentRadius);
    w.Key("end_radius").Double(e.EndRadius);
    w.Key("shrink_duration").Double(e.ShrinkDuration);
    w.EndObject();
  });
  w.Key("items");
  writeList(w, s.Items, [&](const ItemEvent& e) {
    w.BeginObject();
    w.Key("nucleus_hash").String(e.NucleusHash);
    w.Key("timestamp").Int(e.Timestamp);
    w.Key("ring_stage").Int(e.RingStage);
    w.Key("type").String(e.Type);
    w.Key("item").String(e.Item);
    w.Key("quantity").Int(e.Quantity);
    w.EndObject();
  });
  w.Key("positions");
  writeList(w, s.Positions, [&](const PositionSample& e) {
    w.BeginObject();
    w.Key("nucleus_hash").String(e.NucleusHash);
    w.Key("timestamp").Int(e.Timestamp);
    w.Key("ring_stage").Int(e.RingStage);
    w.Key("position");
    writeObject(w, e.Position);
    w.Key("angles");
    writeObject(w, e.Angles);
    w.Key("health");
    writeObject(w, e.Health);
    w.EndObject();
  });
  w.Key("observer_views");
  writeList(w, s.ObserverViews, [&](const ObserverView& e) {
    w.BeginObject();
    w.Key("observer_hash").String(e.ObserverHash);
    w.Key("observer_name").String(e.ObserverName);
    w.Key("target_hash").String(e.TargetHash);
    w.Key("target_name").String(e.TargetName);
    w.Key("target_team_id").Int(e.TargetTeamID);
    w.Key("target_display_team_id").Int(e.TargetDisplayTeamID);
    w.Key("target_squad_index").Int(e.TargetSquadIndex);
    w.Key("target_character").String(e.TargetCharacter);
    w.Key("timestamp").Int(e.Timestamp);
    w.EndObject();
  });
  w.Key("inventories").BeginObject();
  for (const auto& [hash, inv] : s.Inventories) {
    w.Key(hash);
    writeCounts(w, inv);
  }
  w.EndObject();
  w.Key("inventory_times");
  writeCounts(w, s.InventoryTimes);
  w.Key("starting_inventory");
  writeCounts(w, s.StartingInventory);
  w.Key("knockdown_weapons").BeginObject();
  for (const auto& [k, v] : s.KnockdownWeapons) w.Key(k).String(v);
  w.EndObject();
  // Left out entirely when there are no times. A snapshot read back without the key has an empty
  // table, which teamEliminationTime can refill from the combat list.
  if (!s.TeamEliminatedAt.empty()) {
    w.Key("team_eliminated_at").BeginObject();
    for (const auto& [team, t] : byteOrdered(s.TeamEliminatedAt)) w.Key(team).Int(*t);
    w.EndObject();
  }
  w.EndObject();
  return w.Finish();
}

namespace {

// Reads typed members of one JSON object; the first mismatch is kept as the error.
class Reader {
 public:
  explicit Reader(std::string path) : path_(std::move(path)) {}

  // Later mismatches are dropped so that the message names the first one met, for example "json:
  // cannot read snapshot.map as text". Members of nested records get the same prefix, without the
  // name of their parent.
  void Fail(std::string_view member, std::string_view want) {
    if (!err_) err_ = base::Errorf("json: cannot read {}{} as {}", path_, member, want);
  }
  const std::optional<base::Error>& err() const { return err_; }

  // Each reader leaves the target unchanged when the member is absent or null.
  void Text(const Value& obj, std::string_view key, std::string& out) {
    const Value* v = obj.Find(key);
    if (!v || v->IsNull()) return;
    if (!v->IsText()) return Fail(key, "text");
    out = v->AsText();
  }
  void Bool(const Value& obj, std::string_view key, bool& out) {
    const Value* v = obj.Find(key);
    if (!v || v->IsNull()) return;
    if (!v->IsBool()) return Fail(key, "boolean");
    out = v->AsBool();
  }
  void Int(const Value& obj, std::string_view key, int64_t& out) {
    const Value* v = obj.Find(key);
    if (!v || v->IsNull()) return;
    if (!IntOf(*v, out)) Fail(key, "integer");
  }
  // Whole numbers are accepted too, so a radius given as the integer 5 is read as 5.0.
  void Float(const Value& obj, std::string_view key, double& out) {
    const Value* v = obj.Find(key);
    if (!v || v->IsNull()) return;
    if (v->IsInt())
      out = double(v->AsInt());
    else if (v->IsDouble())
      out = v->AsDouble();
    else
      Fail(key, "number");
  }
  // MakeObject takes its map by value, so the record gets its own copy and does not depend on the
  // decoded Value staying alive.
  void Obj(const Value& obj, std::string_view key, Object& out) {
    const Value* v = obj.Find(key);
    if (!v || v->IsNull()) return;
    if (!v->IsMap()) return Fail(key, "object");
    out = MakeObject(v->AsMap());
  }
  // A member that must be an object or null; nullptr for absent or null.
  const base::Map* MapOf(const Value& obj, std::string_view key) {
    const Value* v = obj.Find(key);
    if (!v || v->IsNull()) return nullptr;
    if (!v->IsMap()) {
      Fail(key, "object");
      return nullptr;
    }
    return &v->AsMap();
  }
  const base::List* ListOf(const Value& obj, std::string_view key) {
    const Value* v = obj.Find(key);
    if (!v || v->IsNull()) return nullptr;
    if (!v->IsList()) {
      Fail(key, "list");
      return nullptr;
    }
    return &v->AsList();
  }
  // Accepts an integer, or a double that base::WholeToInt64 can convert. On failure it leaves the
  // target alone and records nothing; the caller reports the error because it knows the key.
  bool IntOf(const Value& v, int64_t& out) {
    if (v.IsInt()) {
      out = v.AsInt();
      return true;
    }
    std::optional<int64_t> whole = v.IsDouble() ? base::WholeToInt64(v.AsDouble()) : std::nullopt;
    if (whole) out = *whole;
    return whole.has_value();
  }
  void Counts(const Value& obj, std::string_view key, std::map<std::string, int64_t>& out) {
    if (const base::Map* m = MapOf(obj, key)) CountsOf(*m, key, out);
  }
  // Adds to the target without clearing it first. A null count is stored as 0, so the key
  // survives, and the first value that is not an integer ends the loop.
  void CountsOf(const base::Map& m, std::string_view key, std::map<std::string, int64_t>& out) {
    for (const auto& [k, v] : m) {
      if (v.IsNull()) {
        out[k] = 0;
        continue;
      }
      int64_t n = 0;
      if (!IntOf(v, n)) return Fail(key, "map of integers");
      out[k] = n;
    }
  }

 private:
  std::string path_;
  std::optional<base::Error> err_;
};

// Each reader leaves a member unchanged when its key is absent or null.
template <typename T, size_t N>
void readFields(Reader& r, const Value& obj, T& rec, const Field<T> (&fields)[N]) {
  for (const Field<T>& f : fields) {
    if (auto m = std::get_if<std::string T::*>(&f.member))
      r.Text(obj, f.key, rec.**m);
    else if (auto m = std::get_if<int64_t T::*>(&f.member))
      r.Int(obj, f.key, rec.**m);
    else if (auto m = std::get_if<bool T::*>(&f.member))
      r.Bool(obj, f.key, rec.**m);
  }
}

// Builds a player from defaults, so members that are missing keep their initial values. Bad weapon
// or ring entries are recorded as errors and skipped while the rest is still read.
Player readPlayer(Reader& r, const Value& o) {
  Player p;
  readFields(r, o, p, kPlayerFields);
  if (const base::Map* ws = r.MapOf(o, "weapons")) {
    for (const auto& [name, v] : *ws) {
      if (!v.IsMap()) {  // null entries are refused before decoding
        r.Fail("weapons", "object");
        continue;
      }
      WeaponStats s;
      r.Int(v, "damage", s.Damage);
      r.Int(v, "kills", s.Kills);
      r.Int(v, "knockdowns", s.Knockdowns);
      r.Int(v, "shots_fired", s.ShotsFired);
      p.Weapons[name] = s;
    }
  }
  if (const base::Map* rs = r.MapOf(o, "rings")) {
    for (const auto& [key, v] : *rs) {
      // The key is text in JSON and has to parse as an integer before it can index Rings.
      auto stage = base::ParseInt64(key);
      if (!stage || !v.IsMap()) {
        r.Fail("rings", "map of ring stages");
        continue;
      }
      RingStats s;
      r.Int(v, "damage_dealt", s.DamageDealt);
      r.Int(v, "damage_taken", s.DamageTaken);
      r.Int(v, "kills", s.Kills);
      r.Int(v, "knockdowns", s.Knockdowns);
      r.Int(v, "items_used", s.ItemsUsed);
      r.Int(v, "abilities_used", s.AbilitiesUsed);
      p.Rings[*stage] = s;
    }
  }
  return p;
}

// Each element of a list member, which must be an object (null elements read as
// empty records, as a null record decodes to its zero value).
template <typename F>
void eachObject(Reader& r, const Value& obj, std::string_view key, F f) {
  const base::List* l = r.ListOf(obj, key);
  if (!l) return;
  static const Value kEmpty{base::Map{}};
  for (const Value& e : *l) {
    if (e.IsNull()) {
      f(kEmpty);
    } else if (!e.IsMap()) {
      r.Fail(key, "list of objects");
      return;
    } else {
      f(e);
    }
  }
}

}  // namespace

// Fills a snapshot step by step and returns it only if the Reader saw no mismatch. Absent or null
// members keep their defaults.
base::Result<Snapshot> DecodeSnapshot(const Value& o) {
  if (!o.IsMap()) return base::Fail("json: snapshot is not an object");
  Reader r("snapshot.");
  Snapshot s;
  readFields(r, o, s, kSnapshotFields);
  if (const base::Map* ps = r.MapOf(o, "players")) {
    for (const auto& [hash, v] : *ps) {
      if (!v.IsMap()) {
        r.Fail("players", "map of players");
        continue;
      }
      // The key of the map identifies the player; it is not compared with the nucleus_hash inside
      // the record.
      s.Players[hash] = readPlayer(r, v);
    }
  }
  if (const base::List* ws = r.ListOf(o, "winners")) {
    for (const Value& e : *ws) {
      if (e.IsNull()) {
        // A null winner becomes an empty text instead of being dropped, so the number and
        // positions of the winners stay the same.
        s.Winners.emplace_back();
      } else if (e.IsText()) {
        s.Winners.push_back(e.AsText());
      } else {
        r.Fail("winners", "list of texts");
        break;
      }
    }
  }
  eachObject(r, o, "combat", [&](const Value& e) {
    CombatEvent c;
    r.Text(e, "type", c.Type);
    r.Int(e, "timestamp", c.Timestamp);
    r.Int(e, "ring_stage", c.RingStage);
    r.Text(e, "attacker_hash", c.AttackerHash);
    r.Text(e, "victim_hash", c.VictimHash);
    r.Text(e, "weapon", c.Weapon);
    r.Int(e, "damage", c.Damage);
    r.Text(e, "awarded_to_hash", c.AwardedToHash);
    r.Obj(e, "attacker_pos", c.AttackerPos);
    r.Obj(e, "victim_pos", c.VictimPos);
    s.Combat.push_back(std::move(c));
  });
  eachObject(r, o, "rings", [&](const Value& e) {
    RingEvent c;
    r.Text(e, "type", c.Type);
    r.Int(e, "timestamp", c.Timestamp);
    r.Int(e, "stage", c.Stage);
    r.Obj(e, "center", c.Center);
    r.Float(e, "current_radius", c.CurrentRadius);
    r.Float(e, "end_radius", c.EndRadius);
    r.Float(e, "shrink_duration", c.ShrinkDuration);
    s.Rings.push_back(std::move(c));
  });
  eachObject(r, o, "items", [&](const Value& e) {
    ItemEvent c;
    r.Text(e, "nucleus_hash", c.NucleusHash);
    r.Int(e, "timestamp", c.Timestamp);
    r.Int(e, "ring_stage", c.RingStage);
    r.Text(e, "type", c.Type);
    r.Text(e, "item", c.Item);
    r.Int(e, "quantity", c.Quantity);
    s.Items.push_back(std::move(c));
  });
  eachObject(r, o, "positions", [&](const Value& e) {
    PositionSample c;
    r.Text(e, "nucleus_hash", c.NucleusHash);
    r.Int(e, "timestamp", c.Timestamp);
    r.Int(e, "ring_stage", c.RingStage);
    r.Obj(e, "position", c.Position);
    r.Obj(e, "angles", c.Angles);
    r.Obj(e, "health", c.Health);
    s.Positions.push_back(std::move(c));
  });
  eachObject(r, o, "observer_views", [&](const Value& e) {
    ObserverView c;
    r.Text(e, "observer_hash", c.ObserverHash);
    r.Text(e, "observer_name", c.ObserverName);
    r.Text(e, "target_hash", c.TargetHash);
    r.Text(e, "target_name", c.TargetName);
    r.Int(e, "target_team_id", c.TargetTeamID);
    r.Int(e, "target_display_team_id", c.TargetDisplayTeamID);
    r.Int(e, "target_squad_index", c.TargetSquadIndex);
    r.Text(e, "target_character", c.TargetCharacter);
    r.Int(e, "timestamp", c.Timestamp);
    s.ObserverViews.push_back(std::move(c));
  });
  if (const base::Map* invs = r.MapOf(o, "inventories")) {
    for (const auto& [hash, v] : *invs) {
      // The entry is created before the value is examined, which is what keeps a player with a
      // null inventory in the map.
      Inventory& inv = s.Inventories[hash];  // a null inventory becomes an empty one
      if (v.IsNull()) continue;
      if (!v.IsMap()) {
        r.Fail("inventories", "map of inventories");
        continue;
      }
      r.CountsOf(v.AsMap(), "inventories", inv);
    }
  }
  r.Counts(o, "inventory_times", s.InventoryTimes);
  r.Counts(o, "starting_inventory", s.StartingInventory);
  if (const base::Map* kw = r.MapOf(o, "knockdown_weapons")) {
    for (const auto& [k, v] : *kw) {
      if (v.IsNull()) {
        s.KnockdownWeapons[k] = "";
      } else if (v.IsText()) {
        s.KnockdownWeapons[k] = v.AsText();
      } else {
        r.Fail("knockdown_weapons", "map of texts");
      }
    }
  }
  if (const base::Map* te = r.MapOf(o, "team_eliminated_at")) {
    for (const auto& [k, v] : *te) {
      auto team = base::ParseInt64(k);
      int64_t t = 0;
      // A null time skips IntOf and leaves t at 0, which teamEliminationTime takes as unknown and
      // may replace from the combat list.
      if (!team || (!v.IsNull() && !r.IntOf(v, t))) {
        r.Fail("team_eliminated_at", "map of team times");
        continue;
      }
      s.TeamEliminatedAt[*team] = t;
    }
  }
  // Checked once at the end, because the reads above only record errors; a partly filled snapshot
  // is discarded here.
  if (r.err()) return std::unexpected(*r.err());
  return s;
}

}  // namespace velmora::matchstate
