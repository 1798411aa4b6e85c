// Match reports: the match report document (one finished match: the match, its teams
// and players with statistics, weapons, items and stored points), the tournament
// report document (every match of a tournament), their shaping by the match-report
// settings, the send history, and the automatic send after a match with a winner
// (delay, attempts, retry pauses, one history row).
//
// The functions keep no state; the database serialises the history writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/value.h"
#include "integrations/outside.h"

namespace velmora::database {
class DB;
}

namespace velmora::integrations {

// The document of one match before shaping; the first read error (no such match:
// database::ErrNoRows).
base::Result<base::Map> buildMatchReportPayload(const base::Context& ctx, database::DB& db, int64_t matchID);
// Sets "league_id" from the settings (or removes it) and, with "include_points" off,
// removes "points" from the top level and from every player.
void applyMatchReportSettings(base::Map& doc, const base::Map& settings);
// The tournament document of every match of the tournament, shaped; ErrNoRows when the
// tournament does not exist or has no matches.
base::Result<base::Map> tournamentReportPayload(const base::Context& ctx, database::DB& db, int64_t tournamentID,
                                                const base::Map& settings);
// A match id from a path text: a base-10 integer is the id itself, anything else is
// looked up as a match UUID (ErrNoRows when none).
base::Result<int64_t> resolveMatchID(const base::Context& ctx, database::DB& db, std::string_view text);

// One history row; with prune only the 100 newest rows stay. Errors are ignored.
void recordReportHistory(const base::Context& ctx, database::DB& db, int64_t matchID, bool success, int status,
                         const base::Value& reply, bool prune);
// The 50 newest rows, newest first: "timestamp", "match_id", "success", "status_code",
// "response" (null when the stored text is not JSON).
base::Result<base::List> reportHistory(const base::Context& ctx, database::DB& db);

// What the automatic send needs.
struct ReportSender {
  std::shared_ptr<database::DB> db;
  // An unmasked copy of the match-report settings.
  std::function<base::Map()> settings;
  // One POST of a document to a path of the service named by the settings.
  std::function<ExternalReply(const base::Context& ctx, const base::Map& settings, std::string_view path,
                              const base::Value& doc)>
      post;
  BackgroundWait wait;
  base::LoggerPtr logger;
  base::Duration buildLimit = std::chrono::seconds(120);
  base::Duration attemptLimit = std::chrono::seconds(30);
};
// The automatic send of one match (run as a background task).
void sendAutomaticMatchReport(const ReportSender& s, int64_t matchID);

}  // namespace velmora::integrations
