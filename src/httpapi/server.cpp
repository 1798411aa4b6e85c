#include "httpapi/server.h"

#include <exception>

#include "base/random.h"
#include "base/strings.h"
#include "httpapi/collaboration.h"
#include "httpapi/helpers.h"
#include "httpapi/integrations.h"
#include "httpapi/legacy.h"
#include "itemfilter/itemfilter.h"
#include "matchstate/session.h"
#include "points/calculator.h"
#include "schedule/runner.h"

namespace velmora::httpapi {

namespace {

const std::vector<std::pair<std::string, std::string>>& FrameHeaders() {
  static const std::vector<std::pair<std::string, std::string>> h = {
      {"X-Frame-Options", "SAMEORIGIN"},
      {"Content-Security-Policy", "frame-ancestors 'self'"},
      {"X-Content-Type-Options", "nosniff"}};
  return h;
}

}  // namespace

Server::~Server() = default;

base::Result<std::unique_ptr<Server>> Server::New(std::shared_ptr<store::Store> store,
                                                  std::shared_ptr<database::DB> db, liveapi::Server* liveAPI,
                                                  std::shared_ptr<matchstate::Session> matches,
                                                  base::LoggerPtr logger, appconfig::Config config) {
  std::unique_ptr<Server> s(new Server());
  s->config_ = std::move(config);
  auto security = LocalSecurity::NewLocalSecurity(s->config_.HTTPPort);
  if (!security) return base::Fail(base::Wrapf(security.error(), "create local security token"));

  s->security_ = *security;
  s->store_ = std::move(store);
  s->database_ = std::move(db);
  s->liveAPI_ = liveAPI;
  s->matches_ = std::move(matches);
  s->logger_ = logger ? std::move(logger) : base::Logger::Discard();
  s->mux_ = std::make_unique<Router>();
  s->window_.token = base::NewUUID();

  if (s->matches_) s->points_ = s->matches_->PointCalculator();

  // The overlay hub, the AI service and the automatic camera come from their own
  // subsystems; each is wired here as its package joins the program.
  std::filesystem::path configDir = s->config_.ConfigDir;
  s->integrations_ = std::make_shared<IntegrationManager>(configDir, s->logger_);

  auto items = itemfilter::Manager::New(configDir / "item_filter_settings.json");
  if (!items) return base::Fail(base::Wrapf(items.error(), "initialize item filter"));
  s->itemFilter_ = *items;
  if (s->matches_) s->matches_->SetItemPointCandidate(s->itemFilter_->CandidateTest());

  for (auto reg : {&Server::registerCoreRoutes, &Server::registerLegacyRoutes, &Server::registerMatchDataRoutes,
                   &Server::registerPointRoutes, &Server::registerTournamentRoutes, &Server::registerOverlayRoutes,
                   &Server::registerIntegrationRoutes, &Server::registerApplicationRoutes,
                   &Server::registerSetupGuideRoutes, &Server::registerCollaborationRoutes,
                   &Server::registerMatchAnalysisRoutes}) {
    // A failure here is a pattern registered twice: a programming error.
    if (auto st = (s.get()->*reg)(); !st) return base::Fail(st.error());
  }
  s->startScheduleLoop();
  return s;
}

HandlerFunc Server::Handler() {
  HandlerFunc guarded = security_->Middleware([this](Request& req, Reply& reply) { mux_->ServeHTTP(req, reply); });
  return [this, guarded = std::move(guarded)](Request& req, Reply& reply) {
    // Frame protection first, so that every reply carries it.
    for (const auto& [k, v] : FrameHeaders()) reply.Header().Set(k, v);
    reply.SetLogger(logger_);
    Headers frame = reply.Header();
    auto recover = [&](const std::string& what) {
      logger_->Error("unhandled request panic", {{"method", req.method}, {"path", req.path}, {"panic", what}});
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

bool Server::QuickRequest(const Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  // The health check only reads in-memory state under short locks; monitors poll it
  // often, so it is spared the hand-off to a worker.
  return req.path == "/favicon.ico" || req.path == "/health-check" || req.path.starts_with("/static/");
}

base::Status Server::HandleLiveEvent(const base::Context& ctx, const liveapi::Event& event) {
  // The automatic camera and the overlay hub take events here once they exist.
  return {};
}

void Server::HandleCompletedMatch(const std::shared_ptr<const matchstate::Snapshot>& snapshot) {
  // The automatic match report and the public results start here once they exist.
}

void Server::startScheduleLoop() {
  if (!database_ || !liveAPI_ || !integrations_) return;
  schedule::RunnerOptions o;
  o.db = database_;
  o.link = schedule::LinkTo(*liveAPI_);
  o.context = integrations_->backgroundContext();
  o.logger = logger_;
  IntegrationManager* manager = integrations_.get();
  o.wait = [manager](base::Duration d) { return manager->waitForBackground(d); };
  auto runner = std::make_shared<schedule::Runner>(std::move(o));
  integrations_->spawn([runner] { runner->Run(); });
}

void Server::BeginShutdown() {
  if (integrations_) integrations_->stopBackground();
}

base::Status Server::Close(const base::Context& ctx) {
  std::vector<std::string> errs;
  if (integrations_) {
    if (auto st = integrations_->close(ctx); !st) errs.push_back(st.error().Text());
  }
  if (!errs.empty()) return base::Fail(base::JoinStrings(errs, "; "));
  return {};
}

// ---- Route groups of other subsystems that have no routes yet ---------------

base::Status Server::registerMatchDataRoutes() { return {}; }
base::Status Server::registerPointRoutes() { return {}; }
base::Status Server::registerTournamentRoutes() { return {}; }
base::Status Server::registerOverlayRoutes() { return {}; }
base::Status Server::registerIntegrationRoutes() { return {}; }
base::Status Server::registerApplicationRoutes() { return {}; }
base::Status Server::registerMatchAnalysisRoutes() { return {}; }

base::Status Server::registerLegacyRoutes() {
  LegacyDeps deps;
  deps.liveAPI = liveAPI_;
  deps.store = store_;
  deps.configDir = config_.ConfigDir;
  deps.integrations = integrations_.get();
  deps.logger = logger_;
  deps.pubsubStatus = [this] { return streamStatistics(); };
  return httpapi::registerLegacyRoutes(*mux_, std::move(deps));
}

base::Status Server::registerCollaborationRoutes() {
  collaboration_ = newCollaborationSettings(logger_, config_.ConfigDir);
  return {};
}

}  // namespace velmora::httpapi
