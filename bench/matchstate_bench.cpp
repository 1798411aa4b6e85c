// The match recorder at the size of a full match: 20 teams of 3 and about 20,000
// events of a realistic mix, handled in process (no WebSocket), with checkpoints on.
// Figures: events per second through Session::Handle, the cost of LiveSnapshot at the
// end of such a match, and the time of its save (rows and points in one transaction).
// BM_SaveVersusRawInsert measures the save beside its reference in the same run: the
// very rows the save writes, deleted and inserted again in one transaction through
// plain prepared SQLite statements on a connection of the same settings (foreign keys
// on, write-ahead log, synchronous NORMAL). Counters: save_ms, raw_ms, save_to_raw.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>

#include <filesystem>
#include <random>

#include "database/database.h"
#include "matchstate/session.h"
#include "points/calculator.h"
#include "tests/support/testsupport.h"

namespace {

using namespace velmora;
using base::List;
using base::Map;
using base::Value;

struct Event {
  std::string type;
  Map data;
};

// Builds the player record that the events embed. Three neighbouring numbers share a team: i = 0
// gives team 2 and squad index 0, i = 59 gives team 21 and squad index 2. Health and shield are
// constant, whatever damage the events report. The position takes three draws from rng, and the
// braces fix their order as x, y, z.
Value player(int i, std::mt19937& rng) {
  std::uniform_real_distribution<double> pos(-20000, 20000);
  return Map{{"nucleusHash", "hash-" + std::to_string(i)},
             {"name", "player " + std::to_string(i)},
             {"teamId", int64_t(2 + i / 3)},
             {"squadIndex", int64_t(i % 3)},
             {"character", "wraith"},
             {"currentHealth", int64_t{100}},
             {"maxHealth", int64_t{100}},
             {"shieldHealth", int64_t{50}},
             {"shieldMaxHealth", int64_t{100}},
             {"pos", Map{{"x", pos(rng)}, {"y", pos(rng)}, {"z", pos(rng)}}},
             {"angles", Map{{"x", 0.0}, {"y", 90.0}, {"z", 0.0}}}};
}

// Returns the setup event followed by the requested number of random ones. The fixed seed makes
// repeated calls in one build give the same list, so the benchmarks below work on equal input.
// Adding, removing or reordering a draw changes all that follows it.
std::vector<Event> generateMatch(int events) {
  std::mt19937 rng(42);
  std::vector<Event> out;
  out.push_back({"rtech.liveapi.MatchSetup",
                 Map{{"timestamp", int64_t{1000}},
                     {"serverId", "bench"},
                     {"map", "mp_rr_tropic_island"},
                     {"playlistName", "Battle Royale"},
                     {"startingLoadout", Map{{"weapons", List{Map{{"item", "P2020"}, {"quantity", 1}}}}}}}});
  // Both bounds are inclusive: who covers the 60 players, and kind gives 100 equally likely
  // values, so a span of k below reads directly as a percentage.
  std::uniform_int_distribution<int> who(0, 59), kind(0, 99);
  const char* weapons[] = {"R-99", "R-301 Carbine", "Flatline", "Peacekeeper", "Wingman"};
  for (int i = 0; i < events; ++i) {
    // Ten events share a second. With 20,000 events the last one, i = 19999, falls at 1000 + 1999
    // = 2999, so the match spans about 2,000 seconds.
    int64_t t = 1000 + i / 10;
    // Both are drawn even for events with a single player, and independently, so attacker and
    // victim can be the same player.
    int a = who(rng), v = who(rng);
    int k = kind(rng);
    Map d{{"timestamp", t}};
    std::string type;
    // The limits are cumulative, so their order matters: k = 63 fails the tests for 40 and 60 and
    // becomes a pickup. The shares are 40, 20, 10, 8, 6, 4, 4, 3, 3 and 2 percent, about 8,000
    // damage events in 20,000.
    if (k < 40) {
      type = "rtech.liveapi.PlayerDamaged";
      d["attacker"] = player(a, rng);
      d["victim"] = player(v, rng);
      // k is below 40 here, so the damage runs from 5 to 44, and k % 5 below picks the five
      // weapons equally often.
      d["damageInflicted"] = int64_t(5 + k);
      d["weapon"] = weapons[k % 5];
    } else if (k < 60) {
      type = "rtech.liveapi.AmmoUsed";
      d["player"] = player(a, rng);
      d["amountUsed"] = int64_t{3};
    } else if (k < 70) {
      type = "rtech.liveapi.InventoryPickUp";
      d["player"] = player(a, rng);
      d["item"] = "Shield Cell";
      d["quantity"] = int64_t{2};
    } else if (k < 78) {
      type = "rtech.liveapi.InventoryUse";
      d["player"] = player(a, rng);
      d["item"] = "Shield Cell";
    } else if (k < 84) {
      type = "rtech.liveapi.WeaponSwitched";
      d["player"] = player(a, rng);
      d["newWeapon"] = weapons[k % 5];
    } else if (k < 88) {
      type = "rtech.liveapi.PlayerAbilityUsed";
      d["player"] = player(a, rng);
      d["linkedEntity"] = "Tactical";
    } else if (k < 92) {
      type = "rtech.liveapi.ObserverSwitched";
      // This hash lies outside the "hash-0" to "hash-59" range of the players, so the observer
      // doesn't coincide with one of them.
      d["observer"] = Map{{"nucleusHash", "observer"}, {"name", "cam"}};
      d["target"] = player(a, rng);
    } else if (k < 95) {
      type = "rtech.liveapi.PlayerDowned";
      d["attacker"] = player(a, rng);
      d["victim"] = player(v, rng);
      d["weapon"] = weapons[k % 5];
    } else if (k < 98) {
      type = "rtech.liveapi.PlayerKilled";
      d["attacker"] = player(a, rng);
      d["victim"] = player(v, rng);
      // k is 95, 96 or 97 here, so kills name the first three weapons of the array, while the
      // downs above, with k from 92 to 94, name the last three.
      d["weapon"] = weapons[k % 5];
    } else {
      type = "rtech.liveapi.PlayerAssist";
      d["assistant"] = player(a, rng);
      d["victim"] = player(v, rng);
    }
    out.push_back({type, std::move(d)});
  }
  return out;
}

// Holds what the sessions of one benchmark share: directory, database and calculator. The
// directory is declared first and so destroyed last. A fixture must outlive the sessions it hands
// out, and since they use the same recovery path, one should be shut down before the next starts.
struct Fixture {
  velmora::testing::TempDir dir;
  std::shared_ptr<database::DB> db;
  std::shared_ptr<points::Calculator> calc;
  Fixture() {
    auto ctx = base::Context::Background();
    db = *database::Open(ctx, (dir / "match_data.db").string());
    calc = std::move(*points::Calculator::NewCalculator(dir / "point_settings.json"));
  }
  std::unique_ptr<matchstate::Session> session(base::Duration interval) {
    matchstate::SessionTimings t;
    t.endDelay = std::chrono::hours(1);
    auto s = std::make_unique<matchstate::Session>(
        db, base::Logger::Discard(), interval,
        matchstate::RecoveryStore(dir / "recovery" / "pending_match.json"), t);
    // Set before the session is handed out, so the calculator is in place for the first event.
    s->SetPointCalculator(calc);
    return s;
  }
  // A recorder holding the whole match (every event handled, the worker done).
  std::unique_ptr<matchstate::Session> played(base::Duration interval, const std::vector<Event>& events) {
    auto ctx = base::Context::Background();
    auto s = session(interval);
    for (const auto& e : events) (void)s->Handle(ctx, e.type, e.data);
    // Handle leaves work to the worker, so callers that measure a snapshot or a save need this
    // wait; otherwise leftover work would run into their timings.
    s->Flush();
    return s;
  }
};

void BM_HandleFullMatch(benchmark::State& state) {
  auto events = generateMatch(20000);
  Fixture f;
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    // A new session per iteration, because a played one already holds the match. Its construction
    // and destruction and the flush after the setup event are timed; Shutdown is kept out by the
    // pause.
    auto s = f.session(std::chrono::milliseconds(5000));
    for (const auto& e : events) {
      benchmark::DoNotOptimize(s->Handle(ctx, e.type, e.data));
      if (e.type == "rtech.liveapi.MatchSetup") s->Flush();  // the row, on the worker
    }
    state.PauseTiming();
    (void)s->Shutdown(ctx);
    state.ResumeTiming();
  }
  // events holds 20,001 entries, the setup event included, and the library turns this total into
  // events per second.
  state.SetItemsProcessed(state.iterations() * int64_t(events.size()));
}
BENCHMARK(BM_HandleFullMatch)->Unit(benchmark::kMillisecond);

