// Speed and memory of moving matches between installations.
//
//   BM_Export   the transfer document of up to 250 full matches (the document limit: 60
//               players and 1,000 child rows each, 250,000 rows in all), read in one
//               transaction and written as JSON.
//   BM_Import   the same document read from its text, checked whole and inserted into
//               a fresh database in one transaction.
//
// /matches:40 or 250 matches; /streamed:0 the document held whole as values (the
// reference), /streamed:1 written while read and read by the streaming parser. Each
// reports the document's size, the memory one run takes over what the process held
// before ("over_idle_mib", measured in a forked child) and its ratio to the document
// ("x_document").
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <functional>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "database/database.h"
#include "migration/transfer.h"
#include "tests/support/testsupport.h"

namespace {

using namespace velmora;

base::Context Ctx() { return base::Context::Background(); }

// 250 ended matches of 60 players; per match 60 combat statistics, 60 point rows, 120
// weapon rows, 300 combat events, 200 item uses and 260 positions.
struct SourceDB {
  testing::TempDir dir;
  std::shared_ptr<database::DB> db;
  std::vector<int64_t> ids;
  std::string error;

  SourceDB() {
    auto opened = database::Open(Ctx(), (dir / "match_data.db").string());
    if (!opened) {
      error = opened.error().Text();
      return;
    }
    db = *opened;
    auto n = [](int count) {
      return "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < " +
             std::to_string(count - 1) + ") ";
    };
    auto st = db->WithTx(Ctx(), [&](database::Tx& tx) -> base::Status {
      for (const std::string& sql : std::vector<std::string>{
               n(250) + "INSERT INTO matches (match_uuid, server_id, map, playlist_name, start_timestamp, "
                        "end_timestamp, end_state, created_at) SELECT 'bench-' || k, 'srv-' || k, "
                        "'mp_rr_tropic_island_mu2', 'Custom Trios', 1700000000 + k * 1800, 1700001500 + k * 1800, "
                        "'Resolution', '2026-01-01 00:00:00' FROM n",
               n(60) + "INSERT INTO match_players (match_id, nucleus_hash, name, team_id, team_name, squad_index, "
                       "character, is_winner, final_placement) SELECT m.id, 'hash-' || n.k, 'Player ' || n.k, "
                       "2 + n.k / 3, 'Team ' || (n.k / 3), n.k % 3, 'Bangalore', n.k < 3, 1 + n.k / 3 "
                       "FROM matches m, n",
               "INSERT INTO player_combat_stats (match_id, match_player_id, total_damage_dealt, kills, deaths, "
               "knocks, assists) SELECT match_id, id, 500 + id % 700, id % 5, 1, id % 4, id % 3 FROM match_players",
               "INSERT INTO match_player_points (match_id, match_player_id, nucleus_hash, team_id, total_points, kill_points, "
               "placement_points) SELECT match_id, id, nucleus_hash, team_id, id % 20, id % 5, id % 12 FROM match_players",
               n(2) + "INSERT INTO weapon_stats (match_id, match_player_id, weapon, damage_dealt, kills, shots_fired) "
                      "SELECT p.match_id, p.id, 'weapon-' || n.k, 250 + n.k, n.k, 90 FROM match_players p, n",
               n(300) + "INSERT INTO combat_events (match_id, event_type, timestamp, ring_stage, "
                        "attacker_nucleus_hash, victim_nucleus_hash, weapon, damage_amount, attacker_pos_x, "
                        "attacker_pos_y, attacker_pos_z, victim_pos_x, victim_pos_y, victim_pos_z) SELECT m.id, "
                        "'damage', m.start_timestamp + n.k * 5, n.k / 60, 'hash-' || (n.k % 60), "
                        "'hash-' || ((n.k + 7) % 60), 'R-301 Carbine', 18, n.k * 1.25, -n.k * 2.5, 1200.5, "
                        "n.k * 0.75, n.k * 3.125, 1180.25 FROM matches m, n",
               n(200) + "INSERT INTO item_usage (match_id, match_player_id, timestamp, ring_stage, event_type, item, "
                        "quantity) SELECT p.match_id, p.id, 1700000100 + n.k, 1, 'pickup', 'Shield Cell', 2 "
                        "FROM match_players p, n WHERE n.k < 200 AND (p.id + n.k) % 60 = 0",
               n(260) + "INSERT INTO position_history (match_id, match_player_id, timestamp, ring_stage, pos_x, "
                        "pos_y, pos_z, angles_x, angles_y, angles_z, current_health, max_health, shield_health, "
                        "shield_max_health) SELECT p.match_id, p.id, 1700000000 + n.k * 5, n.k / 60, "
                        "n.k * 10.5, n.k * -4.25, 800.125, 0, n.k * 1.5, 0, 100, 100, 75, 100 "
                        "FROM match_players p, n WHERE (p.id + n.k) % 60 = 0",
           }) {
        if (auto r = tx.Exec(sql); !r) return base::Fail(r.error());
      }
      return {};
    });
    if (!st) {
      error = st.error().Text();
      return;
    }
    for (int64_t id = 1; id <= 250; ++id) ids.push_back(id);
  }
};

SourceDB& Source() {
  static SourceDB s;
  return s;
}

// Anonymous resident memory (heap and the like, not the database file's pages) of a
// process, in KiB.
long RssAnonKiB(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "RssAnon: %ld kB", &kib) == 1) break;
  }
  fclose(f);
  return kib;
}

