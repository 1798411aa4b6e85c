#include "httpapi/integrations.h"

#include <string>

#include "httpapi/audio_triggers.h"
#include "httpapi/custom_management.h"
#include "httpapi/discord.h"
#include "httpapi/helpers.h"
#include "httpapi/match_report.h"
#include "integrations/manager.h"
#include "web/router.h"

namespace velmora::httpapi {

using base::Map;

// With a manager, its snapshot replaces the defaults as a whole; without one, the defaults are
// sent with api_configured set to false. Both cases answer 200 with success true, so a client has
// to look inside status to tell them apart.
void IntegrationRoutes::publicResultsStatus(Request&, Reply& reply) {
  Map status = integrations::publicStatusDefaults();
  if (integrations_) {
    status = integrations_->publicStatusSnapshot();
  } else {
    status["api_configured"] = false;
  }
  writeJSON(reply, 200, Map{{"success", true}, {"status", std::move(status)}});
}

// Registration stops at the first pattern the router refuses and returns that error; nothing here
// takes back the patterns handed over before it.
base::Status IntegrationRoutes::Register(web::Router& mux) {
  // These handlers hold a plain this, so the route group has to outlive each call the router makes
  // to them.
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
  // A method of one of the integrations' handler objects (a stand-in without it).
  auto of = [&]<typename T>(const std::shared_ptr<T>& obj, void (T::*fn)(Request&, Reply&)) -> HandlerFunc {
    // The null test runs at registration, not per request: an object put into the delegates later
    // would not reach the routes.
    if (!obj) return later();
    // The handler copies the shared_ptr, so the delegate object lives as long as the handler does,
    // even if the group lets go of it.
    return [obj, fn](Request& r, Reply& w) { ((*obj).*fn)(r, w); };
  };
  const auto& cm = delegates_.custom;
  const auto& au = delegates_.audio;
  const auto& dc = delegates_.discord;
  const auto& mr = delegates_.report;
  // The order is checked by the route table test, so a new or moved entry needs the same change
  // there. Several patterns may share a method: start, stop and complete all go to customAction,
  // which gets only the request and the reply to tell them apart.
  std::pair<std::string_view, HandlerFunc> routes[] = {
      // Custom management.
      {"GET /api/custom-management/settings", of(cm, &CustomManagement::getCustomSettings)},
      {"PUT /api/custom-management/settings", of(cm, &CustomManagement::updateCustomSettings)},
      {"POST /api/custom-management/settings", of(cm, &CustomManagement::updateCustomSettings)},
      {"GET /api/custom-management/customs", of(cm, &CustomManagement::getCustoms)},
      {"POST /api/custom-management/customs", of(cm, &CustomManagement::createManagementCustom)},
      {"POST /api/custom-management/customs/{custom_name}/start", of(cm, &CustomManagement::customAction)},
      {"POST /api/custom-management/customs/{custom_name}/stop", of(cm, &CustomManagement::customAction)},
      {"POST /api/custom-management/customs/{custom_name}/complete", of(cm, &CustomManagement::customAction)},
      {"POST /api/custom-management/customs/{custom_name}/schedule", or_later(delegates_.customSchedule)},
      {"GET /api/custom-management/public-results/status", bind(&IntegrationRoutes::publicResultsStatus)},
      {"POST /api/custom-management/public-results/publish", or_later(delegates_.publishPublicResults)},
      // Audio triggers.
      {"GET /api/audio-trigger/settings", of(au, &AudioTriggers::getAudioSettings)},
      {"PUT /api/audio-trigger/settings", of(au, &AudioTriggers::updateAudioSettings)},
      {"POST /api/audio-trigger/settings/reload", of(au, &AudioTriggers::reloadAudioSettings)},
      {"GET /api/audio-trigger/counter", of(au, &AudioTriggers::getAudioCounter)},
      {"POST /api/audio-trigger/counter/reset", of(au, &AudioTriggers::resetAudioCounter)},
      {"GET /api/audio-trigger/files", of(au, &AudioTriggers::getAudioFiles)},
      {"GET /api/audio-trigger/templates", of(au, &AudioTriggers::getAudioTemplates)},
      {"GET /api/audio-trigger/tts-options", of(au, &AudioTriggers::getAudioTTSOptions)},
      {"GET /api/audio-trigger/tts-prepared", of(au, &AudioTriggers::getAudioTTSPrepared)},
      {"POST /api/audio-trigger/test-play", of(au, &AudioTriggers::testAudioPlay)},
      {"POST /api/audio-trigger/stop", of(au, &AudioTriggers::stopAudio)},
      {"GET /api/audio-trigger/scheduled-plays", of(au, &AudioTriggers::getScheduledPlays)},
      {"PUT /api/audio-trigger/scheduled-plays", of(au, &AudioTriggers::updateScheduledPlays)},
      // Discord.
      {"GET /api/discord/settings", of(dc, &DiscordRoutes::getDiscordSettings)},
      {"POST /api/discord/settings", of(dc, &DiscordRoutes::updateDiscordSettings)},
      {"PUT /api/discord/settings", of(dc, &DiscordRoutes::updateDiscordSettings)},
      {"POST /api/discord/channels", of(dc, &DiscordRoutes::fetchDiscordChannels)},
      {"POST /api/discord/send", of(dc, &DiscordRoutes::sendDiscord)},
      // Match reports.
      {"GET /api/match-report/settings", of(mr, &MatchReportRoutes::getReportSettings)},
      {"PUT /api/match-report/settings", of(mr, &MatchReportRoutes::updateReportSettings)},
      {"GET /api/match-report/history", of(mr, &MatchReportRoutes::reportHistory)},
      {"POST /api/match-report/test/{match_id}", of(mr, &MatchReportRoutes::testMatchReport)},
      {"POST /api/match-report/preview/{match_id}", of(mr, &MatchReportRoutes::previewMatchReport)},
      {"POST /api/match-report/tournament/{tournament_id}", of(mr, &MatchReportRoutes::sendTournamentReport)},
      {"POST /api/match-report/tournament/{tournament_id}/preview", of(mr, &MatchReportRoutes::previewTournamentReport)},
      // Automatic camera.
      {"GET /api/auto-camera", or_later(delegates_.getAutoCamera)},
      {"PUT /api/auto-camera", or_later(delegates_.updateAutoCamera)},
  };
  // Each handler is moved out of the table, which is used only this once.
  for (auto& [pattern, handler] : routes)
    if (auto st = mux.Handle(pattern, std::move(handler)); !st) return st;
  return {};
}

}  // namespace velmora::httpapi
