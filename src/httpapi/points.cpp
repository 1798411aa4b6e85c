#include "httpapi/points.h"

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "database/database.h"
#include "httpapi/helpers.h"
#include "matchstate/session.h"
#include "points/calculator.h"
#include "points/standings.h"
#include "web/router.h"

namespace velmora::httpapi {

using base::JsonWriter;
using base::Value;

namespace {

constexpr std::string_view kNotInitialized = "Point calculator is not initialized";
constexpr std::string_view kInvalidMatchID = "Invalid match ID";
const base::Error kNoDatabase("database is not initialized");

void fail(Reply& reply, int status, std::string_view error) {
  writeJSON(reply, status, base::Map{{"success", false}, {"error", std::string(error)}});
}

void notInitialized(Reply& reply) { fail(reply, 503, kNotInitialized); }

void writeResults(JsonWriter& w, const std::vector<points::Result>& results) {
  w.BeginArray();
  for (const points::Result& r : results) points::WriteResultJSON(w, r);
  w.EndArray();
}

// "{…"settings": <document>, "success": true}" with an optional message first.
void replySettings(Reply& reply, const points::Settings& s, std::string_view message) {
  JsonWriter w;
  w.BeginObject();
  if (!message.empty()) w.Key("message").String(message);
  w.Key("settings");
  points::WriteSettingsJSON(w, s);
  w.Key("success").Bool(true);
  w.EndObject();
  writeJSONText(reply, 200, w.Finish());
}

// The points configured for a name: the value as an integer, or an object's
// "points", else its "kill_bonus"; 0 when none.
int64_t configuredPoints(const base::Map& configured, const std::string& name) {
  auto it = configured.find(name);
  if (it == configured.end()) return 0;
  if (const base::Map* m = it->second.IfMap()) {
    if (auto p = m->find("points"); p != m->end()) return anyInt(p->second);
    if (auto k = m->find("kill_bonus"); k != m->end()) return anyInt(k->second);
    return 0;
  }
  return anyInt(it->second);
}

// The values of a one-column query as texts.
base::Result<std::vector<std::string>> names(const base::Context& ctx, database::DB& db, std::string_view sql) {
  auto q = queryMaps(ctx, db, sql);
  if (!q.ok()) return base::Fail(*q.error);
  std::vector<std::string> out;
  out.reserve(q.rows.size());
  for (const Value& row : q.rows) out.push_back(textOrEmpty(row["name"]));
  return out;
}

}  // namespace

PointRoutes::PointRoutes(std::shared_ptr<points::Calculator> calculator,
                         std::shared_ptr<itemfilter::Manager> itemFilter, std::shared_ptr<database::DB> db,
                         std::shared_ptr<matchstate::Session> recorder, std::shared_ptr<points::ScoreCache> scores)
    : calculator_(std::move(calculator)),
      itemFilter_(std::move(itemFilter)),
      db_(std::move(db)),
      recorder_(std::move(recorder)),
      scores_(std::move(scores)) {}

base::Status PointRoutes::Register(web::Router& mux) {
  using Method = void (PointRoutes::*)(Request&, Reply&);
  const std::pair<std::string_view, Method> routes[] = {
      {"GET /api/points/settings", &PointRoutes::getPointSettings},
      {"PUT /api/points/settings", &PointRoutes::updatePointSettings},
      {"POST /api/points/settings/reset", &PointRoutes::resetPointSettings},
      {"POST /api/points/settings/reload", &PointRoutes::reloadPointSettings},
      {"GET /api/points/realtime", &PointRoutes::getRealtimePoints},
      {"GET /api/points/realtime/standings", &PointRoutes::getPointStandings},
      {"GET /api/points/realtime/player/{nucleus_hash}", &PointRoutes::getRealtimePlayerPoints},
      {"GET /api/points/realtime/teams", &PointRoutes::getRealtimeTeamPoints},
      {"GET /api/points/realtime/team/{team_id}", &PointRoutes::getRealtimeTeamDetail},
      {"GET /api/points/export", &PointRoutes::exportPoints},
      {"POST /api/points/reset", &PointRoutes::resetRealtimePoints},
      {"GET /api/points/debug", &PointRoutes::debugPoints},
      {"GET /api/points/weapons", &PointRoutes::getPointWeaponNames},
      {"GET /api/points/items", &PointRoutes::getPointItemNames},
      {"GET /api/points/item-filter", &PointRoutes::getPointItemFilter},
      {"PUT /api/points/item-filter", &PointRoutes::updatePointItemFilter},
      {"GET /api/points/aggregate", &PointRoutes::aggregatePoints},
      {"GET /api/points/aggregate/teams", &PointRoutes::aggregateTeamPoints},
      {"GET /api/points/matches", &PointRoutes::matchesWithPoints},
      {"GET /api/points/history/{match_id}", &PointRoutes::historyPoints},
      {"POST /api/points/history/{match_id}/calculate", &PointRoutes::calculateHistoryPoints},
  };
  for (const auto& [pattern, fn] : routes)
    if (auto st = mux.Handle(pattern, [this, fn](Request& r, Reply& w) { (this->*fn)(r, w); }); !st) return st;
  return {};
}

bool PointRoutes::itemPointCandidate(std::string_view name) const {
  return itemFilter_ ? itemFilter_->IsCandidate(name) : itemfilter::DefaultIsCandidate(name);
}

matchstate::PointSources PointRoutes::sources() const {
  matchstate::PointSources src;
  src.recorder = recorder_;
  src.calculator = calculator_;
  src.db = db_;
  src.scores = scores_;
  if (itemFilter_) src.candidate = itemFilter_->CandidateTest();
  else src.candidate = itemfilter::DefaultIsCandidate;
  return src;
}

// ---- Point settings -----------------------------------------------------------

void PointRoutes::getPointSettings(Request& req, Reply& reply) {
  if (!calculator_) return notInitialized(reply);
  replySettings(reply, calculator_->Settings(), "");
}

void PointRoutes::updatePointSettings(Request& req, Reply& reply) {
  if (!calculator_) return notInitialized(reply);
  auto body = readJSONObject(req);
  if (!body) return badJSON(reply, body.error());
  if (auto st = calculator_->Update(Value(std::move(*body))); !st) return badJSON(reply, st.error());
  replySettings(reply, calculator_->Settings(), "Settings updated successfully");
}

void PointRoutes::resetPointSettings(Request& req, Reply& reply) {
  if (!calculator_) return notInitialized(reply);
  if (auto st = calculator_->Reset(); !st) return internalError(reply, st.error());
  replySettings(reply, calculator_->Settings(), "Settings reset to default");
}

void PointRoutes::reloadPointSettings(Request& req, Reply& reply) {
  if (!calculator_) return notInitialized(reply);
  if (auto st = calculator_->Reload(); !st) return internalError(reply, st.error());
  replySettings(reply, calculator_->Settings(), "Settings reloaded from file");
}

// ---- Live points --------------------------------------------------------------

void PointRoutes::getRealtimePoints(Request& req, Reply& reply) {
  if (!calculator_) return notInitialized(reply);
  auto live = matchstate::RealtimePointResults(sources());
  if (!live) return internalError(reply, live.error());
  writeJSONText(reply, 200, matchstate::LivePointsJSON(*live, true));
}

void PointRoutes::getPointStandings(Request& req, Reply& reply) {
  if (!calculator_) return notInitialized(reply);
  auto live = matchstate::RealtimePointResults(sources());
  if (!live) return internalError(reply, live.error());
  JsonWriter w;
  w.BeginObject();
  w.Key("count").Int(static_cast<int64_t>(live->Results.size()));
  w.Key("standings").BeginArray();
  int64_t rank = 0;
  for (const points::Result& r : live->Results) points::WriteStandingJSON(w, ++rank, r);
  w.EndArray();
  w.Key("success").Bool(true);
  w.EndObject();
  writeJSONText(reply, 200, w.Finish());
}

void PointRoutes::getRealtimePlayerPoints(Request& req, Reply& reply) {
  if (!calculator_) return notInitialized(reply);
  auto live = matchstate::RealtimePointResults(sources());
  if (!live) return internalError(reply, live.error());
  std::string hash = req.PathValue("nucleus_hash");
  for (const points::Result& r : live->Results) {
    if (r.NucleusHash != hash) continue;
    JsonWriter w;
    w.BeginObject();
    w.Key("player");
    points::WriteResultJSON(w, r);
    w.Key("success").Bool(true);
    w.EndObject();
    return writeJSONText(reply, 200, w.Finish());
  }
  fail(reply, 404, "Player not found");
}

void PointRoutes::getRealtimeTeamPoints(Request& req, Reply& reply) {
  if (!calculator_) return notInitialized(reply);
  auto live = matchstate::RealtimePointResults(sources());
  if (!live) return internalError(reply, live.error());
  auto teams = live->Teams();
  JsonWriter w;
  w.BeginObject();
  w.Key("count").Int(static_cast<int64_t>(teams.size()));
  w.Key("success").Bool(true);
  w.Key("teams").BeginArray();
  for (const points::TeamGroup& g : teams) points::WriteTeamGroupJSON(w, g, &live->Results);
  w.EndArray();
  w.EndObject();
  writeJSONText(reply, 200, w.Finish());
}

void PointRoutes::getRealtimeTeamDetail(Request& req, Reply& reply) {
  auto team = base::ParseInt64(req.PathValue("team_id"));
  if (!team) return fail(reply, 400, kInvalidMatchID);
  auto live = matchstate::RealtimePointResults(sources());
  if (!live) return internalError(reply, live.error());
  for (const points::TeamGroup& g : live->Teams()) {
    if (g.DisplayTeamID != *team) continue;
    JsonWriter w;
    w.BeginObject();
    w.Key("success").Bool(true);
    w.Key("team");
    points::WriteTeamGroupJSON(w, g, &live->Results);
    w.EndObject();
    return writeJSONText(reply, 200, w.Finish());
  }
  fail(reply, 404, "Team not found");
}

void PointRoutes::exportPoints(Request& req, Reply& reply) {
  if (!calculator_) return notInitialized(reply);
  auto live = matchstate::RealtimePointResults(sources());
  if (!live) return internalError(reply, live.error());
  if (req.QueryValue("format") != "csv") return writeJSONText(reply, 200, matchstate::LivePointsJSON(*live, false));
  reply.Header().Set("Content-Type", "text/csv; charset=utf-8");
  reply.Header().Set("Content-Disposition", "attachment; filename=points.csv");
  reply.WriteHeader(200);
  reply.Write(points::PointsCSV(live->Results, live->DisplayTeam()));
}

void PointRoutes::resetRealtimePoints(Request& req, Reply& reply) {
  if (recorder_ && recorder_->CurrentMatchID() != 0)
    return fail(reply, 409, "進行中のマッチポイントはリセットできません。");
  writeJSON(reply, 200, base::Map{{"success", true}, {"message", "Match points reset"}});
}

void PointRoutes::debugPoints(Request& req, Reply& reply) {
  matchstate::PointSources src = sources();
  auto live = matchstate::RealtimePointResults(src);
  if (!live) return internalError(reply, live.error());
  auto settings = matchstate::EffectivePointSettings(src, req.ctx, live->Match ? &*live->Match : nullptr);
  bool enabled = settings ? settings->Enabled : points::DefaultSettings().Enabled;
  JsonWriter w;
  w.BeginObject();
  w.Key("enabled").Bool(enabled);
  w.Key("player_count").Int(static_cast<int64_t>(live->Results.size()));
  w.Key("players");
  writeResults(w, live->Results);
  w.Key("success").Bool(true);
  w.EndObject();
  writeJSONText(reply, 200, w.Finish());
}

// ---- Names and the item filter --------------------------------------------------

void PointRoutes::getPointWeaponNames(Request& req, Reply& reply) { pointNames(req, reply, false); }
void PointRoutes::getPointItemNames(Request& req, Reply& reply) { pointNames(req, reply, true); }

void PointRoutes::pointNames(Request& req, Reply& reply, bool items) {
  if (!calculator_) return notInitialized(reply);
  if (!db_) return internalError(reply, kNoDatabase);
  points::Settings settings = calculator_->Settings();
  const base::Map& configured = items ? settings.ItemPoints.Items : settings.WeaponPoints.Weapons;
  const char* column = items ? "item" : "weapon";
  const char* table = items ? "item_usage" : "weapon_stats";
  auto seen = names(req.ctx, *db_,
                    fmt::format("SELECT DISTINCT {0} AS name FROM {1} WHERE {0} IS NOT NULL AND {0}!='' ORDER BY {0}",
                                column, table));
  if (!seen) return internalError(reply, seen.error());
  std::set<std::string> all(seen->begin(), seen->end());
  for (const auto& [name, v] : configured)
    if (!name.starts_with("_")) all.insert(name);

  base::List rows;
  for (const std::string& raw : all) {
    std::string name = itemfilter::Clean(raw);
    if (name.empty()) continue;
    base::Map row;
    if (items) {
      std::string category =
          itemFilter_ ? itemFilter_->Category(name) : std::string(itemfilter::DefaultCategory(name));
      if (!itemfilter::CategoryIsCandidate(category)) continue;
      row.insert_or_assign("category", std::move(category));
    }
    row.insert_or_assign("configured", configured.contains(name));
    row.insert_or_assign("name", name);
    row.insert_or_assign("points", configuredPoints(configured, name));
    rows.emplace_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Value& a, const Value& b) { return a["name"].AsText() < b["name"].AsText(); });
  base::Map out;
  out.insert_or_assign("success", true);
  out.insert_or_assign("count", static_cast<int64_t>(rows.size()));
  out.insert_or_assign(items ? "items" : "weapons", std::move(rows));
  writeJSON(reply, 200, out);
}

