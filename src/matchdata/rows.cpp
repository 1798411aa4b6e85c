/*
 * Runs the package's queries and reads their loosely typed columns, turning a value of the wrong
 * type into an empty result instead of an error.
 */
#include "matchdata/rows.h"

#include <fmt/core.h>

#include "base/convert.h"
#include "database/rowmaps.h"

namespace velmora::matchdata::detail {

base::Result<base::List> rows(const base::Context& ctx, database::DB& db, std::string_view sql,
                              const std::vector<base::Value>& args) {
  auto got = database::QueryMaps(ctx, db, sql, args);
  if (!got.ok()) return base::Fail(*got.error);
  return std::move(got.rows);
}

std::optional<int64_t> storedInt(const base::Value& v) {
  // The flag is kept as nullopt, so a caller can tell an unreadable value from a stored 0.
  auto [n, ok] = base::interfaceInt64(v);
  if (!ok) return std::nullopt;
  return n;
}

std::string storedText(const base::Value& v) { return v.IsText() ? v.AsText() : std::string(); }

std::string teamLabel(int64_t displayTeam) { return fmt::format("Team {}", displayTeam); }

}  // namespace velmora::matchdata::detail
