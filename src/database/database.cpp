#include "database/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/files.h"
#include "base/json.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "database/dbtime.h"
#include "database/schema.h"

namespace velmora::database {

// ---------------------------------------------------------------------------
// Errors

namespace {

// One kind per primary result code, so that a code survives wrapping without any
// payload on base::Error: the kind's address within this table is the code.
constexpr std::array<base::ErrorKind, 256> MakeCodeKinds() {
  std::array<base::ErrorKind, 256> k{};
  for (auto& e : k) e.text = "sqlite error";
  k[SQLITE_BUSY].text = "database is locked";
  k[SQLITE_LOCKED].text = "database table is locked";
  k[SQLITE_CONSTRAINT].text = "constraint failed";
  return k;
}
constexpr std::array<base::ErrorKind, 256> kCodeKinds = MakeCodeKinds();

std::optional<int> CodeOfKind(const base::ErrorKind* kind) {
  if (kind < kCodeKinds.data() || kind >= kCodeKinds.data() + kCodeKinds.size()) return std::nullopt;
  return static_cast<int>(kind - kCodeKinds.data());
}

// The error of a failed call on db that returned rc. SQLite's message is only used
// when it belongs to rc; otherwise the generic text of the code.
base::Error ErrorOf(int rc, sqlite3* db) {
  std::string text;
  if (db && sqlite3_extended_errcode(db) == rc)
    text = sqlite3_errmsg(db);
  else
    text = sqlite3_errstr(rc);
  return SQLiteError(rc, std::move(text));
}

}  // namespace

const base::ErrorKind& ErrBusy = kCodeKinds[SQLITE_BUSY];
const base::ErrorKind& ErrConstraint = kCodeKinds[SQLITE_CONSTRAINT];

base::Error SQLiteError(int code, std::string text) {
  return base::Error(kCodeKinds[code & 0xff], std::move(text));
}

std::optional<int> SQLiteCode(const base::Error& err) {
  const base::Error* e = err.Find([](const base::Error& x) { return CodeOfKind(x.Kind()).has_value(); });
  if (!e) return std::nullopt;
  return CodeOfKind(e->Kind());
}

bool IsBusy(const base::Error& err) { return SQLiteCode(err) == SQLITE_BUSY; }

// ---------------------------------------------------------------------------
// Rows

Row::Row(std::shared_ptr<const Columns> columns, std::vector<base::Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

const Columns& Row::columns() const {
  static const Columns kNone;
  return columns_ ? *columns_ : kNone;
}

const base::Value* Row::Find(std::string_view name) const {
  if (!columns_) return nullptr;
  for (size_t i = 0; i < columns_->size() && i < values_.size(); ++i)
    if ((*columns_)[i].name == name) return &values_[i];
  return nullptr;
}

const Columns& Rows::columns() const {
  static const Columns kNone;
  return columns_ ? *columns_ : kNone;
}

base::Status Row::ScanCountError(size_t wanted) const {
  return base::Fail(fmt::format("sql: expected {} destination arguments in Scan, not {}",
                                values_.size(), wanted));
}

namespace {

std::string ColumnName(const Row& r, size_t i) {
  return i < r.columns().size() ? r.columns()[i].name : std::string();
}

base::Status ScanFail(const Row& r, size_t i, std::string_view why) {
  return base::Fail(fmt::format("sql: Scan error on column index {}, name {}: {}", i,
                                base::Quote(ColumnName(r, i)), why));
}

std::string TypeOf(const base::Value& v) { return std::string(base::TypeName(v.type())); }

}  // namespace

base::Status Row::ScanAt(size_t i, int64_t& out) const {
  const base::Value& v = values_[i];
  switch (v.type()) {
    case base::Value::Type::Int:
      out = v.AsInt();
      return {};
    case base::Value::Type::Double:
      // Only whole values that fit.
      if (auto n = base::WholeToInt64(v.AsDouble())) {
        out = *n;
        return {};
      }
      return ScanFail(*this, i, fmt::format("cannot read {} as an integer", base::FormatG(v.AsDouble())));
    case base::Value::Type::Text:
      if (auto n = base::ParseInt64(v.AsText())) {
        out = *n;
        return {};
      }
      return ScanFail(*this, i, fmt::format("cannot read text {} as an integer", base::Quote(v.AsText())));
    case base::Value::Type::Null:
      return ScanFail(*this, i, "converting NULL to int64 is unsupported");
    default:
      return ScanFail(*this, i, fmt::format("cannot read {} as an integer", TypeOf(v)));
  }
}

base::Status Row::ScanAt(size_t i, int& out) const {
  int64_t n = 0;
  if (auto st = ScanAt(i, n); !st) return st;
  if (n < INT32_MIN || n > INT32_MAX)
    return ScanFail(*this, i, fmt::format("value {} out of range for int", n));
  out = static_cast<int>(n);
  return {};
}

base::Status Row::ScanAt(size_t i, double& out) const {
  const base::Value& v = values_[i];
  switch (v.type()) {
    case base::Value::Type::Int:
      out = static_cast<double>(v.AsInt());
      return {};
    case base::Value::Type::Double:
      out = v.AsDouble();
      return {};
    case base::Value::Type::Text:
      if (auto d = base::ParseDouble(v.AsText())) {
        out = *d;
        return {};
      }
      return ScanFail(*this, i, fmt::format("cannot read text {} as a number", base::Quote(v.AsText())));
    case base::Value::Type::Null:
      return ScanFail(*this, i, "converting NULL to float64 is unsupported");
    default:
      return ScanFail(*this, i, fmt::format("cannot read {} as a number", TypeOf(v)));
  }
}

base::Status Row::ScanAt(size_t i, bool& out) const {
  const base::Value& v = values_[i];
  if (v.IsInt() && (v.AsInt() == 0 || v.AsInt() == 1)) {
    out = v.AsInt() == 1;
    return {};
  }
  if (v.IsText()) {
    const std::string& s = v.AsText();
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
      out = true;
      return {};
    }
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
      out = false;
      return {};
    }
  }
  if (v.IsNull()) return ScanFail(*this, i, "converting NULL to bool is unsupported");
  return ScanFail(*this, i, fmt::format("cannot read {} as a boolean", TypeOf(v)));
}

