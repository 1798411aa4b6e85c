// Speed of the match data readers on databases of realistic size.
//
//   BM_MatchList         one page of the match list with 10,000 matches of 60 players
//                        and 10 ring events each; args: limit, offset, map filter (0/1).
//   BM_MatchSummary      the summary of one full recorded match (20 teams of 3, about
//                        20,000 events played through the recorder and saved).
//   BM_MatchPlayers      the players of that match with their statistics.
//   BM_TeamStats         its team statistics folded by display team.
//   BM_CombatEvents      every combat event of it with the players' names.
//   BM_Aggregate         the team and player aggregation over 100 such matches.
//   BM_SelectedTeams     the selected teams over the same 100 matches.
//   BM_MovementData      the movement replay data of the full match (every sample cut
//                        to its player's activity, with kills, hits and rings);
//                        arg: one player only (1) or everyone (0). "rows" counts the
//                        kept samples.
//
// Each database is built once per run, before the first benchmark that needs it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "database/database.h"
#include "matchdata/aggregate.h"
#include "matchdata/matches.h"
#include "matchdata/movement.h"
#include "matchstate/session.h"
#include "tests/support/match_generator.h"
#include "tests/support/testsupport.h"

namespace {

using namespace velmora;

base::Context Ctx() { return base::Context::Background(); }

// 10,000 matches on four maps, 60 players and 10 ring events each.
struct ListDB {
  // Declared ahead of db because members are destroyed in reverse order: db gives up its share of
  // the handle before the directory object goes.
  testing::TempDir dir;
  std::shared_ptr<database::DB> db;
  // Stays empty when the build succeeds. A constructor can't return a status, so the failure text
  // is kept here for Ready to report.
  std::string error;

  ListDB() {
    auto opened = database::Open(Ctx(), (dir / "match_data.db").string());
    if (!opened) {
      error = opened.error().Text();
      return;
    }
    db = *opened;
    // The three inserts share one transaction and run in this order, because the second and third
    // read the ids and start times of the rows the first one wrote. Starts lie 1800 seconds apart
    // and a match lasts 1500, so no two overlap.
    auto st = db->WithTx(Ctx(), [](database::Tx& tx) -> base::Status {
      // The row counts come from cross joins: 10,000 matches with j from 0 to 59 give 600,000
      // players, and with k from 0 to 9 they give 100,000 ring events. Integer division forms the
      // teams: j = 0, 1 and 2 go to team 2, and j = 59 goes to 2 + 19 = 21.
      for (const char* sql : {
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
               "INSERT INTO matches (match_uuid, server_id, map, playlist_name, start_timestamp, end_timestamp, "
               "end_state) SELECT 'bench-' || i, 'srv-' || i, CASE i % 4 WHEN 0 THEN 'mp_rr_canyonlands_hu' "
               "WHEN 1 THEN 'mp_rr_tropic_island_mu2' WHEN 2 THEN 'mp_rr_desertlands_hu' "
               "ELSE 'mp_rr_olympus_mu2' END, 'Custom Trios', 1700000000 + i * 1800, "
               "1700000000 + i * 1800 + 1500, 'Resolution' FROM n",
               "WITH RECURSIVE p(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM p WHERE j < 59) "
               "INSERT INTO match_players (match_id, nucleus_hash, name, team_id, team_name) "
               "SELECT m.id, 'h' || p.j, 'Player ' || p.j, 2 + p.j / 3, 'Team' FROM matches m, p",
               "WITH RECURSIVE r(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM r WHERE k < 9) "
               "INSERT INTO ring_events (match_id, event_type, timestamp, stage) "
               "SELECT m.id, 'start_closing', m.start_timestamp + r.k * 60, r.k FROM matches m, r",
           }) {
        if (auto r = tx.Exec(sql); !r) return base::Fail(r.error());
      }
      return {};
    });
    if (!st) error = st.error().Text();
  }
};

// The function-local static is built at the first call. BM_MatchList makes that call ahead of its
// loop, so the build stays out of the timings, and a run whose filter leaves that benchmark out
// doesn't pay for it.
ListDB& Lists() {
  static ListDB db;
  return db;
}

// One generated match played through the recorder and saved, then copied (players and
// statistics) into 99 more matches for the aggregation.
struct FullDB {
  testing::TempDir dir;
  std::shared_ptr<database::DB> db;
  // The recorded match comes first, then the copies in the order of k. The single-match benchmarks
  // rely on front() being the recorded one, since Copy brings no event rows along.
  std::vector<int64_t> ids;
  std::string error;

  FullDB() {
    auto opened = database::Open(Ctx(), (dir / "match_data.db").string());
    if (!opened) {
      error = opened.error().Text();
      return;
    }
    db = *opened;
    // Must come before the loop below: Copy takes its source from ids.front(), which Record fills.
    if (auto st = Record(); !st) {
      error = st.error().Text();
      return;
    }
    for (int k = 1; k < 100; ++k)
      if (auto st = Copy(k); !st) {
        error = st.error().Text();
        return;
      }
  }

