// Tournament standings at the size the dashboard and overlays poll every few seconds:
// 31 full generated matches (20 teams of 3, about 20,000 events each) recorded in
// process by the match recorder, 30 into the league's tournament and one into a
// tournament of its own.
//
//   BM_TournamentStandings   the standings reply as the route sends it (counted matches
//                            scored with the tournament's settings, players, team
//                            slots, warnings, written as JSON and CSV): /matches:30 or
//                            /matches:1; /cache:0 every match scored again, /cache:1
//                            the scored matches kept (the document built again, as
//                            after any change), /cache:2 the scored matches and the
//                            reply kept (warm, as the dashboard's polling finds them).
//                            The warm 30-match figure against the 1-match one is the
//                            ratio to watch.
//   BM_StandingsRoute        the same through the tournament route group in process
//                            (routing, the reply's header and body), /cache:1 and 2.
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
#include "httpapi/tournaments.h"
#include "web/router.h"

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

// The services of one case: cache 0 none, 1 the scored matches, 2 also the replies.
tournament::Services withCaches(const Recorded& r, int64_t cache) {
  tournament::Services services = r.services;
  if (cache >= 1) services.scores = std::make_shared<points::ScoreCache>(nullptr, nullptr);
  if (cache >= 2) services.standings = std::make_shared<tournament::StandingsCache>();
  return services;
}

void BM_TournamentStandings(benchmark::State& state) {
  Recorded& r = recorded();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  auto ctx = base::Context::Background();
  const int64_t id = state.range(0) == 1 ? r.single : r.id;
  tournament::Services services = withCaches(r, state.range(1));
  // Warm: the first request scores (and keeps), the measured ones find what was kept.
  auto first = tournament::standingsReply(ctx, services, id);
  if (!first.reply) return state.SkipWithError("no standings");
  for (auto _ : state) {
    auto answer = tournament::standingsReply(ctx, services, id);
    if (!answer.reply) return state.SkipWithError("no standings");
    benchmark::DoNotOptimize(answer);
  }
  auto doc = base::ParseJSON(first.reply->json, base::NumberMode::Int64OrDouble);
  state.counters["matches"] = doc ? static_cast<double>((*doc)["match_count"].AsInt()) : 0;
  state.counters["players"] = doc ? static_cast<double>((*doc)["standings"].AsList().size()) : 0;
  state.counters["reply_bytes"] = static_cast<double>(first.reply->json.size());
}
BENCHMARK(BM_TournamentStandings)
    ->ArgsProduct({{kMatches, 1}, {0, 1, 2}})
    ->ArgNames({"matches", "cache"})
    ->Unit(benchmark::kMillisecond);

void BM_StandingsRoute(benchmark::State& state) {
  Recorded& r = recorded();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  const int64_t id = state.range(0) == 1 ? r.single : r.id;
  auto services = std::make_shared<const tournament::Services>(withCaches(r, state.range(1)));
  web::Router mux;
  httpapi::TournamentRoutes routes(services);
  if (!routes.Register(mux)) return state.SkipWithError("register failed");
  std::string path = "/api/tournaments/" + std::to_string(id) + "/standings";
  auto serve = [&] {
    web::Request req;
    req.method = "GET";
    req.path = path;
    req.target = path;
    req.raw_path = path;
    web::Reply reply;
    mux.ServeHTTP(req, reply);
    return reply;
  };
  size_t bytes = serve().Body().size();  // warm
  for (auto _ : state) {
    web::Reply reply = serve();
    if (reply.Status() != 200) return state.SkipWithError(reply.Body().c_str());
    benchmark::DoNotOptimize(reply);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StandingsRoute)
    ->ArgsProduct({{kMatches, 1}, {1, 2}})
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