base::Status Row::ScanAt(size_t i, std::string& out) const {
  const base::Value& v = values_[i];
  switch (v.type()) {
    case base::Value::Type::Text:
      out = v.AsText();
      return {};
    case base::Value::Type::Bytes:
      out = v.AsBytes().data;
      return {};
    case base::Value::Type::Int:
      out = std::to_string(v.AsInt());
      return {};
    case base::Value::Type::Double:
      out = base::FormatG(v.AsDouble());
      return {};
    case base::Value::Type::Time:
      out = base::FormatRFC3339(v.AsTime().at, base::Zone::UTC, base::Fraction::NanosTrimmed);
      return {};
    case base::Value::Type::Null:
      return ScanFail(*this, i, "converting NULL to string is unsupported");
    default:
      return ScanFail(*this, i, fmt::format("cannot read {} as text", TypeOf(v)));
  }
}

base::Status Row::ScanAt(size_t i, base::Bytes& out) const {
  const base::Value& v = values_[i];
  if (v.IsBytes()) {
    out = v.AsBytes();
    return {};
  }
  if (v.IsText()) {
    out.data = v.AsText();
    return {};
  }
  if (v.IsNull()) {
    out.data.clear();
    return {};
  }
  return ScanFail(*this, i, fmt::format("cannot read {} as bytes", TypeOf(v)));
}

base::Status Row::ScanAt(size_t i, base::Time& out) const {
  const base::Value& v = values_[i];
  if (v.IsTime()) {
    out = v.AsTime();
    return {};
  }
  if (v.IsNull()) return ScanFail(*this, i, "converting NULL to time is unsupported");
  return ScanFail(*this, i, fmt::format("cannot read {} as a time", TypeOf(v)));
}

base::Status Row::ScanAt(size_t i, base::TimePoint& out) const {
  base::Time t;
  if (auto st = ScanAt(i, t); !st) return st;
  out = t.at;
  return {};
}

base::Status Row::ScanAt(size_t i, base::Value& out) const {
  out = values_[i];
  return {};
}

// ---------------------------------------------------------------------------
// Connections

namespace {
constexpr size_t kMaxOpen = 5;
constexpr size_t kStatementCacheSize = 64;
// A row callback's way to end a query early without an error.
const base::ErrorKind kStopRows{"stop reading rows"};
}  // namespace

// One pooled connection with its prepared-statement cache. Used by one thread at a
// time; `imu` only guards the handle against a context's cancel callback, which may
// run on another thread and interrupts the statement in flight.
struct Conn {
  sqlite3* db = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache;
  std::mutex imu;
  bool running = false;