  base::Status Record() {
    int64_t gameSeconds = 0;
    matchstate::SessionTimings timings;
    // The lambda holds gameSeconds by reference, so gameSeconds is declared before the session and
    // outlives it. The loop below moves this clock on, which lets a whole match pass without
    // waiting in real time.
    timings.clock = [&gameSeconds] { return base::Clock::time_point(std::chrono::seconds(gameSeconds)); };
    matchstate::Session session(db, base::Logger::Discard(), std::chrono::milliseconds(5000),
                                matchstate::RecoveryStore(dir / "recovery" / "pending_match.json"), timings);
    auto match = testing::GenerateMatch();
    for (const auto& ev : match.Events) {
      // Set before Handle, so that a clock reading during the call gives the event's own second
      // and not that of the event before it.
      gameSeconds = ev.Fields.at("timestamp").AsInt();
      (void)session.Handle(Ctx(), ev.Type, ev.Fields);
      if (ev.Type == "rtech.liveapi.MatchSetup") session.Flush();  // the row, on the worker
    }
    // The id is looked up after the shutdown has succeeded. An error here ends the build, and
    // Ready then skips the benchmarks that use this database.
    if (auto st = session.Shutdown(Ctx()); !st) return st;
    // The query needs no WHERE because the database is new and Copy hasn't run yet.
    auto row = db->QueryRow(Ctx(), "SELECT id FROM matches");
    if (!row) return base::Fail(row.error());
    int64_t id = 0;
    if (auto st = row->Scan(id); !st) return st;
    ids.push_back(id);
    return {};
  }