void BM_LiveSnapshotFullMatch(benchmark::State& state) {
  auto events = generateMatch(20000);
  Fixture f;
  auto ctx = base::Context::Background();
  auto s = f.played(std::chrono::milliseconds(0), events);
  for (auto _ : state) benchmark::DoNotOptimize(s->LiveSnapshot());
  (void)s->Shutdown(ctx);
}
BENCHMARK(BM_LiveSnapshotFullMatch)->Unit(benchmark::kMillisecond);

void BM_SaveFullMatch(benchmark::State& state) {
  auto events = generateMatch(20000);
  Fixture f;
  auto ctx = base::Context::Background();
  // Played once, outside the loop: each iteration saves the same held match again. Shutdown has to
  // wait until after the loop, because persist still draws on what the session holds.
  auto s = f.played(std::chrono::milliseconds(5000), events);
  auto snap = *s->LiveSnapshot();
  // The live copy has no samples; the held match's are part of the save.
  for (auto _ : state) benchmark::DoNotOptimize(s->persist(ctx, snap));
  (void)s->Shutdown(ctx);
}
BENCHMARK(BM_SaveFullMatch)->Unit(benchmark::kMillisecond);

// The rows of one saved match, table by table, as SQLite holds them.
struct TableRows {
  std::string table;
  std::string insert;                          // INSERT with every column, ids included
  // Owned copies made by sqlite3_value_dup. This struct doesn't free them; the destructor of
  // RawMatchRows does.
  std::vector<std::vector<sqlite3_value*>> rows;
};

