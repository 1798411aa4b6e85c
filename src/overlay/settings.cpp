/*
 * Turns the overlay settings into JSON text and back, and keeps them in a file. Loading starts
 * from the defaults, lays the file's keys over them through a table of field readers, and then
 * pulls the result into range. Decoding has two modes: strict stops at the first value of the
 * wrong kind, while loading uses the lenient one, which keeps the earlier value and goes on.
 * Decoding does not check ranges, so normalizeOverlay has to run after it. The loader creates a
 * missing file but never rewrites an existing one.
 */
#include "overlay/settings.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/files.h"
#include "base/strings.h"

namespace velmora::overlay {

namespace {

// Zero counts as "not set" and is tested before the clamp, which would otherwise turn it into the
// lower bound. With the refresh limits (5, 2, 60), 0 gives 5, -3 gives 2 and 1000 gives 60.
int64_t clampOr(int64_t v, int64_t zero, int64_t lo, int64_t hi) {
  if (v == 0) return zero;
  return std::clamp(v, lo, hi);
}

bool isAccent(const std::string& s) {
  // The length test comes first, so the reads of s[0] and s.begin() + 1 are in bounds.
  if (s.size() != 7 || s[0] != '#') return false;
  // The cast is needed because isxdigit is undefined for negative char values, which bytes of
  // UTF-8 text can be.
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The kind error of one key, in the decoder's words.
base::Error kindError(std::string_view key, std::string_view want, const base::Value& v) {
  return base::Errorf("json: cannot unmarshal {} into field overlaySettings.{} of type {}",
                      base::TypeName(v.type()), key, want);
}

// Like the other readers, it writes to out only on success, so a lenient decode keeps the value
// already there.
base::Status readText(const base::Value& v, std::string_view key, std::string& out) {
  if (const auto* t = v.IfText()) {
    out = *t;
    return {};
  }
  return base::Fail(kindError(key, "string", v));
}

base::Status readBool(const base::Value& v, std::string_view key, bool& out) {
  if (const auto* b = v.IfBool()) {
    out = *b;
    return {};
  }
  return base::Fail(kindError(key, "bool", v));
}

// A whole number as written; a fraction, an exponent or an overflow fails.
base::Status readInt(const base::Value& v, std::string_view key, int64_t& out) {
  if (v.IsInt()) {
    out = v.AsInt();
    return {};
  }
  std::string text;
  if (v.IsNumber()) text = v.AsNumber().text;
  else if (v.IsDouble()) text = base::FormatG(v.AsDouble());
  else return base::Fail(kindError(key, "int", v));
  int64_t n = 0;
  // from_chars stops at the first character that is no digit, so the whole text must be used up:
  // "5.5" stops at the point and "1e2" at the e, and both fail. A number too large for int64 sets
  // ec.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size())
    return base::Fail(base::Errorf("json: cannot unmarshal number {} into field overlaySettings.{} of type int", text, key));
  out = n;
  return {};
}

// The list is built aside and moved in at the end, so one bad entry leaves the previous list
// whole. An empty array gives a present but empty list, which is not the same as no list.
base::Status readObservers(const base::Value& v, std::string_view key, std::optional<std::vector<ObserverOption>>& out) {
  const auto* list = v.IfList();
  if (!list) return base::Fail(kindError(key, "[]overlayObserverOption", v));
  std::vector<ObserverOption> got;
  for (const auto& e : *list) {
    ObserverOption o;
    if (const auto* m = e.IfMap()) {
      for (const auto& [k, mv] : *m) {
        if (mv.IsNull()) continue;
        std::string* dst = nullptr;
        if (base::EqualFold(k, "nucleus_hash")) dst = &o.NucleusHash;
        else if (base::EqualFold(k, "name")) dst = &o.Name;
        else if (base::EqualFold(k, "target_hash")) dst = &o.TargetHash;
        else if (base::EqualFold(k, "target_name")) dst = &o.TargetName;
        // Keys that match no member are skipped, whatever kind of value they hold.
        if (dst) {
          if (auto st = readText(mv, k, *dst); !st) return st;
        }
      }
    } else if (!e.IsNull()) {
      // A null element is not an error; it becomes an entry with empty strings.
      return base::Fail(kindError(key, "overlayObserverOption", e));
    }
    got.push_back(std::move(o));
  }
  out = std::move(got);
  return {};
}

using Reader = base::Status (*)(Settings&, const base::Value&, std::string_view);

struct Field {
  const char* key;
  Reader read;
};

// The member has to be named inside the lambda, so a macro writes each one. The lambdas capture
// nothing, which lets them convert to the plain function pointer in Reader.
#define TEXT_FIELD(k, f) {k, [](Settings& s, const base::Value& v, std::string_view key) { return readText(v, key, s.f); }}
#define BOOL_FIELD(k, f) {k, [](Settings& s, const base::Value& v, std::string_view key) { return readBool(v, key, s.f); }}
#define INT_FIELD(k, f) {k, [](Settings& s, const base::Value& v, std::string_view key) { return readInt(v, key, s.f); }}

// The 24 keys in their declared order.
const Field kFields[] = {
    TEXT_FIELD("observer_hash", ObserverHash),
    TEXT_FIELD("observer_name", ObserverName),
    {"saved_observers",
     [](Settings& s, const base::Value& v, std::string_view key) { return readObservers(v, key, s.SavedObservers); }},
    BOOL_FIELD("event_notifications", EventNotifications),
    BOOL_FIELD("live_team_standings", LiveTeamStandings),
    BOOL_FIELD("live_player_stats", LivePlayerStats),
    BOOL_FIELD("latest_match_summary", LatestMatchSummary),
    BOOL_FIELD("latest_weapon_stats", LatestWeaponStats),
    BOOL_FIELD("latest_item_stats", LatestItemStats),
    INT_FIELD("live_team_limit", LiveTeamLimit),
    INT_FIELD("live_player_limit", LivePlayerLimit),
    INT_FIELD("latest_weapon_limit", LatestWeaponLimit),
    INT_FIELD("latest_item_limit", LatestItemLimit),
    INT_FIELD("refresh_seconds", RefreshSeconds),
    BOOL_FIELD("hud_tracker", HudTracker),
    BOOL_FIELD("hud_match_bar", HudMatchBar),
    BOOL_FIELD("hud_player", HudPlayer),
    BOOL_FIELD("hud_inventory", HudInventory),
    BOOL_FIELD("hud_toasts", HudToasts),
    TEXT_FIELD("hud_side", HudSide),
    INT_FIELD("hud_scale", HudScale),
    TEXT_FIELD("hud_accent", HudAccent),
    INT_FIELD("hud_total_games", HudTotalGames),
    INT_FIELD("hud_match_point", HudMatchPoint),
};

#undef TEXT_FIELD
#undef BOOL_FIELD
#undef INT_FIELD

}  // namespace

Settings defaultOverlaySettings() { return Settings{}; }

// Running it again changes nothing, since each replacement value lies in its own range. The
// replacements for zero repeat the defaults and must be changed along with them.
Settings normalizeOverlay(Settings s) {
  s.ObserverHash = base::TrimSpace(s.ObserverHash);
  s.ObserverName = base::TrimSpace(s.ObserverName);
  s.LiveTeamLimit = clampOr(s.LiveTeamLimit, 12, 1, 30);
  s.LivePlayerLimit = clampOr(s.LivePlayerLimit, 10, 1, 30);
  s.LatestWeaponLimit = clampOr(s.LatestWeaponLimit, 8, 1, 30);
  s.LatestItemLimit = clampOr(s.LatestItemLimit, 8, 1, 30);
  s.RefreshSeconds = clampOr(s.RefreshSeconds, 5, 2, 60);
  // The comparison is case-sensitive, so "Right" becomes "left".
  if (s.HudSide != "right") s.HudSide = "left";
  s.HudScale = clampOr(s.HudScale, 100, 80, 125);
  if (!isAccent(s.HudAccent)) s.HudAccent = "#ff4655";
  // Zero is a valid value for these two and stays as it is, hence the plain clamp: -4 gives 0 and
  // 1000 gives 30.
  s.HudTotalGames = std::clamp<int64_t>(s.HudTotalGames, 0, 30);
  s.HudMatchPoint = std::clamp<int64_t>(s.HudMatchPoint, 0, 999);
  return s;
}

void writeObservers(base::JsonWriter& w, const std::vector<ObserverOption>& list) {
  w.BeginArray();
  for (const auto& o : list) {
    w.BeginObject().Key("nucleus_hash").String(o.NucleusHash).Key("name").String(o.Name);
    // The target keys are left out when empty; reading such an entry back leaves those members
    // empty again.
    if (!o.TargetHash.empty()) w.Key("target_hash").String(o.TargetHash);
    if (!o.TargetName.empty()) w.Key("target_name").String(o.TargetName);
    w.EndObject();
  }
  w.EndArray();
}

// The order of these calls is the key order in the file. A new setting needs a line here and an
// entry in kFields: without the first it is not saved, without the second its key is ignored on
// reading.
void writeSettings(base::JsonWriter& w, const Settings& s) {
  w.BeginObject();
  w.Key("observer_hash").String(s.ObserverHash);
  w.Key("observer_name").String(s.ObserverName);
  w.Key("saved_observers");
  if (s.SavedObservers) writeObservers(w, *s.SavedObservers);
  else w.Null();
  w.Key("event_notifications").Bool(s.EventNotifications);
  w.Key("live_team_standings").Bool(s.LiveTeamStandings);
  w.Key("live_player_stats").Bool(s.LivePlayerStats);
  w.Key("latest_match_summary").Bool(s.LatestMatchSummary);
  w.Key("latest_weapon_stats").Bool(s.LatestWeaponStats);
  w.Key("latest_item_stats").Bool(s.LatestItemStats);
  w.Key("live_team_limit").Int(s.LiveTeamLimit);
  w.Key("live_player_limit").Int(s.LivePlayerLimit);
  w.Key("latest_weapon_limit").Int(s.LatestWeaponLimit);
  w.Key("latest_item_limit").Int(s.LatestItemLimit);
  w.Key("refresh_seconds").Int(s.RefreshSeconds);
  w.Key("hud_tracker").Bool(s.HudTracker);
  w.Key("hud_match_bar").Bool(s.HudMatchBar);
  w.Key("hud_player").Bool(s.HudPlayer);
  w.Key("hud_inventory").Bool(s.HudInventory);
  w.Key("hud_toasts").Bool(s.HudToasts);
  w.Key("hud_side").String(s.HudSide);
  w.Key("hud_scale").Int(s.HudScale);
  w.Key("hud_accent").String(s.HudAccent);
  w.Key("hud_total_games").Int(s.HudTotalGames);
  w.Key("hud_match_point").Int(s.HudMatchPoint);
  w.EndObject();
}

std::string encodeSettings(const Settings& s, bool indent) {
  base::JsonWriter w({.indent = indent, .final_newline = indent});
  writeSettings(w, s);
  return w.Finish();
}

// Changes only the members whose keys are present. A strict failure returns at once, but the keys
// visited before it are already applied, so s may be partly updated.
base::Status decodeSettingsOver(Settings& s, const base::Map& obj, bool strict) {
  for (const auto& [key, v] : obj) {
    // Null means "leave as is", so it cannot clear a value, not even the observer list.
    if (v.IsNull()) continue;
    const Field* field = nullptr;
    for (const auto& f : kFields) {
      if (key == f.key) {
        field = &f;
        break;
      }
    }
    if (!field) {
      for (const auto& f : kFields) {
        if (base::EqualFold(key, f.key)) {
          field = &f;
          break;
        }
      }
    }
    if (!field) continue;
    // The reader gets the table's spelling of the key, so an error for "Hud_Tracker" names
    // hud_tracker.
    if (auto st = field->read(s, v, field->key); !st && strict) return st;
  }
  return {};
}

base::Status writeJSONFile(const std::filesystem::path& path, std::string_view json) {
  // A bare file name has an empty parent path, so the current folder stands in for it.
  if (auto st = base::EnsureDir(path.parent_path().empty() ? "." : path.parent_path()); !st) return st;
  return base::WriteFileAtomic(path, json, 0600);
}

Settings loadSettings(const std::filesystem::path& path, const base::LoggerPtr& logger) {
  Settings s = defaultOverlaySettings();
  std::error_code ec;
  // The overload with ec does not throw. Only a definite "not found" leads to writing defaults;
  // other failures go on to the read below, which leaves the file alone.
  auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    // First start: the defaults become the file. A failed write only costs the file.
    (void)writeJSONFile(path, encodeSettings(s, true));
    return s;
  }
  auto text = base::ReadFile(path);
  if (!text) {
    if (logger) {
      logger->Warn("overlay settings could not be read; running on defaults and leaving the file as it is",
                   {{"path", path.string()}, {"error", text.error().Text()}});
    }
    return s;
  }
  // Numbers keep their written form so that readInt can tell 100 from 1e2.
  auto parsed = base::ParseJSON(*text, base::NumberMode::AsWritten);
  if (!parsed || !parsed->IsMap()) {
    if (logger) {
      logger->Warn("overlay settings file is not a JSON object; running on defaults and leaving the file as it is",
                   {{"path", path.string()}});
    }
    return s;
  }
  (void)decodeSettingsOver(s, parsed->AsMap(), false);
  // The corrections stay in memory: a file with "refresh_seconds": 1 runs with 2 and keeps its
  // text.
  return normalizeOverlay(std::move(s));
}

}  // namespace velmora::overlay
