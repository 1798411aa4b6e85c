#include "httpapi/server.h"

#include <exception>

#include "aiservice/service.h"
#include "autocamera/autocamera.h"
#include "base/random.h"
#include "base/strings.h"
#include "collaboration/collaboration.h"
#include "httpapi/application.h"
#include "httpapi/audio_triggers.h"
#include "httpapi/autocamera.h"
#include "httpapi/collaboration.h"
#include "httpapi/core.h"
#include "httpapi/custom_management.h"
#include "httpapi/custom_schedule.h"
#include "httpapi/discord.h"
#include "httpapi/helpers.h"
#include "httpapi/integrations.h"
#include "httpapi/lobby.h"
#include "httpapi/maps.h"
#include "httpapi/match_analysis.h"
#include "httpapi/match_report.h"
#include "httpapi/matchdata.h"
#include "httpapi/overlay.h"
#include "httpapi/points.h"
#include "httpapi/public_results.h"
#include "httpapi/schedules.h"
#include "httpapi/security.h"
#include "httpapi/setup_guide.h"
#include "httpapi/status.h"
#include "httpapi/tournament_ai_builder.h"
#include "httpapi/tournament_transfer.h"
#include "httpapi/tournaments.h"
#include "httpapi/transfer.h"
#include "integrations/collaboration_settings.h"
#include "integrations/manager.h"
#include "integrations/publication.h"
#include "itemfilter/itemfilter.h"
#include "matchanalysis/analyses.h"
#include "matchstate/session.h"
#include "points/score_cache.h"
#include "store/store.h"
#include "tournament/bounty.h"
#include "tournament/standings.h"
#include "web/router.h"