  // sqlite3_close_v2 fails only on a misuse; a destructor has nowhere to report it.
  ~Conn() { (void)CloseHandle(); }

  void ClearCache() {
    for (auto& [sql, st] : cache) sqlite3_finalize(st);
    cache.clear();
  }

  // Frees cache slots, never a statement an outer call is still stepping; false when
  // every slot is in use.
  bool MakeRoom() {
    if (cache.size() < kStatementCacheSize) return true;
    std::erase_if(cache, [](const auto& kv) {
      if (sqlite3_stmt_busy(kv.second)) return false;
      sqlite3_finalize(kv.second);
      return true;
    });
    return cache.size() < kStatementCacheSize;
  }

  base::Status CloseHandle() {
    ClearCache();
    std::lock_guard lk(imu);
    if (!db) return {};
    int rc = sqlite3_close_v2(db);
    base::Status st;
    if (rc != SQLITE_OK) st = base::Fail(ErrorOf(rc, nullptr));
    db = nullptr;
    return st;
  }
};

namespace {

// The four settings every connection runs when it is opened, in this order.
constexpr const char* kConnectionPragmas[] = {
    "PRAGMA busy_timeout(5000)",
    "PRAGMA foreign_keys(1)",
    "PRAGMA journal_mode(WAL)",
    "PRAGMA synchronous(NORMAL)",
};

// SQLite opens the files beside the database only when they are regular files:
// reading a FIFO or a device in their place would wait forever, and a link would take
// the database's log to a file elsewhere. A link is not followed.
base::Status CheckSideFiles(const std::filesystem::path& path) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::filesystem::path side = path.string() + suffix;
    struct stat st{};
    if (::lstat(side.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return base::Fail(base::ErrnoError("open database file: stat", side, errno));
    }
    if (S_ISLNK(st.st_mode))
      return base::Fail(base::Error(base::ErrNotRegularFile,
                                    fmt::format("open database file: {}: a link, not a regular file", side.string())));
    if (!S_ISREG(st.st_mode))
      return base::Fail(base::Error(base::ErrNotRegularFile,
                                    fmt::format("open database file: {} is not a regular file", side.string())));
  }
  return {};
}

