/*
 * Packs checked match entries into byte strings and later replays those bytes as inserts in an
 * open transaction. Add and Insert are the two halves of one unlabelled format: the match row, a
 * player count, each player's document id and row, then for each table a group byte, a row count
 * and the rows, closed by an end byte. Whatever one side writes, the other must read in the same
 * order and width. Rows refer by number to key shapes and rare values held in PackedEntries, so a
 * Match can be read only with the object that packed it.
 */
#include "migration/packed.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/convert.h"
#include "base/json.h"
#include "base/strings.h"
#include "database/database.h"

namespace velmora::migration {

namespace {

using base::Map;
using base::Value;

// How one value is kept: a tag byte, then its bytes.
enum Tag : uint8_t { kNull, kInt, kFloat, kText, kOther };

// A player row without a document id, or a player-table row without a player.
constexpr int64_t kNoID = std::numeric_limits<int64_t>::min();
// Read from the same position as a table's group byte, so no group may reach 255.
constexpr uint8_t kEndOfEntry = 0xFF;

std::string quoteIdent(std::string_view name) { return "\"" + base::ReplaceAll(name, "\"", "\"\"") + "\""; }

// These numbers must agree with kMatchRow, kPlayerRow and kFirstTable; group 2 is the first name
// in MatchTables().
std::string tableOf(uint8_t group) {
  if (group == 0) return "matches";
  if (group == 1) return "match_players";
  return MatchTables()[group - 2];
}

// Reads what PackedEntries wrote, in the same order.
class Reader {
 public:
  // Only a pointer is kept, so the buffer must outlive the reader.
  explicit Reader(const std::string& buffer) : data_(buffer.data()) {}
  template <typename T>
  T get() {
    T v;
    // Copied rather than cast, because one-byte tags leave later values at unaligned positions.
    std::memcpy(&v, data_ + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  std::string_view text(uint32_t n) {
    std::string_view s(data_ + at_, n);
    at_ += n;
    return s;
  }

 private:
  const char* data_;
  size_t at_ = 0;
};

}  // namespace

std::optional<int64_t> documentInteger(const Value& v) {
  switch (v.type()) {
    case Value::Type::Number:
      return base::ParseInt64(v.AsNumber().text);
    case Value::Type::Int:
      return v.AsInt();
    case Value::Type::Uint:
      // A larger unsigned value has no signed 64-bit form, so it counts as no integer instead of
      // wrapping to a negative id.
      if (v.AsUint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(v.AsUint());
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The type of the argument sets how many bytes are written, in the host's byte order. Sizes are
// therefore cast to uint32_t before the call, to match the reader's get<uint32_t>.
template <typename T>
void PackedEntries::put(T v) {
  buffer_.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void PackedEntries::putValue(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      put(kNull);
      return;
    case Value::Type::Bool:
      put(kInt);
      put(int64_t{v.AsBool() ? 1 : 0});
      return;
    case Value::Type::Int:
      put(kInt);
      put(v.AsInt());
      return;
    case Value::Type::Double:
      put(kFloat);
      put(v.AsDouble());
      return;
    case Value::Type::Number: {
      const std::string& text = v.AsNumber().text;
      // The integer reading is tried first so whole numbers stay exact: "5" is kept as an integer,
      // "1.0" as a float, and a text that neither parser accepts keeps its spelling.
      if (auto i = base::ParseInt64(text)) {
        put(kInt);
        put(*i);
      } else if (auto d = base::ParseDouble(text)) {
        put(kFloat);
        put(*d);
      } else {
        put(kText);
        put(static_cast<uint32_t>(text.size()));
        buffer_ += text;
      }
      return;
    }
    case Value::Type::Text:
    case Value::Type::List:
    case Value::Type::Map: {
      // Stays empty for a text value, whose own string is used below; only lists and maps are
      // turned into JSON.
      std::string json = v.IsText() ? std::string() : base::WriteJSON(v);
      const std::string& text = v.IsText() ? v.AsText() : json;
      put(kText);
      put(static_cast<uint32_t>(text.size()));
      buffer_ += text;
      return;
    }
    default:
      // The value itself goes into others_ and the bytes hold just its index there.
      put(kOther);
      put(static_cast<uint32_t>(others_.size()));
      others_.push_back(v);
      return;
  }
}

// Returns the number of the row's key list, adding it when new. The group's last shape is compared
// first, so a run of rows with the same keys never builds the joined lookup key.
uint32_t PackedEntries::shapeOf(uint8_t group, const Map& row) {
  if (lastShape_.size() <= group) lastShape_.resize(group + 1, UINT32_MAX);
  auto same = [&row](const std::vector<std::string>& keys) {
    if (keys.size() != row.size()) return false;
    size_t i = 0;
    for (const auto& [key, _] : row)
      if (keys[i++] != key) return false;
    return true;
  };
  uint32_t last = lastShape_[group];
  if (last != UINT32_MAX && same(shapes_[last])) return last;
  // Each key is preceded by its length so different lists cannot join to the same text: "ab","c"
  // and "a","bc" would otherwise both give "abc". The leading group byte keeps equal key lists of
  // two tables apart.
  std::string joined(1, static_cast<char>(group));
  for (const auto& [key, _] : row) {
    uint32_t n = static_cast<uint32_t>(key.size());
    joined.append(reinterpret_cast<const char*>(&n), sizeof n);
    joined += key;
  }
  // A new shape gets the current size of shapes_ as its number, which is the index the
  // emplace_back below fills.
  auto [it, fresh] = byKeys_.try_emplace(std::move(joined), static_cast<uint32_t>(shapes_.size()));
  if (fresh) {
    std::vector<std::string>& keys = shapes_.emplace_back();
    keys.reserve(row.size());
    for (const auto& [key, _] : row) keys.push_back(key);
  }
  lastShape_[group] = it->second;
  return it->second;
}

// No value count is written; the reader takes it from the shape, so the values must follow in key
// order.
void PackedEntries::addRow(uint8_t group, const Map& row) {
  put(shapeOf(group, row));
  for (const auto& [_, v] : row) putValue(v);
}

void PackedEntries::Add(const Entry& e) {
  Match m;
  const std::string* uuid = base::member(e.Match, "match_uuid").IfText();
  m.uuid = uuid ? base::TrimSpace(*uuid) : std::string();
  m.map = base::member(e.Match, "map");
  buffer_.clear();
  addRow(kMatchRow, e.Match);
  // The count precedes the rows, so it is taken in a first pass with the same map test as the loop
  // below. A list of map, null, map writes 2 and then two rows.
  uint32_t players = 0;
  for (const auto& p : e.Players) players += p.IsMap() ? 1 : 0;
  put(players);
  for (const auto& p : e.Players) {
    const Map* player = p.IfMap();
    if (!player) continue;
    // A player without an integer id is still packed, but no table row can be linked to it.
    put(documentInteger(base::member(*player, "id")).value_or(kNoID));
    addRow(kPlayerRow, *player);
  }
  const auto& tables = MatchTables();
  for (size_t t = 0; t < tables.size(); ++t) {
    const base::List* rows = base::member(e.Tables, tables[t]).IfList();
    // A missing table writes nothing at all, while an empty list writes its group and a count of
    // 0.
    if (!rows) continue;
    bool playerTable = IsPlayerTable(tables[t]);
    uint32_t count = 0;
    for (const auto& r : *rows) count += r.IsMap() ? 1 : 0;
    put(static_cast<uint8_t>(kFirstTable + t));
    put(count);
    for (const auto& r : *rows) {
      const Map* row = r.IfMap();
      if (!row) continue;
      // The reader makes the same IsPlayerTable decision to know whether these eight bytes are
      // present.
      if (playerTable) put(documentInteger(base::member(*row, "match_player_id")).value_or(kNoID));
      addRow(static_cast<uint8_t>(kFirstTable + t), *row);
    }
  }
  put(kEndOfEntry);
  m.rows = buffer_;  // a copy of exactly its size
  matches_.push_back(std::move(m));
}

// Each table is asked for its columns once. The returned pointer stays valid as the cache grows,
// since unordered_map does not move its elements.
base::Result<const std::vector<std::string>*> PackedInserter::columns(const std::string& table) {
  if (auto it = columns_.find(table); it != columns_.end()) return &it->second;
  // Table names come from the fixed table list, never from a document.
  auto rows = tx_.Query("PRAGMA table_info(" + table + ")");
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> cols;
  for (const auto& row : *rows) {
    const Value* name = row.Find("name");
    if (name && name->IsText()) cols.push_back(name->AsText());
  }
  return &columns_.emplace(table, std::move(cols)).first->second;
}

base::Result<const PackedInserter::Plan*> PackedInserter::plan(uint8_t group, uint32_t shape) {
  // Both numbers fit without overlap: group 3 with shape 5 gives 12884901893.
  uint64_t key = (uint64_t{group} << 32) | shape;
  if (auto it = plans_.find(key); it != plans_.end()) return &it->second;
  const std::string table = tableOf(group);
  auto cols = columns(table);
  if (!cols) return base::Fail(cols.error());
  const bool playerTable = group >= PackedEntries::kFirstTable && IsPlayerTable(table);
  // Names the columns whose value comes from the import. They are tested before the row's keys, so
  // a document's own match_id is never used, and the column is filled even when the row lacks that
  // key.
  auto forced = [&](const std::string& col) -> std::optional<Source> {
    if (group == PackedEntries::kMatchRow) {
      if (col == "tournament_id") return Source::TournamentID;
      if (col == "match_uuid") return Source::UUID;
      return std::nullopt;
    }
    if (col == "match_id") return Source::MatchID;
    if (playerTable && col == "match_player_id") return Source::PlayerID;
    return std::nullopt;
  };
  const std::vector<std::string>& keys = packed_.shapes_[shape];
  Plan p;
  std::string names, marks;
  // Walks the table's columns, not the row's keys: unknown keys drop out, and columns the row
  // lacks are left to the table's default. With columns id, match_id, kills and keys kills, note,
  // the insert names match_id and kills, taking the match's new id and cell 0.
  for (const auto& col : **cols) {
    if (col == "id") continue;
    Param param{Source::Cell, 0};
    if (auto f = forced(col)) {
      param.source = *f;
    } else {
      auto at = std::find(keys.begin(), keys.end(), col);
      if (at == keys.end()) continue;
      param.cell = static_cast<uint32_t>(at - keys.begin());
    }
    if (!names.empty()) {
      names += ",";
      marks += ",";
    }
    // Name, mark and parameter are added together, because values are bound by position.
    names += quoteIdent(col);
    marks += "?";
    p.params.push_back(param);
  }
  p.sql = "INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ")";
  return &plans_.emplace(key, std::move(p)).first->second;
}

// Stops at the first error, leaving rows already inserted to the caller's transaction. The row
// lambda sees matchID and playerID by reference, so each must be set before a row that needs it.
base::Result<int64_t> PackedInserter::Insert(const PackedEntries::Match& m, const Value& tournamentID) {
  Reader in(m.rows);
  int64_t matchID = 0, playerID = 0;
  // One row: its values read, then inserted with the plan of its group and shape.
  auto row = [&](uint8_t group, bool write) -> base::Result<int64_t> {
    uint32_t shape = in.get<uint32_t>();
    cells_.clear();
    for (size_t i = 0; i < packed_.shapes_[shape].size(); ++i) {
      switch (in.get<uint8_t>()) {
        case kInt:
          cells_.emplace_back(in.get<int64_t>());
          break;
        case kFloat:
          cells_.emplace_back(in.get<double>());
          break;
        case kText:
          cells_.emplace_back(std::string(in.text(in.get<uint32_t>())));
          break;
        case kOther:
          cells_.push_back(packed_.others_[in.get<uint32_t>()]);
          break;
        // A null has no bytes after its tag.
        default:
          cells_.emplace_back();
          break;
      }
    }
    // Checked only after the cells are read, so a skipped row still moves the reader to the next
    // one.
    if (!write) return 0;
    auto p = plan(group, shape);
    if (!p) return base::Fail(p.error());
    if ((*p)->params.empty()) return base::Fail("no importable columns");
    database::Params params;
    params.reserve((*p)->params.size());
    for (const Param& param : (*p)->params) {
      switch (param.source) {
        case Source::Cell:
          // Moving is fine because a cell feeds at most one column and cells_ is refilled for the
          // next row.
          params.push_back(std::move(cells_[param.cell]));
          break;
        case Source::MatchID:
          params.emplace_back(matchID);
          break;
        case Source::PlayerID:
          params.emplace_back(playerID);
          break;
        case Source::TournamentID:
          params.push_back(tournamentID);
          break;
        case Source::UUID:
          params.emplace_back(m.uuid);
          break;
      }
    }
    auto res = tx_.Exec((*p)->sql, params);
    if (!res) return base::Fail(res.error());
    return res->last_insert_id;
  };

  auto inserted = row(PackedEntries::kMatchRow, true);
  if (!inserted) return base::Fail(inserted.error());
  matchID = *inserted;
  std::unordered_map<int64_t, int64_t> players;  // document id -> new id
  for (uint32_t n = in.get<uint32_t>(); n > 0; --n) {
    int64_t docID = in.get<int64_t>();
    auto id = row(PackedEntries::kPlayerRow, true);
    if (!id) return base::Fail(id.error());
    // If two players share a document id, the later one takes over the mapping.
    if (docID != kNoID) players[docID] = *id;
  }
  for (uint8_t group = in.get<uint8_t>(); group != kEndOfEntry; group = in.get<uint8_t>()) {
    const bool playerTable = IsPlayerTable(tableOf(group));
    for (uint32_t n = in.get<uint32_t>(); n > 0; --n) {
      bool write = true;
      if (playerTable) {
        // The id is read even when no player matches. kNoID is never put in the map, so a row
        // without a player id is skipped too.
        auto it = players.find(in.get<int64_t>());
        write = it != players.end();  // the checks refuse a row without its player
        if (write) playerID = it->second;
      }
      if (auto id = row(group, write); !id) return base::Fail(id.error());
    }
  }
  return matchID;
}

}  // namespace velmora::migration
