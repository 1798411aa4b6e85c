#include <set>

#include <fmt/core.h>

#include "base/json.h"
#include "base/timeutil.h"
#include "database/database.h"
#include "database/rowmaps.h"
#include "migration/transfer.h"

namespace velmora::migration {

const std::vector<std::string>& MatchTables() {
  static const std::vector<std::string> tables = {
      "player_combat_stats", "combat_events",   "weapon_stats",         "item_usage",
      "position_history",    "ring_events",     "ability_events",       "observer_view_history",
      "player_inventory_snapshots", "ring_stage_stats", "match_player_points", "match_bounty_targets",
      "match_ai_analyses",   "match_recording_context"};
  return tables;
}

bool IsPlayerTable(std::string_view table) {
  static const std::set<std::string, std::less<>> player = {
      "player_combat_stats", "weapon_stats",  "item_usage",       "position_history",
      "ability_events",      "player_inventory_snapshots", "ring_stage_stats", "match_player_points"};
  return player.contains(table);
}

base::Value EntryValue(const Entry& e) {
  return base::Map{{"match", e.Match}, {"match_players", e.Players}, {"tables", e.Tables}};
}

std::string DocumentJSON(const Document& d, bool escape_html, bool final_newline) {
  base::JsonWriter w({.indent = false, .final_newline = final_newline, .escape_html = escape_html});
  w.BeginObject();
  w.Key("format").String(d.Format);
  w.Key("version").Int(d.Version);
  w.Key("exported_at").String(d.ExportedAt);
  w.Key("matches").BeginArray();
  for (const auto& e : d.Matches) {
    w.BeginObject();
    w.Key("match").Write(e.Match);
    w.Key("match_players").Write(e.Players);
    w.Key("tables").Write(e.Tables);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Finish();
}

std::string ExportTime() { return base::FormatTime(base::Now(), "%Y-%m-%dT%H:%M:%S"); }

base::Status exportEntry(database::Tx& tx, int64_t id, Entry& out, bool& found) {
  found = false;
  auto match = database::QueryMaps(tx, "SELECT * FROM matches WHERE id=?", {id});
  if (!match.ok()) return base::Fail(*match.error);
  if (match.rows.empty()) return {};
  found = true;
  out.Match = std::move(match.rows.front().AsMap());
  out.Match.erase("id");
  out.Match.erase("tournament_id");
  auto players = database::QueryMaps(tx, "SELECT * FROM match_players WHERE match_id=?", {id});
  if (!players.ok()) return base::Fail(*players.error);
  out.Players = std::move(players.rows);
  out.Tables.clear();
  for (const auto& table : MatchTables()) {
    // The table names come from the fixed list above, never from input.
    auto rows = database::QueryMaps(tx, "SELECT * FROM " + table + " WHERE match_id=?", {id});
    if (!rows.ok()) return base::Fail(*rows.error);
    if (table == "match_recording_context" && rows.rows.empty()) continue;
    out.Tables.emplace(table, std::move(rows.rows));
  }
  return {};
}

base::Result<Document> Export(const base::Context& ctx, database::DB& db, const std::vector<int64_t>& ids,
                              const ProtectsFunc& protects) {
  if (ids.empty()) return base::Fail("match_ids を指定してください");
  if (ids.size() > kMaxMatches) return base::Fail(fmt::format("一度にエクスポートできるのは{}件までです", kMaxMatches));
  std::vector<int64_t> unique;
  std::set<int64_t> seen;
  for (int64_t id : ids) {
    if (id <= 0) return base::Fail("match_ids は正の整数で指定してください");
    if (seen.insert(id).second) unique.push_back(id);
  }
  for (int64_t id : unique) {
    if (protects && protects(id))
      return base::Fail(fmt::format("進行中または保存処理中のマッチはエクスポートできません: [{}]", id));
  }
  Document doc;
  doc.ExportedAt = ExportTime();
  auto st = db.WithReadTx(ctx, [&](database::Tx& tx) -> base::Status {
    for (int64_t id : unique) {
      Entry e;
      bool found = false;
      if (auto s = exportEntry(tx, id, e, found); !s) return s;
      if (!found) continue;
      if (e.Match["end_timestamp"].IsNull())
        return base::Fail(fmt::format("未終了のマッチはエクスポートできません: [{}]", id));
      doc.Matches.push_back(std::move(e));
    }
    return {};
  });
  if (!st) return base::Fail(st.error());
  if (doc.Matches.empty()) return base::Fail(std::string(kNoMatchFound));
  return doc;
}

}  // namespace velmora::migration
