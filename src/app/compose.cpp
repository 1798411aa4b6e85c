#include "app/compose.h"

#include <filesystem>

#include "aiservice/service.h"
#include "app/adapters.h"
#include "autocamera/autocamera.h"
#include "base/convert.h"
#include "base/strings.h"
#include "collaboration/collaboration.h"
#include "collaboration/custom_seam.h"
#include "desktop/window_lifetime.h"
#include "integrations/collaboration_settings.h"
#include "integrations/manager.h"
#include "integrations/publication.h"
#include "integrations/report.h"
#include "itemfilter/itemfilter.h"
#include "liveapi/fresh_request.h"
#include "liveapi/server.h"
#include "matchanalysis/analyses.h"
#include "matchstate/live_points.h"
#include "matchstate/session.h"
#include "overlay/hub.h"
#include "overlay/notices.h"
#include "overlay/settings.h"
#include "points/score_cache.h"
#include "rawlog/rawlog.h"
#include "schedule/runner.h"
#include "store/store.h"
#include "tournament/bounty.h"
#include "tournament/standings.h"
#include "tournament/tournament.h"

namespace velmora::app {

using namespace std::chrono_literals;

namespace {

// The automatic collaboration sync's rhythm: a pass every 10 s, each within 40 s.
constexpr auto kSyncInterval = 10s;
constexpr auto kSyncPassLimit = 40s;

// What the match analyses reach outside through the integration manager.
matchanalysis::Outlets analysisOutlets(integrations::IntegrationManager* integrations) {
  matchanalysis::Outlets o;
  o.discordSettings = [integrations] { return integrations->discord().snapshot(false); };
  o.resolveChannel = [](std::string_view reference, const base::Map& settings) {
    return integrations::resolveDiscordChannel(reference, settings);
  };
  o.discordCall = [integrations](const base::Context& ctx, std::string_view token, std::string_view method,
                                 std::string_view path, const base::Value& body) -> base::Status {
    integrations::ExternalReply r = integrations->discordCall(ctx, token, method, path, body);
    if (!r.ok()) return base::Fail(*r.error);
    return {};
  };
  o.audioSettings = [integrations] { return integrations->audio().snapshot(false); };
  o.playTrigger = [integrations](const base::Map& trigger) -> base::Result<base::Map> {
    integrations::ExternalReply r = integrations->executeAudioTrigger(trigger, base::Duration::zero(), 0);
    if (!r.ok()) return base::Fail(*r.error);
    return r.body();
  };
  return o;
}

// The automatic camera's settings as the collaboration shares them.
class SharedCamera : public collaboration::CameraSettings {
 public:
  explicit SharedCamera(std::shared_ptr<autocamera::Manager> camera) : camera_(std::move(camera)) {}
  base::Map snapshot() const override { return camera_->SettingsSnapshot(); }
  base::Status update(const base::Map& patch) override { return camera_->Update(patch); }

