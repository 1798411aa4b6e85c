// The overlay documents at full size: 12 generated matches (20 teams of 3, about
// 20,000 events each) recorded in process into an active tournament, and a 13th held
// by the recorder with every event but its end.
//
//   BM_HUDData/warm   the HUD document ("/api/overlay/hud-data") with the earlier games
//                     cached: live points of the held match, the two tournament
//                     queries, team views, observer card, map name.
//   BM_HUDData/cold   the same with the hub's cache emptied before each document, as
//                     when a game ends or a setting changes: the earlier games come
//                     from the cache of scored matches.
//   BM_HUDData/rescore  both caches emptied before each document: the 12 earlier
//                     games are scored again with the tournament's settings (the
//                     cost of the first document after start).
//   BM_LiveData       the live standings document ("/api/overlay/live-data").
//   BM_LatestData     the latest finished match document ("/api/overlay/latest-data").
//   BM_EventRoad      one whole generated match handled event by event in process, as
//                     the game link's reader task does: /0 the recorder alone, /1 the
//                     recorder and the overlay's hook with the default settings, /2 the
//                     same with an active tournament and the HUD's match point
//                     threshold set (every kill and elimination works out the teams at
//                     match point). The hook's share of the road is /1 or /2 against
//                     /0; CPU time is the figure to compare on a busy machine.
#include <benchmark/benchmark.h>

#include <memory>

#include "base/context.h"
#include "base/logger.h"
#include "base/timeutil.h"
#include "database/database.h"
#include "matchstate/session.h"
#include "overlay/data.h"
#include "overlay/hub.h"
#include "overlay/notices.h"
#include "liveapi/event.h"
#include "points/calculator.h"
#include "points/score_cache.h"
#include "points/settings.h"
#include "tests/support/match_generator.h"
#include "tests/support/testsupport.h"