void PointRoutes::getPointItemFilter(Request& req, Reply& reply) {
  if (!itemFilter_) return internalError(reply, base::Error("item filter is not initialized"));
  replyItemFilter(req, reply, itemFilter_->Settings(), "");
}

void PointRoutes::updatePointItemFilter(Request& req, Reply& reply) {
  auto body = readJSONObject(req);
  if (!body) return badJSON(reply, body.error());
  if (!itemFilter_) return internalError(reply, base::Error("item filter is not initialized"));
  const Value& changes = member(*body, "classifications");
  auto updated = itemFilter_->Update(changes.IsMap() ? changes : Value(base::Map{}));
  if (!updated) return internalError(reply, updated.error());
  replyItemFilter(req, reply, *updated, "Item filter settings updated");
}

void PointRoutes::replyItemFilter(Request& req, Reply& reply, const Value& filter, std::string_view message) {
  std::vector<std::string> inventory, weapons, configured;
  if (db_) {
    auto i = names(req.ctx, *db_, "SELECT DISTINCT item AS name FROM item_usage WHERE item IS NOT NULL AND item!=''");
    if (!i) return internalError(reply, i.error());
    auto w = names(req.ctx, *db_,
                   "SELECT weapon AS name FROM weapon_stats WHERE weapon IS NOT NULL AND weapon!='' UNION "
                   "SELECT weapon AS name FROM combat_events WHERE weapon IS NOT NULL AND weapon!=''");
    if (!w) return internalError(reply, w.error());
    inventory = std::move(*i);
    weapons = std::move(*w);
  }
  if (calculator_) {
    points::Settings s = calculator_->Settings();
    for (const auto& [name, v] : s.ItemPoints.Items) configured.push_back(name);
    for (const auto& [name, v] : s.WeaponPoints.Weapons) configured.push_back(name);
  }
  base::Map out;
  out.insert_or_assign("success", true);
  out.insert_or_assign("filter", filter);
  out.insert_or_assign("items", itemFilter_->BuildItems(inventory, weapons, configured));
  if (!message.empty()) out.insert_or_assign("message", std::string(message));
  writeJSON(reply, 200, out);
}

