/*
 * Turns a JSON patch for point settings into a checked, complete Settings value and writes such
 * values back as JSON. decodeSettings and ParseSettings start from the defaults, settingsFromMap
 * from a given base; they meet in settingsFromMap, which validates a private copy and converts its
 * numbers in place, applies it to a normalized clone, normalizes again and then checks the merged
 * names. The merge step reads values without checking their types, so it must come after
 * validation. pruneUnknownSettings can be run beforehand by callers that want unknown keys dropped
 * rather than refused. Comparison of two Settings goes through the encoder.
 */
#include "points/settings.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "base/convert.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "itemfilter/itemfilter.h"

namespace velmora::points {

namespace {

using base::Error;
using base::Map;
using base::Status;
using base::Value;

// Bounds the size of whole-number settings in both directions. A double holds whole numbers of
// this size exactly, so converting to int64 loses nothing.
constexpr double kPointMax = 1e9;
constexpr double kMultiplierMax = 1000;
constexpr size_t kMaxNamedEntries = 2000;
constexpr size_t kMaxPlacementEntries = 100;
// One entry for each stage key that canonicalIndex accepts in ring_multipliers, 0 to 31.
constexpr size_t kMaxRingEntries = 32;
// The limit is also spelled out in the error text of validateNamedPoints, so both have to change
// together.
constexpr size_t kMaxNameRunes = 256;

// The returned std::unexpected converts to Status and to Result of whatever type, so each check
// here can return it directly.
std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

// A leading underscore marks a metadata entry in the item and weapon tables: it is exempt from the
// point and name-clash checks and may be stored as null. The empty test comes first because
// name[0] on an empty view is undefined.
bool hasPrefixUnderscore(std::string_view name) { return !name.empty() && name[0] == '_'; }

// rejectUnknown: the object's members that are not allowed, sorted, in one message.
Status rejectUnknown(std::string_view path, const Map& obj, std::initializer_list<std::string_view> allowed) {
  // An empty string at the end means success. With only "enabled" allowed, an object holding
  // enabled, foo and bar reports "bar, foo". A member whose value is null still counts as unknown.
  std::string unknown;
  for (const auto& [key, v] : obj) {  // Map iterates in byte order
    if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
    if (!unknown.empty()) unknown += ", ";
    unknown += key;
  }
  if (unknown.empty()) return {};
  return fail(fmt::format("{} contains unsupported fields: {}", path, unknown));
}

// The object at doc[key] or the "%s must be an object" failure.
base::Result<Map*> settingsObject(Value& v, const std::string& path) {
  // The pointer refers to the map inside v, so it is usable only while v lives and is not
  // reassigned.
  Map* m = v.IfMap();
  if (!m) return fail(path + " must be an object");
  return m;
}

// pointNumber: reads one number (or numeric text) at v, checks it and replaces it by
// the accepted int64 (integer required) or double.
Status pointNumber(Value& v, const std::string& path, bool integer, double lo, double hi) {
  double x = 0;
  // Null, booleans, lists and objects fall to the default case and fail, so callers that give null
  // a meaning must test for it before calling.
  switch (v.type()) {
    case Value::Type::Double: x = v.AsDouble(); break;
    case Value::Type::Int: x = static_cast<double>(v.AsInt()); break;
    case Value::Type::Uint: x = static_cast<double>(v.AsUint()); break;
    case Value::Type::Number:
    case Value::Type::Text: {
      const std::string& text = v.IsText() ? v.AsText() : v.AsNumber().text;
      // Text is trimmed before parsing, so " 12 " is accepted and ends up stored as the number 12,
      // not as text.
      auto parsed = base::parseFloat(base::TrimSpace(text));
      if (!parsed) return fail(path + " must be numeric");
      x = *parsed;
      break;
    }
    default: return fail(path + " must be numeric");
  }
  // This has to precede the range check: both comparisons with NaN are false, so a NaN would
  // otherwise pass as an in-range multiplier.
  if (!std::isfinite(x)) return fail(path + " must be finite");
  if (integer && std::trunc(x) != x) return fail(path + " must be an integer");
  if (x < lo || x > hi)
    return fail(fmt::format("{} must be between {} and {}", path, base::FormatG(lo), base::FormatG(hi)));
  // Writing the result back into v is what lets the merge step copy entries as they are: an
  // accepted "50" or 50.0 becomes the int64 50.
  if (integer)
    v = Value(base::SaturateToInt64(x));  // whole and |x| <= 1e9: exact
  else
    v = Value(x);
  return {};
}

// Whole-number form of pointNumber. The default range allows negative values; callers pass lo = 0
// where a negative makes no sense, as for the limit maximums.
Status pointInt(Value& v, const std::string& path, double lo = -kPointMax, double hi = kPointMax) {
  return pointNumber(v, path, true, lo, hi);
}

// Shared check for sections made of an enabled flag and one table. It only confirms that no other
// members exist and that the flag is a boolean; the table under mapKey is left to the caller.
Status enabledSettingsObject(Value& v, const std::string& path, std::string_view mapKey) {
  auto m = settingsObject(v, path);
  if (!m) return std::unexpected(m.error());
  if (auto st = rejectUnknown(path, **m, {"enabled", mapKey}); !st) return st;
  // A missing flag is fine and keeps the stored one, but an explicit null is refused because it is
  // not a boolean.
  if (Value* e = v.Find("enabled"); e && !e->IsBool()) return fail(path + ".enabled must be true or false");
  return {};
}

// Checks an item or weapon table, where an entry is null, a whole number, an object limited to
// entryKeys, or scalar metadata under an underscore name. Numbers outside metadata are converted
// in place by pointInt.
Status validateNamedPoints(Value& v, const std::string& path, std::initializer_list<std::string_view> entryKeys) {
  Map* m = v.IfMap();
  if (!m) return fail(path + " must be an object");
  // The count covers what the patch lists, including nulls and metadata, before any entry is
  // looked at.
  if (m->size() > kMaxNamedEntries) return fail(fmt::format("{} supports at most {} entries", path, kMaxNamedEntries));
  for (auto& [name, entry] : *m) {
    // Length is counted in runes rather than bytes, so a name in a multi-byte script gets the same
    // 256 characters as an ASCII one.
    size_t runes = base::RuneCount(name);
    if (runes == 0 || runes > kMaxNameRunes) return fail(path + " names must contain 1-256 characters");
    // Null asks for deletion, which mergeTable carries out, so there is no value to check. The
    // name length has been checked by then, even for a deletion.
    if (entry.IsNull()) continue;
    std::string entryPath = path + "." + name;
    if (hasPrefixUnderscore(name)) {
      // Metadata stays exactly as given: numeric text remains text here, unlike in a point entry.
      // Each scalar case continues with the next entry, and lists and objects are refused.
      switch (entry.type()) {
        case Value::Type::Bool:
        case Value::Type::Text:
        case Value::Type::Double:
        case Value::Type::Int:
        case Value::Type::Uint:
        case Value::Type::Number: continue;
        default: return fail(entryPath + " metadata must be a scalar value");
      }
    }
    Map* obj = entry.IfMap();
    // A bare value such as 50 or "50" is the short form of an entry and is kept as a number, not
    // expanded into an object.
    if (!obj) {
      if (auto st = pointInt(entry, entryPath); !st) return st;
      continue;
    }
    // Entries replace the stored one whole, so an empty object would wipe existing points and put
    // nothing in their place.
    if (obj->empty()) return fail(entryPath + " has no point value");
    if (auto st = rejectUnknown(entryPath, *obj, entryKeys); !st) return st;
    // The unknown-key check has run, so these are exactly the permitted members. A null member
    // fails in pointInt, since null has a meaning for a whole entry only.
    for (auto& [key, member] : *obj)
      if (auto st = pointInt(member, entryPath + "." + key); !st) return st;
  }
  return {};
}

// A key that is the canonical decimal text of a whole number in [lo, hi].
bool canonicalIndex(std::string_view key, int64_t lo, int64_t hi) {
  auto n = base::ParseInt64(key);
  if (!n || *n < lo || *n > hi) return false;
  // Comparing with the printed form refuses other spellings of the same number: "01" parses to 1
  // but prints as "1", so it fails. Without this, "1" and "01" could both sit in one table as
  // separate entries.
  return std::to_string(*n) == key;
}

// Pairs a limit's key with the single maximum field that limit accepts next to enabled.
struct LimitSpec {
  std::string_view key;
  std::string_view maxKey;
};
// applyPatch walks this table by index beside its own array of CountLimit pointers, so a
// reordering or insertion here must be repeated there.
constexpr LimitSpec kLimitSpecs[] = {
    {"team_kill_limit", "max_kills"},
    {"player_kill_limit", "max_kills"},
    {"assist_limit", "max_assists"},
    {"damage_limit", "max_damage"},
};

// The validator and pruneUnknownSettings both list these by index, so a new key must be added to
// both lists before it is accepted and kept.
constexpr std::string_view kTopKeys[] = {"version",       "enabled",      "basic_points",
                                         "penalty_points", "item_points",  "weapon_points",
                                         "limits",        "placement_points", "ring_multipliers"};
// Leaves out damage_multiplier, which may have a fraction and is checked on its own with the
// multiplier range.
constexpr std::string_view kBasicIntKeys[] = {"kill", "assist", "knockdown", "damage_per_point", "revive",
                                              "respawn"};
constexpr std::string_view kPenaltyKeys[] = {"death",       "knocked",     "early_quit",
                                             "self_damage", "team_damage", "suicide"};

// validateSettingsMap: checks the patch and converts its numbers in place.
Status validateSettingsMap(Value& doc) {
  // The checks stop at the first failure, and doc may then be partly converted. That does no harm
  // in settingsFromMap, where doc is a private copy and is dropped on error.
  Map* top = doc.IfMap();
  if (!top) return fail("point_settings must be an object");
  if (auto st = rejectUnknown("point_settings", *top,
                              {kTopKeys[0], kTopKeys[1], kTopKeys[2], kTopKeys[3], kTopKeys[4], kTopKeys[5],
                               kTopKeys[6], kTopKeys[7], kTopKeys[8]});
      !st)
    return st;

  if (Value* v = doc.Find("version")) {
    // A value that is not text counts as zero characters, so a wrong type and an empty string end
    // in the same message. A string of spaces passes here and is replaced later by
    // normalizeSettings.
    size_t runes = v->IsText() ? base::RuneCount(v->AsText()) : 0;
    if (runes < 1 || runes > 32) return fail("point_settings.version must be a 1-32 character string");
  }
  if (Value* v = doc.Find("enabled"); v && !v->IsBool()) return fail("point_settings.enabled must be true or false");

  if (Value* v = doc.Find("basic_points")) {
    const std::string path = "point_settings.basic_points";
    auto m = settingsObject(*v, path);
    if (!m) return std::unexpected(m.error());
    if (auto st = rejectUnknown(path, **m,
                                {"kill", "assist", "knockdown", "damage_per_point", "damage_multiplier", "revive",
                                 "respawn"});
        !st)
      return st;
    for (std::string_view key : kBasicIntKeys) {
      if (Value* member = v->Find(key)) {
        // damage_per_point may not be negative; the other whole-number fields accept -1e9 to 1e9.
        double lo = key == "damage_per_point" ? 0 : -kPointMax;
        if (auto st = pointInt(*member, path + "." + std::string(key), lo, kPointMax); !st) return st;
      }
    }
    if (Value* member = v->Find("damage_multiplier"))
      if (auto st = pointNumber(*member, path + ".damage_multiplier", false, -kMultiplierMax, kMultiplierMax); !st)
        return st;
  }

  if (Value* v = doc.Find("penalty_points")) {
    const std::string path = "point_settings.penalty_points";
    auto m = settingsObject(*v, path);
    if (!m) return std::unexpected(m.error());
    if (auto st = rejectUnknown(path, **m,
                                {kPenaltyKeys[0], kPenaltyKeys[1], kPenaltyKeys[2], kPenaltyKeys[3], kPenaltyKeys[4],
                                 kPenaltyKeys[5]});
        !st)
      return st;
    // Either sign is accepted: normalizeSettings later turns a positive penalty into a negative
    // one.
    for (std::string_view key : kPenaltyKeys)
      if (Value* member = v->Find(key))
        if (auto st = pointInt(*member, path + "." + std::string(key)); !st) return st;
  }

  if (Value* v = doc.Find("item_points")) {
    const std::string path = "point_settings.item_points";
    if (auto st = enabledSettingsObject(*v, path, "items"); !st) return st;
    if (Value* items = v->Find("items"))
      if (auto st = validateNamedPoints(*items, path + ".items", {"points"}); !st) return st;
  }
  if (Value* v = doc.Find("weapon_points")) {
    const std::string path = "point_settings.weapon_points";
    if (auto st = enabledSettingsObject(*v, path, "specific_weapons"); !st) return st;
    if (Value* weapons = v->Find("specific_weapons"))
      if (auto st = validateNamedPoints(*weapons, path + ".specific_weapons",
                                        {"points", "kill_bonus", "knockdown_bonus"});
          !st)
        return st;
  }

  if (Value* v = doc.Find("limits")) {
    const std::string path = "point_settings.limits";
    auto m = settingsObject(*v, path);
    if (!m) return std::unexpected(m.error());
    if (auto st = rejectUnknown(path, **m,
                                {"team_kill_limit", "player_kill_limit", "assist_limit", "damage_limit",
                                 "min_total_points"});
        !st)
      return st;
    // Each limit accepts only its own maximum: max_assists inside team_kill_limit is refused as
    // unknown. applyPatch relies on this when it tries all three maximum names on each limit.
    for (const LimitSpec& spec : kLimitSpecs) {
      Value* lv = v->Find(spec.key);
      if (!lv) continue;
      const std::string lpath = path + "." + std::string(spec.key);
      auto lm = settingsObject(*lv, lpath);
      if (!lm) return std::unexpected(lm.error());
      if (auto st = rejectUnknown(lpath, **lm, {"enabled", spec.maxKey}); !st) return st;
      if (Value* e = lv->Find("enabled"); e && !e->IsBool()) return fail(lpath + ".enabled must be true or false");
      if (Value* mx = lv->Find(spec.maxKey))
        if (auto st = pointInt(*mx, lpath + "." + std::string(spec.maxKey), 0, kPointMax); !st) return st;
    }
    // Null is let through because it means "no minimum"; applyPatch turns it into an empty
    // optional.
    if (Value* mt = v->Find("min_total_points"); mt && !mt->IsNull())
      if (auto st = pointInt(*mt, path + ".min_total_points"); !st) return st;
  }

  if (Value* v = doc.Find("placement_points")) {
    const std::string path = "point_settings.placement_points";
    if (auto st = enabledSettingsObject(*v, path, "points_by_placement"); !st) return st;
    if (Value* table = v->Find("points_by_placement")) {
      const std::string tpath = path + ".points_by_placement";
      Map* tm = table->IfMap();
      if (!tm) return fail(tpath + " must be an object");
      if (tm->size() > kMaxPlacementEntries)
        return fail(fmt::format("{} supports at most {} entries", tpath, kMaxPlacementEntries));
      for (auto& [key, entry] : *tm) {
        // The upper bound is the int64 limit, so in practice only the lower bound and the spelling
        // matter: "0", "-1" and "01" are refused. The key is checked even when the entry is null,
        // so a deletion needs a valid placement too.
        if (!canonicalIndex(key, 1, INT64_MAX)) return fail(tpath + "." + key + " must be a placement of 1 or greater");
        if (!entry.IsNull())
          if (auto st = pointInt(entry, tpath + "." + key); !st) return st;
      }
    }
  }

  if (Value* v = doc.Find("ring_multipliers")) {
    const std::string path = "point_settings.ring_multipliers";
    if (auto st = enabledSettingsObject(*v, path, "multipliers"); !st) return st;
    if (Value* table = v->Find("multipliers")) {
      const std::string tpath = path + ".multipliers";
      Map* tm = table->IfMap();
      if (!tm) return fail(tpath + " must be an object");
      if (tm->size() > kMaxRingEntries) return fail(fmt::format("{} supports at most {} entries", tpath, kMaxRingEntries));
      for (auto& [key, entry] : *tm) {
        // Stages start at 0, while placements start at 1.
        if (!canonicalIndex(key, 0, 31)) return fail(tpath + "." + key + " must be a ring stage from 0 to 31");
        // Multipliers keep their fraction and are stored as doubles, unlike placement points,
        // which become int64.
        if (!entry.IsNull())
          if (auto st = pointNumber(entry, tpath + "." + key, false, -kMultiplierMax, kMultiplierMax); !st) return st;
      }
    }
  }
  return {};
}

// Members of a checked patch are already converted: integers are int64, other numbers
// doubles.
int64_t intOf(const Value& v) { return v.IsInt() ? v.AsInt() : base::SaturateToInt64(v.AsDouble()); }
// The int64 branch serves damage_per_point, which is validated as a whole number but kept in a
// double field.
double doubleOf(const Value& v) { return v.IsDouble() ? v.AsDouble() : static_cast<double>(v.AsInt()); }

// A key missing from the patch leaves the field as it was; this is what makes a partial patch
// work. A 0 in the patch is a real value and overwrites.
void mergeInt(const Value& section, std::string_view key, int64_t& field) {
  if (const Value* v = section.Find(key)) field = intOf(*v);
}
// AsBool is called without a type test because validation has already refused other types for
// these flags.
void mergeBool(const Value& section, std::string_view key, bool& field) {
  if (const Value* v = section.Find(key)) field = v->AsBool();
}

// Entries given replace the stored entry whole; entries given as null are deleted,
// except metadata names ("_…"), which keep the null when keepNullMetadata.
void mergeTable(const Value* patch, Map& table, bool keepNullMetadata) {
  // A missing table changes nothing, and neither does an empty one. For stored {a: 1, b: 2}, the
  // patch {a: null, c: 3} gives {b: 2, c: 3}.
  if (!patch) return;
  for (const auto& [key, entry] : patch->AsMap()) {
    if (entry.IsNull() && !(keepNullMetadata && hasPrefixUnderscore(key)))
      table.erase(key);
    else
      table.insert_or_assign(key, entry);
  }
}

// Both sections share the NamedPointSettings type, and mapKey decides which of its two tables
// receives the entries. Null metadata is kept in both cases.
void mergeNamed(const Value* section, NamedPointSettings& named, std::string_view mapKey) {
  if (!section) return;
  mergeBool(*section, "enabled", named.Enabled);
  mergeTable(section->Find(mapKey), mapKey == "items" ? named.Items : named.Weapons, true);
}

// Expects a patch that validateSettingsMap has accepted and converted. It cannot fail, so nothing
// is left half applied once validation has passed.
void applyPatch(const Value& patch, Settings& s) {
  if (const Value* v = patch.Find("version")) s.Version = v->AsText();
  mergeBool(patch, "enabled", s.Enabled);
  if (const Value* b = patch.Find("basic_points")) {
    mergeInt(*b, "kill", s.Basic.Kill);
    mergeInt(*b, "assist", s.Basic.Assist);
    mergeInt(*b, "knockdown", s.Basic.Knockdown);
    if (const Value* v = b->Find("damage_per_point")) s.Basic.DamagePerPoint = doubleOf(*v);
    if (const Value* v = b->Find("damage_multiplier")) s.Basic.DamageMultiplier = doubleOf(*v);
    mergeInt(*b, "revive", s.Basic.Revive);
    mergeInt(*b, "respawn", s.Basic.Respawn);
  }
  if (const Value* p = patch.Find("penalty_points")) {
    mergeInt(*p, "death", s.Penalties.Death);
    mergeInt(*p, "knocked", s.Penalties.Knocked);
    mergeInt(*p, "early_quit", s.Penalties.EarlyQuit);
    mergeInt(*p, "self_damage", s.Penalties.SelfDamage);
    mergeInt(*p, "team_damage", s.Penalties.TeamDamage);
    mergeInt(*p, "suicide", s.Penalties.Suicide);
  }
  mergeNamed(patch.Find("item_points"), s.ItemPoints, "items");
  mergeNamed(patch.Find("weapon_points"), s.WeaponPoints, "specific_weapons");
  if (const Value* l = patch.Find("limits")) {
    // Must stay in the order of kLimitSpecs, because the loop takes the key from one array and the
    // target from the other by the same index.
    CountLimit* limits[] = {&s.Limits.TeamKillLimit, &s.Limits.PlayerKillLimit, &s.Limits.AssistLimit,
                            &s.Limits.DamageLimit};
    for (size_t i = 0; i < 4; ++i) {
      const Value* lv = l->Find(kLimitSpecs[i].key);
      if (!lv) continue;
      mergeBool(*lv, "enabled", limits[i]->Enabled);
      // Trying all three maximum names is harmless: validation lets a limit carry only its own, so
      // the other two lookups find nothing.
      mergeInt(*lv, "max_kills", limits[i]->MaxKills);
      mergeInt(*lv, "max_assists", limits[i]->MaxAssists);
      mergeInt(*lv, "max_damage", limits[i]->MaxDamage);
    }
    // Three outcomes: a missing key keeps the stored minimum, null clears it, and a number
    // replaces it. A minimum of 0 is therefore different from none.
    if (const Value* mt = l->Find("min_total_points")) {
      if (mt->IsNull())
        s.Limits.MinTotalPoints.reset();
      else
        s.Limits.MinTotalPoints = intOf(*mt);
    }
  }
  if (const Value* p = patch.Find("placement_points")) {
    mergeBool(*p, "enabled", s.PlacementPoints.Enabled);
    mergeTable(p->Find("points_by_placement"), s.PlacementPoints.PointsByPlacement, false);
  }
  if (const Value* r = patch.Find("ring_multipliers")) {
    mergeBool(*r, "enabled", s.RingMultipliers.Enabled);
    mergeTable(r->Find("multipliers"), s.RingMultipliers.Multipliers, false);
  }
}

// Brings settings to one standard form: a blank version becomes "1.0.0" and penalties are zero or
// negative. Running it twice gives the same result as once, so cloneSettings and settingsFromMap
// can both call it.
void normalizeSettings(Settings& s) {
  if (base::TrimSpace(s.Version).empty()) s.Version = "1.0.0";
  for (int64_t* p : {&s.Penalties.Death, &s.Penalties.Knocked, &s.Penalties.EarlyQuit, &s.Penalties.SelfDamage,
                     &s.Penalties.TeamDamage, &s.Penalties.Suicide})
    if (*p > 0) *p = -*p;
}

// Finds names that are spelled differently but become the same under normalizeName. It runs on the
// merged table, since a patched name may clash with one already stored even when each is fine
// alone.
Status validateNormalizedNames(const Map& table, const std::string& path) {
  std::map<std::string, std::string, std::less<>> first;  // normalised -> first name
  for (const auto& [name, entry] : table) {  // byte order
    if (hasPrefixUnderscore(name) || entry.IsNull()) continue;
    std::string norm = normalizeName(name);
    if (norm.empty()) return fail(path + " names must not be blank after normalization");
    // emplace leaves an existing entry alone, so on a clash it->second is the earlier name in byte
    // order and the message can show both spellings as written.
    auto [it, inserted] = first.emplace(norm, name);
    if (!inserted)
      return fail(fmt::format("{} contains ambiguous names {} and {} after normalization", path,
                              base::Quote(it->second), base::Quote(name)));
  }
  return {};
}

// The placement and ring tables need no such check, since canonicalIndex already allows one
// spelling per number.
Status validateSettings(const Settings& s) {
  if (auto st = validateNormalizedNames(s.ItemPoints.Items, "point_settings.item_points.items"); !st) return st;
  return validateNormalizedNames(s.WeaponPoints.Weapons, "point_settings.weapon_points.specific_weapons");
}

// Rejects doubles that JSON cannot carry, as an encoder would.
Status checkEncodable(const Value& v) {
  switch (v.type()) {
    case Value::Type::Double:
      if (!std::isfinite(v.AsDouble()))
        return fail("encode point settings: json: unsupported value: " + base::FormatG(v.AsDouble()));
      return {};
    case Value::Type::List:
      for (const auto& e : v.AsList())
        if (auto st = checkEncodable(e); !st) return st;
      return {};
    case Value::Type::Map:
      for (const auto& [k, e] : v.AsMap())
        if (auto st = checkEncodable(e); !st) return st;
      return {};
    default: return {};
  }
}

// The maximum is passed separately because each limit keeps it in a different field of CountLimit;
// maxKey must name that same field.
void writeCountLimit(base::JsonWriter& w, const CountLimit& l, std::string_view maxKey, int64_t max) {
  // The limit's own maximum is always written, 0 included: leaving out a 0 would bring
  // the default back on the next read.
  w.BeginObject().Key("enabled").Bool(l.Enabled).Key(maxKey).Int(max).EndObject();
}

// Used for both the item and the weapon section. A table is left out when empty, and reading that
// back leaves the default table in place.
void writeNamed(base::JsonWriter& w, const NamedPointSettings& n) {
  w.BeginObject().Key("enabled").Bool(n.Enabled);
  if (!n.Items.empty()) w.Key("items").Write(Value(n.Items));
  if (!n.Weapons.empty()) w.Key("specific_weapons").Write(Value(n.Weapons));
  w.EndObject();
}

// Unlike the tables in writeNamed, an empty one is still written, as {}.
void writeTable(base::JsonWriter& w, const Map& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) w.Key(k).Write(v);
  w.EndObject();
}

}  // namespace

