// MatchAnalysisRoutes: the AI settings view's routes — the settings, the Codex tool's
// login state and login start, and its model catalogue. The work lies in the AI
// service (src/aiservice); the handlers read the request and shape the reply.
#pragma once

#include <memory>

#include "httpapi/handler.h"
#include "httpapi/route_group.h"

namespace velmora::aiservice {
class AnalysisManager;
}

namespace velmora::httpapi {

class MatchAnalysisRoutes : public RouteGroup {
 public:
  // analysis may be null: the routes are then not registered.
  explicit MatchAnalysisRoutes(std::shared_ptr<aiservice::AnalysisManager> analysis);

  base::Status Register(web::Router& mux) override;

  void getAnalysisSettings(Request& req, Reply& reply);
  void updateAnalysisSettings(Request& req, Reply& reply);
  void getCodexStatus(Request& req, Reply& reply);
  void getCodexModels(Request& req, Reply& reply);
  void startCodexLogin(Request& req, Reply& reply);

 private:
  std::shared_ptr<aiservice::AnalysisManager> analysis_;
};

}  // namespace velmora::httpapi
