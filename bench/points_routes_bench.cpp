// The point routes at full size.
//
//   BM_LiveStandingsRoute    GET /api/points/realtime/standings answered by the route
//                            group in process, while a Session holds a generated full
//                            match (20 teams of 3, about 20,000 events, all but the end):
//                            the live copy, the rows, the scoring and the reply.
//                            Arg: 0 standings, 1 realtime (players and teams), 2 CSV.
//   BM_LiveStandingsProgram  the same request to the real program over a socket (a new
//                            connection per request), the match played into it by the
//                            fake game: request to reply as the dashboard sees it.
//   BM_Recalculate1000       the recalculation path (effective settings, repair, scoring,
//                            replacing the stored points) over 1,000 stored matches of
//                            60 players each, in one pass.
//
// The program is found at VELMORA_BINARY, else the one the build made.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/logger.h"
#include "database/database.h"
#include "httpapi/points.h"
#include "itemfilter/itemfilter.h"
#include "matchstate/live_points.h"
#include "matchstate/session.h"
#include "points/calculator.h"
#include "tests/e2e/velmora_process.h"
#include "tests/support/fake_game.h"
#include "tests/support/match_generator.h"
#include "tests/support/testsupport.h"
#include "web/router.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

// A database, the global settings and a recorder, in a folder of their own.
struct Held {
  // Declared first so that it is destroyed last: the session, the calculator and the database let
  // go of their files before the folder's own destructor runs.
  testing::TempDir dir;
  std::shared_ptr<database::DB> db;
  std::shared_ptr<points::Calculator> calc;
  std::shared_ptr<matchstate::Session> session;
  // The session's clock reads this value, so time in the recorder follows the events being played
  // and not the wall clock.
  int64_t gameSeconds = 0;

  Held() {
    auto ctx = base::Context::Background();
    db = *database::Open(ctx, (dir / "match_data.db").string());
    calc = std::move(*points::Calculator::NewCalculator(dir / "point_settings.json"));
    matchstate::SessionTimings t;
    t.endDelay = std::chrono::hours(1);
    // The lambda keeps a pointer to this object, so a Held must stay where it was built: after a
    // copy or move the clock would still read the old object's gameSeconds.
    t.clock = [this] { return base::Clock::time_point(std::chrono::seconds(gameSeconds)); };
    session = std::make_shared<matchstate::Session>(db, base::Logger::Discard(), std::chrono::milliseconds(5000),
                                                    matchstate::RecoveryStore(dir / "recovery" / "pending.json"), t);
    // The benchmarks hand this same calculator to the routes and the point sources, so recording
    // and scoring work from one set of settings.
    session->SetPointCalculator(calc);
  }
  // Every event of the match but the last (its end).
  void Play(const testing::GeneratedMatch& m, bool withEnd) {
    auto ctx = base::Context::Background();
    // The match needs at least one event, because without the end the count is the size minus one.
    size_t n = withEnd ? m.Events.size() : m.Events.size() - 1;
    for (size_t i = 0; i < n; ++i) {
      // Set before Handle, so that the recorder sees the time of the event it is given. at()
      // throws when an event has no timestamp.
      gameSeconds = m.Events[i].Fields.at("timestamp").AsInt();
      (void)session->Handle(ctx, m.Events[i].Type, m.Events[i].Fields);
      if (m.Events[i].Type == "rtech.liveapi.MatchSetup") session->Flush();  // the row, on the worker
    }
  }
};

