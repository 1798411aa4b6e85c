// The point settings document: the one set of rules with which the points engine
// scores a match, its checks, the patch merge and its canonical JSON form.
//
// Whoever holds a document (the global settings file, tournaments, templates, the
// frozen settings of a match) reads it through ParseSettings and stores the canonical
// JSON that EncodeSettings writes. Validation messages are English and name the
// offending member by a dotted path beginning with "point_settings".
//
// Thread safety: every function here is a pure function of its arguments. A Settings
// value owns its maps; copies are deep (plain C++ value semantics), so no two holders
// ever share a table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/value.h"

namespace velmora::points {

struct BasicSettings {
  int64_t Kill = 100;
  int64_t Assist = 50;
  int64_t Knockdown = 25;
  double DamagePerPoint = 100;  // a whole number from 0 to 1e9
  double DamageMultiplier = 1;  // -1000 to 1000, fractions allowed
  int64_t Revive = 30;
  int64_t Respawn = 20;
};

// Every stored penalty is 0 or negative: a positive value given is stored negated.
struct PenaltySettings {
  int64_t Death = -50;
  int64_t Knocked = -10;
  int64_t EarlyQuit = -100;
  int64_t SelfDamage = -5;
  int64_t TeamDamage = -20;
  int64_t Suicide = -75;
};

// "item_points" uses only Items ("items"), "weapon_points" only Weapons
// ("specific_weapons"). Entries keep their loose JSON form: an integer, an object of
// integers, or (names beginning with "_") metadata scalars and null.
struct NamedPointSettings {
  bool Enabled = false;
  base::Map Items;
  base::Map Weapons;
};

// Each limit uses only its own maximum: max_kills for the kill limits, max_assists for
// the assist limit, max_damage for the damage limit.
struct CountLimit {
  bool Enabled = false;
  int64_t MaxKills = 0;
  int64_t MaxAssists = 0;
  int64_t MaxDamage = 0;
};

struct Limits {
  CountLimit TeamKillLimit{.Enabled = false, .MaxKills = 5};
  CountLimit PlayerKillLimit{.Enabled = false, .MaxKills = 5};
  CountLimit AssistLimit{.Enabled = false, .MaxAssists = 10};
  CountLimit DamageLimit{.Enabled = false, .MaxDamage = 3000};
  std::optional<int64_t> MinTotalPoints;
};

// Keys: final placements of 1 or more as canonical decimal text; values integers.
struct PlacementSettings {
  bool Enabled = false;
  base::Map PointsByPlacement;
};

// Keys: ring stages 0 to 31 as canonical decimal text; values numbers (-1000 to 1000).
struct RingSettings {
  bool Enabled = false;
  base::Map Multipliers;
};

// The whole document. A default-constructed Settings is the default document.
struct Settings {
  std::string Version = "1.0.0";
  bool Enabled = true;
  BasicSettings Basic;
  PenaltySettings Penalties;
  NamedPointSettings ItemPoints;
  NamedPointSettings WeaponPoints;
  points::Limits Limits;
  PlacementSettings PlacementPoints;
  RingSettings RingMultipliers;

  bool operator==(const Settings&) const;
};

// The default document.
Settings DefaultSettings();

// Reads a loose JSON value (an object, or anything that encodes to JSON). A null value
// gives the default document; otherwise the value is encoded and read by decodeSettings.
base::Result<Settings> ParseSettings(const base::Value& value);
// Parses JSON text as an object and merges it over the default document.
base::Result<Settings> decodeSettings(std::string_view json);
// Checks a full or partial document (the patch), merges it over a copy of base and
// returns the normalised, checked result. Neither base nor patch is changed.
base::Result<Settings> settingsFromMap(const base::Value& patch, const Settings& base);
// Deep copy (normalised).
Settings cloneSettings(const Settings& s);
// Removes, in place, every member of a loose object read from a file that the document
// does not define; returns the dotted paths removed, sorted in byte order.
std::vector<std::string> pruneUnknownSettings(base::Value& doc);
// The normalised form of an item or weapon name (white space trimmed, a trailing level
// mark such as " (Level 2)" removed).
std::string normalizeName(std::string_view name);

// The canonical JSON form, members in document order, into a writer (for replies that
// embed the document) or as text (compact, or indented for the settings file).
void WriteSettingsJSON(base::JsonWriter& w, const Settings& s);
std::string EncodeSettings(const Settings& s, base::WriteOptions opts = {});

}  // namespace velmora::points
