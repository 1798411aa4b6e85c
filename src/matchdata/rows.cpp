#include "matchdata/rows.h"

#include <cmath>

#include <fmt/core.h>

#include "base/strings.h"
#include "database/rowmaps.h"

namespace velmora::matchdata::detail {

base::Result<base::List> rows(const base::Context& ctx, database::DB& db, std::string_view sql,
                              const std::vector<base::Value>& args) {
  auto got = database::QueryMaps(ctx, db, sql, args);
  if (!got.ok()) return base::Fail(*got.error);
  return std::move(got.rows);
}

std::optional<int64_t> storedInt(const base::Value& v) {
  switch (v.type()) {
    case base::Value::Type::Int: return v.AsInt();
    case base::Value::Type::Double: {
      double d = v.AsDouble();
      if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
      return static_cast<int64_t>(std::trunc(d));
    }
    case base::Value::Type::Text: return base::ParseInt64(v.AsText());
    default: return std::nullopt;
  }
}

std::string storedText(const base::Value& v) { return v.IsText() ? v.AsText() : std::string(); }

std::string teamLabel(int64_t displayTeam) { return fmt::format("Team {}", displayTeam); }

}  // namespace velmora::matchdata::detail