// Keeps one match's rows in memory so that Write can put back exactly the same data as often as
// needed. It owns the values and frees them once, so it mustn't be copied. The connection is
// borrowed and must stay open while Write is in use.
class RawMatchRows {
 public:
  // Reads every row of the match from the tables the save writes.
  RawMatchRows(sqlite3* db, int64_t matchID) : db_(db), matchID_(matchID) {
    // The order is part of the logic: Write inserts from front to back and deletes from back to
    // front. match_players leads because other tables refer to its ids, and a new table belongs
    // after those its rows refer to.
    for (const char* table :
         {"match_players", "player_combat_stats", "weapon_stats", "ring_stage_stats", "combat_events",
          "ring_events", "position_history", "observer_view_history", "player_inventory_snapshots",
          "item_usage", "ability_events", "match_player_points"}) {
      TableRows t;
      t.table = table;
      sqlite3_stmt* st = nullptr;
      std::string q = std::string("SELECT * FROM ") + table + " WHERE match_id = ? ORDER BY rowid";
      if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) != SQLITE_OK) std::abort();
      sqlite3_bind_int64(st, 1, matchID);
      int cols = sqlite3_column_count(st);
      std::string names, marks;
      for (int i = 0; i < cols; ++i) {
        // Names and marks grow together, so mark i + 1 belongs to column i. Two columns a and b
        // give "(a, b) VALUES (?, ?)". Keeping the ids means that references between the rows
        // still hold after they are inserted again.
        names += (i ? ", " : "") + std::string(sqlite3_column_name(st, i));
        marks += i ? ", ?" : "?";
      }
      t.insert = std::string("INSERT INTO ") + table + " (" + names + ") VALUES (" + marks + ")";
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<sqlite3_value*> row;
        // A column value is valid only until the next step or the finalize, so it has to be
        // duplicated to outlast this loop.
        for (int i = 0; i < cols; ++i) row.push_back(sqlite3_value_dup(sqlite3_column_value(st, i)));
        t.rows.push_back(std::move(row));
      }
      sqlite3_finalize(st);
      tables_.push_back(std::move(t));
    }
  }
  ~RawMatchRows() {
    for (auto& t : tables_)
      for (auto& r : t.rows)
        for (auto* v : r) sqlite3_value_free(v);
  }
  size_t Rows() const {
    size_t n = 0;
    for (const auto& t : tables_) n += t.rows.size();
    return n;
  }

  // One transaction: the match's rows deleted (children first), its row updated, the
  // rows inserted again (parents first). False on any failure.
  bool Write() {
    // IMMEDIATE takes the write lock at once, so a wait for another writer happens here and not
    // halfway through the deletes.
    if (!exec("BEGIN IMMEDIATE")) return false;
    for (auto it = tables_.rbegin(); it != tables_.rend(); ++it)
      if (!execMatch("DELETE FROM " + it->table + " WHERE match_id = ?")) return rollback();
    // The columns are set to their own values, so the match row is written without changing its
    // content and the next round finds the same state.
    if (!execMatch("UPDATE matches SET end_timestamp = end_timestamp, end_state = end_state WHERE id = ?"))
      return rollback();
    for (const auto& t : tables_) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db_, t.insert.c_str(), -1, &st, nullptr) != SQLITE_OK) return rollback();
      for (const auto& row : t.rows) {
        // SQLite counts parameters from 1, hence i + 1. Each row has a value for every mark, so
        // nothing is left over from the row before.
        for (size_t i = 0; i < row.size(); ++i) sqlite3_bind_value(st, static_cast<int>(i + 1), row[i]);
        if (sqlite3_step(st) != SQLITE_DONE) {
          sqlite3_finalize(st);
          return rollback();
        }
        // A stepped statement must be reset before new values can be bound; one prepared statement
        // then serves the whole table.
        sqlite3_reset(st);
      }
      sqlite3_finalize(st);
    }
    return exec("COMMIT");
  }

 private:
  bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  // Runs a statement whose single parameter is the match id. A table without rows for the match
  // counts as success too, since the step still ends with SQLITE_DONE.
  bool execMatch(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
    sqlite3_bind_int64(st, 1, matchID_);
    bool ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_finalize(st);
    return ok;
  }
  // Returns false so that callers can undo and report the failure in one return statement.
  bool rollback() {
    exec("ROLLBACK");
    return false;
  }
  sqlite3* db_;
  int64_t matchID_;
  std::vector<TableRows> tables_;
};

