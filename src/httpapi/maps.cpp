/*
 * Serves the HTTP endpoints for game map mappings, map images, map names, calibration and movement
 * data. bindMapRoutes builds one shared, immutable set of services and stores a closure over it in
 * each delegate, so the handlers keep no state of their own. A handler checks its input, fetches
 * the database if it needs one, calls into matchdata and turns the result into a single JSON
 * reply. Every failure path returns right after writing its answer, because a second write would
 * follow a finished reply.
 */
#include "httpapi/maps.h"

#include "base/json.h"
#include "base/strings.h"
#include "database/database.h"
#include "httpapi/helpers.h"
#include "matchdata/maps.h"
#include "matchdata/movement.h"
#include "matchstate/session.h"

namespace velmora::httpapi {

using base::List;
using base::Map;
using base::Value;
using matchdata::MapFolder;

namespace {

// Answers with the status the caller picks and a message for the client; failures of the database
// or of matchdata calls go through internalError instead.
void fail(Reply& w, int status, std::string_view error) {
  writeJSON(w, status, Map{{"success", false}, {"error", std::string(error)}});
}

// Dependencies shared by all handlers. db may be null, so handlers get it through database() and
// must return at once on nullptr, since the error reply has already been written by then.
struct MapServices {
  std::shared_ptr<database::DB> db;
  MapFolder folder;
  std::shared_ptr<matchstate::Session> recorder;