namespace velmora::httpapi {

namespace {

// Frame protection: on every reply, the transport's own refusals included.
const std::vector<std::pair<std::string, std::string>>& FrameHeaders() {
  static const std::vector<std::pair<std::string, std::string>> h = {
      {"X-Frame-Options", "SAMEORIGIN"},
      {"Content-Security-Policy", "frame-ancestors 'self'"},
      {"X-Content-Type-Options", "nosniff"}};
  return h;
}

// h, then every cached match score dropped: an import may bring rows the cache has
// not seen.
HandlerFunc forgettingScores(HandlerFunc h, std::shared_ptr<points::ScoreCache> scores) {
  if (!h) return h;
  return [h = std::move(h), scores = std::move(scores)](Request& req, Reply& reply) {
    h(req, reply);
    scores->ForgetAll();
  };
}

}  // namespace

Server::~Server() = default;

base::Result<std::unique_ptr<Server>> Server::New(Services services) {
  std::unique_ptr<Server> s(new Server());
  if (!services.logger) services.logger = base::Logger::Discard();
  if (!services.store) services.store = std::make_shared<store::Store>();
  if (!services.points && services.matches) services.points = services.matches->PointCalculator();
  s->services_ = std::move(services);
  const Services& sv = s->services_;

  auto security = LocalSecurity::NewLocalSecurity(sv.config.HTTPPort);
  if (!security) return base::Fail(base::Wrapf(security.error(), "create local security token"));
  s->security_ = *security;
  s->mux_ = std::make_unique<web::Router>();
  s->bodyBudget_ = std::make_shared<base::MemoryBudget>(kBodyBudget, kBodyReturnFrom);

  // The components the routes work on come finished from the program's composition.
  std::filesystem::path configDir = sv.config.ConfigDir;
  if (!sv.integrations || !sv.collaboration || !sv.camera || !sv.overlay || !sv.analysis || !sv.overlayFeeds ||
      !sv.publicResults || !sv.collaborationService || !sv.analyses || !sv.customCollaboration || !sv.tournaments ||
      !sv.window || !sv.actions || !sv.postAction)
    return base::Fail(base::Error("http layer: services are incomplete"));

  // The route groups in their fixed order, each with just what its handlers use.
  auto& groups = s->groups_;
  integrations::IntegrationManager* integrations = sv.integrations.get();
  groups.push_back(std::make_unique<CoreRoutes>(sv.config, *s->security_, *sv.store, sv.liveAPI, integrations,
                                                sv.collaboration.get()));
  groups.push_back(std::make_unique<LobbyRoutes>(sv.liveAPI, *sv.store, configDir, integrations, sv.logger,
                                                 [store = sv.store] { return streamStatistics(store.get()); }));
  std::shared_ptr<tournament::Services> tournaments = sv.tournaments;
  MatchDataRoutes::Delegates matchDataDelegates;
  bindScheduleRoutes(sv.db, matchDataDelegates);
  bindMatchBountyRoutes(tournaments, matchDataDelegates);
  bindMatchTransferRoutes(sv.db, sv.matches, matchDataDelegates);
  if (auto scores = sv.scores) {
    matchDataDelegates.matchDeleted = [scores](int64_t id) { scores->Forget(id); };
    matchDataDelegates.importMatches = forgettingScores(std::move(matchDataDelegates.importMatches), scores);
  }
  bindMapRoutes(sv.db, sv.config.ResourceDir, sv.matches, matchDataDelegates);
  groups.push_back(
      std::make_unique<MatchDataRoutes>(sv.db, sv.matches, sv.store, sv.liveAPI, std::move(matchDataDelegates)));
  groups.push_back(std::make_unique<PointRoutes>(sv.points, sv.itemFilter, sv.db, sv.matches, sv.scores));
  TournamentExtraHandlers tournamentExtras;
  bindTournamentTransferRoutes(sv.db, sv.matches, tournamentExtras);
  if (sv.scores)
    tournamentExtras.importTournament = forgettingScores(std::move(tournamentExtras.importTournament), sv.scores);
  bindAITournamentBuilderRoutes(sv.db, sv.points, configDir, sv.analysis, tournamentExtras);
  groups.push_back(std::make_unique<TournamentRoutes>(tournaments, std::move(tournamentExtras)));
  groups.push_back(std::make_unique<OverlayRoutes>(sv.overlay, *s->security_, sv.liveAPI, *sv.store, sv.matches,
                                                  *sv.overlayFeeds));
  IntegrationRoutes::Delegates integrationDelegates;
  integrationDelegates.getAutoCamera = getAutoCamera(*sv.camera);
  integrationDelegates.updateAutoCamera = updateAutoCamera(*sv.camera);
  integrationDelegates.publishPublicResults = publishPublicResultsHandler(sv.publicResults);
  integrationDelegates.custom = std::make_shared<CustomManagement>(*integrations, sv.customCollaboration, sv.logger);
  integrationDelegates.audio = std::make_shared<AudioTriggers>(*integrations, sv.matches);
  integrationDelegates.customSchedule = [builder = std::make_shared<CustomSchedule>(*integrations, sv.db)](
                                            Request& r, Reply& w) { builder->customSchedule(r, w); };
  integrationDelegates.discord = std::make_shared<DiscordRoutes>(*integrations, sv.logger);
  integrationDelegates.report = std::make_shared<MatchReportRoutes>(*integrations, sv.db, sv.logger);
  groups.push_back(std::make_unique<IntegrationRoutes>(integrations, std::move(integrationDelegates)));
  groups.push_back(std::make_unique<ApplicationRoutes>(sv.config, sv.logger, sv.matches, sv.postAction, *sv.window,
                                                       *integrations));
  groups.push_back(std::make_unique<SetupGuideRoutes>(sv.config));
  groups.push_back(std::make_unique<CollaborationRoutes>(sv.collaborationService));
  groups.push_back(std::make_unique<MatchAnalysisRoutes>(
      sv.analysis, sv.db, configDir, sv.analyses, [integrations, collaboration = sv.collaboration.get()] {
        return featureFlags(integrations, collaboration)["audio_triggers"] == base::Value(true);
      }));
  for (auto& group : groups) {
    // A failure here is a pattern registered twice: a programming error.
    if (auto st = group->Register(*s->mux_); !st) return base::Fail(st.error());
  }
  return s;
}

const std::string& Server::Token() const { return security_->Token(); }

HandlerFunc Server::Handler() {
  HandlerFunc guarded = security_->Middleware([this](Request& req, Reply& reply) { mux_->ServeHTTP(req, reply); });
  return [this, guarded = std::move(guarded)](Request& req, Reply& reply) {
    const base::LoggerPtr& logger = services_.logger;
    // Frame protection first, so that every reply carries it.
    for (const auto& [k, v] : FrameHeaders()) reply.Header().Set(k, v);
    reply.SetLogger(logger);
    auto recover = [&](const std::string& what) {
      logger->Error("unhandled request panic", {{"method", req.method}, {"path", req.path}, {"panic", what}});
      Headers frame;
      for (const auto& [k, v] : FrameHeaders()) frame.Set(k, v);
      reply.ResetForError(frame);
      internalError(reply, base::Errorf("panic: {}", what));
    };
    try {
      if (req.body.size() > kMaxRequestBody && !req.body_error) {
        req.body.clear();
        req.body_error = base::Error("http: request body too large");
      }
      guarded(req, reply);
    } catch (const std::exception& e) {
      recover(e.what());
    } catch (...) {
      recover("unknown exception");
    }
  };
}

web::ServerOptions Server::TransportOptions() const {
  web::ServerOptions opts;
  opts.body_limit = kMaxRequestBody;
  opts.body_budget = bodyBudget_;
  opts.body_cost = kBodyCost;
  opts.body_slack = kBodySlack;
  opts.fixed_headers = FrameHeaders();
  opts.run_inline = QuickRequest;
  return opts;
}

bool Server::QuickRequest(const Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  // The health check only reads in-memory state under short locks; monitors poll it
  // often, so it is spared the hand-off to a worker. Embedded and map files (and
  // their conditional and range replies) only open a file or read memory.
  return req.path == "/favicon.ico" || req.path == "/health-check" || req.path.starts_with("/static/") ||
         req.path.starts_with("/maps/");
}

}  // namespace velmora::httpapi
