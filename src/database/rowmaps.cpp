/*
 * Reads whole query results into lists of maps and builds the parameter lists for IN conditions.
 * Both QueryMaps overloads work alike: ForEach hands over one row at a time, RowMap turns it into
 * a map, and an error is stored next to the rows already collected. The complete result is held in
 * memory, so the query itself has to limit its size.
 */
#include "database/rowmaps.h"

#include "database/database.h"

namespace velmora::database {

namespace {

// Keys are the result's column names. When two columns share a name, as in a join that selects two
// "id" columns, the later one replaces the earlier, so such queries need aliases.
base::Value RowMap(const Row& row) {
  base::Map m;
  const auto& cols = row.columns();
  // Stops at the shorter of the two lists, so neither the values nor the names are read past their
  // end.
  for (size_t i = 0; i < row.size() && i < cols.size(); ++i) {
    const base::Value& v = row[i];
    // BLOBs reach the views as text, like every other column of text.
    if (v.IsBytes()) m.insert_or_assign(cols[i].name, base::Value(v.AsBytes().data));
    else m.insert_or_assign(cols[i].name, v);
  }
  return m;
}

}  // namespace

// Reads through the database handle and passes ctx on to it. The callback always succeeds, so an
// error in the result comes from ForEach itself and not from converting a row.
QueriedMaps QueryMaps(const base::Context& ctx, DB& db, std::string_view sql,
                      const std::vector<base::Value>& args) {
  QueriedMaps out;
  auto st = db.ForEach(ctx, sql, args, [&](const Row& row) -> base::Status {
    out.rows.push_back(RowMap(row));
    return {};
  });
  // The rows stay in place beside the error, so a caller must check ok() before treating the list
  // as complete.
  if (!st) out.error = st.error();
  return out;
}

// Reads inside the caller's transaction and therefore sees its own writes before they are
// committed. It takes no context of its own.
QueriedMaps QueryMaps(Tx& tx, std::string_view sql, const std::vector<base::Value>& args) {
  QueriedMaps out;
  auto st = tx.ForEach(sql, args, [&](const Row& row) -> base::Status {
    out.rows.push_back(RowMap(row));
    return {};
  });
  if (!st) out.error = st.error();
  return out;
}

// Joins the marks with commas, so 3 gives "?,?,?". The caller must bind exactly as many values, in
// the same order.
std::string Placeholders(int64_t count) {
  // No value is to be bound in this case. A comparison with NULL is never true, and that also
  // holds for "NOT IN (NULL)", which matches no row instead of every row.
  if (count <= 0) return "NULL";
  std::string out;
  // Two characters per mark is one more than needed, as the first has no comma: 3 marks reserve 6
  // and use 5.
  out.reserve(static_cast<size_t>(count) * 2);
  for (int64_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += '?';
  }
  return out;
}

}  // namespace velmora::database
