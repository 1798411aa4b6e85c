// Tournament standings at the size the dashboard and overlays poll every few seconds:
// 31 full generated matches (20 teams of 3, about 20,000 events each) recorded in
// process by the match recorder, 30 into the league's tournament and one into a
// tournament of its own.
//
//   BM_TournamentStandings   the whole standings document (counted matches scored with
//                            the tournament's settings, players, team slots, warnings):
//                            /matches:30 or /matches:1, /cache:0 every match scored
//                            again, /cache:1 the scored matches kept between requests
//                            (warm, as the dashboard's polling finds them). The warm
//                            30-match figure against the 1-match one is the ratio to
//                            watch.
//   BM_ScoreOneStoredMatch   the points engine on one stored match (its rows read and
//                            scored), the part repeated per match.
//   BM_AggregateOnly         the player and team aggregation and the warnings over the
//                            12 scored matches, without any database work.
//   BM_PublicResultsDocument the public results document of the tournament and its JSON.
#include <benchmark/benchmark.h>

#include <memory>

#include "base/context.h"
#include "base/convert.h"
#include "base/json.h"
#include "base/logger.h"
#include "database/database.h"
#include "matchstate/session.h"
#include "points/match_points_store.h"
#include "points/score_cache.h"
#include "points/settings.h"
#include "tests/support/match_generator.h"
#include "tests/support/testsupport.h"
#include "tournament/internal.h"
#include "tournament/public_results.h"
#include "tournament/standings.h"