// ---- Stored points ------------------------------------------------------------

void PointRoutes::aggregatePoints(Request& req, Reply& reply) { aggregate(req, reply, false); }
void PointRoutes::aggregateTeamPoints(Request& req, Reply& reply) { aggregate(req, reply, true); }

void PointRoutes::aggregate(Request& req, Reply& reply, bool teams) {
  if (!db_) return internalError(reply, kNoDatabase);
  auto ids = points::PointsMatchIDs(req.ctx, *db_, req.QueryValue("match_ids"));
  if (!ids) return badJSON(reply, ids.error());
  const char* listKey = teams ? "teams" : "players";
  base::Map out;
  out.insert_or_assign("success", true);
  out.insert_or_assign("match_count", static_cast<int64_t>(ids->size()));
  if (ids->empty()) {
    out.insert_or_assign("match_ids", Value());
    out.insert_or_assign(listKey, base::List{});
    if (!teams) out.insert_or_assign("player_count", int64_t{0});
    return writeJSON(reply, 200, out);
  }
  auto rows = teams ? points::AggregateTeamPoints(req.ctx, *db_, *ids)
                    : points::AggregatePlayerPoints(req.ctx, *db_, *ids);
  if (!rows) return internalError(reply, rows.error());
  base::List idList(ids->begin(), ids->end());
  out.insert_or_assign("match_ids", std::move(idList));
  if (!teams) out.insert_or_assign("player_count", static_cast<int64_t>(rows->size()));
  out.insert_or_assign(listKey, std::move(*rows));
  writeJSON(reply, 200, out);
}