// path: the folders above resolved (DB::Open), so that the file itself is the only
// name SQLite could find a link at, which it then refuses.
base::Result<std::shared_ptr<Conn>> OpenConn(const std::filesystem::path& path) {
  if (auto st = CheckSideFiles(path); !st) return base::Fail(st.error());
  auto c = std::make_shared<Conn>();
  int rc = sqlite3_open_v2(path.c_str(), &c->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = ErrorOf(rc, c->db);
    return base::Fail(err);  // ~Conn closes the handle SQLite may have allocated
  }
  sqlite3_extended_result_codes(c->db, 1);
  for (const char* pragma : kConnectionPragmas) {
    rc = sqlite3_exec(c->db, pragma, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return base::Fail(ErrorOf(rc, c->db));
  }
  return c;
}

bool IsBlank(std::string_view s) {
  for (char ch : s)
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\f' && ch != '\v') return false;
  return true;
}

bool IsDateDecl(const char* decl) {
  if (!decl) return false;
  std::string d = base::ToUpper(decl);
  return d == "DATE" || d == "DATETIME" || d == "TIMESTAMP";
}

base::Status Bind(sqlite3_stmt* st, int idx, const base::Value& v) {
  int rc = SQLITE_OK;
  switch (v.type()) {
    case base::Value::Type::Null:
      rc = sqlite3_bind_null(st, idx);
      break;
    case base::Value::Type::Bool:
      rc = sqlite3_bind_int64(st, idx, v.AsBool() ? 1 : 0);
      break;
    case base::Value::Type::Text:
      rc = sqlite3_bind_text64(st, idx, v.AsText().data(), v.AsText().size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
      break;
    case base::Value::Type::Number:
      if (auto n = base::ParseInt64(v.AsNumber().text))
        rc = sqlite3_bind_int64(st, idx, *n);
      else if (auto d = base::ParseDouble(v.AsNumber().text))
        rc = sqlite3_bind_double(st, idx, *d);
      else
        return base::Fail(fmt::format("sql: argument {} is not a number: {}", idx,
                                      base::Quote(v.AsNumber().text)));
      break;
    case base::Value::Type::Int:
      rc = sqlite3_bind_int64(st, idx, v.AsInt());
      break;
    case base::Value::Type::Uint:
      if (v.AsUint() > static_cast<uint64_t>(INT64_MAX))
        return base::Fail(fmt::format("sql: argument {}: uint64 values with high bit set are not supported", idx));
      rc = sqlite3_bind_int64(st, idx, static_cast<int64_t>(v.AsUint()));
      break;
    case base::Value::Type::Double:
      rc = sqlite3_bind_double(st, idx, v.AsDouble());
      break;
    case base::Value::Type::Bytes:
      // A pointer that is never null keeps an empty value a zero-length blob, not NULL.
      rc = sqlite3_bind_blob64(st, idx, v.AsBytes().data.c_str(), v.AsBytes().data.size(),
                               SQLITE_TRANSIENT);
      break;
    case base::Value::Type::Time: {
      std::string text = FormatDBTime(v.AsTime().at);
      rc = sqlite3_bind_text64(st, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    default:
      return base::Fail(fmt::format("sql: argument {}: unsupported type {}", idx,
                                    base::TypeName(v.type())));
  }
  if (rc != SQLITE_OK) return base::Fail(ErrorOf(rc, sqlite3_db_handle(st)));
  return {};
}

base::Value ColumnValue(sqlite3_stmt* st, int i, bool date_column) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return base::Value(static_cast<int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT:
      return base::Value(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      std::string_view s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
      if (date_column)
        if (auto t = ParseDBTime(s)) return base::Value(base::Time{*t, true});
      return base::Value(std::string(s));
    }
    case SQLITE_BLOB: {
      const char* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      int n = sqlite3_column_bytes(st, i);
      return base::Value(base::Bytes{std::string(p ? p : "", p ? static_cast<size_t>(n) : 0)});
    }
    default:
      return base::Value();
  }
}

// Marks a statement as running on a connection so that the context's cancellation
// can interrupt it; the callback holds the connection alive and checks the flag under
// the lock, so a late callback never touches a reused or closed handle.
class InterruptGuard {
 public:
  InterruptGuard(const std::shared_ptr<Conn>& c, const base::Context& ctx) : c_(c), ctx_(ctx) {
    {
      std::lock_guard lk(c->imu);
      c->running = true;
    }
    std::weak_ptr<Conn> w = c;
    id_ = ctx.OnDone([w] {
      if (auto c = w.lock()) {
        std::lock_guard lk(c->imu);
        if (c->running && c->db) sqlite3_interrupt(c->db);
      }
    });
  }
  ~InterruptGuard() {
    ctx_.RemoveCallback(id_);
    std::lock_guard lk(c_->imu);
    c_->running = false;
  }

 private:
  std::shared_ptr<Conn> c_;
  const base::Context& ctx_;
  uint64_t id_ = 0;
};

enum class Mode { Exec, Query };

// The error of a failed statement; a context that ended during it interrupted it, and
// then the context's error is reported.
base::Status StatementFailure(int rc, sqlite3* db, const base::Context& ctx) {
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.Done()) return base::Fail(*ctx.Err());
  return base::Fail(ErrorOf(rc, db));
}

// Binds the positional parameters of st from params, starting at params[used], and
// moves used past them.
base::Status BindNext(sqlite3_stmt* st, const Params& params, size_t& used) {
  int n = sqlite3_bind_parameter_count(st);
  if (used + static_cast<size_t>(n) > params.size())
    return base::Fail(fmt::format("sql: expected {} arguments, got {}", used + n, params.size()));
  for (int i = 1; i <= n; ++i) {
    const char* name = sqlite3_bind_parameter_name(st, i);
    if (name && name[0] != '?')
      return base::Fail(fmt::format("sql: named parameter {} is not supported; use ?", name));
    if (auto b = Bind(st, i, params[used + static_cast<size_t>(i - 1)]); !b) return b;
  }
  used += static_cast<size_t>(n);
  return {};
}

// The columns of st (name and declared type), and for each whether it holds dates.
std::shared_ptr<Columns> DescribeColumns(sqlite3_stmt* st, std::vector<bool>& date_columns) {
  int ncol = sqlite3_column_count(st);
  auto columns = std::make_shared<Columns>();
  columns->reserve(static_cast<size_t>(ncol));
  for (int i = 0; i < ncol; ++i) {
    const char* name = sqlite3_column_name(st, i);
    const char* decl = sqlite3_column_decltype(st, i);
    columns->push_back(Column{name ? name : "", decl ? decl : ""});
    date_columns.push_back(IsDateDecl(decl));
  }
  return columns;
}

// Steps st to its end, handing each row to on_row when there is one (a callback's
// kStopRows ends the rows early without an error).
base::Status StepRows(sqlite3_stmt* st, sqlite3* db, const base::Context& ctx, const RowFunc* on_row,
                      const std::shared_ptr<Columns>& columns, const std::vector<bool>& date_columns) {
  int ncol = sqlite3_column_count(st);
  while (true) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return StatementFailure(rc, db, ctx);
    if (!on_row || ncol == 0) continue;
    std::vector<base::Value> values;
    values.reserve(static_cast<size_t>(ncol));
    for (int i = 0; i < ncol; ++i) values.push_back(ColumnValue(st, i, date_columns[i]));
    if (auto r = (*on_row)(Row(columns, std::move(values))); !r) {
      if (r.error().Kind() == &kStopRows) return {};
      return r;
    }
  }
}

// Runs the statements of sql on c. Parameters are taken in order, as many as each
// statement has. In Query mode the text must hold one statement and every row goes to
// on_row.
base::Status Run(const std::shared_ptr<Conn>& c, const base::Context& ctx, std::string_view sql,
                 const Params& params, Mode mode, const RowFunc* on_row, ExecResult* result,
                 std::shared_ptr<const Columns>* columns_out = nullptr) {
  if (!c->db) return base::Fail(ErrClosed);
  if (ctx.Done()) return base::Fail(*ctx.Err());
  InterruptGuard guard(c, ctx);

  size_t used = 0;
  bool first = true;
  std::string_view rest = sql;
  while (true) {
    sqlite3_stmt* st = nullptr;
    bool cached = false;
    const char* tail = nullptr;
    if (first) {
      // A statement still stepping for an outer call on this connection (a query run
      // from inside a row callback) is not shared; the text is prepared afresh.
      if (auto it = c->cache.find(std::string(sql)); it != c->cache.end() && !sqlite3_stmt_busy(it->second)) {
        st = it->second;
        cached = true;
        rest = {};
      }
    }
    if (!st) {
      if (IsBlank(rest)) {
        if (first && mode == Mode::Query) return base::Fail("sql: query text holds no statement");
        break;
      }
      int rc = sqlite3_prepare_v2(c->db, rest.data(), static_cast<int>(rest.size()), &st, &tail);
      if (rc != SQLITE_OK) return StatementFailure(rc, c->db, ctx);
      if (!st) break;  // only comments or white space were left
      std::string_view after(tail, static_cast<size_t>(rest.data() + rest.size() - tail));
      // A text of exactly one statement is kept prepared for the next call.
      if (first && IsBlank(after) && c->MakeRoom() && !c->cache.contains(std::string(sql))) {
        c->cache.emplace(std::string(sql), st);
        cached = true;
        rest = {};
      } else {
        rest = after;
        if (mode == Mode::Query && !IsBlank(rest)) {
          sqlite3_finalize(st);
          return base::Fail("sql: query text holds more than one statement");
        }
      }
    }
    first = false;
    // Leaves a cached statement reset with no bindings, and frees an uncached one.
    struct Release {
      sqlite3_stmt* st;
      bool cached;
      ~Release() {
        if (cached) {
          sqlite3_reset(st);
          sqlite3_clear_bindings(st);
        } else {
          sqlite3_finalize(st);
        }
      }
    } release{st, cached};

    if (auto b = BindNext(st, params, used); !b) return b;

    std::shared_ptr<Columns> columns;
    std::vector<bool> date_columns;
    if (on_row && sqlite3_column_count(st) > 0) {
      columns = DescribeColumns(st, date_columns);
      if (columns_out) *columns_out = columns;
    }
    if (auto stepped = StepRows(st, c->db, ctx, on_row, columns, date_columns); !stepped) return stepped;
    if (result) {
      result->rows_affected = sqlite3_changes64(c->db);
      result->last_insert_id = sqlite3_last_insert_rowid(c->db);
    }
    if (mode == Mode::Query) break;
  }
  if (used != params.size())
    return base::Fail(fmt::format("sql: expected {} arguments, got {}", used, params.size()));
  return {};
}

base::Result<ExecResult> ConnExec(const std::shared_ptr<Conn>& c, const base::Context& ctx,
                                  std::string_view sql, const Params& params) {
  ExecResult res;
  if (auto st = Run(c, ctx, sql, params, Mode::Exec, nullptr, &res); !st) return base::Fail(st.error());
  return res;
}

base::Status ConnForEach(const std::shared_ptr<Conn>& c, const base::Context& ctx,
                         std::string_view sql, const Params& params, const RowFunc& fn) {
  return Run(c, ctx, sql, params, Mode::Query, &fn, nullptr);
}

base::Result<Rows> ConnQuery(const std::shared_ptr<Conn>& c, const base::Context& ctx,
                             std::string_view sql, const Params& params) {
  std::vector<Row> rows;
  RowFunc fn = [&](const Row& r) -> base::Status {
    rows.push_back(r);
    return {};
  };
  // Column names are known even when no row comes back.
  std::shared_ptr<const Columns> columns;
  if (auto st = Run(c, ctx, sql, params, Mode::Query, &fn, nullptr, &columns); !st)
    return base::Fail(st.error());
  return Rows(std::move(columns), std::move(rows));
}

base::Result<Row> ConnQueryRow(const std::shared_ptr<Conn>& c, const base::Context& ctx,
                               std::string_view sql, const Params& params) {
  std::optional<Row> first;
  RowFunc fn = [&](const Row& r) -> base::Status {
    first = r;
    return base::Fail(kStopRows);  // the first row only
  };
  if (auto st = Run(c, ctx, sql, params, Mode::Query, &fn, nullptr); !st) return base::Fail(st.error());
  if (!first) return base::Fail(ErrNoRows);
  return std::move(*first);
}

}  // namespace