namespace {

using namespace velmora;

constexpr int kMatches = 30;

struct Recorded {
  testing::TempDir dir;
  tournament::Services services;
  int64_t id = 0;
  int64_t single = 0;  // the tournament of one match
  std::string error;
};

// Records the matches once for every benchmark of this program.
Recorded& recorded() {
  static Recorded* r = [] {
    auto* out = new Recorded;
    auto ctx = base::Context::Background();
    auto db = database::Open(ctx, (out->dir / "match_data.db").string());
    if (!db) {
      out->error = db.error().Text();
      return out;
    }
    out->services.db = *db;
    out->services.configDir = out->dir.path();
    auto t = (*db)->Exec(ctx,
                         "INSERT INTO tournaments (name, point_settings, status, is_active) VALUES ('Bench', ?, "
                         "'active', 1)",
                         points::EncodeSettings(points::DefaultSettings()));
    if (!t) {
      out->error = t.error().Text();
      return out;
    }
    out->id = t->last_insert_id;
    int64_t gameSeconds = 0;
    matchstate::SessionTimings timings;
    timings.endDelay = std::chrono::hours(1);  // the next setup (or the shutdown) saves each match
    timings.clock = [&gameSeconds] { return base::Clock::time_point(std::chrono::seconds(gameSeconds)); };
    matchstate::Session session(*db, base::Logger::Discard(), std::chrono::milliseconds(5000),
                                matchstate::RecoveryStore(out->dir / "recovery" / "pending_match.json"), timings);
    for (int i = 0; i <= kMatches; ++i) {
      testing::MatchSpec spec;
      // The same 60 players every match, as in a tournament; each match its own server.
      spec.Seed = 100;
      spec.ServerID = "bench-" + std::to_string(i);
      spec.StartTimestamp = 1767225600 + i * 3600;
      auto match = testing::GenerateMatch(spec);
      for (const auto& ev : match.Events) {
        if (auto it = ev.Fields.find("timestamp"); it != ev.Fields.end() && it->second.IsInt())
          gameSeconds = it->second.AsInt();
        (void)session.Handle(ctx, ev.Type, ev.Fields);
        if (ev.Type == "rtech.liveapi.MatchSetup") session.Flush();  // the row, on the worker
      }
    }
    if (auto st = session.Shutdown(ctx); !st) out->error = st.error().Text();
    // The last match alone in a tournament of its own.
    auto one = (*db)->Exec(ctx, "INSERT INTO tournaments (name, point_settings, status) VALUES ('One', ?, 'draft')",
                           points::EncodeSettings(points::DefaultSettings()));
    if (!one) {
      out->error = one.error().Text();
      return out;
    }
    out->single = one->last_insert_id;
    auto moved = (*db)->Exec(ctx, "UPDATE matches SET tournament_id = ? WHERE id = (SELECT MAX(id) FROM matches)",
                             out->single);
    if (!moved) out->error = moved.error().Text();
    return out;
  }();
  return *r;
}

void BM_TournamentStandings(benchmark::State& state) {
  Recorded& r = recorded();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  auto ctx = base::Context::Background();
  size_t players = 0;
  int64_t matches = 0;
  const int64_t id = state.range(0) == 1 ? r.single : r.id;
  tournament::Services services = r.services;
  if (state.range(1) == 1) {
    services.scores = std::make_shared<points::ScoreCache>(nullptr, nullptr);
    // Warm: the first request scores, the measured ones find the scores kept.
    auto first = tournament::tournamentStandings(ctx, services, id);
    if (first.failure) return state.SkipWithError(first.failure->Text().c_str());
  }
  for (auto _ : state) {
    auto answer = tournament::tournamentStandings(ctx, services, id);
    if (answer.failure) return state.SkipWithError(answer.failure->Text().c_str());
    players = answer.body["standings"].AsList().size();
    matches = answer.body["match_count"].AsInt();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["players"] = static_cast<double>(players);
}
BENCHMARK(BM_TournamentStandings)
    ->ArgsProduct({{kMatches, 1}, {0, 1}})
    ->ArgNames({"matches", "cache"})
    ->Unit(benchmark::kMillisecond);

void BM_ScoreOneStoredMatch(benchmark::State& state) {
  Recorded& r = recorded();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  auto ctx = base::Context::Background();
  auto settings = points::DefaultSettings();
  for (auto _ : state) {
    auto results = points::CalculateMatchWithSettingsAndItemFilter(ctx, *r.services.db, 1, nullptr, settings);
    if (!results) return state.SkipWithError(results.error().Text().c_str());
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_ScoreOneStoredMatch)->Unit(benchmark::kMillisecond);

void BM_AggregateOnly(benchmark::State& state) {
  Recorded& r = recorded();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  auto ctx = base::Context::Background();
  auto matches = tournament::internal::queryRows(ctx, *r.services.db, tournament::internal::kCountedMatchesSQL, {r.id});
  if (!matches) return state.SkipWithError(matches.error().Text().c_str());
  std::vector<tournament::TournamentMatchPoints> scored;
  for (const auto& m : *matches) {
    int64_t id = base::intMember(m.AsMap(), "id");
    auto results =
        points::CalculateMatchWithSettingsAndItemFilter(ctx, *r.services.db, id, nullptr, points::DefaultSettings());
    if (!results) return state.SkipWithError(results.error().Text().c_str());
    scored.push_back({id, std::move(*results)});
  }
  for (auto _ : state) {
    auto players = tournament::aggregatePointResults(scored);
    auto teams = tournament::aggregateTournamentTeams(scored);
    auto warnings = tournament::teamSlotWarnings(*matches, scored);
    benchmark::DoNotOptimize(players);
    benchmark::DoNotOptimize(teams);
    benchmark::DoNotOptimize(warnings);
  }
}
BENCHMARK(BM_AggregateOnly)->Unit(benchmark::kMillisecond);

// The public results document of the same tournament (every match scored again, item
// uses read, point lines explained) and its compact JSON, as one publication builds it.
void BM_PublicResultsDocument(benchmark::State& state) {
  Recorded& r = recorded();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  auto ctx = base::Context::Background();
  size_t bytes = 0;
  for (auto _ : state) {
    auto t = tournament::loadPublicTournament(ctx, *r.services.db, r.id);
    if (!t) return state.SkipWithError(t.error().Text().c_str());
    auto doc = tournament::buildPublicResults(ctx, *r.services.db, *t, nullptr);
    if (!doc) return state.SkipWithError(doc.error().Text().c_str());
    std::string text = base::WriteJSON(base::Value(std::move(*doc)));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["document_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PublicResultsDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