void PointRoutes::matchesWithPoints(Request& req, Reply& reply) {
  if (!db_) return internalError(reply, kNoDatabase);
  int64_t limit = boundedQueryInt(req, "limit", 50, 1, 1000);
  auto rows = points::MatchesWithPoints(req.ctx, *db_, limit);
  if (!rows) return internalError(reply, rows.error());
  base::Map out;
  out.insert_or_assign("success", true);
  out.insert_or_assign("count", static_cast<int64_t>(rows->size()));
  out.insert_or_assign("matches", std::move(*rows));
  writeJSON(reply, 200, out);
}

void PointRoutes::historyPoints(Request& req, Reply& reply) {
  if (!db_) return internalError(reply, kNoDatabase);
  auto id = pathInt64(req, "match_id");
  if (!id) return fail(reply, 400, kInvalidMatchID);
  auto saved = points::LoadSavedPoints(req.ctx, *db_, *id);
  if (!saved) return internalError(reply, saved.error());
  JsonWriter w;
  w.BeginObject();
  if (saved->Players.empty()) {
    w.Key("can_calculate").Bool(true);
    w.Key("match_id").Int(*id);
    w.Key("message").String("ポイントが保存されていません。計算ボタンで現在の設定に基づいて計算できます。");
    w.Key("players").BeginArray().EndArray();
    w.Key("source").String("none");
    w.Key("success").Bool(true);
    w.Key("teams").BeginArray().EndArray();
  } else {
    std::string playlist = saved->PlaylistName, map = saved->MapName;
    auto teams = points::GroupTeams(saved->Results, [&](int64_t team) {
      return matchstate::DisplayTeamID(team, playlist, map);
    });
    w.Key("match_id").Int(*id);
    w.Key("player_count").Int(static_cast<int64_t>(saved->Players.size()));
    w.Key("players").Write(Value(std::move(saved->Players)));
    w.Key("source").String("saved");
    w.Key("success").Bool(true);
    w.Key("teams").BeginArray();
    for (const points::TeamGroup& g : teams) points::WriteTeamGroupJSON(w, g, nullptr);
    w.EndArray();
  }
  w.EndObject();
  writeJSONText(reply, 200, w.Finish());
}

void PointRoutes::calculateHistoryPoints(Request& req, Reply& reply) {
  if (!calculator_) return notInitialized(reply);
  if (!db_) return internalError(reply, kNoDatabase);
  auto id = pathInt64(req, "match_id");
  if (!id) return fail(reply, 400, kInvalidMatchID);
  auto results = matchstate::RecalculateStoredMatch(sources(), req.ctx, *id);
  if (!results) {
    if (results.error().Is(matchstate::ErrPointsDisabled))
      return fail(reply, 400,
                  "ポイント計算が無効になっています。設定でポイント計算を有効にしてから計算してください。");
    if (results.error().Is(points::ErrMatchDataNotFound)) return fail(reply, 404, "マッチデータが見つかりません");
    return internalError(reply, results.error());
  }
  JsonWriter w;
  w.BeginObject();
  w.Key("match_id").Int(*id);
  w.Key("message").String("ポイントを計算して保存しました");
  w.Key("player_count").Int(static_cast<int64_t>(results->size()));
  w.Key("players");
  writeResults(w, *results);
  w.Key("success").Bool(true);
  w.EndObject();
  writeJSONText(reply, 200, w.Finish());
}

}  // namespace velmora::httpapi