// ---------------------------------------------------------------------------
// The pool

struct DB::Impl : std::enable_shared_from_this<DB::Impl> {
  std::filesystem::path path;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  size_t open = 0;  // idle and in use
  std::vector<std::shared_ptr<Conn>> idle;

  base::Result<std::shared_ptr<Conn>> Acquire(const base::Context& ctx) {
    std::weak_ptr<Impl> w = weak_from_this();
    uint64_t id = ctx.OnDone([w] {
      if (auto self = w.lock()) {
        std::lock_guard lk(self->mu);
        self->cv.notify_all();
      }
    });
    struct Unregister {
      const base::Context& ctx;
      uint64_t id;
      ~Unregister() { ctx.RemoveCallback(id); }
    } unregister{ctx, id};

    std::unique_lock lk(mu);
    while (true) {
      if (closed) return base::Fail(ErrClosed);
      if (ctx.Done()) return base::Fail(*ctx.Err());
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
      if (open < kMaxOpen) {
        ++open;
        lk.unlock();
        auto c = OpenConn(path);
        if (!c) {
          lk.lock();
          --open;
          cv.notify_one();
          return base::Fail(c.error());
        }
        return c;
      }
      cv.wait(lk);
    }
  }

  void Release(std::shared_ptr<Conn> c) {
    // A connection goes back to the pool outside any transaction.
    if (c->db && !sqlite3_get_autocommit(c->db)) sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
    std::unique_lock lk(mu);
    if (closed) {
      --open;
      lk.unlock();
      (void)c->CloseHandle();  // as in ~Conn: nothing to report to
      return;
    }
    idle.push_back(std::move(c));
    cv.notify_one();
  }
};

