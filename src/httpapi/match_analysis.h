// MatchAnalysisRoutes: the AI routes. The AI settings view's routes — the settings, the
// Codex tool's login state and login start, and its model catalogue — whose work lies
// in the AI service (src/aiservice); and per match: the stored analysis, the job's
// status, the prompt preview, starting an analysis, posting it to Discord and its
// spoken script, whose work lies in matchanalysis::Analyses and the document builder of
// src/matchanalysis. The handlers read the request and shape the reply.
//
// Threading: handlers may run on any number of threads; the group keeps no state.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/value.h"
#include "httpapi/handler.h"
#include "httpapi/route_group.h"

namespace velmora::aiservice {
class AnalysisManager;
}
namespace velmora::database {
class DB;
}
namespace velmora::matchanalysis {
class AIBackend;
class Analyses;
}

namespace velmora::httpapi {

class MatchAnalysisRoutes : public RouteGroup {
 public:
  // analysis may be null: the settings routes are then not registered.
  // audioTriggersOn: whether the audio service's address and key are set.
  MatchAnalysisRoutes(std::shared_ptr<aiservice::AnalysisManager> analysis, std::shared_ptr<database::DB> db,
                      std::filesystem::path configDir, std::shared_ptr<matchanalysis::Analyses> analyses,
                      std::function<bool()> audioTriggersOn);

  base::Status Register(web::Router& mux) override;

  // The AI settings view.
  void getAnalysisSettings(Request& req, Reply& reply);
  void updateAnalysisSettings(Request& req, Reply& reply);
  void getCodexStatus(Request& req, Reply& reply);
  void getCodexModels(Request& req, Reply& reply);
  void startCodexLogin(Request& req, Reply& reply);

  // GET /api/matches/{match_id}/analysis
  void getMatchAnalysis(Request& req, Reply& reply);
  // GET /api/matches/{match_id}/analysis/status
  void getMatchAnalysisStatus(Request& req, Reply& reply);
  // GET /api/matches/{match_id}/analysis/prompt
  void getMatchAnalysisPrompt(Request& req, Reply& reply);
  // POST /api/matches/{match_id}/analysis
  void generateMatchAnalysis(Request& req, Reply& reply);
  // POST /api/matches/{match_id}/analysis/discord
  void sendMatchAnalysisDiscord(Request& req, Reply& reply);
  // POST /api/matches/{match_id}/analysis/speech
  void createMatchAnalysisSpeech(Request& req, Reply& reply);
  // PUT /api/matches/{match_id}/analysis/speech
  void updateMatchAnalysisSpeech(Request& req, Reply& reply);
  // POST /api/matches/{match_id}/analysis/speech/play
  void playMatchAnalysisSpeech(Request& req, Reply& reply);

 private:
  // The analysis input document of the match, or nothing when the reply is written
  // (404 for a missing match, 500 otherwise).
  std::optional<base::Map> buildDocument(Request& req, Reply& reply, int64_t matchID, int64_t maxCombatEvents);

  std::shared_ptr<aiservice::AnalysisManager> analysis_;
  std::shared_ptr<database::DB> db_;
  std::filesystem::path configDir_;
  std::shared_ptr<matchanalysis::Analyses> analyses_;
  std::function<bool()> audioTriggersOn_;
};

}  // namespace velmora::httpapi