  // The database, or nullptr after answering the internal error.
  database::DB* database(Reply& w) const {
    if (!db) internalError(w, base::Error("database is not initialized"));
    return db.get();
  }
};

// Puts the values from image() and display() next to the manual and default ones, so a client can
// see where a shown value comes from.
Map mappingEntry(const matchdata::ResolvedMapMapping& m) {
  Map e{{"game_map_name", m.gameMapName},
        {"image_file_name", m.image()},
        {"display_map_name", m.display()},
        {"source", std::string(m.source())},
        {"saved", m.saved},
        {"has_default", m.hasDefault},
        {"manual_image_file_name", m.manualImage},
        {"manual_display_map_name", m.manualDisplay},
        {"default_image_file_name", m.defaultImage},
        {"default_display_map_name", m.defaultDisplay},
        {"calibrated", m.affine.has_value()},
        {"affine", matchdata::affineValue(m.affine)}};
  // The timestamps are added only for a saved mapping, so clients must expect both keys to be
  // absent otherwise.
  if (m.saved) {
    e["created_at"] = m.createdAt;
    e["updated_at"] = m.updatedAt;
  }
  return e;
}

void getMapMappings(const MapServices& s, Request& r, Reply& w) {
  database::DB* db = s.database(w);
  if (!db) return;
  auto names = matchdata::knownMapNames(r.ctx, *db, s.recorder.get());
  if (!names) return internalError(w, names.error());
  List mappings;
  for (const std::string& name : *names) {
    auto resolved = matchdata::resolveMapMapping(r.ctx, db, s.folder, name);
    // One name that fails to resolve fails the whole listing; no partial list is sent.
    // saveMapMapping, by contrast, carries on after such an error.
    if (resolved.error) return internalError(w, *resolved.error);
    mappings.emplace_back(mappingEntry(resolved.mapping));
  }
  List rules;
  // The rules come from the builtin table alone and do not depend on which names were found above.
  for (const auto& entry : matchdata::builtinMaps()) {
    List prefixes(entry.prefixes.begin(), entry.prefixes.end());
    rules.emplace_back(Map{{"prefixes", std::move(prefixes)},
                           {"image_file_name", matchdata::defaultMapImage(s.folder, entry.image)},
                           {"display_map_name", std::string(entry.display)}});
  }
  writeJSON(w, 200, Map{{"success", true}, {"mappings", std::move(mappings)}, {"default_rules", std::move(rules)}});
}

// Shared by the two paths of saveMapMapping that end in a reset. The extra "reset" flag tells the
// client that no manual values were stored.
void resetReply(const MapServices& s, Request& r, Reply& w, database::DB& db, const std::string& name) {
  if (auto st = matchdata::resetMapMapping(r.ctx, db, name); !st) return internalError(w, st.error());
  writeJSON(w, 200, Map{{"success", true}, {"reset", true}});
}

// Stores only what differs from the default. Non-empty values are compared with the resolved
// default first; when both are empty, the request counts as a reset if the map has a builtin
// default and is refused with 400 if it has none.
void saveMapMapping(const MapServices& s, Request& r, Reply& w) {
  auto body = readJSONObject(r);
  if (!body) return badJSON(w, body.error());
  const std::string name = base::textOrEmpty(base::member(*body, "game_map_name"));
  std::string image = base::textOrEmpty(base::member(*body, "image_file_name"));
  std::string display = base::textOrEmpty(base::member(*body, "display_map_name"));
  if (name.empty()) return fail(w, 400, "game_map_name is required");
  database::DB* db = s.database(w);
  if (!db) return;
  if (!image.empty() || !display.empty()) {
    auto resolved = matchdata::resolveMapMapping(r.ctx, db, s.folder, name);
    // A failed resolution stores the values as given.
    if (!resolved.error && resolved.mapping.hasDefault) {
      // A value equal to the default is blanked, not stored as manual. With defaults "a.png" and
      // "A", sending "a.png" and "B" stores "" and "B", while sending "a.png" and "A", or "" and
      // "A", leaves both empty and resets the mapping.
      if (image == resolved.mapping.defaultImage) image.clear();
      if (display == resolved.mapping.defaultDisplay) display.clear();
      if (image.empty() && display.empty()) return resetReply(s, r, w, *db, name);
    }
    if (auto st = matchdata::storeMapMapping(r.ctx, *db, name, image, display); !st)
      return internalError(w, st.error());
    return writeJSON(w, 200, Map{{"success", true}});
  }
  if (matchdata::lookupDefaultMapMapping(name)) return resetReply(s, r, w, *db, name);
  fail(w, 400, "game_map_name and either image_file_name or display_map_name are required");
}

void deleteMapMapping(const MapServices& s, Request& r, Reply& w) {
  database::DB* db = s.database(w);
  if (!db) return;
  if (auto st = matchdata::deleteMapMapping(r.ctx, *db, r.PathValue("game_map_name")); !st)
    return internalError(w, st.error());
  writeJSON(w, 200, Map{{"success", true}});
}

void resetMapMapping(const MapServices& s, Request& r, Reply& w) {
  const std::string name = base::TrimSpace(r.PathValue("game_map_name"));
  // Checked before the database is fetched, so a map without a builtin default gets 400 even when
  // no database is available.
  if (!matchdata::lookupDefaultMapMapping(name)) return fail(w, 400, "このマップには既定の設定がありません");
  database::DB* db = s.database(w);
  if (!db) return;
  if (auto st = matchdata::resetMapMapping(r.ctx, *db, name); !st) return internalError(w, st.error());
  writeJSON(w, 200, Map{{"success", true}});
}

void getMapImages(const MapServices& s, Request&, Reply& w) {
  // Needs only the folder, so this endpoint works without a database.
  auto images = matchdata::mapImages(s.folder);
  if (!images) return internalError(w, images.error());
  writeJSON(w, 200, Map{{"success", true}, {"images", List(images->begin(), images->end())}});
}

void getMapNames(const MapServices& s, Request& r, Reply& w) {
  database::DB* db = s.database(w);
  if (!db) return;
  // Same call as in getMapMappings, so both endpoints draw on the same source of names.
  auto names = matchdata::knownMapNames(r.ctx, *db, s.recorder.get());
  if (!names) return internalError(w, names.error());
  writeJSON(w, 200, Map{{"success", true}, {"map_names", List(names->begin(), names->end())}});
}

void getMapCalibration(const MapServices& s, Request& r, Reply& w) {
  database::DB* db = s.database(w);
  if (!db) return;
  auto got = matchdata::readMapCalibration(r.ctx, *db, r.PathValue("game_map_name"));
  if (!got) return internalError(w, got.error());
  writeJSON(w, 200,
            Map{{"success", true},
                {"affine", matchdata::affineValue(got->affine)},
                {"points", std::move(got->points)}});
}

// The whole body is parsed and checked before the database is touched, so bad input stores
// nothing.
void saveMapCalibration(const MapServices& s, Request& r, Reply& w) {
  auto body = readJSONObject(r);
  if (!body) return badJSON(w, body.error());
  auto affine = matchdata::parseMapAffine(base::member(*body, "affine"));
  if (!affine) return badJSON(w, affine.error());
  auto points = matchdata::parseCalibrationPoints(base::member(*body, "points"));
  if (!points) return badJSON(w, points.error());
  // Copies the points, which leaves the original list free to be moved into the reply at the end.
  const Value pointList(*points);
  // JSON has no form for NaN or infinity, so such points must be refused before they are
  // serialized.
  if (!base::AllFinite(pointList)) return fail(w, 400, "基準点を保存できるJSON形式に変換できません");
  const std::string pointsJSON = base::WriteJSON(pointList, {.escape_html = false});
  database::DB* db = s.database(w);
  if (!db) return;
  auto saved = matchdata::saveMapCalibration(r.ctx, *db, r.PathValue("game_map_name"), *affine, pointsJSON);
  // Two separate outcomes: an error means the save itself failed, while a false value means there
  // was no mapping to attach the calibration to and becomes a 404.
  if (!saved) return internalError(w, saved.error());
  if (!*saved) return fail(w, 404, "指定されたマップ設定が見つかりません");
  writeJSON(w, 200, Map{{"success", true}, {"affine", affine->ToValue()}, {"points", std::move(*points)}});
}

void getMovementData(const MapServices& s, Request& r, Reply& w) {
  auto id = pathInt64(r, "match_id");
  if (!id) return fail(w, 400, "Invalid match ID");
  database::DB* db = s.database(w);
  if (!db) return;
  auto data = matchdata::movementData(r.ctx, *db, s.folder, *id, r.QueryValue("player"));
  // Must come before the general error check, or an unknown match would be reported as an internal
  // error.
  if (!data && data.error().Is(database::ErrNoRows)) return fail(w, 404, "Match not found");
  if (!data) return internalError(w, data.error());
  writeJSON(w, 200, *data);
}

}  // namespace

void bindMapRoutes(std::shared_ptr<database::DB> db, std::string resourceDir,
                   std::shared_ptr<matchstate::Session> recorder, MatchDataRoutes::Delegates& d) {
  // Each closure holds its own shared_ptr copy, so the services live as long as any bound handler
  // does.
  auto s = std::make_shared<const MapServices>(
      MapServices{std::move(db), MapFolder{std::move(resourceDir)}, std::move(recorder)});
  auto bind = [&s](void (*h)(const MapServices&, Request&, Reply&)) -> HandlerFunc {
    return [s, h](Request& r, Reply& w) { h(*s, r, w); };
  };
  d.getMapMappings = bind(getMapMappings);
  d.saveMapMapping = bind(saveMapMapping);
  d.deleteMapMapping = bind(deleteMapMapping);
  d.resetMapMapping = bind(resetMapMapping);
  d.getMapImages = bind(getMapImages);
  d.getMapNames = bind(getMapNames);
  d.getMapCalibration = bind(getMapCalibration);
  d.saveMapCalibration = bind(saveMapCalibration);
  d.getMovementData = bind(getMovementData);
}

}  // namespace velmora::httpapi