namespace {

// Holds one pooled connection for a scope.
class Lease {
 public:
  Lease(DB::Impl& pool, std::shared_ptr<Conn> c) : pool_(pool), c_(std::move(c)) {}
  ~Lease() { pool_.Release(std::move(c_)); }
  const std::shared_ptr<Conn>& conn() const { return c_; }

 private:
  DB::Impl& pool_;
  std::shared_ptr<Conn> c_;
};

}  // namespace

DB::~DB() { (void)Close(); }

const std::filesystem::path& DB::path() const { return impl_->path; }

base::Result<ExecResult> DB::Exec(const base::Context& ctx, std::string_view sql, const Params& params) {
  auto c = impl_->Acquire(ctx);
  if (!c) return base::Fail(c.error());
  Lease lease(*impl_, std::move(*c));
  return ConnExec(lease.conn(), ctx, sql, params);
}

base::Result<Rows> DB::Query(const base::Context& ctx, std::string_view sql, const Params& params) {
  auto c = impl_->Acquire(ctx);
  if (!c) return base::Fail(c.error());
  Lease lease(*impl_, std::move(*c));
  return ConnQuery(lease.conn(), ctx, sql, params);
}

base::Result<Row> DB::QueryRow(const base::Context& ctx, std::string_view sql, const Params& params) {
  auto c = impl_->Acquire(ctx);
  if (!c) return base::Fail(c.error());
  Lease lease(*impl_, std::move(*c));
  return ConnQueryRow(lease.conn(), ctx, sql, params);
}

