// PackedEntries: the checked entries of one import, kept for their insert in a compact
// form instead of as loose values.
//
// Each row is kept as the values the database takes for it (a number written as an
// integer is an integer, another number a float, a boolean 1 or 0, a list or object its
// JSON text, a text or null as it is), packed one after the other into its entry's
// buffer of exactly the size it needs; the row's keys are kept once per shape (the same keys in the same order), which rows of
// one table share. What the document repeats in every row (its keys, quotes and
// separators) is not kept, so the entries take less memory than the document's text.
//
// Insert walks the entries in document order and writes each one with prepared insert
// texts built once per table and shape: only real columns of the table (never "id"),
// the match's id (and, for the player tables, the new player's id) in place of the
// document's.
//
// Threading: one import at a time per object; nothing is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "migration/transfer.h"

namespace velmora::database {
class Tx;
}

namespace velmora::migration {

// A document number whose text is a base-10 signed 64-bit integer (so 1.0 and 1e3 are
// not), or an integer value.
std::optional<int64_t> documentInteger(const base::Value& v);

class PackedEntries {
 public:
  // Keeps a checked entry (Extract's or EntryChecker's checks passed).
  void Add(const Entry& e);

  // The match of one entry: its trimmed uuid, its map text and its packed rows.
  struct Match {
    std::string uuid;
    base::Value map;
    std::string rows;
  };
  const std::vector<Match>& Matches() const { return matches_; }

 private:
  friend class PackedInserter;

  // The row groups of an entry, in insert order: the match, the players, then the
  // per-match tables in their fixed order.
  static constexpr uint8_t kMatchRow = 0;
  static constexpr uint8_t kPlayerRow = 1;
  static constexpr uint8_t kFirstTable = 2;  // + index in MatchTables()

  uint32_t shapeOf(uint8_t group, const base::Map& row);
  void addRow(uint8_t group, const base::Map& row);
  void putValue(const base::Value& v);
  template <typename T>
  void put(T v);

  std::string buffer_;  // the entry being packed; its room is used again for the next
  std::vector<Match> matches_;
  std::vector<std::vector<std::string>> shapes_;    // keys of each shape
  std::vector<uint32_t> lastShape_;                 // per group: the shape used last
  std::unordered_map<std::string, uint32_t> byKeys_;  // group and joined keys -> shape
  std::vector<base::Value> others_;                 // values of rare kinds (times, bytes)
};

// Inserts packed entries inside one open transaction.
class PackedInserter {
 public:
  PackedInserter(database::Tx& tx, const PackedEntries& packed) : tx_(tx), packed_(packed) {}

  // One match with its players and tables; tournamentID null for no tournament.
  // Returns the new match's id.
  base::Result<int64_t> Insert(const PackedEntries::Match& m, const base::Value& tournamentID);

 private:
  enum class Source : uint8_t { Cell, MatchID, PlayerID, TournamentID, UUID };
  struct Param {
    Source source;
    uint32_t cell;  // for Source::Cell
  };
  struct Plan {
    std::string sql;
    std::vector<Param> params;
  };
  base::Result<const Plan*> plan(uint8_t group, uint32_t shape);
  base::Result<const std::vector<std::string>*> columns(const std::string& table);

  database::Tx& tx_;
  const PackedEntries& packed_;
  std::unordered_map<uint64_t, Plan> plans_;  // group << 32 | shape
  std::unordered_map<std::string, std::vector<std::string>> columns_;
  std::vector<base::Value> cells_;  // the current row's values, reused
};

}  // namespace velmora::migration