  // Derives one match from the recorded one inside its own transaction. For k = 2 the uuid gets
  // the suffix '-2' and both match times move on by 3600 seconds, which keeps the copies distinct.
  base::Status Copy(int k) {
    const int64_t src = ids.front();
    return db->WithTx(Ctx(), [&](database::Tx& tx) -> base::Status {
      auto m = tx.Exec(
          "INSERT INTO matches (match_uuid, server_id, map, playlist_name, start_timestamp, end_timestamp, "
          "end_state) SELECT match_uuid || '-' || ?, server_id, map, playlist_name, start_timestamp + ? * 1800, "
          "end_timestamp + ? * 1800, end_state FROM matches WHERE id = ?",
          k, k, k, src);
      if (!m) return base::Fail(m.error());
      const int64_t id = m->last_insert_id;
      // Added before the players and statistics are in. If a later insert fails, the constructor
      // stores the error and Ready keeps the benchmarks away from this list.
      ids.push_back(id);
      auto p = tx.Exec(
          "INSERT INTO match_players (match_id, nucleus_hash, name, team_id, team_name, squad_index, character, "
          "skin, hardware_name, is_winner, final_placement, connected_at, disconnected_at) SELECT ?, "
          "nucleus_hash, name, team_id, team_name, squad_index, character, skin, hardware_name, is_winner, "
          "final_placement, connected_at, disconnected_at FROM match_players WHERE match_id = ?",
          id, src);
      if (!p) return base::Fail(p.error());
      // The copied players have new row ids, so the old match_player_id can't be reused. The join
      // goes from the old player row (op) to the new one (np) through nucleus_hash, which must be
      // unique within a match or statistics rows would multiply.
      auto s = tx.Exec(
          "INSERT INTO player_combat_stats (match_id, match_player_id, total_damage_dealt, total_damage_taken, "
          "kills, deaths, knocks, times_knocked, assists, revives_given, revives_received, respawns_given, "
          "grenades_thrown, abilities_used) SELECT ?, np.id, s.total_damage_dealt, s.total_damage_taken, "
          "s.kills, s.deaths, s.knocks, s.times_knocked, s.assists, s.revives_given, s.revives_received, "
          "s.respawns_given, s.grenades_thrown, s.abilities_used FROM player_combat_stats s "
          "JOIN match_players op ON op.id = s.match_player_id "
          "JOIN match_players np ON np.match_id = ? AND np.nucleus_hash = op.nucleus_hash "
          "WHERE s.match_id = ?",
          id, id, src);
      if (!s) return base::Fail(s.error());
      return {};
    });
  }
};

FullDB& Full() {
  static FullDB db;
  return db;
}

// A template because the two holders share no base type; an error member is all it needs.
// SkipWithError doesn't leave the benchmark function, so callers must return on false.
template <typename T>
bool Ready(benchmark::State& state, T& holder) {
  if (holder.error.empty()) return true;
  state.SkipWithError(holder.error.c_str());
  return false;
}

void BM_MatchList(benchmark::State& state) {
  auto& h = Lists();
  if (!Ready(state, h)) return;
  matchdata::MatchListQuery q{state.range(0), state.range(1), state.range(2) ? "mp_rr_olympus_mu2" : ""};
  size_t rows = 0;
  for (auto _ : state) {
    auto list = matchdata::listMatches(Ctx(), *h.db, q);
    if (!list) {
      state.SkipWithError(list.error().Text().c_str());
      return;
    }
    // Overwritten in each pass, not summed, so the counter shows the size of one page however many
    // iterations ran.
    rows = list->size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
// The offsets fit the data: 9000 still leaves a full page of 50 among 10,000 matches, and the
// filtered map has 2,500 of them, so 1000 rows after the first 1000 are there too.
BENCHMARK(BM_MatchList)
    ->ArgNames({"limit", "offset", "map"})
    ->Args({50, 0, 0})
    ->Args({1000, 0, 0})
    ->Args({50, 9000, 0})
    ->Args({50, 0, 1})
    ->Args({1000, 1000, 1})
    ->Unit(benchmark::kMillisecond);

// fn must return a result whose value has size(), which is why some callers below unwrap theirs
// first. The result is destroyed at the end of the loop body, so freeing it is part of the
// measured time.
template <typename Fn>
void RunOnFull(benchmark::State& state, Fn fn) {
  auto& h = Full();
  if (!Ready(state, h)) return;
  size_t rows = 0;
  for (auto _ : state) {
    auto got = fn(*h.db, h.ids);
    if (!got) {
      state.SkipWithError(got.error().Text().c_str());
      return;
    }
    rows = got->size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_MatchSummary(benchmark::State& state) {
  RunOnFull(state, [](database::DB& db, const std::vector<int64_t>& ids) {
    return matchdata::matchSummary(Ctx(), db, ids.front());
  });
}
BENCHMARK(BM_MatchSummary)->Unit(benchmark::kMillisecond);

void BM_MatchPlayers(benchmark::State& state) {
  RunOnFull(state, [](database::DB& db, const std::vector<int64_t>& ids) {
    return matchdata::matchPlayers(Ctx(), db, ids.front());
  });
}
BENCHMARK(BM_MatchPlayers)->Unit(benchmark::kMillisecond);

void BM_TeamStats(benchmark::State& state) {
  RunOnFull(state, [](database::DB& db, const std::vector<int64_t>& ids) {
    return matchdata::teamStats(Ctx(), db, ids.front());
  });
}
BENCHMARK(BM_TeamStats)->Unit(benchmark::kMillisecond);

void BM_CombatEvents(benchmark::State& state) {
  RunOnFull(state, [](database::DB& db, const std::vector<int64_t>& ids) {
    return matchdata::combatEvents(Ctx(), db, ids.front(), "", std::nullopt);
  });
}
BENCHMARK(BM_CombatEvents)->Unit(benchmark::kMillisecond);

void BM_Aggregate(benchmark::State& state) {
  // The return type is spelled out because the two return statements have different types, from
  // which a lambda can't deduce one. The whole aggregation is timed, but "rows" counts the players
  // alone.
  RunOnFull(state, [](database::DB& db, const std::vector<int64_t>& ids) -> base::Result<base::List> {
    auto got = matchdata::aggregateMatches(Ctx(), db, ids);
    if (!got) return base::Fail(got.error());
    return std::move(got->players);
  });
}
BENCHMARK(BM_Aggregate)->Unit(benchmark::kMillisecond);

void BM_SelectedTeams(benchmark::State& state) {
  RunOnFull(state, [](database::DB& db, const std::vector<int64_t>& ids) {
    return matchdata::selectedTeams(Ctx(), db, ids);
  });
}
BENCHMARK(BM_SelectedTeams)->Unit(benchmark::kMillisecond);

void BM_MovementData(benchmark::State& state) {
  const bool one = state.range(0) != 0;
  RunOnFull(state, [one](database::DB& db, const std::vector<int64_t>& ids) -> base::Result<base::List> {
    std::string player;
    // This lookup runs inside the timed loop, so the figure for one player includes a small extra
    // query. ORDER BY id makes it pick the same player in each iteration.
    if (one) {
      auto row = db.QueryRow(Ctx(), "SELECT nucleus_hash FROM match_players WHERE match_id = ? ORDER BY id LIMIT 1",
                             ids.front());
      if (!row) return base::Fail(row.error());
      if (auto st = row->Scan(player); !st) return base::Fail(st.error());
    }
    auto got = matchdata::movementData(Ctx(), db, matchdata::MapFolder{}, ids.front(), player);
    if (!got) return base::Fail(got.error());
    return got->at("positions").AsList();
  });
}
BENCHMARK(BM_MovementData)->ArgNames({"player"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