base::Status DB::ForEach(const base::Context& ctx, std::string_view sql, const Params& params,
                         const RowFunc& fn) {
  auto c = impl_->Acquire(ctx);
  if (!c) return base::Fail(c.error());
  Lease lease(*impl_, std::move(*c));
  return ConnForEach(lease.conn(), ctx, sql, params, fn);
}

// ---------------------------------------------------------------------------
// Transactions

namespace {

// Undoes whatever is open on the connection; runs even when the caller's context
// has ended, since a connection must go back clean.
void Rollback(const std::shared_ptr<Conn>& c) {
  if (c->db && !sqlite3_get_autocommit(c->db)) sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace


base::Result<ExecResult> Tx::Exec(std::string_view sql, const Params& params) {
  return ConnExec(conn_, ctx_, sql, params);
}

base::Result<Rows> Tx::Query(std::string_view sql, const Params& params) {
  return ConnQuery(conn_, ctx_, sql, params);
}

base::Result<Row> Tx::QueryRow(std::string_view sql, const Params& params) {
  return ConnQueryRow(conn_, ctx_, sql, params);
}

base::Status Tx::ForEach(std::string_view sql, const Params& params, const RowFunc& fn) {
  return ConnForEach(conn_, ctx_, sql, params, fn);
}

namespace {

// Rolls back on every way out of a scope that did not commit, exceptions included.
class TxGuard {
 public:
  explicit TxGuard(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  ~TxGuard() {
    if (!finished_) Rollback(c_);
  }
  void Finish() { finished_ = true; }

 private:
  std::shared_ptr<Conn> c_;
  bool finished_ = false;
};

}  // namespace

base::Status DB::RunTx(const base::Context& ctx, bool immediate, const TxFunc& fn) {
  auto c = impl_->Acquire(ctx);
  if (!c) return base::Fail(c.error());
  Lease lease(*impl_, std::move(*c));
  const auto& conn = lease.conn();
  if (auto r = ConnExec(conn, ctx, immediate ? "BEGIN IMMEDIATE" : "BEGIN", {}); !r)
    return base::Fail(r.error());
  TxGuard guard(conn);
  Tx tx(conn, ctx);
  if (auto st = fn(tx); !st) return st;
  // A context that ended while fn ran cancels the transaction, as its statements would
  // have been cut off a moment later.
  if (ctx.Done()) return base::Fail(*ctx.Err());
  auto r = ConnExec(conn, base::Context::Background(), "COMMIT", {});
  if (!r) return base::Fail(r.error());  // the guard rolls back what the failed commit left open
  guard.Finish();
  return {};
}

base::Status DB::WithTx(const base::Context& ctx, const TxFunc& fn) { return RunTx(ctx, true, fn); }

base::Status DB::WithReadTx(const base::Context& ctx, const TxFunc& fn) { return RunTx(ctx, false, fn); }

base::Status DB::WithTxRetry(const base::Context& ctx, base::Duration max_wait, const TxFunc& fn) {
  const auto deadline = base::Clock::now() + max_wait;
  while (true) {
    base::Status st = WithTx(ctx, fn);
    if (st || !IsBusy(st.error()) || ctx.Done() || base::Clock::now() >= deadline) return st;
    if (!base::SleepFor(ctx, std::chrono::milliseconds(100))) return st;
  }
}

base::Status DB::Close() {
  std::vector<std::shared_ptr<Conn>> idle;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return {};
    impl_->closed = true;
    idle.swap(impl_->idle);
    impl_->open -= idle.size();
    impl_->cv.notify_all();
  }
  std::vector<base::Error> errs;
  for (auto& c : idle)
    if (auto st = c->CloseHandle(); !st) errs.push_back(st.error());
  if (errs.empty()) return {};
  return base::Fail(errs.size() == 1 ? errs.front() : base::Error::Join(errs));
}

// ---------------------------------------------------------------------------
// Opening

namespace {

// The file holds every player's data: a new one is made readable and writable by this
// user only, whatever the umask and the folder. SQLite gives the -wal and -shm files
// the mode of the database file.
base::Status CreatePrivateFile(const std::filesystem::path& path) {
  if (auto st = CheckSideFiles(path); !st) return st;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno != EEXIST) return base::Fail(base::ErrnoError("create database file", path, errno));
    // The same for the database itself.
    auto existing = base::OpenRegularFile(path, O_RDONLY | O_NOFOLLOW);
    if (!existing) return base::Fail(base::Wrapf(existing.error(), "open database file"));
    ::close(*existing);
    return {};
  }
  int rc = ::fchmod(fd, 0600);
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(base::ErrnoError("chmod database file", path, err));
  return {};
}

// The schema version (the user version) in the header of an existing database file,
// read without opening it through SQLite; nullopt when there is no readable header.
// A file already in write-ahead-log mode may hold a newer header in its log; the
// migration reads the version again through SQLite, and opening such a file changes
// nothing in it.
std::optional<int64_t> HeaderSchemaVersion(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::array<unsigned char, 100> h{};
  if (!in.read(reinterpret_cast<char*>(h.data()), h.size())) return std::nullopt;
  static constexpr char kMagic[] = "SQLite format 3";
  if (std::memcmp(h.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;  // the NUL included
  // Offset 60: four bytes, big-endian, signed.
  uint32_t v = (uint32_t{h[60]} << 24) | (uint32_t{h[61]} << 16) | (uint32_t{h[62]} << 8) | uint32_t{h[63]};
  return static_cast<int32_t>(v);
}

}  // namespace

base::Result<std::shared_ptr<DB>> DB::Open(const base::Context& ctx, std::string_view path) {
  if (base::TrimSpace(path).empty()) return base::Fail("database path is empty");
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
  if (ec) return base::Fail(base::Errorf("resolve database path: {}", ec.message()));
  if (auto st = base::EnsureDir(abs.parent_path()); !st)
    return base::Fail(base::Wrapf(st.error(), "create database directory"));
  // Links in the folders above the file are followed, once, here; a link at the file
  // or beside it (-wal, -shm, -journal) is never followed.
  if (abs.has_filename()) {
    auto folder = std::filesystem::canonical(abs.parent_path(), ec);
    if (ec) return base::Fail(base::Errorf("resolve database path: {}", ec.message()));
    abs = folder / abs.filename();
  }
  if (auto st = CreatePrivateFile(abs); !st) return base::Fail(st.error());
  // Connections open lazily: the file itself is first opened by the initialisation.
  if (!sqlite3_threadsafe())
    return base::Fail("open sqlite database: the SQLite library was built without thread support");
  // Every connection switches the file to the write-ahead log as it opens, which
  // rewrites the header of a file in another journal mode. A file of a newer schema
  // must not be touched at all, so its version is read from the header first.
  if (auto version = HeaderSchemaVersion(abs); version && *version > kSchemaVersion)
    return base::Fail(base::Errorf("database schema version {} is newer than supported version {}", *version,
                                   kSchemaVersion));
  auto impl = std::make_shared<Impl>();
  impl->path = abs;
  std::shared_ptr<DB> db(new DB(std::move(impl)));
  if (auto st = db->Initialize(ctx); !st) {
    (void)db->Close();
    return base::Fail(st.error());
  }
  return db;
}

base::Status DB::Initialize(const base::Context& parent) {
  auto [ctx, cancel] = base::Context::WithTimeout(parent, std::chrono::seconds(30));
  struct CancelOnExit {
    base::Context::CancelHandle h;
    ~CancelOnExit() { h.Cancel(); }
  } cancel_on_exit{cancel};

  auto c = impl_->Acquire(ctx);
  if (!c) return base::Fail(base::Wrapf(c.error(), "begin database initialization"));
  Lease lease(*impl_, std::move(*c));
  const auto& conn = lease.conn();
  if (auto r = ConnExec(conn, ctx, "BEGIN IMMEDIATE", {}); !r)
    return base::Fail(base::Wrapf(r.error(), "begin database initialization"));
  // Every step runs in this one transaction: a failure leaves the file as it was.
  TxGuard guard(conn);
  Tx tx(conn, ctx);
  if (auto st = MigrateSchema(tx); !st) return st;
  if (auto r = ConnExec(conn, ctx, "COMMIT", {}); !r)
    return base::Fail(base::Wrapf(r.error(), "commit database initialization"));
  guard.Finish();
  return {};
}

}  // namespace velmora::database
