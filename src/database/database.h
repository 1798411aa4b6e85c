// DB: the one handle to the program's SQLite database file.
//
// A DB owns a pool of at most 5 connections to one file. Every connection, when it is
// opened, runs "busy_timeout(5000)", "foreign_keys(1)", "journal_mode(WAL)" and
// "synchronous(NORMAL)", in that order. Open() brings a new or older file to schema
// version 1 (see schema.h).
//
// Statements take positional parameters only ("?"), given either as a Params list or
// as plain C++ values:
//
//   auto res = db->Exec(ctx, "UPDATE matches SET end_state = ? WHERE id = ?", "Interrupted", id);
//   auto row = db->QueryRow(ctx, "SELECT map, start_timestamp FROM matches WHERE id = ?", id);
//   if (!row && row.error().Is(database::ErrNoRows)) { ... }
//   std::string map; int64_t start;
//   if (auto st = row->Scan(map, start); !st) { ... }
//
//   auto st = db->WithTx(ctx, [&](database::Tx& tx) -> base::Status {
//     auto r = tx.Exec("INSERT INTO matches (match_uuid, map, start_timestamp) VALUES (?, ?, ?)",
//                      uuid, map, start);
//     if (!r) return base::Fail(r.error());
//     return {};
//   });
//
// Column values come back as base::Value: INTEGER as Int, REAL as Double, TEXT as Text,
// BLOB as Bytes, NULL as Null; a TEXT value of a column declared DATE, DATETIME or
// TIMESTAMP that reads as a date and time is a Time (UTC when the text has no offset).
//
// Threading: a DB may be used by any number of threads at once; at most 5 statements
// or transactions hold a connection at a time and further callers wait for one (or
// for their context to end). A Tx belongs to the function it is handed to and must not
// outlive that call. After Close() every call fails with ErrClosed.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"

namespace velmora::database {

// ---------------------------------------------------------------------------
// Errors.
//
// Every error that SQLite reports carries a kind for its primary result code and
// SQLite's own message as its text (for example "database is locked", "UNIQUE
// constraint failed: matches.match_uuid", "Recording context is immutable").

// SQLITE_BUSY, including its extended codes: another connection holds the lock.
extern const base::ErrorKind& ErrBusy;
// SQLITE_CONSTRAINT: unique keys, foreign keys, NOT NULL, and RAISE(ABORT) of triggers.
extern const base::ErrorKind& ErrConstraint;
// A QueryRow whose query returned no row.
inline const base::ErrorKind ErrNoRows{"sql: no rows in result set"};
// Any call on a DB after Close().
inline const base::ErrorKind ErrClosed{"database is closed"};

// The primary SQLite result code of the first SQLite error in err's chain, if any.
std::optional<int> SQLiteCode(const base::Error& err);
// Whether the first SQLite error in err's chain is a busy error.
bool IsBusy(const base::Error& err);
// The error SQLite's result code `code` gives, with `text` as its message. For
// callers' tests of their error paths (e.g. a busy error for a retry loop).
base::Error SQLiteError(int code, std::string text);

// ---------------------------------------------------------------------------
// Rows.

struct Column {
  std::string name;       // column name or alias
  std::string decl_type;  // declared type as written in the schema ("" for expressions)
};
using Columns = std::vector<Column>;
using Params = std::vector<base::Value>;

class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const Columns> columns, std::vector<base::Value> values);

  size_t size() const { return values_.size(); }
  const base::Value& operator[](size_t i) const { return values_[i]; }
  // The value of the first column with that name (or alias); nullptr when none.
  const base::Value* Find(std::string_view name) const;
  const Columns& columns() const;
  const std::vector<base::Value>& values() const { return values_; }
  std::vector<base::Value>& values() { return values_; }

  // Reads the columns, in order, into the destinations; their number must match the
  // row's. Destinations: int64_t, int, double, bool, std::string, base::Bytes,
  // base::Time, base::TimePoint, base::Value, and std::optional of any of these (NULL
  // gives nullopt; NULL into a plain destination is an error, except Value).
  template <typename... T>
  base::Status Scan(T&... out) const {
    if (sizeof...(T) != values_.size()) return ScanCountError(sizeof...(T));
    size_t i = 0;
    base::Status st;
    ((st = st ? ScanAt(i++, out) : st), ...);
    return st;
  }

 private:
  base::Status ScanCountError(size_t wanted) const;
  template <typename T>
  base::Status ScanAt(size_t i, std::optional<T>& out) const {
    if (values_[i].IsNull()) {
      out.reset();
      return {};
    }
    T v{};
    auto st = ScanAt(i, v);
    if (st) out = std::move(v);
    return st;
  }
  base::Status ScanAt(size_t i, int64_t& out) const;
  base::Status ScanAt(size_t i, int& out) const;
  base::Status ScanAt(size_t i, double& out) const;
  base::Status ScanAt(size_t i, bool& out) const;
  base::Status ScanAt(size_t i, std::string& out) const;
  base::Status ScanAt(size_t i, base::Bytes& out) const;
  base::Status ScanAt(size_t i, base::Time& out) const;
  base::Status ScanAt(size_t i, base::TimePoint& out) const;
  base::Status ScanAt(size_t i, base::Value& out) const;

  std::shared_ptr<const Columns> columns_;
  std::vector<base::Value> values_;
};

