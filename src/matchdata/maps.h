// Game maps: the built-in table of the common maps (image file and display name per
// game map name), the saved mappings of map_mappings that override it field by
// field, the list of known map names, the map image folder, and the stored
// calibration (an affine transform from game X/Y to image pixels with the reference
// points it was computed from).
//
// The built-in table and its lookups are plain constants and keep no state. The
// functions on the database read and write map_mappings at call time; nothing is
// cached. All may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"

namespace velmora::database {
class DB;
}
namespace velmora::matchstate {
class Session;
}

namespace velmora::matchdata {

// ---- Built-in maps -------------------------------------------------------------

struct BuiltinMapEntry {
  std::vector<std::string_view> prefixes;  // lower-case game map name prefixes
  std::vector<std::string_view> aliases;   // other names of the map
  std::string_view image;                  // image file name in the "maps" folder; may be empty
  std::string_view display;                // display name
};

// The 14 built-in maps; the first match wins, so the firing range stays ahead of
// Kings Canyon, whose prefix its code names share.
std::span<const BuiltinMapEntry> builtinMaps();

// The comparison key of a map alias: trimmed, a final ".png" cut off, lower-cased,
// and every " ", "_", "-", "'" and "’" removed ("World's Edge" -> "worldsedge").
std::string normalizeMapAlias(std::string_view name);

// The built-in entry of a game map name: first by prefix of the trimmed, lower-cased
// name, then (only when no prefix matched) by alias. nullptr for none or a blank name.
const BuiltinMapEntry* lookupDefaultMapMapping(std::string_view gameMapName);

// ---- Saved mappings --------------------------------------------------------------

// Where the map images lie: the "maps" folder of the resource folder. An empty
// resource folder means not configured.
struct MapFolder {
  std::string resourceDir;
};

// The built-in image name when it is not empty and either no resource folder is
// configured or the file exists in its "maps" folder; otherwise "".
std::string defaultMapImage(const MapFolder& folder, std::string_view image);

// An affine transform of game X/Y to image pixels: px = a·x + b·y + c,
// py = d·x + e·y + f.
struct MapAffine {
  double a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
  base::Map ToValue() const;  // {"a": …, "f": …}
};
// The transform as its JSON object, or null.
base::Value affineValue(const std::optional<MapAffine>& affine);
// The stored calibration: only when all six values are present and finite.
std::optional<MapAffine> storedMapAffine(const std::array<std::optional<double>, 6>& values);

struct ResolvedMapMapping {
  std::string gameMapName;
  std::string manualImage, manualDisplay;    // trimmed saved values, "" without a row
  std::string defaultImage, defaultDisplay;  // built-in values (image only when present)
  bool hasDefault = false;                   // a built-in entry matched
  bool saved = false;                        // a map_mappings row exists
  std::optional<MapAffine> affine;           // the stored calibration
  std::optional<std::string> points;         // the stored calibration_points text
  base::Value createdAt, updatedAt;          // of the row, as the database returns them

  const std::string& image() const { return manualImage.empty() ? defaultImage : manualImage; }
  const std::string& display() const { return manualDisplay.empty() ? defaultDisplay : manualDisplay; }
  // "manual", "default" or "none".
  std::string_view source() const;
};

// The resolution of one game map name; db may be null (built-in values only). A
// database error comes with the partial result.
struct MapResolution {
  ResolvedMapMapping mapping;
  std::optional<base::Error> error;
};
MapResolution resolveMapMapping(const base::Context& ctx, database::DB* db, const MapFolder& folder,
                                std::string_view gameMapName);

// Drops the manual values of a map: deletes its row when it holds no calibration,
// else blanks image and display name (the calibration stays).
base::Status resetMapMapping(const base::Context& ctx, database::DB& db, std::string_view gameMapName);

// Stores image and display name of a map: a new row, or the values of the existing
// one replaced (its calibration kept); updated_at = now.
base::Status storeMapMapping(const base::Context& ctx, database::DB& db, std::string_view gameMapName,
                             std::string_view image, std::string_view display);

// Deletes the row of exactly that name, calibration included; no row is no error.
base::Status deleteMapMapping(const base::Context& ctx, database::DB& db, std::string_view gameMapName);

// Every map name of recorded matches and saved mappings (not empty, not "unknown" in
// any case), with the held match's map added, in ascending byte order.
base::Result<std::vector<std::string>> knownMapNames(const base::Context& ctx, database::DB& db,
                                                     const matchstate::Session* recorder);

// The image files of the "maps" folder (.png, .jpg, .jpeg, .webp in any case; no
// folders), in ascending byte order. A missing folder is an empty list.
base::Result<std::vector<std::string>> mapImages(const MapFolder& folder);

// ---- Calibration -----------------------------------------------------------------

// The six coefficients of a request value; the error text is the reply's message.
base::Result<MapAffine> parseMapAffine(const base::Value& v);
// At least three reference point objects with finite "imgX", "imgY", "gameX",
// "gameY" (replaced by their 64-bit float values); other keys kept as sent.
base::Result<base::List> parseCalibrationPoints(const base::Value& v);

// The stored calibration of exactly that name; found false without a row.
struct StoredCalibration {
  bool found = false;
  std::optional<MapAffine> affine;
  base::Value points;  // the decoded points; [] when null or not readable
};
base::Result<StoredCalibration> readMapCalibration(const base::Context& ctx, database::DB& db,
                                                   std::string_view gameMapName);

// Writes the calibration of a map: a built-in map gets its row first when it has
// none. False when no row has that name (nothing written).
base::Result<bool> saveMapCalibration(const base::Context& ctx, database::DB& db, std::string_view gameMapName,
                                      const MapAffine& affine, std::string_view pointsJSON);

}  // namespace velmora::matchdata
