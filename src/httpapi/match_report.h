// MatchReportRoutes: the handlers of the match-report routes — the settings, the send
// history, previewing and test-sending one match's document, previewing and sending a
// tournament's documents in one bulk call.
//
// Threading: handlers may run on any number of threads; the object keeps no state of
// its own.
#pragma once

#include <memory>

#include "httpapi/handler.h"
#include "integrations/report.h"

namespace velmora::database {
class DB;
}

namespace velmora::integrations {
class IntegrationManager;
}  // namespace velmora::integrations

namespace velmora::httpapi {

class MatchReportRoutes {
 public:
  // db may be null (then every route that reads matches answers 500).
  MatchReportRoutes(integrations::IntegrationManager& manager, std::shared_ptr<database::DB> db, base::LoggerPtr logger);

  // GET /api/match-report/settings
  void getReportSettings(Request& req, Reply& reply);
  // PUT /api/match-report/settings
  void updateReportSettings(Request& req, Reply& reply);
  // GET /api/match-report/history
  void reportHistory(Request& req, Reply& reply);
  // POST /api/match-report/preview/{match_id}
  void previewMatchReport(Request& req, Reply& reply);
  // POST /api/match-report/test/{match_id}
  void testMatchReport(Request& req, Reply& reply);
  // POST /api/match-report/tournament/{tournament_id}/preview
  void previewTournamentReport(Request& req, Reply& reply);
  // POST /api/match-report/tournament/{tournament_id}
  void sendTournamentReport(Request& req, Reply& reply);

 private:
  // The shaped document of the path's match, or false after answering.
  std::optional<base::Map> matchDocument(Request& req, Reply& reply, const base::Map& settings);

  integrations::IntegrationManager& manager_;
  std::shared_ptr<database::DB> db_;
  base::LoggerPtr logger_;
};

}  // namespace velmora::httpapi
