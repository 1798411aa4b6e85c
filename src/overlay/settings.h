// Overlay settings: which overlay panels show, how many rows they list, how often the
// pages poll, how the HUD looks and which lobby observer the observer and HUD
// overlays follow. Kept in "overlay_settings.json" of the configuration folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/value.h"

namespace velmora::overlay {

// One observer to choose from; the target fields are left out of JSON when empty.
struct ObserverOption {
  std::string NucleusHash;
  std::string Name;
  std::string TargetHash;
  std::string TargetName;
  bool operator==(const ObserverOption&) const = default;
};

struct Settings {
  std::string ObserverHash;
  std::string ObserverName;
  // Absent (JSON null) until the first save.
  std::optional<std::vector<ObserverOption>> SavedObservers;
  bool EventNotifications = true;
  bool LiveTeamStandings = true;
  bool LivePlayerStats = true;
  bool LatestMatchSummary = true;
  bool LatestWeaponStats = true;
  bool LatestItemStats = true;
  int64_t LiveTeamLimit = 12;
  int64_t LivePlayerLimit = 10;
  int64_t LatestWeaponLimit = 8;
  int64_t LatestItemLimit = 8;
  int64_t RefreshSeconds = 5;
  bool HudTracker = true;
  bool HudMatchBar = true;
  bool HudPlayer = true;
  bool HudInventory = true;
  bool HudToasts = true;
  std::string HudSide = "left";
  int64_t HudScale = 100;
  std::string HudAccent = "#ff4655";
  int64_t HudTotalGames = 0;
  int64_t HudMatchPoint = 0;
  bool operator==(const Settings&) const = default;
};

inline constexpr const char* kSettingsFileName = "overlay_settings.json";

Settings defaultOverlaySettings();
// The normalised copy: limits clamped, side and accent checked, texts trimmed.
Settings normalizeOverlay(Settings s);

// Writes the settings as one JSON object with its 24 keys in their fixed order.
void writeSettings(base::JsonWriter& w, const Settings& s);
void writeObservers(base::JsonWriter& w, const std::vector<ObserverOption>& list);
// The settings as JSON text (compact, or indented by two spaces).
std::string encodeSettings(const Settings& s, bool indent);

// Decodes a JSON object over s: keys match fields without regard to letter case,
// unknown keys are ignored and null leaves a field as it is. strict: the first value
// of the wrong kind fails the whole decode (s is then unspecified; decode over a copy).
// Not strict: such a value leaves its field as it is.
base::Status decodeSettingsOver(Settings& s, const base::Map& obj, bool strict);

// Writes already-encoded JSON text to path atomically, indented text with a final
// line feed expected from the caller (see encodeSettings), folder created 0700,
// file 0600.
base::Status writeJSONFile(const std::filesystem::path& path, std::string_view json);

// Loads the settings at start. A missing file gets the defaults written to it. Any
// other read or decode error keeps the defaults in memory, leaves the file as it is
// and is logged. Never fails.
Settings loadSettings(const std::filesystem::path& path, const base::LoggerPtr& logger);

}  // namespace velmora::overlay