 private:
  std::shared_ptr<autocamera::Manager> camera_;
};

// Asks the game afresh for its custom lobby's players (null without a game link).
collaboration::LobbyRequest askLobbyPlayers(const httpapi::Services& sv) {
  if (!sv.liveAPI) return nullptr;
  return [liveAPI = sv.liveAPI, store = sv.store](const base::Context& ctx) {
    liveapi::FreshReply r = liveapi::RequestFresh(liveAPI, *store, ctx, "customMatch_GetLobbyPlayers",
                                                  collaboration::kLobbyPlayersMessage, std::chrono::seconds(5));
    return collaboration::LobbyReply{std::move(r.data), r.unavailable};
  };
}

// The collaboration over the program's components: the settings and the two outside
// calls through the integration manager, the recorder, the camera and the game's lobby.
std::shared_ptr<collaboration::Collaboration> newCollaboration(const httpapi::Services& sv,
                                                               itemfilter::CandidateFunc candidate) {
  collaboration::Services cs;
  bindCollaborationServices(cs, sv.collaboration, *sv.integrations);
  cs.db = sv.db;
  cs.recorder = sv.matches;
  if (sv.camera) cs.camera = std::make_shared<SharedCamera>(sv.camera);
  cs.lobby = storedLobby(sv.store);
  cs.askLobby = askLobbyPlayers(sv);
  cs.itemCandidate = std::move(candidate);
  cs.profileDir = std::filesystem::path(sv.config.ConfigDir) / "collaboration_profiles";
  cs.logger = sv.logger;
  return std::make_shared<collaboration::Collaboration>(std::move(cs));
}

// What the tournaments work with: the database, the recorder, the stored lobby, the
// item test, the scored matches with the kept standings replies, and a way to ask the
// game for its lobby (with a game link only).
std::shared_ptr<tournament::Services> newTournamentServices(const httpapi::Services& sv) {
  auto t = std::make_shared<tournament::Services>();
  t->db = sv.db;
  t->recorder = sv.matches;
  t->lobby = storedLobby(sv.store);
  if (sv.itemFilter) t->itemCandidate = sv.itemFilter->CandidateTest();
  t->scores = sv.scores;
  // The standings replies, kept under the stamp of the scored matches.
  if (sv.scores) t->standings = std::make_shared<tournament::StandingsCache>();
  t->configDir = sv.config.ConfigDir;
  if (sv.liveAPI) {
    t->askLobby = [liveAPI = sv.liveAPI, store = sv.store](const base::Context& ctx) {
      liveapi::RequestFresh(liveAPI, *store, ctx, tournament::kLobbyPlayersAction, tournament::kLobbyPlayersMessage,
                            std::chrono::seconds(5));
    };
  }
  return t;
}

}  // namespace

base::Status composeServices(httpapi::Services& sv) {
  if (!sv.logger) sv.logger = base::Logger::Discard();
  if (!sv.store) sv.store = std::make_shared<store::Store>();
  if (!sv.points && sv.matches) sv.points = sv.matches->PointCalculator();
  std::filesystem::path configDir = sv.config.ConfigDir;
  sv.integrations = std::make_shared<integrations::IntegrationManager>(configDir, sv.logger);
  sv.integrations->startScheduledAudio();
  sv.collaboration = integrations::newCollaborationSettings(sv.logger, configDir);
  sv.camera = newAutoCamera(configDir / "auto_camera_settings.json", sv.liveAPI, sv.matches, sv.logger);
  sv.overlay = overlay::Hub::New(configDir / overlay::kSettingsFileName, sv.logger);
  // Scored stored matches, shared by the standings, the public results and the HUD's
  // earlier games; scored with the item classification, whose changes it follows.
  itemfilter::CandidateFunc candidate =
      sv.itemFilter ? sv.itemFilter->CandidateTest() : itemfilter::CandidateFunc(itemfilter::DefaultIsCandidate);
  if (sv.db) {
    std::function<uint64_t()> changes;
    if (sv.itemFilter) changes = [filter = sv.itemFilter] { return filter->Changes(); };
    sv.scores = std::make_shared<points::ScoreCache>(candidate, std::move(changes));
  }
  auto analysis = aiservice::AnalysisManager::New(configDir, sv.logger, aiservice::OptionsFromEnvironment(sv.logger));
  if (!analysis) return base::Fail(base::Wrapf(analysis.error(), "initialize match analysis"));
  sv.analysis = *analysis;
  {
    matchstate::PointSources sources;
    sources.recorder = sv.matches;
    sources.calculator = sv.points;
    sources.db = sv.db;
    sources.candidate = candidate;
    sources.scores = sv.scores;
    sv.overlayFeeds = std::make_shared<const overlay::Feeds>(overlay::programFeeds(sv.overlay, sources));
  }
  // The public results score with the item filter's test; without a filter, the default.
  sv.publicResults = std::make_shared<integrations::PublicResults>(
      *sv.integrations, sv.collaboration, sv.db,
      sv.itemFilter ? sv.itemFilter->CandidateTest() : itemfilter::CandidateFunc(), sv.logger);
  sv.publicResults->useScoreCache(sv.scores);
  sv.collaborationService =
      newCollaboration(sv, sv.itemFilter ? sv.itemFilter->CandidateTest() : itemfilter::CandidateFunc());
  sv.analyses = std::make_shared<matchanalysis::Analyses>(
      sv.db, sv.ai ? sv.ai : analysisBackend(sv.analysis), analysisOutlets(sv.integrations.get()), sv.logger);
  sv.customCollaboration = std::make_shared<collaboration::CustomSeam>(*sv.integrations, sv.collaboration.get(), sv.db,
                                                                     askLobbyPlayers(sv));
  sv.tournaments = newTournamentServices(sv);
  sv.window = std::make_shared<desktop::WindowLifetime>();
  sv.actions = std::make_shared<httpapi::ActionQueue>(1);
  sv.postAction = [integrations = sv.integrations.get(), actions = sv.actions, logger = sv.logger](
                      httpapi::ApplicationAction action, std::chrono::milliseconds delay) {
    integrations->spawn([integrations, actions, logger, action = std::move(action), delay] {
      // Background work stopping first means shutdown is already under way.
      if (!integrations->waitForBackground(delay)) return;
      if (!actions->TrySend(action)) logger->Warn("application action already pending", {{"action", action.Kind}});
    });
  };
  return {};
}

void startCollaborationSync(const httpapi::Services& sv) {
  if (!sv.integrations || !sv.collaborationService) return;
  integrations::IntegrationManager* integrations = sv.integrations.get();
  integrations->spawn(
      [integrations, c = sv.collaborationService] {
        while (integrations->waitForBackground(kSyncInterval)) {
          auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kSyncPassLimit);
          c->syncPass(ctx);
          cancel.Cancel();
        }
      },
      "collaboration sync");
}