// Every row of a query, read to the end.
class Rows {
 public:
  Rows() = default;
  Rows(std::shared_ptr<const Columns> columns, std::vector<Row> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  const Columns& columns() const;
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Row& operator[](size_t i) const { return rows_[i]; }
  std::vector<Row>::const_iterator begin() const { return rows_.begin(); }
  std::vector<Row>::const_iterator end() const { return rows_.end(); }
  std::vector<Row>& rows() { return rows_; }

 private:
  std::shared_ptr<const Columns> columns_;
  std::vector<Row> rows_;
};

struct ExecResult {
  int64_t last_insert_id = 0;  // rowid of the last inserted row on this connection
  int64_t rows_affected = 0;   // rows changed by the (last) statement
};

// Called for each row while the query runs; an error ends the query with that error.
using RowFunc = std::function<base::Status(const Row&)>;

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// One C++ value as a statement parameter.
template <typename T>
base::Value ToParam(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (IsOptional<D>::value) {
    return v ? ToParam(*v) : base::Value();
  } else if constexpr (std::is_same_v<D, base::TimePoint>) {
    return base::Value(base::Time{v, true});
  } else {
    return base::Value(std::forward<T>(v));
  }
}

// Plain values, not a ready Params list (which the non-template overloads take).
template <typename... A>
concept LooseArgs = (!std::same_as<std::remove_cvref_t<A>, Params> && ...);
}  // namespace detail

struct Conn;  // one pooled connection; defined in database.cpp

// A transaction, handed to the function given to WithTx, WithReadTx or WithTxRetry.
// Its statements run under the context given to that call.
class Tx {
 public:
  base::Result<ExecResult> Exec(std::string_view sql, const Params& params = {});
  base::Result<Rows> Query(std::string_view sql, const Params& params = {});
  // The first row; ErrNoRows when the query returned none.
  base::Result<Row> QueryRow(std::string_view sql, const Params& params = {});
  base::Status ForEach(std::string_view sql, const Params& params, const RowFunc& fn);

  template <typename... A>
    requires detail::LooseArgs<A...>
  base::Result<ExecResult> Exec(std::string_view sql, A&&... args) {
    return Exec(sql, Params{detail::ToParam(std::forward<A>(args))...});
  }
  template <typename... A>
    requires detail::LooseArgs<A...>
  base::Result<Rows> Query(std::string_view sql, A&&... args) {
    return Query(sql, Params{detail::ToParam(std::forward<A>(args))...});
  }
  template <typename... A>
    requires detail::LooseArgs<A...>
  base::Result<Row> QueryRow(std::string_view sql, A&&... args) {
    return QueryRow(sql, Params{detail::ToParam(std::forward<A>(args))...});
  }

