#include <map>

#include "base/convert.h"
#include "base/json.h"
#include "base/strings.h"
#include "database/database.h"
#include "migration/transfer.h"

namespace velmora::migration {

namespace {

using base::Map;
using base::Value;

// What is bound for one document value: a number written as a base-10 integer is an
// integer, another number a float when it reads as one (else its text as written),
// booleans 1 and 0, texts and null as they are.
Value databaseValue(const Value& v) {
  switch (v.type()) {
    case Value::Type::Number: {
      const std::string& text = v.AsNumber().text;
      if (auto i = base::ParseInt64(text)) return *i;
      if (auto d = base::ParseDouble(text)) return *d;
      return text;
    }
    case Value::Type::Bool:
      return int64_t{v.AsBool() ? 1 : 0};
    case Value::Type::List:
    case Value::Type::Map:
      return base::WriteJSON(v);
    default:
      return v;
  }
}

// The match's uuid; Extract makes sure it is a text.
std::string uuidText(const Map& match) {
  const std::string* s = base::member(match, "match_uuid").IfText();
  return s ? base::TrimSpace(*s) : std::string();
}

std::string quoteIdent(std::string_view name) { return "\"" + base::ReplaceAll(name, "\"", "\"\"") + "\""; }

}  // namespace

base::Result<const std::vector<std::string>*> ColumnCache::tableColumns(database::Tx& tx, const std::string& table) {
  for (const auto& [name, cols] : tables_)
    if (name == table) return &cols;
  // Table names come from the fixed table list, never from a document.
  auto rows = tx.Query("PRAGMA table_info(" + table + ")");
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> cols;
  for (const auto& row : *rows) {
    const Value* name = row.Find("name");
    if (name && name->IsText()) cols.push_back(name->AsText());
  }
  tables_.emplace_back(table, std::move(cols));
  return &tables_.back().second;
}

base::Result<int64_t> insertRow(database::Tx& tx, ColumnCache& cache, const std::string& table, const Map& row,
                                const Map& forced) {
  auto cols = cache.tableColumns(tx, table);
  if (!cols) return base::Fail(cols.error());
  std::string names, marks;
  database::Params params;
  for (const auto& col : **cols) {
    if (col == "id") continue;
    const Value* v = nullptr;
    if (auto f = forced.find(col); f != forced.end()) {
      v = &f->second;
    } else if (auto r = row.find(col); r != row.end()) {
      v = &r->second;
    } else {
      continue;
    }
    if (!names.empty()) {
      names += ",";
      marks += ",";
    }
    names += quoteIdent(col);
    marks += "?";
    params.push_back(databaseValue(*v));
  }
  if (params.empty()) return base::Fail("no importable columns");
  auto res = tx.Exec("INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ")", params);
  if (!res) return base::Fail(res.error());
  return res->last_insert_id;
}

base::Result<int64_t> importEntry(database::Tx& tx, ColumnCache& cache, const Entry& e, const Value& tournamentID) {
  // The uuid is stored trimmed, as it is looked up, so a second import finds it.
  std::string uuid = uuidText(e.Match);
  auto matchID = insertRow(tx, cache, "matches", e.Match, Map{{"tournament_id", tournamentID}, {"match_uuid", uuid}});
  if (!matchID) return base::Fail(matchID.error());
  std::map<int64_t, int64_t> players;  // document id -> new id
  for (const auto& p : e.Players) {
    const Map* player = p.IfMap();
    if (!player) continue;
    auto newID = insertRow(tx, cache, "match_players", *player, Map{{"match_id", *matchID}});
    if (!newID) return base::Fail(newID.error());
    if (auto id = base::ParseInt64(base::textOrEmpty(base::member(*player, "id")))) players[*id] = *newID;
  }
  for (const auto& table : MatchTables()) {
    const base::List* rows = base::member(e.Tables, table).IfList();
    if (!rows) continue;
    bool playerTable = IsPlayerTable(table);
    for (const auto& r : *rows) {
      const Map* row = r.IfMap();
      if (!row) continue;
      Map forced{{"match_id", *matchID}};
      if (playerTable) {
        auto docID = base::ParseInt64(base::textOrEmpty(base::member(*row, "match_player_id")));
        auto it = docID ? players.find(*docID) : players.end();
        if (it == players.end()) continue;  // Extract refuses such documents
        forced["match_player_id"] = it->second;
      }
      if (auto id = insertRow(tx, cache, table, *row, forced); !id) return base::Fail(id.error());
    }
  }
  return *matchID;
}

namespace {

Value skippedMatch(const std::string& uuid, const Entry& e, std::string_view reason) {
  return Map{{"match_uuid", uuid}, {"map", base::member(e.Match, "map")}, {"reason", std::string(reason)}};
}

}  // namespace

namespace {

// Hands every entry of one source to a step, in document order; the step's error ends
// the walk.
using EntryStep = std::function<base::Status(const Entry&)>;
using EntrySource = std::function<base::Status(const EntryStep&)>;

EntrySource fromList(const std::vector<Entry>& entries) {
  return [&entries](const EntryStep& step) -> base::Status {
    for (const auto& e : entries)
      if (auto st = step(e); !st) return st;
    return {};
  };
}

EntrySource fromText(std::string_view text, size_t maxCost) {
  return [text, maxCost](const EntryStep& step) {
    return ForEachEntry(text, [&](Entry&& e) { return step(e); }, maxCost);
  };
}

base::Result<ImportResult> importMatches(const base::Context& ctx, database::DB& db, const EntrySource& source) {
  ImportResult result;
  auto st = db.WithTx(ctx, [&](database::Tx& tx) -> base::Status {
    result = {};
    ColumnCache cache;
    return source([&](const Entry& e) -> base::Status {
      std::string uuid = uuidText(e.Match);
      auto found = tx.Query("SELECT id FROM matches WHERE match_uuid=?", uuid);
      if (!found) return base::Fail(found.error());
      if (!found->empty()) {
        result.skipped.push_back(skippedMatch(uuid, e, kAlreadyExists));
        return {};
      }
      if (auto id = importEntry(tx, cache, e, Value()); !id) return base::Fail(id.error());
      ++result.imported;
      return {};
    });
  });
  if (!st) return base::Fail(st.error());
  return result;
}

base::Result<ImportResult> importTournament(const base::Context& ctx, database::DB& db, const EntrySource& source,
                                            const CreateTournamentFunc& create) {
  ImportResult result;
  auto st = db.WithTx(ctx, [&](database::Tx& tx) -> base::Status {
    result = {};
    auto tid = create(tx);
    if (!tid) return base::Fail(tid.error());
    if (*tid <= 0) return base::Fail("大会の作成に失敗しました");
    result.tournamentID = *tid;
    ColumnCache cache;
    return source([&](const Entry& e) -> base::Status {
      std::string uuid = uuidText(e.Match);
      auto found = tx.Query("SELECT id,tournament_id FROM matches WHERE match_uuid=?", uuid);
      if (!found) return base::Fail(found.error());
      if (found->empty()) {
        if (auto id = importEntry(tx, cache, e, Value(*tid)); !id) return base::Fail(id.error());
        ++result.imported;
        return {};
      }
      const auto& row = (*found)[0];
      if (!row[1].IsNull()) {
        result.skipped.push_back(skippedMatch(uuid, e, kInOtherTournament));
        return {};
      }
      auto upd = tx.Exec("UPDATE matches SET tournament_id=? WHERE id=? AND tournament_id IS NULL", *tid, row[0]);
      if (!upd) return base::Fail(upd.error());
      ++result.attached;
      return {};
    });
  });
  if (!st) return base::Fail(st.error());
  return result;
}

}  // namespace

base::Result<ImportResult> Import(const base::Context& ctx, database::DB& db, const std::vector<Entry>& entries) {
  return importMatches(ctx, db, fromList(entries));
}

base::Result<ImportResult> ImportText(const base::Context& ctx, database::DB& db, std::string_view text,
                                      size_t maxCost) {
  return importMatches(ctx, db, fromText(text, maxCost));
}

base::Result<ImportResult> ImportTournament(const base::Context& ctx, database::DB& db,
                                            const std::vector<Entry>& entries, const CreateTournamentFunc& create) {
  return importTournament(ctx, db, fromList(entries), create);
}

base::Result<ImportResult> ImportTournamentText(const base::Context& ctx, database::DB& db, std::string_view text,
                                                const CreateTournamentFunc& create, size_t maxCost) {
  return importTournament(ctx, db, fromText(text, maxCost), create);
}

}  // namespace velmora::migration
