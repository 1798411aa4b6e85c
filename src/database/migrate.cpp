/*
 * Creates the schema in a new database file and brings an older one up to date, all through the
 * one transaction the caller passes in. MigrateSchema reads the stored version, refuses a newer
 * file, runs the schema text, lets MigrateColumns complete older tables and finally stores the
 * version. These steps run whatever supported version is found, so each must be harmless when
 * repeated. The first failure is returned at once, and undoing the earlier steps is left to the
 * caller's rollback.
 */
#include <set>
#include <string>

#include "database/database.h"
#include "database/schema.h"

namespace velmora::database {

namespace {

// Compares each listed table with the columns it really has and adds the missing ones, then fills
// empty schedule dates and creates two indexes. The tables must already exist. The date update has
// to follow the loop, because an older match_schedules gains scheduled_date only there. It runs at
// every start, so a schedule saved later without a date also receives the local date of the next
// start.
base::Status MigrateColumns(Tx& tx) {
  for (const ColumnMigration& m : ColumnMigrations()) {
    // The transparent comparison lets contains() look up the column's string_view without building
    // a string.
    std::set<std::string, std::less<>> have;
    // table_info returns one row per existing column, with the column's name under "name". The
    // names are all collected before the table is altered.
    auto st = tx.ForEach(fmt::format("PRAGMA table_info({})", m.table), {},
                         [&](const Row& r) -> base::Status {
                           if (const base::Value* name = r.Find("name"); name && name->IsText())
                             have.insert(name->AsText());
                           return {};
                         });
    if (!st) return st;
    for (const auto& [column, definition] : m.columns) {
      if (have.contains(column)) continue;  // kept whatever its definition
      // Table names, column names and definitions cannot be bound as SQL parameters, so they are
      // formatted into the statement; they come from the constant list in schema.cpp. SQLite adds
      // a NOT NULL column only when it has a default other than NULL, which a new entry in that
      // list must respect.
      auto r = tx.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", m.table, column, definition));
      if (!r) return base::Fail(base::Wrapf(r.error(), "add {}.{}", m.table, column));
    }
  }
  // Schedules from before dates existed run on the day the program next starts.
  if (auto r = tx.Exec("UPDATE match_schedules SET scheduled_date = date('now', 'localtime') "
                       "WHERE scheduled_date IS NULL OR scheduled_date = ''");
      !r)
    return base::Fail(r.error());
  // This index cannot stand in the schema text: that runs before the loop above, when an older
  // matches table may still lack tournament_id, and the statement would fail.
  if (auto r = tx.Exec("CREATE INDEX IF NOT EXISTS idx_matches_tournament_id ON matches(tournament_id)"); !r)
    return base::Fail(r.error());
  // The same holds here, as match_schedules also gains its tournament_id only through the loop.
  if (auto r = tx.Exec(
          "CREATE INDEX IF NOT EXISTS idx_match_schedules_tournament_id ON match_schedules(tournament_id)");
      !r)
    return base::Fail(r.error());
  return {};
}

}  // namespace

base::Status MigrateSchema(Tx& tx) {
  // SQLite reports 0 for a file whose version was never set, so a new file passes the version
  // check like an old one.
  auto row = tx.QueryRow("PRAGMA user_version");
  int64_t version = 0;
  if (!row) return base::Fail(base::Wrapf(row.error(), "read schema version"));
  if (auto st = row->Scan(version); !st) return base::Fail(base::Wrapf(st.error(), "read schema version"));
  // A newer file is refused untouched: the caller rolls back the empty transaction.
  if (version > kSchemaVersion)
    return base::Fail(base::Errorf("database schema version {} is newer than supported version {}",
                                   version, kSchemaVersion));
  // This must come before MigrateColumns: table_info gives no rows for a missing table, so the
  // first ALTER TABLE on it would fail.
  if (auto r = tx.Exec(SchemaText()); !r) return base::Fail(base::Wrapf(r.error(), "create database schema"));
  if (auto st = MigrateColumns(tx); !st) return base::Fail(base::Wrapf(st.error(), "migrate database schema"));
  if (auto r = tx.Exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion)); !r)
    return base::Fail(base::Wrapf(r.error(), "set schema version"));
  return {};
}

}  // namespace velmora::database