namespace {

using namespace velmora;

constexpr int kEarlierGames = 12;

struct Held {
  testing::TempDir dir;
  std::shared_ptr<database::DB> db;
  std::shared_ptr<matchstate::Session> session;
  std::shared_ptr<overlay::Hub> hub;
  std::shared_ptr<points::ScoreCache> scores;
  overlay::Feeds feeds;
  std::string error;
};

Held& held() {
  static Held* h = [] {
    auto* out = new Held;
    auto ctx = base::Context::Background();
    auto db = database::Open(ctx, (out->dir / "match_data.db").string());
    if (!db) {
      out->error = db.error().Text();
      return out;
    }
    out->db = *db;
    auto t = out->db->Exec(ctx,
                           "INSERT INTO tournaments (name, point_settings, status, is_active) VALUES ('Bench', ?, "
                           "'active', 1)",
                           points::EncodeSettings(points::DefaultSettings()));
    if (!t) {
      out->error = t.error().Text();
      return out;
    }
    auto calculator = points::Calculator::NewCalculator(out->dir / "point_settings.json");
    if (!calculator) {
      out->error = calculator.error().Text();
      return out;
    }
    static int64_t gameSeconds = 0;
    matchstate::SessionTimings timings;
    timings.endDelay = std::chrono::hours(1);  // the next setup saves each match
    timings.clock = [] { return base::Clock::time_point(std::chrono::seconds(gameSeconds)); };
    out->session = std::make_shared<matchstate::Session>(
        out->db, base::Logger::Discard(), std::chrono::milliseconds(5000),
        matchstate::RecoveryStore(out->dir / "recovery" / "pending_match.json"), timings);
    std::shared_ptr<points::Calculator> shared = std::move(*calculator);
    out->session->SetPointCalculator(shared);
    for (int i = 0; i <= kEarlierGames; ++i) {
      testing::MatchSpec spec;
      spec.Seed = 100;  // the same 60 players every game, as in a tournament
      spec.ServerID = "bench-" + std::to_string(i);
      spec.StartTimestamp = 1767225600 + i * 3600;
      auto match = testing::GenerateMatch(spec);
      // The last game is held: its end never comes.
      size_t events = i == kEarlierGames ? match.Events.size() - 1 : match.Events.size();
      for (size_t e = 0; e < events; ++e) {
        const auto& ev = match.Events[e];
        if (auto it = ev.Fields.find("timestamp"); it != ev.Fields.end() && it->second.IsInt())
          gameSeconds = it->second.AsInt();
        (void)out->session->Handle(ctx, ev.Type, ev.Fields);
        if (ev.Type == "rtech.liveapi.MatchSetup") out->session->Flush();  // the row, on the worker
      }
    }
    out->hub = overlay::Hub::New(out->dir / overlay::kSettingsFileName, base::Logger::Discard());
    matchstate::PointSources sources;
    sources.recorder = out->session;
    sources.calculator = shared;
    sources.db = out->db;
    sources.candidate = itemfilter::DefaultIsCandidate;
    out->scores = std::make_shared<points::ScoreCache>(sources.candidate, nullptr);
    sources.scores = out->scores;
    out->feeds = overlay::programFeeds(out->hub, sources);
    return out;
  }();
  return *h;
}

void BM_HUDData(benchmark::State& state) {
  Held& h = held();
  if (!h.error.empty()) return state.SkipWithError(h.error.c_str());
  const int64_t mode = state.range(0);  // 1 warm, 0 cold, 2 rescore
  auto ctx = base::Context::Background();
  size_t bytes = 0;
  auto first = overlay::hudData(ctx, *h.hub, h.feeds, "", base::Now());
  if (!first) return state.SkipWithError(first.error().Text().c_str());
  for (auto _ : state) {
    if (mode != 1) h.hub->StorePrior("", nullptr);
    if (mode == 2) h.scores->ForgetAll();
    auto doc = overlay::hudData(ctx, *h.hub, h.feeds, "", base::Now());
    if (!doc) return state.SkipWithError(doc.error().Text().c_str());
    bytes = doc->size();
    benchmark::DoNotOptimize(doc);
  }
  state.SetLabel(mode == 1 ? "warm" : mode == 0 ? "cold" : "rescore");
  state.counters["doc_kib"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_HUDData)->Arg(1)->Arg(0)->Arg(2)->ArgName("mode")->Unit(benchmark::kMillisecond);

void BM_LiveData(benchmark::State& state) {
  Held& h = held();
  if (!h.error.empty()) return state.SkipWithError(h.error.c_str());
  overlay::Settings s = h.hub->SettingsCopy();
  for (auto _ : state) {
    auto doc = overlay::liveData(h.feeds, s, base::Now());
    if (!doc) return state.SkipWithError(doc.error().Text().c_str());
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_LiveData)->Unit(benchmark::kMillisecond);

void BM_LatestData(benchmark::State& state) {
  Held& h = held();
  if (!h.error.empty()) return state.SkipWithError(h.error.c_str());
  overlay::Settings s = h.hub->SettingsCopy();
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto doc = overlay::latestData(ctx, h.db.get(), s);
    if (!doc) return state.SkipWithError(doc.error().Text().c_str());
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_LatestData)->Unit(benchmark::kMillisecond);

void BM_EventRoad(benchmark::State& state) {
  const int64_t mode = state.range(0);
  testing::TempDir dir;
  auto ctx = base::Context::Background();
  auto db = database::Open(ctx, (dir / "match_data.db").string());
  if (!db) return state.SkipWithError(db.error().Text().c_str());
  if (mode == 2) {
    if (!(*db)->Exec(ctx, "INSERT INTO tournaments (name, point_settings, status, is_active) "
                          "VALUES ('Bench', '{}', 'active', 1)"))
      return state.SkipWithError("cannot create the tournament");
    testing::WriteFileOrDie(dir / overlay::kSettingsFileName, R"({"hud_match_point": 50})");
  }
  auto calculator = points::Calculator::NewCalculator(dir / "point_settings.json");
  if (!calculator) return state.SkipWithError(calculator.error().Text().c_str());
  std::shared_ptr<points::Calculator> shared = std::move(*calculator);
  int64_t gameSeconds = 0;
  matchstate::SessionTimings timings;
  timings.endDelay = std::chrono::hours(1);  // the next setup saves each match
  timings.clock = [&gameSeconds] { return base::Clock::time_point(std::chrono::seconds(gameSeconds)); };
  auto session = std::make_shared<matchstate::Session>(*db, base::Logger::Discard(), std::chrono::milliseconds(5000),
                                                       matchstate::RecoveryStore(dir / "pending_match.json"), timings);
  session->SetPointCalculator(shared);
  auto hub = overlay::Hub::New(dir / overlay::kSettingsFileName, base::Logger::Discard());
  matchstate::PointSources sources;
  sources.recorder = session;
  sources.calculator = shared;
  sources.db = *db;
  sources.candidate = itemfilter::DefaultIsCandidate;
  overlay::Feeds feeds = overlay::programFeeds(hub, sources);
  int round = 0;
  size_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::MatchSpec spec;
    spec.Seed = 100;
    spec.ServerID = "road-" + std::to_string(round);
    spec.StartTimestamp = 1767225600 + int64_t{5000} * round;
    ++round;
    std::vector<liveapi::Event> match;
    for (auto& ev : testing::GenerateMatch(spec).Events) {
      liveapi::Event e;
      e.Type = ev.Type;
      e.Data = std::move(ev.Fields);
      match.push_back(std::move(e));
    }
    events = match.size();
    state.ResumeTiming();
    for (const auto& e : match) {
      if (auto it = e.Data.find("timestamp"); it != e.Data.end() && it->second.IsInt()) gameSeconds = it->second.AsInt();
      (void)session->Handle(ctx, e);
      if (e.kind() == liveapi::EventType::MatchSetup) session->Flush();  // the row, on the worker
      if (mode > 0) overlay::handleLiveEvent(*hub, e, feeds);
    }
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events) * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
  (void)session->Shutdown(ctx);
}
BENCHMARK(BM_EventRoad)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
