// MatchAnalysisRoutes: the AI analysis of recorded matches — the AI settings and the
// Codex tool's routes (handed in by the AI service), and per match: the stored
// analysis, the job's status, the prompt preview, starting an analysis, posting it to
// Discord and its spoken script. The work itself is done by matchanalysis::Analyses
// and the document builder of the matchanalysis package.
//
// Threading: handlers may run on any number of threads; the group keeps no state.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "httpapi/route_group.h"

namespace velmora::database {
class DB;
}
namespace velmora::matchanalysis {
class Analyses;
}

namespace velmora::httpapi {

class MatchAnalysisRoutes : public RouteGroup {
 public:
  // The routes of the AI settings view; each is a stand-in until the AI service gives it.
  struct Delegates {
    HandlerFunc getAnalysisSettings, updateAnalysisSettings, getCodexStatus, getCodexModels, startCodexLogin;
  };

  // audioTriggersOn: whether the audio service's address and key are set.
  MatchAnalysisRoutes(std::shared_ptr<database::DB> db, std::filesystem::path configDir,
                      std::shared_ptr<matchanalysis::Analyses> analyses, std::function<bool()> audioTriggersOn,
                      Delegates delegates);

  base::Status Register(web::Router& mux) override;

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
  // The analysis input document of the match, or the reply already written (404 for a
  // missing match, 500 otherwise).
  std::optional<base::Map> buildDocument(Request& req, Reply& reply, int64_t matchID, int64_t maxCombatEvents);

  std::shared_ptr<database::DB> db_;
  std::filesystem::path configDir_;
  std::shared_ptr<matchanalysis::Analyses> analyses_;
  std::function<bool()> audioTriggersOn_;
  Delegates delegates_;
};

}  // namespace velmora::httpapi