// Two settings are equal when their JSON is the same, so a new field takes part in comparison only
// once WriteSettingsJSON writes it. Each comparison encodes both sides in full.
bool Settings::operator==(const Settings& o) const { return EncodeSettings(*this) == EncodeSettings(o); }

Settings DefaultSettings() { return Settings{}; }

// Gives the form used to compare names. The tables themselves keep the spelling they were given,
// as validateNormalizedNames uses the result only as a lookup key.
std::string normalizeName(std::string_view name) { return itemfilter::Clean(name); }

// Applies a patch to base and returns the merged result, leaving both arguments unchanged. On
// failure only the error is returned, so the caller can keep using base.
base::Result<Settings> settingsFromMap(const base::Value& patch, const Settings& base) {
  // Work on a copy read back from the patch's JSON form, so the caller's object is not
  // touched and every number arrives as a double.
  Value doc;
  // A patch that is not an object skips the JSON round trip and goes straight to
  // validateSettingsMap, which refuses it with the usual message.
  if (!patch.IsMap()) {
    doc = patch;
  } else {
    if (auto st = checkEncodable(patch); !st) return std::unexpected(st.error());
    auto copy = base::ParseJSON(base::WriteJSON(patch), base::NumberMode::Double);
    if (!copy) return fail("decode point settings: " + copy.error().Text());
    doc = std::move(*copy);
  }
  if (auto st = validateSettingsMap(doc); !st) return std::unexpected(st.error());
  // base is normalized as it is cloned, so its penalties are already in standard form before the
  // patch lands on them.
  Settings merged = cloneSettings(base);
  applyPatch(doc, merged);
  // Needed again after the clone because the patch may bring in positive penalties or a blank
  // version.
  normalizeSettings(merged);
  if (auto st = validateSettings(merged); !st) return std::unexpected(st.error());
  return merged;
}

