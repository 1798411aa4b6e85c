/*
 * Runs a query and gathers its rows as maps keyed by column name, ready to be written as JSON. The
 * database form and the transaction form share one row conversion and put a failure in the
 * result's error, so callers check that before using the rows.
 */
#include "database/database.h"
#include "httpapi/helpers.h"

namespace velmora::httpapi {

namespace {

// Columns of the same name share one key and the last one wins, so a join should alias them.
base::Value RowMap(const database::Row& row) {
  base::Map m;
  const auto& cols = row.columns();
  for (size_t i = 0; i < row.size() && i < cols.size(); ++i) {
    const base::Value& v = row[i];
    // BLOBs reach the routes as text, like every other column of text.
    if (v.IsBytes()) m.insert_or_assign(cols[i].name, base::Value(v.AsBytes().data));
    else m.insert_or_assign(cols[i].name, v);
  }
  return m;
}

}  // namespace

QueriedMaps queryMaps(const base::Context& ctx, database::DB& db, std::string_view sql,
                      const std::vector<base::Value>& args) {
  QueriedMaps out;
  auto st = db.ForEach(ctx, sql, args, [&](const database::Row& row) -> base::Status {
    out.rows.push_back(RowMap(row));
    return {};
  });
  // Rows gathered before a failure stay in out.rows beside the error.
  if (!st) out.error = st.error();
  return out;
}

QueriedMaps queryMaps(database::Tx& tx, std::string_view sql, const std::vector<base::Value>& args) {
  QueriedMaps out;
  auto st = tx.ForEach(sql, args, [&](const database::Row& row) -> base::Status {
    out.rows.push_back(RowMap(row));
    return {};
  });
  if (!st) out.error = st.error();
  return out;
}

}  // namespace velmora::httpapi
