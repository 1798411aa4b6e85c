/*
 * Reads finished matches with their players and per-match tables from the database and turns them
 * into an export document. Export collects the entries in memory, for DocumentJSON to write later;
 * WriteDocument, WriteMatches and WriteEntries send rows straight to a JSON writer instead. Both
 * ways check the ids first, read within one read transaction, skip ids without a match row, refuse
 * an unfinished match and fail when no match is left. After a failure the writer may hold a
 * partial document, so its output must be dropped.
 */
#include <algorithm>
#include <map>
#include <set>

#include <fmt/core.h>

#include "base/json.h"
#include "base/timeutil.h"
#include "database/database.h"
#include "database/rowmaps.h"
#include "migration/transfer.h"

namespace velmora::migration {

// The import takes its list of accepted tables from here too, so a name added here is both
// exported and accepted back. Each table needs a match_id column, since the export queries filter
// on it.
const std::vector<std::string>& MatchTables() {
  static const std::vector<std::string> tables = {
      "player_combat_stats", "combat_events",   "weapon_stats",         "item_usage",
      "position_history",    "ring_events",     "ability_events",       "observer_view_history",
      "player_inventory_snapshots", "ring_stage_stats", "match_player_points", "match_bounty_targets",
      "match_ai_analyses",   "match_recording_context"};
  return tables;
}

// Rows of these tables belong to one player: the import refuses them unless their match_player_id
// equals the id of a player in the same entry.
bool IsPlayerTable(std::string_view table) {
  static const std::set<std::string, std::less<>> player = {
      "player_combat_stats", "weapon_stats",  "item_usage",       "position_history",
      "ability_events",      "player_inventory_snapshots", "ring_stage_stats", "match_player_points"};
  return player.contains(table);
}

// The import refuses an entry with a member other than these three, so the names must stay in step
// with EntryChecker.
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

// A match without a row is no error: the status is good and found stays false. On a failed query
// out may be partly filled.
base::Status exportEntry(database::Tx& tx, int64_t id, Entry& out, bool& found) {
  found = false;
  auto match = database::QueryMaps(tx, "SELECT * FROM matches WHERE id=?", {id});
  if (!match.ok()) return base::Fail(*match.error);
  if (match.rows.empty()) return {};
  found = true;
  out.Match = std::move(match.rows.front().AsMap());
  // The two ids are dropped from the match row, while the player rows keep theirs, because the
  // child rows refer to them through match_player_id.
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
    // Other tables without rows are exported as an empty list; this one is left out altogether, as
    // in writeEntry.
    if (table == "match_recording_context" && rows.rows.empty()) continue;
    out.Tables.emplace(table, std::move(rows.rows));
  }
  return {};
}

namespace {

// The ids of an export in order, repeats dropped, after the checks every export makes.
base::Result<std::vector<int64_t>> exportIDs(const std::vector<int64_t>& ids, const ProtectsFunc& protects) {
  if (ids.empty()) return base::Fail("match_ids を指定してください");
  // The limit counts the ids as given, before repeats are dropped.
  if (ids.size() > kMaxMatches) return base::Fail(fmt::format("一度にエクスポートできるのは{}件までです", kMaxMatches));
  std::vector<int64_t> unique;
  std::set<int64_t> seen;
  for (int64_t id : ids) {
    if (id <= 0) return base::Fail("match_ids は正の整数で指定してください");
    // insert reports whether the id is new, so 5, 3, 5 becomes 5, 3 and the order of first
    // appearance is kept.
    if (seen.insert(id).second) unique.push_back(id);
  }
  for (int64_t id : unique) {
    // An empty protects function means that no match is held back. One protected id refuses the
    // whole export.
    if (protects && protects(id))
      return base::Fail(fmt::format("進行中または保存処理中のマッチはエクスポートできません: [{}]", id));
  }
  return unique;
}

base::Error unfinished(int64_t id) { return base::Error(fmt::format("未終了のマッチはエクスポートできません: [{}]", id)); }

// One row written as its row map would be: columns in name order, BLOBs as text,
// the named columns left out.
class RowWriter {
 public:
  explicit RowWriter(std::initializer_list<std::string_view> skip = {}) : skip_(skip) {}

  void write(base::JsonWriter& w, const database::Row& row) {
    // The column order is worked out from the first row and reused, so a RowWriter serves the rows
    // of one query only.
    if (!ready_) prepare(row);
    w.BeginObject();
    for (size_t i : order_) {
      const base::Value& v = row[i];
      w.Key(row.columns()[i].name);
      // Bytes are written as a JSON string of their raw content; other values keep their own JSON
      // type.
      if (v.IsBytes()) w.String(v.AsBytes().data);
      else w.Write(v);
    }
    w.EndObject();
  }

 private:
  void prepare(const database::Row& row) {
    const auto& cols = row.columns();
    // Columns b, a, b give the order 1, 2: a first, then the later b. The views point into the
    // row's column names and end with this call; only the indexes are kept.
    std::map<std::string_view, size_t> byName;  // a repeated name: the last column wins
    for (size_t i = 0; i < row.size() && i < cols.size(); ++i) {
      if (std::find(skip_.begin(), skip_.end(), cols[i].name) != skip_.end()) continue;
      byName.insert_or_assign(cols[i].name, i);
    }
    for (const auto& [name, i] : byName) order_.push_back(i);
    ready_ = true;
  }

