#include "app/compose.h"

#include <filesystem>

#include "aiservice/service.h"
#include "autocamera/autocamera.h"
#include "httpapi/autocamera.h"
#include "httpapi/collaboration_settings.h"
#include "httpapi/integration_manager.h"
#include "httpapi/public_results.h"
#include "itemfilter/itemfilter.h"
#include "liveapi/server.h"
#include "matchstate/live_points.h"
#include "matchstate/session.h"
#include "overlay/hub.h"
#include "overlay/notices.h"
#include "overlay/settings.h"
#include "points/score_cache.h"
#include "rawlog/rawlog.h"
#include "schedule/runner.h"
#include "store/store.h"

namespace velmora::app {

base::Status composeServices(httpapi::Services& sv) {
  if (!sv.logger) sv.logger = base::Logger::Discard();
  if (!sv.store) sv.store = std::make_shared<store::Store>();
  if (!sv.points && sv.matches) sv.points = sv.matches->PointCalculator();
  std::filesystem::path configDir = sv.config.ConfigDir;
  sv.integrations = std::make_shared<httpapi::IntegrationManager>(configDir, sv.logger);
  sv.collaboration = httpapi::newCollaborationSettings(sv.logger, configDir);
  sv.camera = httpapi::newAutoCamera(configDir / "auto_camera_settings.json", sv.liveAPI, sv.matches, sv.logger);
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
  sv.publicResults = std::make_shared<httpapi::PublicResults>(
      *sv.integrations, sv.collaboration, sv.db,
      sv.itemFilter ? sv.itemFilter->CandidateTest() : itemfilter::CandidateFunc(), sv.logger);
  sv.publicResults->useScoreCache(sv.scores);
  return {};
}

void startScheduleRunner(const httpapi::Services& sv) {
  if (!sv.db || !sv.liveAPI || !sv.integrations) return;
  schedule::RunnerOptions o;
  o.db = sv.db;
  o.link = schedule::LinkTo(*sv.liveAPI);
  o.context = sv.integrations->backgroundContext();
  o.logger = sv.logger;
  httpapi::IntegrationManager* manager = sv.integrations.get();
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
        [recorder = sv.matches](std::function<void()> rest) { return recorder->RunAfterLastEvent(std::move(rest)); });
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

}  // namespace velmora::app
