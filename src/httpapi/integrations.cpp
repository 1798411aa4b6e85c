#include "httpapi/integrations.h"

#include <string>

#include "httpapi/helpers.h"
#include "httpapi/integration_manager.h"
#include "web/router.h"

namespace velmora::httpapi {

using base::Map;

void IntegrationRoutes::publicResultsStatus(Request&, Reply& reply) {
  Map status = publicStatusDefaults();
  if (integrations_) {
    status = integrations_->publicStatusSnapshot();
  } else {
    status["api_configured"] = false;
  }
  writeJSON(reply, 200, Map{{"success", true}, {"status", std::move(status)}});
}

base::Status IntegrationRoutes::Register(web::Router& mux) {
  auto bind = [this](void (IntegrationRoutes::*fn)(Request&, Reply&)) -> HandlerFunc {
    return [this, fn](Request& r, Reply& w) { (this->*fn)(r, w); };
  };
  // A route of a feature that has not joined yet; the comment names its handler.
  auto later = []() -> HandlerFunc {
    return [](Request&, Reply& w) {
      writeJSON(w, 501, Map{{"success", false}, {"error", std::string(kNotAvailableYet)}});
    };
  };
  auto or_later = [&](const HandlerFunc& h) { return h ? h : later(); };
  std::pair<std::string_view, HandlerFunc> routes[] = {
      // Custom management.
      {"GET /api/custom-management/settings", later()},                         // getCustomSettings
      {"PUT /api/custom-management/settings", later()},                         // updateCustomSettings
      {"POST /api/custom-management/settings", later()},                        // updateCustomSettings
      {"GET /api/custom-management/customs", later()},                          // getCustoms
      {"POST /api/custom-management/customs", later()},                         // createManagementCustom
      {"POST /api/custom-management/customs/{custom_name}/start", later()},     // customAction
      {"POST /api/custom-management/customs/{custom_name}/stop", later()},      // customAction
      {"POST /api/custom-management/customs/{custom_name}/complete", later()},  // customAction
      {"POST /api/custom-management/customs/{custom_name}/schedule", later()},  // customSchedule
      {"GET /api/custom-management/public-results/status", bind(&IntegrationRoutes::publicResultsStatus)},
      {"POST /api/custom-management/public-results/publish", or_later(delegates_.publishPublicResults)},
      // Audio triggers.
      {"GET /api/audio-trigger/settings", later()},          // getAudioSettings
      {"PUT /api/audio-trigger/settings", later()},          // updateAudioSettings
      {"POST /api/audio-trigger/settings/reload", later()},  // reloadAudioSettings
      {"GET /api/audio-trigger/counter", later()},           // getAudioCounter
      {"POST /api/audio-trigger/counter/reset", later()},    // resetAudioCounter
      {"GET /api/audio-trigger/files", later()},             // getAudioFiles
      {"GET /api/audio-trigger/templates", later()},         // getAudioTemplates
      {"GET /api/audio-trigger/tts-options", later()},       // getAudioTTSOptions
      {"GET /api/audio-trigger/tts-prepared", later()},      // getAudioTTSPrepared
      {"POST /api/audio-trigger/test-play", later()},        // testAudioPlay
      {"POST /api/audio-trigger/stop", later()},             // stopAudio
      {"GET /api/audio-trigger/scheduled-plays", later()},   // getScheduledPlays
      {"PUT /api/audio-trigger/scheduled-plays", later()},   // updateScheduledPlays
      // Discord.
      {"GET /api/discord/settings", later()},   // getDiscordSettings
      {"POST /api/discord/settings", later()},  // updateDiscordSettings
      {"PUT /api/discord/settings", later()},   // updateDiscordSettings
      {"POST /api/discord/channels", later()},  // fetchDiscordChannels
      {"POST /api/discord/send", later()},      // sendDiscord
      // Match reports.
      {"GET /api/match-report/settings", later()},                                // getReportSettings
      {"PUT /api/match-report/settings", later()},                                // updateReportSettings
      {"GET /api/match-report/history", later()},                                 // reportHistory
      {"POST /api/match-report/test/{match_id}", later()},                        // testMatchReport
      {"POST /api/match-report/preview/{match_id}", later()},                     // previewMatchReport
      {"POST /api/match-report/tournament/{tournament_id}", later()},             // sendTournamentReport
      {"POST /api/match-report/tournament/{tournament_id}/preview", later()},     // previewTournamentReport
      // Automatic camera.
      {"GET /api/auto-camera", or_later(delegates_.getAutoCamera)},
      {"PUT /api/auto-camera", or_later(delegates_.updateAutoCamera)},
  };
  for (auto& [pattern, handler] : routes)
    if (auto st = mux.Handle(pattern, std::move(handler)); !st) return st;
  return {};
}

}  // namespace velmora::httpapi