  std::vector<std::string_view> skip_;
  std::vector<size_t> order_;
  bool ready_ = false;
};

// Writes rows as they are read, without collecting them, and gives an empty array when there are
// none. The array is closed even after a failed read, but the caller must still check the status.
base::Status writeRows(database::Tx& tx, const std::string& sql, int64_t id, base::JsonWriter& w) {
  RowWriter rows;
  w.BeginArray();
  auto st = tx.ForEach(sql, {id}, [&](const database::Row& row) -> base::Status {
    rows.write(w, row);
    return {};
  });
  w.EndArray();
  return st;
}

// One match's entry written straight from its rows; false when the id has no row.
base::Result<bool> writeEntry(database::Tx& tx, int64_t id, base::JsonWriter& w) {
  auto match = tx.QueryRow("SELECT * FROM matches WHERE id=?", {id});
  if (!match) {
    if (match.error().Is(database::ErrNoRows)) return false;
    return base::Fail(match.error());
  }
  const base::Value* end = match->Find("end_timestamp");
  // Tested before anything is written for this match, as is the missing row above, so a skipped id
  // leaves no trace in the array.
  if (!end || end->IsNull()) return base::Fail(unfinished(id));
  w.BeginObject();
  w.Key("match");
  RowWriter({"id", "tournament_id"}).write(w, *match);
  w.Key("match_players");
  if (auto st = writeRows(tx, "SELECT * FROM match_players WHERE match_id=?", id, w); !st) return base::Fail(st.error());
  w.Key("tables").BeginObject();
  std::vector<std::string> tables = MatchTables();
  // Table names are written in name order, like the columns: ability_events comes first here
  // although player_combat_stats leads the list.
  std::sort(tables.begin(), tables.end());
  for (const auto& table : tables) {
    // The table names come from the fixed list, never from input.
    std::string sql = "SELECT * FROM " + table + " WHERE match_id=?";
    if (table == "match_recording_context") {
      // At most one row, and no member at all without one.
      auto rows = database::QueryMaps(tx, sql, {id});
      if (!rows.ok()) return base::Fail(*rows.error);
      if (!rows.rows.empty()) w.Key(table).Write(rows.rows);
      continue;
    }
    w.Key(table);
    if (auto st = writeRows(tx, sql, id, w); !st) return base::Fail(st.error());
  }
  w.EndObject();
  w.EndObject();
  return true;
}

}  // namespace

base::Result<Document> Export(const base::Context& ctx, database::DB& db, const std::vector<int64_t>& ids,
                              const ProtectsFunc& protects) {
  auto unique = exportIDs(ids, protects);
  if (!unique) return base::Fail(unique.error());
  Document doc;
  doc.ExportedAt = ExportTime();
  auto st = db.WithReadTx(ctx, [&](database::Tx& tx) -> base::Status {
    for (int64_t id : *unique) {
      Entry e;
      bool found = false;
      if (auto s = exportEntry(tx, id, e, found); !s) return s;
      if (!found) continue;
      // An unfinished match ends the whole export instead of being skipped like an unknown id.
      if (e.Match["end_timestamp"].IsNull()) return base::Fail(unfinished(id));
      doc.Matches.push_back(std::move(e));
    }
    return {};
  });
  if (!st) return base::Fail(st.error());
  if (doc.Matches.empty()) return base::Fail(std::string(kNoMatchFound));
  return doc;
}

// Takes the ids as they are: repeats and protected matches must be dealt with before, as
// WriteMatches does through exportIDs. The count leaves out ids without a row. A failure returns
// with the array still open.
base::Result<size_t> WriteEntries(database::Tx& tx, const std::vector<int64_t>& ids, base::JsonWriter& w) {
  size_t written = 0;
  w.BeginArray();
  for (int64_t id : ids) {
    auto found = writeEntry(tx, id, w);
    if (!found) return base::Fail(found.error());
    if (*found) ++written;
  }
  w.EndArray();
  return written;
}

base::Result<size_t> WriteMatches(const base::Context& ctx, database::DB& db, const std::vector<int64_t>& ids,
                                  const ProtectsFunc& protects, base::JsonWriter& w) {
  auto unique = exportIDs(ids, protects);
  if (!unique) return base::Fail(unique.error());
  size_t written = 0;
  auto st = db.WithReadTx(ctx, [&](database::Tx& tx) -> base::Status {
    auto n = WriteEntries(tx, *unique, w);
    if (!n) return base::Fail(n.error());
    written = *n;
    return {};
  });
  if (!st) return base::Fail(st.error());
  // An empty array has already been written by now, so the caller learns from the error alone that
  // nothing was found.
  if (written == 0) return base::Fail(std::string(kNoMatchFound));
  return written;
}

base::Result<size_t> WriteDocument(const base::Context& ctx, database::DB& db, const std::vector<int64_t>& ids,
                                   const ProtectsFunc& protects, base::JsonWriter& w) {
  w.BeginObject();
  w.Key("format").String(kMatchesFormat);
  w.Key("version").Int(kVersion);
  w.Key("exported_at").String(ExportTime());
  // The key stands open until WriteMatches writes its array. If the ids are refused there, the
  // writer is left with a key without a value.
  w.Key("matches");
  auto written = WriteMatches(ctx, db, ids, protects, w);
  if (!written) return written;
  w.EndObject();
  return written;
}

}  // namespace velmora::migration