  const base::Context& context() const { return ctx_; }

  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

 private:
  friend class DB;
  Tx(std::shared_ptr<Conn> conn, base::Context ctx) : conn_(std::move(conn)), ctx_(std::move(ctx)) {}
  std::shared_ptr<Conn> conn_;
  base::Context ctx_;
};

using TxFunc = std::function<base::Status(Tx&)>;

class DB {
 public:
  // Opens (creating if need be) the database file, sets up the pool and brings the
  // schema to version 1. The context bounds the initialisation only (at most 30 s).
  // The file and the files beside it ("-wal", "-shm", "-journal") must be regular
  // files: a link in their place is never followed and fails the open, with
  // "open database file: open <path>: a link, not a regular file" for the file and
  // "open database file: <path>-wal: a link, not a regular file" beside it. Links in
  // the folders above the file are followed.
  static base::Result<std::shared_ptr<DB>> Open(const base::Context& ctx, std::string_view path);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // One statement (or several, separated by ";") outside any transaction; each
  // commits by itself.
  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql,
                                const Params& params = {});
  // Every row of one query.
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, const Params& params = {});
  // The first row of one query; ErrNoRows when it returned none.
  base::Result<Row> QueryRow(const base::Context& ctx, std::string_view sql,
                             const Params& params = {});
  // Hands each row to fn while holding one connection; rows handed out before an
  // error stay with the caller.
  base::Status ForEach(const base::Context& ctx, std::string_view sql, const Params& params,
                       const RowFunc& fn);

  template <typename... A>
    requires detail::LooseArgs<A...>
  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, A&&... args) {
    return Exec(ctx, sql, Params{detail::ToParam(std::forward<A>(args))...});
  }
  template <typename... A>
    requires detail::LooseArgs<A...>
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, A&&... args) {
    return Query(ctx, sql, Params{detail::ToParam(std::forward<A>(args))...});
  }
  template <typename... A>
    requires detail::LooseArgs<A...>
  base::Result<Row> QueryRow(const base::Context& ctx, std::string_view sql, A&&... args) {
    return QueryRow(ctx, sql, Params{detail::ToParam(std::forward<A>(args))...});
  }

  // Runs fn in one read-write transaction (BEGIN IMMEDIATE). A failed begin is
  // returned and fn is not called; an error of fn rolls back and is returned
  // unchanged; otherwise the commit's result is returned. An exception leaving fn
  // rolls back and propagates.
  base::Status WithTx(const base::Context& ctx, const TxFunc& fn);
  // The same with a deferred transaction (plain BEGIN); ends with a commit.
  base::Status WithReadTx(const base::Context& ctx, const TxFunc& fn);
  // WithTx, tried again every 100 ms while it fails because the database is busy, until
  // max_wait (counted from this call) has passed or ctx ends; returns the last try's
  // result. fn must be safe to run again from the start.
  base::Status WithTxRetry(const base::Context& ctx, base::Duration max_wait, const TxFunc& fn);

  // Closes the pool: idle connections now, connections in use when their call ends.
  // Every later call fails with ErrClosed; a second Close does nothing.
  base::Status Close();

  const std::filesystem::path& path() const;

  struct Impl;

 private:
  explicit DB(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  base::Status RunTx(const base::Context& ctx, bool immediate, const TxFunc& fn);
  base::Status Initialize(const base::Context& ctx);

  std::shared_ptr<Impl> impl_;
};

// Same as DB::Open.
inline base::Result<std::shared_ptr<DB>> Open(const base::Context& ctx, std::string_view path) {
  return DB::Open(ctx, path);
}

}  // namespace velmora::database