// The memory one run of work takes over what the process held before it: work runs in
// a forked child (freed memory handed back first), whose anonymous resident size the
// parent samples every millisecond; the peak over the start is the figure.
double GrowthMiB(const std::function<void()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    malloc_trim(0);
    char ready = 1;
    (void)!write(fds[1], &ready, 1);
    work();
    _exit(0);
  }
  close(fds[1]);
  char ready = 0;
  if (read(fds[0], &ready, 1) != 1) ready = 0;
  close(fds[0]);
  long start = RssAnonKiB(pid), peak = start;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    peak = std::max(peak, RssAnonKiB(pid));
    usleep(1000);
  }
  return static_cast<double>(peak - start) / 1024.0;
}

std::vector<int64_t> FirstIDs(const SourceDB& src, int64_t n) {
  return std::vector<int64_t>(src.ids.begin(), src.ids.begin() + std::min<size_t>(n, src.ids.size()));
}

// The document as built before it was streamed: every row a value, then the text.
std::string WholeExport(database::DB& db, const std::vector<int64_t>& ids) {
  auto doc = migration::Export(Ctx(), db, ids, [](int64_t) { return false; });
  return doc ? migration::DocumentJSON(*doc, false, true) : std::string();
}

std::string StreamedExport(database::DB& db, const std::vector<int64_t>& ids) {
  base::JsonWriter w({.final_newline = true, .escape_html = false});
  auto n = migration::WriteDocument(Ctx(), db, ids, [](int64_t) { return false; }, w);
  return n ? w.Release() : std::string();
}

// /matches:N the first N matches; /streamed:0 the whole document as values, then its
// text (the reference), /streamed:1 the text written while the rows are read.
void BM_Export(benchmark::State& state) {
  auto& src = Source();
  if (!src.error.empty()) return state.SkipWithError(src.error.c_str());
  auto ids = FirstIDs(src, state.range(0));
  const bool streamed = state.range(1) == 1;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = streamed ? StreamedExport(*src.db, ids) : WholeExport(*src.db, ids);
    if (text.empty()) return state.SkipWithError("export failed");
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  double growth = GrowthMiB([&] {
    std::string text = streamed ? StreamedExport(*src.db, ids) : WholeExport(*src.db, ids);
    benchmark::DoNotOptimize(text.data());
  });
  double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["document_mib"] = mib;
  state.counters["over_idle_mib"] = growth;
  state.counters["x_document"] = growth / mib;
}
BENCHMARK(BM_Export)
    ->ArgsProduct({{40, 250}, {0, 1}})
    ->ArgNames({"matches", "streamed"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

bool WholeImport(database::DB& db, const std::string& text) {
  auto parsed = base::ParseJSON(text, base::NumberMode::AsWritten);
  if (!parsed || !parsed->IsMap()) return false;
  auto entries = migration::Extract(parsed->AsMap());
  if (!entries) return false;
  auto result = migration::Import(Ctx(), db, *entries);
  return result && result->imported == static_cast<int64_t>(entries->size());
}

bool StreamedImport(database::DB& db, const std::string& text) {
  auto checked = migration::CheckText(text);
  if (!checked || checked->Fault) return false;
  auto result = migration::ImportText(Ctx(), db, *checked);
  return result && result->imported == static_cast<int64_t>(checked->Entries);
}

// The same document read from its text, checked whole and inserted into a fresh
// database in one transaction: /streamed:0 parsed whole into values first (the
// reference), /streamed:1 read once by the streaming parser, each entry kept packed
// once checked.
void BM_Import(benchmark::State& state) {
  auto& src = Source();
  if (!src.error.empty()) return state.SkipWithError(src.error.c_str());
  const std::string text = StreamedExport(*src.db, FirstIDs(src, state.range(0)));
  const bool streamed = state.range(1) == 1;
  auto importInto = [&](const std::filesystem::path& dir) {
    auto db = database::Open(Ctx(), (dir / "fresh.db").string());
    if (!db) return false;
    bool ok = streamed ? StreamedImport(**db, text) : WholeImport(**db, text);
    (void)(*db)->Close();
    return ok;
  };
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir;
    state.ResumeTiming();
    if (!importInto(dir.path())) return state.SkipWithError("import failed");
  }
  testing::TempDir dir;
  double growth = GrowthMiB([&] { (void)importInto(dir.path()); });
  double mib = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["document_mib"] = mib;
  state.counters["over_idle_mib"] = growth;
  state.counters["x_document"] = growth / mib;
}
BENCHMARK(BM_Import)
    ->ArgsProduct({{40, 250}, {0, 1}})
    ->ArgNames({"matches", "streamed"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
