// The relational schema of the program's one SQLite database (version 1).
//
// SchemaText() is run as one batch at every open; ColumnMigrations() then adds the
// columns that files written by older versions lack. Both are constant data.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmora::database {

// The schema version this program writes and supports (PRAGMA user_version).
inline constexpr int kSchemaVersion = 1;

// Every CREATE TABLE, the trigger and every index, each "IF NOT EXISTS".
std::string_view SchemaText();

// One table and the columns it must have, each with its definition text, in the order
// in which missing ones are added.
struct ColumnMigration {
  std::string_view table;
  std::vector<std::pair<std::string_view, std::string_view>> columns;  // name, definition
};
const std::vector<ColumnMigration>& ColumnMigrations();

class Tx;
// Brings the file to schema version 1 inside the caller's read-write transaction:
// checks the version, runs the schema text, adds missing columns, fills empty
// schedule dates, creates the migration indexes and sets the version. Used by Open.
base::Status MigrateSchema(Tx& tx);

}  // namespace velmora::database