void BM_SaveVersusRawInsert(benchmark::State& state) {
  auto events = generateMatch(20000);
  Fixture f;
  auto ctx = base::Context::Background();
  // Every sample of the match kept, so that the save writes the rows a real match has.
  auto s = f.played(std::chrono::milliseconds(0), events);
  auto snap = *s->LiveSnapshot();
  // This first save isn't timed. It puts the rows in the database that RawMatchRows reads below.
  if (auto st = s->persist(ctx, snap); !st) {
    state.SkipWithError(st.error().Text().c_str());
    return;
  }
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2((f.dir / "match_data.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    state.SkipWithError("cannot open the database");
    return;
  }
  // Foreign keys, synchronous and the busy timeout belong to a connection, not to the file, so
  // this second connection has to set them itself for a fair comparison.
  for (const char* p : {"PRAGMA busy_timeout(5000)", "PRAGMA foreign_keys(1)", "PRAGMA journal_mode(WAL)",
                        "PRAGMA synchronous(NORMAL)"})
    sqlite3_exec(raw, p, nullptr, nullptr, nullptr);
  double saveSecs = 0, rawSecs = 0;
  size_t rows = 0;
  {
    // The rows are read once, before timing starts. The enclosing block destroys match before the
    // connection it points to is closed.
    RawMatchRows match(raw, snap.MatchID);
    rows = match.Rows();
    using Clock = std::chrono::steady_clock;
    // Save and raw write alternate on the same match, so both meet similar conditions. Write
    // deletes by match id and therefore replaces whatever row ids the save just gave. A failure
    // breaks instead of returning, so that the connection is closed and the session shut down.
    for (auto _ : state) {
      auto t0 = Clock::now();
      if (auto st = s->persist(ctx, snap); !st) {
        state.SkipWithError(st.error().Text().c_str());
        break;
      }
      auto t1 = Clock::now();
      if (!match.Write()) {
        state.SkipWithError(sqlite3_errmsg(raw));
        break;
      }
      auto t2 = Clock::now();
      saveSecs += std::chrono::duration<double>(t1 - t0).count();
      rawSecs += std::chrono::duration<double>(t2 - t1).count();
    }
  }
  sqlite3_close(raw);
  double n = static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(rows);
  // Averages per iteration: 0.5 seconds of saving over 10 iterations gives 50 ms. With 0.4 seconds
  // of raw writes the ratio is 1.25. It is 0 when no raw write was timed.
  state.counters["save_ms"] = saveSecs / n * 1000;
  state.counters["raw_ms"] = rawSecs / n * 1000;
  state.counters["save_to_raw"] = rawSecs > 0 ? saveSecs / rawSecs : 0;
  (void)s->Shutdown(ctx);
}
// Wall time rather than CPU time, as both writes may wait for the disk. The reported time covers
// the two together; the counters separate them.
BENCHMARK(BM_SaveVersusRawInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
