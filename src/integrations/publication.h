// PublicResults: publishing a tournament's public results document to its custom on
// the custom-management service (or, for the custom of the connected collaboration,
// through the collaboration service) — by hand through the publish route, and by
// itself after every finalised match, for the tournament that match belongs to.
//
// The outcome of the last publication is kept by the integration manager (its public
// results state and "custom_public_results_state.json"); sends go one after another
// under the manager's publicSendMu, each with up to three attempts of at most 15 s and
// a 5 s pause between them. Every operation gives one result object:
// {"success": true, "custom_name", "via": "api"} when sent, {"success": true,
// "skipped": reason} for an automatic publication with nothing to do, or
// {"success": false, "error"} (with "custom_name" when the sending itself failed).
//
// Threading: every method may be called from any thread; the object keeps no state of
// its own besides what it was built with.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/value.h"
#include "itemfilter/itemfilter.h"
#include "tournament/public_results.h"

namespace velmora::database {
class DB;
}

namespace velmora::integrations {

class IntegrationManager;
class IntegrationSettings;

class PublicResults {
 public:
  struct Timing {
    std::chrono::milliseconds attemptLimit{15000};  // one send attempt
    std::chrono::milliseconds retryPause{5000};     // between attempts
    std::chrono::milliseconds automaticLimit{120000};  // a whole automatic publication
  };

  // collaboration may be null (no collaboration path); candidate null: the default test.
  // The manager must outlive the object (its tasks are joined by the manager itself).
  PublicResults(IntegrationManager& integrations, std::shared_ptr<IntegrationSettings> collaboration,
                std::shared_ptr<database::DB> db, itemfilter::CandidateFunc candidate, base::LoggerPtr logger,
                Timing timing);
  PublicResults(IntegrationManager& integrations, std::shared_ptr<IntegrationSettings> collaboration,
                std::shared_ptr<database::DB> db, itemfilter::CandidateFunc candidate, base::LoggerPtr logger)
      : PublicResults(integrations, std::move(collaboration), std::move(db), std::move(candidate), std::move(logger), Timing{}) {}

  // The manual publication: the given tournament, else the active one, else the one
  // whose results are pending.
  base::Map publishNow(const base::Context& ctx, int64_t tournamentID);
  // The automatic publication after a finalised match.
  base::Map publishActiveTournamentResults(int64_t matchID, bool hasWinners);
  // Serve matches scored before from scores (whose item test is this object's).
  void useScoreCache(std::shared_ptr<points::ScoreCache> scores) { scores_ = std::move(scores); }
  // Whether any publication path is set up.
  bool apiConfigured() const;
  // The custom to send to, or the error text.
  base::Result<std::string> resolveCustomName(const base::Context& ctx, const tournament::PublicTournament& t);
  // Sends the document with its attempts under publicSendMu and records the outcome.
  base::Map send(const base::Context& ctx, const std::string& target, int64_t tournamentID, const base::Map& doc);
  // True when the pause ran out; false when ctx ended or background work stopped.
  bool waitRetry(const base::Context& ctx, std::chrono::milliseconds pause);

 private:
  IntegrationManager& integrations_;
  std::shared_ptr<IntegrationSettings> collaboration_;
  std::shared_ptr<database::DB> db_;
  itemfilter::CandidateFunc candidate_;
  std::shared_ptr<points::ScoreCache> scores_;
  base::LoggerPtr logger_;
  Timing timing_;
};

}  // namespace velmora::integrations
