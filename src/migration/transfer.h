// Match transfer documents: finished matches with every row the database holds for
// them, carried between installations as one JSON file.
//
//   Export          builds a document from match ids inside one read-only transaction.
//   Extract         checks an uploaded document whole (every limit and column rule)
//                   before anything is written and returns its entries.
//   CheckText       the same checks on a document's text, read once by a streaming
//                   parser, keeping the checked entries compactly for their insert.
//   Import          inserts checked entries as new matches of no tournament, in one
//                   write transaction; matches whose uuid already exists are skipped.
//   ImportTournament  the same into a tournament that its creation step inserts in the
//                   same transaction; existing matches without a tournament are attached.
//   WriteJSONNew    writes a document to a new file at an operator-given path, never
//                   replacing a file, folder or link that is already there.
//
// Every failure is an error whose text is shown to the operator as it stands. The
// package knows nothing of HTTP and keeps no state besides its fixed tables.
//
// Threading: no locks; each call may run on any thread and shares only the database
// and the file system with other calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/value.h"

namespace velmora::database {
class DB;
class Tx;
}  // namespace velmora::database

namespace velmora::migration {

inline constexpr std::string_view kMatchesFormat = "velmora_matches";
inline constexpr std::string_view kTournamentFormat = "velmora_tournament";
inline constexpr int64_t kVersion = 1;

// Document limits; a value equal to the limit passes.
inline constexpr size_t kMaxMatches = 250;
inline constexpr size_t kMaxPlayersPerMatch = 500;
inline constexpr size_t kMaxRowsPerTable = 100000;
inline constexpr size_t kMaxChildRows = 250000;
inline constexpr size_t kMaxColumnName = 128;

// The per-match tables in their fixed order (export queries, checks, inserts).
const std::vector<std::string>& MatchTables();
// Whether the table's rows point at a player through match_player_id.
bool IsPlayerTable(std::string_view table);

// One match: its matches row (without id and tournament_id on export), its players
// (each with the exporting installation's id) and its per-match tables by name.
struct Entry {
  base::Map Match;
  base::List Players;
  base::Map Tables;
};

struct Document {
  std::string Format = std::string(kMatchesFormat);
  int64_t Version = kVersion;
  std::string ExportedAt;  // local wall-clock time, "2006-01-02T15:04:05"
  std::vector<Entry> Matches;
};

// The entry as a JSON value: {"match", "match_players", "tables"} (that order is also
// the order of sorted keys).
base::Value EntryValue(const Entry& e);
// The document as compact JSON with its members in order (format, version,
// exported_at, matches). escape_html chooses whether <, > and & are escaped.
std::string DocumentJSON(const Document& d, bool escape_html, bool final_newline);
// The local wall-clock time of an export: year-month-day "T" hours:minutes:seconds.
std::string ExportTime();

// True for the match that the recorder holds; such a match is never exported.
using ProtectsFunc = std::function<bool(int64_t)>;

// Builds the document of the given matches in the order of the ids (repeats dropped).
// Texts: "match_ids を指定してください", "一度にエクスポートできるのは250件までです",
// "match_ids は正の整数で指定してください", "進行中または保存処理中のマッチはエクスポート
// できません: [id]", "未終了のマッチはエクスポートできません: [id]", "マッチが見つかりません";
// database errors pass through.
inline constexpr std::string_view kNoMatchFound = "マッチが見つかりません";
base::Result<Document> Export(const base::Context& ctx, database::DB& db, const std::vector<int64_t>& ids,
                              const ProtectsFunc& protects);
// One match's entry inside an open transaction; found is false when the id has no row.
base::Status exportEntry(database::Tx& tx, int64_t id, Entry& out, bool& found);

// The same document written into w while its rows are read, in one read transaction,
// without building it as values: the bytes DocumentJSON gives for Export's document
// with w's options. The same checks and texts as Export; returns the number of
// matches written. After an error w holds a partial text to be thrown away.
base::Result<size_t> WriteDocument(const base::Context& ctx, database::DB& db, const std::vector<int64_t>& ids,
                                   const ProtectsFunc& protects, base::JsonWriter& w);
// The "matches" array of that document alone, with the same checks and texts.
base::Result<size_t> WriteMatches(const base::Context& ctx, database::DB& db, const std::vector<int64_t>& ids,
                                  const ProtectsFunc& protects, base::JsonWriter& w);
// The entries of the given ids as one JSON array written into w inside an open
// transaction (ids missing from the database left out, an unfinished match an error);
// returns the number written.
base::Result<size_t> WriteEntries(database::Tx& tx, const std::vector<int64_t>& ids, base::JsonWriter& w);

// Checks an uploaded document (numbers kept as written) whole and returns its entries
// in document order. Faults read "インポートデータが不正です (path): message".
base::Result<std::vector<Entry>> Extract(const base::Map& doc);

class PackedEntries;  // packed.h

// An uploaded document read from its text by a streaming parser: its top-level
// members (the entries' array left as an empty list), the first check that failed,
// worded and ordered as Extract words and orders them, and, when none failed, the
// entries kept for their insert. The entries are checked one by one as they are read
// and kept packed (each row's values as the database takes them, without the keys,
// quotes and separators the text repeats), so a large document is never held whole as
// values and is read only once.
struct CheckedText {
  base::Map Members;
  size_t Entries = 0;
  std::optional<base::Error> Fault;
  std::shared_ptr<const PackedEntries> Packed;  // null when Fault is set
};
// Fails when the text is not one JSON object, or when the values built at a time (the
// document's own members and one entry) would take more memory than the limit allows
// (the parser's errors). A list inside an entry is built up to one item past the
// longest list a valid document holds (kMaxRowsPerTable), so a table that is too long
// is refused for its length whatever its length.
base::Result<CheckedText> CheckText(std::string_view text, const base::CostLimit& limit = {});

// The checks of Extract, in its order: the document's own members given the number of
// entries, and one entry at a time (the checker remembers the uuids and rows so far).
base::Status checkDocumentTop(const base::Map& doc, size_t count);
class EntryChecker {
 public:
  base::Status check(size_t index, const base::Value& entry);