void startScheduleRunner(const httpapi::Services& sv) {
  if (!sv.db || !sv.liveAPI || !sv.integrations) return;
  schedule::RunnerOptions o;
  o.db = sv.db;
  // The runner's view of the game link, which outlives it.
  liveapi::Server* link = sv.liveAPI;
  o.link = schedule::Link{
      [link] { return link->ConnectedCount(); },
      [link](std::string_view action, const base::Map& fields) { return link->BuildRequest(action, fields); },
      [link](const base::Context& ctx, std::string_view bytes) { return link->SendRequest(ctx, bytes); }};
  o.context = sv.integrations->backgroundContext();
  o.logger = sv.logger;
  integrations::IntegrationManager* manager = sv.integrations.get();
  o.wait = [manager](base::Duration d) { return manager->waitForBackground(d); };
  auto runner = std::make_shared<schedule::Runner>(std::move(o));
  sv.integrations->spawn([runner] { runner->Run(); });
}

std::shared_ptr<EventRoad> newEventRoad(std::shared_ptr<rawlog::Logger> rawLog, const httpapi::Services& sv) {
  auto road = std::make_shared<EventRoad>();
  if (rawLog)
    road->Add("raw event log", [raw = std::move(rawLog)](const base::Context&, const liveapi::Event& ev) {
      raw->LogEvent(ev.kind(), ev.Type, &ev.Data.map());
      return base::Status();
    });
  if (sv.matches) {
    // What the recorder's worker fails at for an event is reported as the game link
    // reports a failed road.
    sv.matches->SetEventErrorHook([log = sv.logger](liveapi::EventType type, const base::Error& err) {
      if (log)
        log->Error("LiveAPI event handler failed",
                   {{"type", std::string(liveapi::EventTypeName(type))}, {"error", base::Wrapf(err, "record match event")}});
    });
    // While the recorder's worker is still busy with a setup, the camera and the
    // overlays get each event after the recorder has applied it.
    road->Add(
        "match recorder",
        [recorder = sv.matches](const base::Context& ctx, const liveapi::Event& ev) {
          if (auto st = recorder->Handle(ctx, ev); !st)
            return base::Status(base::Fail(base::Wrapf(st.error(), "record match event")));
          return base::Status();
        },
        [recorder = sv.matches](std::function<void()> rest) { return recorder->RunAfterLastEvent(std::move(rest)); },
        [recorder = sv.matches] { return recorder->LastEventPending(); });
  }
  // The camera may send the game one request; it never waits for the write.
  if (sv.camera)
    road->Add("automatic camera", [camera = sv.camera](const base::Context& ctx, const liveapi::Event& ev) {
      camera->HandleEvent(ctx, ev.kind(), ev.Data);
      return base::Status();
    });
  // Refresh signals and notices; a broadcast never waits for a page.
  if (sv.overlay && sv.overlayFeeds)
    road->Add("overlays", [hub = sv.overlay, feeds = sv.overlayFeeds](const base::Context&, const liveapi::Event& ev) {
      overlay::handleLiveEvent(*hub, ev, *feeds);
      return base::Status();
    });
  road->SetErrorReporter([log = sv.logger](const liveapi::Event& ev, const base::Error& err) {
    if (log) log->Error("LiveAPI event handler failed", {{"type", ev.Type}, {"error", err}});
  });
  return road;
}

