// What the files of the tournament package share among themselves.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"
#include "database/database.h"

namespace velmora::tournament::internal {

// The counted matches of a tournament (one parameter, the tournament id): its matches
// with an end time and at least one winner row, by start time, then id. A match being
// recorded has no end time yet, so it never counts.
inline constexpr std::string_view kCountedMatchesSQL =
    "SELECT m.id, m.map, m.playlist_name FROM matches m "
    "WHERE m.tournament_id = ? AND m.end_timestamp IS NOT NULL "
    "AND EXISTS (SELECT 1 FROM match_players w WHERE w.match_id = m.id AND w.is_winner = 1) "
    "ORDER BY m.start_timestamp, m.id";

// Every row of a query as a map from column name to value.
base::Result<base::List> queryRows(const base::Context& ctx, database::DB& db, std::string_view sql,
                                   const database::Params& params = {});

}  // namespace velmora::tournament::internal
