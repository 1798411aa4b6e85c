// Small pieces shared by the readers of this package (not part of its interface).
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
}

namespace velmora::matchdata::detail {

// Every row of the query as a map; the first error of the query or of a row.
base::Result<base::List> rows(const base::Context& ctx, database::DB& db, std::string_view sql,
                              const std::vector<base::Value>& args = {});

// A stored value read as an integer (base::interfaceInt64): an integer as it is, a
// double truncated toward zero, a text read in base 10; nullopt for anything else.
std::optional<int64_t> storedInt(const base::Value& v);
// A stored value as a counter: storedInt, or 0.
inline int64_t counter(const base::Value& v) { return storedInt(v).value_or(0); }
// A stored value as text: a text as it is, anything else "".
std::string storedText(const base::Value& v);

// The six position columns of a combat event aliased "ce".
inline constexpr std::string_view kPositionColumns =
    "ce.attacker_pos_x, ce.attacker_pos_y, ce.attacker_pos_z, "
    "ce.victim_pos_x, ce.victim_pos_y, ce.victim_pos_z";

// "Team %d".
std::string teamLabel(int64_t displayTeam);

}  // namespace velmora::matchdata::detail
