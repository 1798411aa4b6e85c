// IntegrationRoutes: the outside integrations' route group — the settings and actions
// of the custom-management service, the audio triggers, Discord and the match-report
// service, the public results and the automatic camera: 38 routes in their
// documented order.
//
// Routes whose features have not joined the program yet are answered by a stand-in
// (501 {"success": false, "error": kNotAvailableYet}); each feature replaces its
// stand-ins with its handlers as it joins.
//
// Threading: immutable after Register; handlers may run on any number of threads.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "httpapi/route_group.h"

namespace velmora::integrations {
class IntegrationManager;
}  // namespace velmora::integrations

namespace velmora::httpapi {

class AudioTriggers;
class CustomManagement;
class DiscordRoutes;
class MatchReportRoutes;

// The stand-in's error text.
inline constexpr std::string_view kNotAvailableYet = "この機能はまだ利用できません。";

class IntegrationRoutes : public RouteGroup {
 public:
  // Handlers of other features that this group registers; an empty one is a stand-in.
  struct Delegates {
    HandlerFunc getAutoCamera, updateAutoCamera;  // automatic camera
    HandlerFunc publishPublicResults;             // public results
    HandlerFunc customSchedule;                   // the custom schedule builder
    // The integrations' own handlers; a null one leaves its routes stand-ins.
    std::shared_ptr<CustomManagement> custom;
    std::shared_ptr<AudioTriggers> audio;
    std::shared_ptr<DiscordRoutes> discord;
    std::shared_ptr<MatchReportRoutes> report;
  };

  // integrations may be null (then the public results state is its defaults).
  explicit IntegrationRoutes(integrations::IntegrationManager* integrations, Delegates delegates = {})
      : integrations_(integrations), delegates_(std::move(delegates)) {}

  base::Status Register(web::Router& mux) override;

 private:
  // GET /api/custom-management/public-results/status
  void publicResultsStatus(Request& req, Reply& reply);

  integrations::IntegrationManager* const integrations_;
  Delegates delegates_;
};

}  // namespace velmora::httpapi
