/*
 * Turns a game map name into an image, a display name and a calibration by laying the saved
 * map_mappings row over a constant built-in table. resolveMapMapping fills the built-in values
 * first and then adds the row, so a missing or failing database still leaves usable defaults. For
 * calibration, parseMapAffine and parseCalibrationPoints check request values, saveMapCalibration
 * stores the coefficients with the points as text, and both readers rebuild the transform through
 * rowAffine. A name outside the built-in table needs a row from storeMapMapping before its
 * calibration can be saved.
 */
#include "matchdata/maps.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "base/convert.h"
#include "base/json.h"
#include "base/strings.h"
#include "database/database.h"
#include "database/rowmaps.h"
#include "matchdata/rows.h"
#include "matchstate/session.h"

namespace velmora::matchdata {

using base::List;
using base::Map;
using base::Value;

// ---- Built-in maps -------------------------------------------------------------

std::span<const BuiltinMapEntry> builtinMaps() {
  // Built once on the first call and kept until the program ends, so the returned span and
  // pointers to its entries stay valid. Prefixes are compared as written and must be lower case;
  // aliases may be in any spelling because the lookup normalizes them. An empty image means the
  // map has no built-in picture.
  static const std::vector<BuiltinMapEntry> table = {
      {{"mp_rr_canyonlands_staging"}, {"Firing Range", "射撃訓練場"}, "", "射撃訓練場"},
      {{"mp_rr_canyonlands"}, {"Kings Canyon", "キングスキャニオン"}, "mp_rr_canyonlands_hu_avt.png", "キングスキャニオン"},
      {{"mp_rr_desertlands"}, {"World's Edge", "Worlds Edge", "ワールズエッジ"}, "Worlds Edge.png", "ワールズエッジ"},
      {{"mp_rr_olympus"}, {"Olympus", "オリンパス"}, "Olympus.png", "オリンパス"},
      {{"mp_rr_tropic_island"}, {"Storm Point", "ストームポイント"}, "Storm Point.png", "ストームポイント"},
      {{"mp_rr_divided_moon"}, {"Broken Moon", "ブロークンムーン"}, "Broken Moon.png", "ブロークンムーン"},
      {{"mp_rr_district"}, {"E-District", "Eディストリクト", "E-ディストリクト"}, "E-District.png", "E-ディストリクト"},
      {{"mp_rr_arena_skygarden"}, {"Encore", "アンコール"}, "Encore.png", "アンコール"},
      {{"mp_rr_arena_habitat"}, {"Habitat 4", "Habitat", "ハビタット4"}, "Habitat 4.png", "ハビタット4"},
      {{"mp_rr_aqueduct"}, {"Overflow", "オーバーフロー"}, "Overflow.png", "オーバーフロー"},
      {{"mp_rr_party_crasher"}, {"Party Crasher", "パーティークラッシャー"}, "Party Crasher.png", "パーティークラッシャー"},
      {{"mp_rr_arena_phase_runner"}, {"Phase Runner", "フェーズランナー"}, "Phase Runner.png", "フェーズランナー"},
      {{"mp_rr_freedm_skulltown"}, {"Skulltown", "Skull Town", "スカルタウン"}, "", "スカルタウン"},
      {{"mp_rr_thunderdome"}, {"Thunderdome", "サンダードーム"}, "", "サンダードーム"},
  };
  return table;
}

std::string normalizeMapAlias(std::string_view name) {
  // Trimming comes first so that a trailing blank cannot hide the ".png" ending. The ending is
  // tested before lower-casing, so only the lower-case form is cut.
  std::string s = base::TrimSpace(name);
  if (s.ends_with(".png")) s.resize(s.size() - 4);
  s = base::ToLowerUnicode(s);
  // Covers the straight and the typographic apostrophe, and makes "Eディストリクト" and "E-ディストリクト" share
  // one key.
  for (std::string_view drop : {" ", "_", "-", "'", "\u2019"}) s = base::ReplaceAll(s, drop, "");
  return s;
}

// The result points into the built-in table; the caller does not own it.
const BuiltinMapEntry* lookupDefaultMapMapping(std::string_view gameMapName) {
  const std::string n = base::ToLowerUnicode(base::TrimSpace(gameMapName));
  if (n.empty()) return nullptr;
  // All prefixes are tried before any alias, and a prefix accepts any ending, so
  // "mp_rr_olympus_mu2" finds the entry for "mp_rr_olympus".
  for (const auto& entry : builtinMaps())
    for (std::string_view prefix : entry.prefixes)
      if (n.starts_with(prefix)) return &entry;
  // An alias must match as a whole. A name such as "-" normalizes to an empty key, which equals no
  // alias key, so it ends as nullptr.
  const std::string key = normalizeMapAlias(gameMapName);
  for (const auto& entry : builtinMaps())
    for (std::string_view alias : entry.aliases)
      if (normalizeMapAlias(alias) == key) return &entry;
  return nullptr;
}

// ---- Saved mappings --------------------------------------------------------------

namespace {

// A stored REAL column: a double or an integer, anything else (NULL) nothing.
std::optional<double> storedFloat(const Value& v) {
  if (v.IsDouble()) return v.AsDouble();
  if (v.IsInt()) return static_cast<double>(v.AsInt());
  return std::nullopt;
}

// The order must stay a to f, because storedMapAffine assigns the values to the fields by
// position.
constexpr const char* kAffineColumns[6] = {"affine_a", "affine_b", "affine_c", "affine_d", "affine_e", "affine_f"};

std::optional<MapAffine> rowAffine(const Map& row) {
  std::array<std::optional<double>, 6> values;
  for (size_t i = 0; i < 6; ++i) values[i] = storedFloat(base::member(row, kAffineColumns[i]));
  return storedMapAffine(values);
}

}  // namespace

std::string defaultMapImage(const MapFolder& folder, std::string_view image) {
  if (image.empty()) return "";
  // Without a folder there is nothing to check against, so the name is passed on unverified.
  if (folder.resourceDir.empty()) return std::string(image);
  std::error_code ec;
  const auto path = std::filesystem::path(folder.resourceDir) / "maps" / std::string(image);
  // The overload with an error code does not throw; a path that cannot be examined counts as
  // missing and gives "".
  return std::filesystem::is_regular_file(path, ec) ? std::string(image) : "";
}

Map MapAffine::ToValue() const { return Map{{"a", a}, {"b", b}, {"c", c}, {"d", d}, {"e", e}, {"f", f}}; }

Value affineValue(const std::optional<MapAffine>& affine) {
  if (!affine) return Value();
  return affine->ToValue();
}

std::optional<MapAffine> storedMapAffine(const std::array<std::optional<double>, 6>& values) {
  // All or nothing: one missing, infinite or NaN value drops the whole transform. The loop also
  // guarantees that each value dereferenced below is present.
  for (const auto& v : values)
    if (!v || !std::isfinite(*v)) return std::nullopt;
  return MapAffine{*values[0], *values[1], *values[2], *values[3], *values[4], *values[5]};
}

std::string_view ResolvedMapMapping::source() const {
  // One manual field is enough: a saved image with a built-in display name still reports "manual".
  // A row that holds only a calibration does not count as manual.
  if (!manualImage.empty() || !manualDisplay.empty()) return "manual";
  return hasDefault ? "default" : "none";
}

MapResolution resolveMapMapping(const base::Context& ctx, database::DB* db, const MapFolder& folder,
                                std::string_view gameMapName) {
  MapResolution out;
  ResolvedMapMapping& m = out.mapping;
  m.gameMapName = std::string(gameMapName);
  // Filled in before the database is touched, so that each early return below still carries the
  // built-in values.
  if (const BuiltinMapEntry* entry = lookupDefaultMapMapping(gameMapName)) {
    m.hasDefault = true;
    m.defaultImage = defaultMapImage(folder, entry->image);
    m.defaultDisplay = std::string(entry->display);
  }
  if (!db || gameMapName.empty()) return out;
  auto got = database::QueryMaps(ctx, *db,
                                 "SELECT image_file_name, display_map_name, affine_a, affine_b, affine_c, affine_d, "
                                 "affine_e, affine_f, calibration_points, created_at, updated_at "
                                 "FROM map_mappings WHERE game_map_name = ?",
                                 {Value(std::string(gameMapName))});
  // The error travels beside the mapping instead of replacing it, so callers can go on with the
  // defaults.
  if (!got.ok()) {
    out.error = *got.error;
    return out;
  }
  if (got.rows.empty()) return out;
  // One row is the most there can be, since storeMapMapping relies on game_map_name being unique.
  const Map& row = got.rows.front().AsMap();
  m.saved = true;
  // Trimmed on reading because storeMapMapping keeps the text as given. A value of blanks only
  // becomes empty, and image() and display() then fall back to the built-in one.
  m.manualImage = base::TrimSpace(detail::storedText(base::member(row, "image_file_name")));
  m.manualDisplay = base::TrimSpace(detail::storedText(base::member(row, "display_map_name")));
  m.affine = rowAffine(row);
  // Handed on as raw text; readMapCalibration is the one that decodes it.
  if (const Value& p = base::member(row, "calibration_points"); p.IsText()) m.points = p.AsText();
  m.createdAt = base::member(row, "created_at");
  m.updatedAt = base::member(row, "updated_at");
  return out;
}

base::Status resetMapMapping(const base::Context& ctx, database::DB& db, std::string_view gameMapName) {
  const std::string name(gameMapName);
  // Checking affine_a alone is enough for rows written by saveMapCalibration, which sets the six
  // coefficients in one statement. Stored points without a transform also keep the row.
  if (auto r = db.Exec(ctx,
                       "DELETE FROM map_mappings WHERE game_map_name = ? AND affine_a IS NULL "
                       "AND (calibration_points IS NULL OR calibration_points = '')",
                       name);
      !r)
    return base::Fail(r.error());
  // If the row was just deleted, this matches nothing and still succeeds, so no branch on the
  // first result is needed. Empty strings make the built-in values show through again.
  if (auto r = db.Exec(ctx,
                       "UPDATE map_mappings SET image_file_name = '', display_map_name = '', "
                       "updated_at = CURRENT_TIMESTAMP WHERE game_map_name = ?",
                       name);
      !r)
    return base::Fail(r.error());
  return {};
}

base::Status storeMapMapping(const base::Context& ctx, database::DB& db, std::string_view gameMapName,
                             std::string_view image, std::string_view display) {
  // On an existing name, excluded refers to the values the INSERT tried to add. The calibration
  // columns are not listed, which is what leaves them unchanged.
  auto r = db.Exec(ctx,
                   "INSERT INTO map_mappings (game_map_name, image_file_name, display_map_name, updated_at) "
                   "VALUES (?, ?, ?, CURRENT_TIMESTAMP) ON CONFLICT(game_map_name) DO UPDATE SET "
                   "image_file_name = excluded.image_file_name, display_map_name = excluded.display_map_name, "
                   "updated_at = CURRENT_TIMESTAMP",
                   std::string(gameMapName), std::string(image), std::string(display));
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status deleteMapMapping(const base::Context& ctx, database::DB& db, std::string_view gameMapName) {
  auto r = db.Exec(ctx, "DELETE FROM map_mappings WHERE game_map_name = ?", std::string(gameMapName));
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<std::vector<std::string>> knownMapNames(const base::Context& ctx, database::DB& db,
                                                     const matchstate::Session* recorder) {
  // UNION, unlike UNION ALL, drops duplicates, so a map played many times and also saved appears
  // once.
  auto got = detail::rows(ctx, db,
                          "SELECT name FROM (SELECT map AS name FROM matches WHERE map IS NOT NULL AND map != '' "
                          "UNION SELECT game_map_name AS name FROM map_mappings "
                          "WHERE game_map_name IS NOT NULL AND game_map_name != '') ORDER BY name");
  if (!got) return base::Fail(got.error());
  // The SQL removes only empty names; "unknown" in any letter case is filtered here, for the rows
  // and for the held match alike.
  auto usable = [](std::string_view name) { return !name.empty() && base::ToLower(name) != "unknown"; };
  std::vector<std::string> names;
  for (const Value& row : *got) {
    const Value& v = base::member(row.AsMap(), "name");
    if (v.IsText() && usable(v.AsText())) names.push_back(v.AsText());
  }
  if (recorder) {
    auto [playlist, map, held] = recorder->Identity();
    // The held match may not be among the stored ones yet, and the UNION could not see it, so the
    // duplicate check is repeated here. Appending breaks the order, hence the new sort.
    if (held && usable(map) && std::find(names.begin(), names.end(), map) == names.end()) {
      names.push_back(map);
      std::sort(names.begin(), names.end());
    }
  }
  return names;
}

base::Result<std::vector<std::string>> mapImages(const MapFolder& folder) {
  std::vector<std::string> names;
  if (folder.resourceDir.empty()) return names;
  const auto dir = std::filesystem::path(folder.resourceDir) / "maps";
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // Must come before the general check, which would report a folder that does not exist as a
  // failure.
  if (ec == std::errc::no_such_file_or_directory) return names;
  if (ec) return base::Fail(base::Errorf("read map image folder: {}", ec.message()));
  // increment reports through ec instead of throwing. An error ends the loop, and the check after
  // it keeps a partial list from being returned as complete.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A separate error code, so that a failed type query on one entry does not overwrite ec, which
    // belongs to the iteration.
    std::error_code typeError;
    if (it->is_directory(typeError)) continue;
    std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    // Only the part from the last dot is lower-cased for the comparison: "a.b.PNG" is tested as
    // ".png" but listed in its own spelling.
    const std::string ext = base::ToLower(std::string_view(name).substr(dot));
    if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp") names.push_back(std::move(name));
  }
  if (ec) return base::Fail(base::Errorf("read map image folder: {}", ec.message()));
  // Directory iteration has no defined order, so the sort makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// ---- Calibration -----------------------------------------------------------------

namespace {

// Gives nothing both for a value that is not a number and for NaN or infinity, so the parsers
// below need a single check.
std::optional<double> finiteNumber(const Value& v) {
  auto [d, ok] = base::exactFloat(v);
  if (!ok || !std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

base::Result<MapAffine> parseMapAffine(const base::Value& v) {
  if (!v.IsMap()) return base::Fail(base::Error("補正係数が指定されていません"));
  double out[6];
  const char* keys[6] = {"a", "b", "c", "d", "e", "f"};
  // Stops at the first bad coefficient, in the order a to f, and names it in the message.
  for (size_t i = 0; i < 6; ++i) {
    auto d = finiteNumber(base::member(v.AsMap(), keys[i]));
    if (!d) return base::Fail(base::Error(fmt::format("補正係数 {} が有効な数値ではありません", keys[i])));
    out[i] = *d;
  }
  return MapAffine{out[0], out[1], out[2], out[3], out[4], out[5]};
}

base::Result<base::List> parseCalibrationPoints(const base::Value& v) {
  // The transform has six unknowns and each point gives two equations, one for x and one for y, so
  // three points are the minimum: 3 × 2 = 6.
  if (!v.IsList() || v.AsList().size() < 3) return base::Fail(base::Error("基準点を3点以上指定してください"));
  List points;
  int n = 0;
  for (const Value& p : v.AsList()) {
    // Counted from 1, because the number appears in the error messages.
    ++n;
    if (!p.IsMap()) return base::Fail(base::Error(fmt::format("基準点 {} の形式が正しくありません", n)));
    // Works on a copy, so the request value stays unchanged and keys other than the four
    // coordinates survive.
    Map point = p.AsMap();
    for (const char* key : {"imgX", "imgY", "gameX", "gameY"}) {
      auto d = finiteNumber(base::member(point, key));
      if (!d) return base::Fail(base::Error(fmt::format("基準点 {} の {} が有効な数値ではありません", n, key)));
      point[key] = *d;
    }
    points.emplace_back(std::move(point));
  }
  return points;
}

base::Result<StoredCalibration> readMapCalibration(const base::Context& ctx, database::DB& db,
                                                   std::string_view gameMapName) {
  auto got = detail::rows(ctx, db,
                          "SELECT affine_a, affine_b, affine_c, affine_d, affine_e, affine_f, calibration_points "
                          "FROM map_mappings WHERE game_map_name = ?",
                          {Value(std::string(gameMapName))});
  if (!got) return base::Fail(got.error());
  StoredCalibration out;
  // Set before any return, so a missing row, a NULL column and undecodable text each leave an
  // empty list rather than null.
  out.points = List{};
  if (got->empty()) return out;
  const Map& row = got->front().AsMap();
  // Set for any row, calibrated or not: found true with an empty affine means the map is saved but
  // has no usable calibration.
  out.found = true;
  out.affine = rowAffine(row);
  // A text that does not decode (never written by this program) reads as no points.
  if (const Value& text = base::member(row, "calibration_points"); text.IsText())
    if (auto decoded = base::ParseJSON(text.AsText(), base::NumberMode::Int64OrDouble); decoded)
      out.points = std::move(*decoded);
  return out;
}

base::Result<bool> saveMapCalibration(const base::Context& ctx, database::DB& db, std::string_view gameMapName,
                                      const MapAffine& affine, std::string_view pointsJSON) {
  const std::string name(gameMapName);
  const bool builtin = lookupDefaultMapMapping(gameMapName) != nullptr;
  bool changed = false;
  // The insert and the update share one transaction because they form one change: the row created
  // for a built-in map exists only to receive this calibration.
  auto st = db.WithTx(ctx, [&](database::Tx& tx) -> base::Status {
    if (builtin) {
      // OR IGNORE leaves an existing row and its manual values alone. A new row gets empty image
      // and display name, so the map still resolves to its built-in values.
      if (auto r = tx.Exec("INSERT OR IGNORE INTO map_mappings (game_map_name, image_file_name, display_map_name) "
                           "VALUES (?, '', '')",
                           name);
          !r)
        return base::Fail(r.error());
    }
    auto r = tx.Exec("UPDATE map_mappings SET affine_a = ?, affine_b = ?, affine_c = ?, affine_d = ?, affine_e = ?, "
                     "affine_f = ?, calibration_points = ?, updated_at = CURRENT_TIMESTAMP WHERE game_map_name = ?",
                     affine.a, affine.b, affine.c, affine.d, affine.e, affine.f, std::string(pointsJSON), name);
    if (!r) return base::Fail(r.error());
    // Zero rows means a name that is neither built-in nor saved. That is reported as false, not as
    // an error.
    changed = r->rows_affected > 0;
    return {};
  });
  if (!st) return base::Fail(st.error());
  return changed;
}

}  // namespace velmora::matchdata