 private:
  std::set<std::string, std::less<>> uuids_;
  size_t childRows_ = 0;
};
// A checked entry value as an Entry, its parts moved.
Entry entryFrom(base::Value&& entry);

// A match that was not inserted: {"match_uuid", "map", "reason"}.
struct ImportResult {
  int64_t imported = 0;
  int64_t attached = 0;  // ImportTournament only
  int64_t tournamentID = 0;  // ImportTournament only
  base::List skipped;  // present (empty) when nothing was skipped
};

inline constexpr std::string_view kAlreadyExists = "既に存在するマッチです";
inline constexpr std::string_view kInOtherTournament = "既存の大会に所属済み";

// All entries in one write transaction; any error rolls the whole import back. Each
// row is inserted into the real columns of its table only (never "id"); a row with
// none fails with "no importable columns".
base::Result<ImportResult> Import(const base::Context& ctx, database::DB& db, const std::vector<Entry>& entries);
// The same for the entries that CheckText kept; a checked text with a fault is refused
// with its fault.
base::Result<ImportResult> ImportText(const base::Context& ctx, database::DB& db, const CheckedText& checked);

// create runs first inside the transaction and returns the new tournament's id.
using CreateTournamentFunc = std::function<base::Result<int64_t>(database::Tx&)>;
base::Result<ImportResult> ImportTournament(const base::Context& ctx, database::DB& db,
                                            const std::vector<Entry>& entries, const CreateTournamentFunc& create);
base::Result<ImportResult> ImportTournamentText(const base::Context& ctx, database::DB& db,
                                                const CheckedText& checked, const CreateTournamentFunc& create);

// Writes the JSON text (already encoded, final line break included) to a new file.
// The path is trimmed, made absolute and cleaned, ".json" appended unless its
// extension already is (any case). Texts: "保存先パスが指定されていません",
// "保存先フォルダが存在しません: <folder>", "同名のファイルが既に存在します。別の名前を
// 指定してください". A temporary file left behind after a successful save is logged as a
// warning and the save still succeeds. Returns the final path.
inline constexpr std::string_view kNoSavePath = "保存先パスが指定されていません";
inline constexpr std::string_view kFileExists = "同名のファイルが既に存在します。別の名前を指定してください";
base::Result<std::string> WriteJSONNew(std::string_view path, std::string_view json,
                                       const base::LoggerPtr& logger = nullptr);

}  // namespace velmora::migration
