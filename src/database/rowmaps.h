// QueryMaps: the shared row reader of every JSON view. Each row of a query becomes a
// map from column name (or alias) to value, ready to be written as JSON.
//
// Values follow the column reading rule of DB (database.h): INTEGER as int64, REAL as
// double, TEXT as text, NULL as null, a DATE/DATETIME/TIMESTAMP text that reads as a
// date and time as a time; BLOBs become text, like every other column of text.
//
// Threading: as DB; the functions keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"

namespace velmora::database {

class DB;
class Tx;

// No rows is an empty list, never null. When reading stops on an error, the rows
// read before it come with it.
struct QueriedMaps {
  base::List rows;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

QueriedMaps QueryMaps(const base::Context& ctx, DB& db, std::string_view sql,
                      const std::vector<base::Value>& args = {});
QueriedMaps QueryMaps(Tx& tx, std::string_view sql, const std::vector<base::Value>& args = {});

// The positional parameters of an SQL IN list: "?" count times separated by ","
// without blanks; "NULL" for a count of 0 or less, so "IN (NULL)" matches nothing.
std::string Placeholders(int64_t count);

}  // namespace velmora::database