std::shared_ptr<CompletedMatches> newCompletedMatches(const httpapi::Services& sv) {
  auto completed = std::make_shared<CompletedMatches>();
  // The match's rows were just written: what was scored of it before is gone.
  if (sv.scores)
    completed->Add("scored matches", [scores = sv.scores](const matchstate::Snapshot& s) { scores->Forget(s.MatchID); });
  if (!sv.integrations || !sv.db) return completed;
  // Only the audio counter moves on the recorder's finalising task; everything that
  // talks to an outside service runs as a task of its own.
  completed->Add("audio triggers", [integrations = sv.integrations](const matchstate::Snapshot& s) {
    integrations->audioMatchEnd(!s.Winners.empty());
  });
  completed->Add("match report", [integrations = sv.integrations,
                                  sender = integrations::reportSender(*sv.integrations, sv.db, sv.logger),
                                  logger = sv.logger](const matchstate::Snapshot& s) {
    int64_t matchID = s.MatchID;
    if (s.Winners.empty()) {
      logger->Info("automatic match report skipped for a match without a winner",
                   {{"match_id", static_cast<long long>(matchID)}});
      return;
    }
    integrations->spawn([sender, matchID] { integrations::sendAutomaticMatchReport(sender, matchID); },
                        "match report");
  });
  completed->Add("public results", [integrations = sv.integrations, publisher = sv.publicResults,
                                    logger = sv.logger](const matchstate::Snapshot& s) {
    integrations->spawn(
        [publisher, logger, matchID = s.MatchID, hasWinners = !s.Winners.empty()] {
          base::Map result = publisher->publishActiveTournamentResults(matchID, hasWinners);
          const base::Value& success = base::member(result, "success");
          if (success.IsBool() && success.AsBool()) return;
          logger->Error("automatic public results publish failed",
                        {{"match_id", static_cast<long long>(matchID)},
                         {"error", base::textOrEmpty(base::member(result, "error"))}});
        },
        "public results");
  });
  return completed;
}

std::function<void(std::shared_ptr<const matchstate::Snapshot>)> savedMatchHook(
    std::shared_ptr<rawlog::Logger> rawLog, std::shared_ptr<const CompletedMatches> completed) {
  return [raw = std::move(rawLog), completed = std::move(completed)](std::shared_ptr<const matchstate::Snapshot> s) {
    if (!s) return;
    if (raw) raw->Finalize(s->StartTimestamp, s->ServerID, s->Map);
    if (completed) completed->HandleCompletedMatch(s);
  };
}

void beginShutdown(const httpapi::Services& sv) {
  if (sv.integrations) sv.integrations->stopBackground();
}

base::Status closeServices(const httpapi::Services& sv, const base::Context& ctx) {
  std::vector<std::string> errs;
  // Analyses still asking an AI backend are cancelled: the database closes next.
  if (sv.analyses) {
    if (auto st = sv.analyses->close(ctx); !st) errs.push_back(st.error().Text());
  }
  if (sv.integrations) {
    if (auto st = sv.integrations->close(ctx); !st) errs.push_back(st.error().Text());
  }
  if (sv.analysis) {
    if (auto st = sv.analysis->close(ctx); !st) errs.push_back(st.error().Text());
  }
  if (!errs.empty()) return base::Fail(base::JoinStrings(errs, "; "));
  return {};
}

}  // namespace velmora::app