// Reads JSON text as a patch over the defaults, so sections missing from the text keep their
// default values.
base::Result<Settings> decodeSettings(std::string_view json) {
  auto parsed = base::ParseJSON(json, base::NumberMode::Double);
  if (!parsed) return fail("decode point settings: " + parsed.error().Text());
  // Gives lists and scalars a message that names the JSON type found. Null is passed on and left
  // to settingsFromMap.
  if (!parsed->IsMap() && !parsed->IsNull())
    return fail(fmt::format("decode point settings: cannot read a JSON {} as an object",
                            base::TypeName(parsed->type())));
  return settingsFromMap(*parsed, DefaultSettings());
}

base::Result<Settings> ParseSettings(const base::Value& value) {
  // Null means that nothing was configured and yields the defaults at once, without going through
  // decodeSettings.
  if (value.IsNull()) return DefaultSettings();
  if (auto st = checkEncodable(value); !st) return std::unexpected(st.error());
  return decodeSettings(base::WriteJSON(value));
}

// The copy is normalized, so it can differ from the source: a stored penalty of 20 comes back as
// -20.
Settings cloneSettings(const Settings& s) {
  Settings copy = s;  // std::map members copy deeply
  normalizeSettings(copy);
  return copy;
}

// Deletes from doc the members validation would refuse as unknown and returns their full paths,
// sorted. It checks no values: a section of the wrong type is left in place, so validation can
// still report it.
std::vector<std::string> pruneUnknownSettings(base::Value& doc) {
  std::vector<std::string> removed;
  Map* top = doc.IfMap();
  if (!top) return removed;
  auto keepOnly = [&](Map& obj, const std::string& path, std::initializer_list<std::string_view> allowed) {
    for (auto it = obj.begin(); it != obj.end();) {
      if (std::find(allowed.begin(), allowed.end(), it->first) == allowed.end()) {
        // The path is recorded before erase, because erasing destroys the key that it->first
        // refers to. Taking the iterator that erase returns keeps the loop valid.
        removed.push_back(path + "." + it->first);
        it = obj.erase(it);
      } else {
        ++it;
      }
    }
  };
  // The top level goes first, so an unknown section is reported once by its own path and its
  // contents are not listed.
  keepOnly(*top, "point_settings",
           {kTopKeys[0], kTopKeys[1], kTopKeys[2], kTopKeys[3], kTopKeys[4], kTopKeys[5], kTopKeys[6], kTopKeys[7],
            kTopKeys[8]});
  if (Value* v = doc.Find("basic_points"); v && v->IsMap())
    keepOnly(v->AsMap(), "point_settings.basic_points",
             {"kill", "assist", "knockdown", "damage_per_point", "damage_multiplier", "revive", "respawn"});
  if (Value* v = doc.Find("penalty_points"); v && v->IsMap())
    keepOnly(v->AsMap(), "point_settings.penalty_points",
             {kPenaltyKeys[0], kPenaltyKeys[1], kPenaltyKeys[2], kPenaltyKeys[3], kPenaltyKeys[4], kPenaltyKeys[5]});
  if (Value* v = doc.Find("limits"); v && v->IsMap()) {
    keepOnly(v->AsMap(), "point_settings.limits",
             {"team_kill_limit", "player_kill_limit", "assist_limit", "damage_limit", "min_total_points"});
    for (const LimitSpec& spec : kLimitSpecs)
      if (Value* lv = v->Find(spec.key); lv && lv->IsMap())
        keepOnly(lv->AsMap(), "point_settings.limits." + std::string(spec.key), {"enabled", spec.maxKey});
  }
  // Describes a section with an enabled flag and one table. entryKeys lists the members an entry
  // object may have, and stays empty for tables whose entries are plain numbers.
  struct Section {
    std::string_view key, mapKey;
    std::initializer_list<std::string_view> entryKeys;
  };
  const Section sections[] = {
      {"item_points", "items", {"points"}},
      {"weapon_points", "specific_weapons", {"points", "kill_bonus", "knockdown_bonus"}},
      {"placement_points", "points_by_placement", {}},
      {"ring_multipliers", "multipliers", {}},
  };
  for (const Section& sec : sections) {
    Value* v = doc.Find(sec.key);
    if (!v || !v->IsMap()) continue;
    const std::string path = "point_settings." + std::string(sec.key);
    keepOnly(v->AsMap(), path, {"enabled", sec.mapKey});
    // Placement and ring entries have no members to prune, so these sections are finished once
    // their own keys are filtered.
    if (sec.entryKeys.size() == 0) continue;
    Value* table = v->Find(sec.mapKey);
    if (!table || !table->IsMap()) continue;
    for (auto& [name, entry] : table->AsMap())
      if (entry.IsMap()) keepOnly(entry.AsMap(), path + "." + std::string(sec.mapKey) + "." + name, sec.entryKeys);
  }
  // Paths were collected section by section; sorting makes the order independent of that walk.
  std::sort(removed.begin(), removed.end());
  return removed;
}