void BM_LiveStandingsRoute(benchmark::State& state) {
  Held h;
  // Playing the match is set-up outside the timed loop. It is repeated whenever the library calls
  // this function again, for another Arg or to find its iteration count.
  h.Play(testing::GenerateMatch(), false);
  auto items = itemfilter::Manager::New(h.dir / "item_filter_settings.json");
  if (!items) return state.SkipWithError(items.error().Text().c_str());
  web::Router mux;
  // The routes answer from the same database and session that the match was just played into.
  httpapi::PointRoutes routes(h.calc, *items, h.db, h.session);
  if (!routes.Register(mux)) return state.SkipWithError("register failed");
  const char* targets[] = {"/api/points/realtime/standings", "/api/points/realtime", "/api/points/export"};
  size_t bytes = 0;
  for (auto _ : state) {
    // No HTTP parser runs here, so the fields it would fill are set by hand. The paths hold no
    // escapes, which is why path and raw_path can be equal.
    web::Request req;
    req.method = "GET";
    req.path = targets[state.range(0)];
    req.target = req.path;
    req.raw_path = req.path;
    if (state.range(0) == 2) req.raw_query = "format=csv";
    web::Reply reply;
    mux.ServeHTTP(req, reply);
    // Any other status ends the run with the reply's body as the message, so an error page is
    // never timed as a standings reply.
    if (reply.Status() != 200) return state.SkipWithError(reply.Body().c_str());
    bytes = reply.Body().size();
    benchmark::DoNotOptimize(reply);
  }
  // Read once after the loop, so it costs no measured time. It only reports how large the held
  // match was, and a failed read shows as 0.
  auto live = matchstate::RealtimePointResults(
      matchstate::PointSources{.recorder = h.session, .calculator = h.calc, .db = h.db, .candidate = nullptr});
  state.counters["players"] = live ? static_cast<double>(live->Results.size()) : 0;
  state.counters["combat_entries"] = live && live->Match ? static_cast<double>(live->Match->Combat.size()) : 0;
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LiveStandingsRoute)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_LiveStandingsProgram(benchmark::State& state) {
  testing::TempDir dir;
  testing::VelmoraProcess app(dir.path());
  // The ports, the page and the token below are used only once the program answers as healthy.
  if (!app.Start() || !app.WaitHealthy()) return state.SkipWithError(("velmora did not start: " + app.Output()).c_str());
  auto page = testing::HttpGet(app.httpPort(), "/");
  std::string marker = "HOLLOWFALL_SECURITY_TOKEN = \"";
  // A failed request and a page without the marker both end as npos, so one check covers them.
  size_t at = page ? page->body.find(marker) : std::string::npos;
  if (at == std::string::npos) return state.SkipWithError("no operation token");
  // The token runs from the end of the marker to the next quote. With the marker at 100 and its 29
  // characters, the token starts at 129; a closing quote at 161 gives a length of 161 - 100 - 29 =
  // 32.
  std::string token = page->body.substr(at + marker.size(), page->body.find('"', at + marker.size()) - at - marker.size());
  testing::FakeGame::Options o;
  o.port = app.livePort();
  auto game = testing::FakeGame::Connect(o);
  if (!game) return state.SkipWithError(game.error().Text().c_str());
  auto m = testing::GenerateMatch();
  // The last event, the match end, is left out so that the program still holds a live match when
  // the requests come.
  std::vector<testing::GameEvent> events(m.Events.begin(), m.Events.end() - 1);
  if (!testing::SendEvents(**game, events)) return state.SkipWithError("send failed");
  std::vector<std::pair<std::string, std::string>> headers{{"X-Hollowfall-Token", token}};
  // Wait until the whole match is held: every player listed and the last event applied
  // (the standings stop changing).
  std::string last;
  auto deadline = Clock::now() + std::chrono::seconds(120);
  for (;;) {
    auto r = testing::HttpGet(app.httpPort(), "/api/points/realtime/standings", headers);
    // The first pass can't succeed, since last is still empty. Two replies in a row, about half a
    // second apart, must be equal and list 60 players.
    if (r && r->status == 200 && r->body.find("\"count\":60") != std::string::npos && r->body == last) break;
    if (r) last = r->body;
    // Checked after the comparison, so a reply that settles right at the deadline still counts.
    if (Clock::now() > deadline) return state.SkipWithError("match not held in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  for (auto _ : state) {
    auto r = testing::HttpGet(app.httpPort(), "/api/points/realtime/standings", headers);
    if (!r || r->status != 200) return state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r);
  }
  // The size of the settled reply from the wait above, not of a timed one.
  state.counters["reply_bytes"] = static_cast<double>(last.size());
  {
    // Two side measurements outside the timed loop, each the mean of 20 requests: 50 ms in total
    // is reported as 2.5. The settings route gives a request to compare the standings with.
    auto c0 = Clock::now();
    for (int i = 0; i < 20; ++i) (void)testing::HttpGet(app.httpPort(), "/api/points/settings", headers);
    state.counters["settings_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - c0).count() / 20;
    // Restarted so that the teams figure doesn't include the settings requests.
    c0 = Clock::now();
    for (int i = 0; i < 20; ++i) (void)testing::HttpGet(app.httpPort(), "/api/points/realtime/teams", headers);
    state.counters["teams_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - c0).count() / 20;
  }
  (*game)->Close();
  // Sent after the game has closed its connection; the program then has up to 30 seconds to end.
  app.Signal(SIGTERM);
  (void)app.Wait(std::chrono::seconds(30));
}
// The work happens in another process, whose CPU time this one doesn't count, so the wall clock is
// used.
BENCHMARK(BM_LiveStandingsProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

// The columns of a table other than its row id.
std::vector<std::string> Columns(database::DB& db, const std::string& table) {
  std::vector<std::string> out;
  auto rows = db.Query(base::Context::Background(), "SELECT name FROM pragma_table_info(?)", table);
  if (rows)
    for (const auto& r : *rows)
      if (r[0].AsText() != "id") out.push_back(r[0].AsText());
  // With id left out, an INSERT built from this list lets SQLite give each copied row a new id.
  return out;
}

// Copies every scoring row of match `from` into a new match row: the players first,
// then the rows that name a player, with the new player's id.
base::Result<int64_t> CopyMatch(database::DB& db, int64_t from, int i) {
  int64_t id = 0;
  auto st = db.WithTx(base::Context::Background(), [&](database::Tx& tx) -> base::Status {
    // The number i keeps copies apart: for i = 3 the uuid is copy-3 and both times move by 3
    // seconds. It is bound twice, once for each time.
    auto m = tx.Exec("INSERT INTO matches (match_uuid, server_id, map, playlist_name, start_timestamp, end_timestamp, "
                     "end_state) SELECT ?, server_id, map, playlist_name, start_timestamp + ?, end_timestamp + ?, "
                     "end_state FROM matches WHERE id = ?",
                     "copy-" + std::to_string(i), i, i, from);
    if (!m) return base::Fail(m.error());
    // Read before the next insert, which would replace it. The player and detail rows below are
    // tied to the new match by this id.
    id = m->last_insert_id;
    // Columns are read from the schema, so one added to the table later is copied without a change
    // here.
    auto players = Columns(db, "match_players");
    std::string list, picks;
    for (const auto& c : players) {
      list += (list.empty() ? "" : ", ") + c;
      // Keeps the same order as list, with a placeholder only for match_id: "match_id, name" is
      // paired with "?, name".
      picks += std::string(picks.empty() ? "" : ", ") + (c == "match_id" ? "?" : c);
    }
    if (auto r = tx.Exec("INSERT INTO match_players (" + list + ") SELECT " + picks +
                             " FROM match_players WHERE match_id = ?",
                         id, from);
        !r)
      return base::Fail(r.error());
    // These come after the players because the join below looks up the new player rows, which must
    // exist by then.
    for (std::string table : {"player_combat_stats", "weapon_stats", "item_usage", "combat_events"}) {
      std::string cols, sel;
      bool byPlayer = false;
      for (const auto& c : Columns(db, table)) {
        cols += (cols.empty() ? "" : ", ") + c;
        // Three cases: the new match id is bound, a player id is taken from the copied player np,
        // and every other column is copied from the old row t.
        std::string pick = c == "match_id" ? "?" : c == "match_player_id" ? "np.id" : "t." + c;
        byPlayer = byPlayer || c == "match_player_id";
        sel += (sel.empty() ? "" : ", ") + pick;
      }
      std::string sql = "INSERT INTO " + table + " (" + cols + ") SELECT " + sel + " FROM " + table + " t";
      // op is the row's old player and np the player with the same nucleus_hash in the new match.
      // The hash must be unique within a match, or a row would be copied more than once. A row
      // whose player isn't found is dropped by the join.
      if (byPlayer)
        sql += " JOIN match_players op ON op.id = t.match_player_id JOIN match_players np ON np.match_id = ? AND "
               "np.nucleus_hash = op.nucleus_hash WHERE t.match_id = ?";
      else
        sql += " WHERE t.match_id = ?";
      // Values are bound in the order of the placeholders: the new id in the SELECT list, again in
      // the join if there is one, then the old id in WHERE. This holds only while each of these
      // tables has a match_id column.
      auto r = byPlayer ? tx.Exec(sql, id, id, from) : tx.Exec(sql, id, from);
      if (!r) return base::Fail(base::Wrapf(r.error(), "copy {}", table));
    }
    return {};
  });
  if (!st) return base::Fail(st.error());
  return id;
}

void BM_Recalculate1000(benchmark::State& state) {
  Held h;
  auto ctx = base::Context::Background();
  testing::MatchSpec spec;
  spec.Events = 8000;
  // Without its end the match stays live, so LiveSnapshot can return it.
  h.Play(testing::GenerateMatch(spec), false);
  auto snap = h.session->LiveSnapshot();
  if (!snap) return state.SkipWithError("no match held");
  // Called directly because no end event comes to finish the match. Its rows must be in the
  // database before CopyMatch can read them.
  if (auto st = h.session->persist(ctx, *snap); !st) return state.SkipWithError(st.error().Text().c_str());
  std::vector<int64_t> ids{snap->MatchID};
  auto t0 = Clock::now();
  // The first id is the stored match itself, so an Arg of 20 makes 19 copies, numbered 1 to 19 by
  // the current size.
  while (ids.size() < static_cast<size_t>(state.range(0))) {
    auto id = CopyMatch(*h.db, snap->MatchID, static_cast<int>(ids.size()));
    if (!id) return state.SkipWithError(id.error().Text().c_str());
    ids.push_back(*id);
  }
  // Seeding is reported apart from the pass, as it isn't part of the timed loop.
  double seedSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  matchstate::PointSources src{.recorder = h.session, .calculator = h.calc, .db = h.db, .candidate = nullptr};
  double passSecs = 0;
  for (auto _ : state) {
    // A timer of its own feeds the per-match figure, which the library doesn't work out.
    auto p0 = Clock::now();
    for (int64_t id : ids) {
      auto r = matchstate::RecalculateStoredMatch(src, ctx, id);
      if (!r) return state.SkipWithError(r.error().Text().c_str());
      benchmark::DoNotOptimize(r);
    }
    passSecs += std::chrono::duration<double>(Clock::now() - p0).count();
  }
  state.counters["matches"] = static_cast<double>(ids.size());
  state.counters["combat_entries_per_match"] = static_cast<double>(snap->Combat.size());
  state.counters["seed_s"] = seedSecs;
  // Milliseconds for one match in one pass: 2.5 seconds over 1 iteration and 1,000 matches gives
  // 2.5.
  state.counters["per_match_ms"] =
      passSecs * 1000 / static_cast<double>(state.iterations()) / static_cast<double>(ids.size());
}
// One fixed iteration keeps the library from calling the function again to settle on a count,
// which would seed all the matches anew each time.
BENCHMARK(BM_Recalculate1000)->Arg(20)->Arg(200)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Defines main, so it stands outside the unnamed namespace, where main wouldn't be the program's
// entry point.
BENCHMARK_MAIN();