// Writes the settings as they stand, without normalizing, using the key names that
// validateSettingsMap accepts. The order of keys is fixed by the calls below, which the text
// comparison in operator== depends on.
void WriteSettingsJSON(base::JsonWriter& w, const Settings& s) {
  w.BeginObject();
  w.Key("version").String(s.Version);
  w.Key("enabled").Bool(s.Enabled);
  w.Key("basic_points").BeginObject();
  w.Key("kill").Int(s.Basic.Kill);
  w.Key("assist").Int(s.Basic.Assist);
  w.Key("knockdown").Int(s.Basic.Knockdown);
  w.Key("damage_per_point").Double(s.Basic.DamagePerPoint);
  w.Key("damage_multiplier").Double(s.Basic.DamageMultiplier);
  w.Key("revive").Int(s.Basic.Revive);
  w.Key("respawn").Int(s.Basic.Respawn);
  w.EndObject();
  w.Key("penalty_points").BeginObject();
  w.Key("death").Int(s.Penalties.Death);
  w.Key("knocked").Int(s.Penalties.Knocked);
  w.Key("early_quit").Int(s.Penalties.EarlyQuit);
  w.Key("self_damage").Int(s.Penalties.SelfDamage);
  w.Key("team_damage").Int(s.Penalties.TeamDamage);
  w.Key("suicide").Int(s.Penalties.Suicide);
  w.EndObject();
  w.Key("item_points");
  writeNamed(w, s.ItemPoints);
  w.Key("weapon_points");
  writeNamed(w, s.WeaponPoints);
  w.Key("limits").BeginObject();
  w.Key("team_kill_limit");
  writeCountLimit(w, s.Limits.TeamKillLimit, "max_kills", s.Limits.TeamKillLimit.MaxKills);
  w.Key("player_kill_limit");
  writeCountLimit(w, s.Limits.PlayerKillLimit, "max_kills", s.Limits.PlayerKillLimit.MaxKills);
  w.Key("assist_limit");
  writeCountLimit(w, s.Limits.AssistLimit, "max_assists", s.Limits.AssistLimit.MaxAssists);
  w.Key("damage_limit");
  writeCountLimit(w, s.Limits.DamageLimit, "max_damage", s.Limits.DamageLimit.MaxDamage);
  w.Key("min_total_points");
  // The key is written even without a minimum: an explicit null clears the value when read back,
  // while a missing key would leave the base value in place.
  if (s.Limits.MinTotalPoints)
    w.Int(*s.Limits.MinTotalPoints);
  else
    w.Null();
  w.EndObject();
  w.Key("placement_points").BeginObject().Key("enabled").Bool(s.PlacementPoints.Enabled);
  w.Key("points_by_placement");
  writeTable(w, s.PlacementPoints.PointsByPlacement);
  w.EndObject();
  w.Key("ring_multipliers").BeginObject().Key("enabled").Bool(s.RingMultipliers.Enabled);
  w.Key("multipliers");
  writeTable(w, s.RingMultipliers.Multipliers);
  w.EndObject();
  w.EndObject();
}

std::string EncodeSettings(const Settings& s, base::WriteOptions opts) {
  base::JsonWriter w(opts);
  WriteSettingsJSON(w, s);
  return w.Finish();
}

}  // namespace velmora::points
