// The match recorder at the size of a full match: 20 teams of 3 and about 20,000
// events of a realistic mix, handled in process (no WebSocket), with checkpoints on.
// Figures: events per second through Session::Handle, the cost of LiveSnapshot at the
// end of such a match, and the time of its save (rows and points in one transaction).
#include <benchmark/benchmark.h>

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

std::vector<Event> generateMatch(int events) {
  std::mt19937 rng(42);
  std::vector<Event> out;
  out.push_back({"rtech.liveapi.MatchSetup",
                 Map{{"timestamp", int64_t{1000}},
                     {"serverId", "bench"},
                     {"map", "mp_rr_tropic_island"},
                     {"playlistName", "Battle Royale"},
                     {"startingLoadout", Map{{"weapons", List{Map{{"item", "P2020"}, {"quantity", 1}}}}}}}});
  std::uniform_int_distribution<int> who(0, 59), kind(0, 99);
  const char* weapons[] = {"R-99", "R-301 Carbine", "Flatline", "Peacekeeper", "Wingman"};
  for (int i = 0; i < events; ++i) {
    int64_t t = 1000 + i / 10;
    int a = who(rng), v = who(rng);
    int k = kind(rng);
    Map d{{"timestamp", t}};
    std::string type;
    if (k < 40) {
      type = "rtech.liveapi.PlayerDamaged";
      d["attacker"] = player(a, rng);
      d["victim"] = player(v, rng);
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
    s->SetPointCalculator(calc);
    return s;
  }
};

void BM_HandleFullMatch(benchmark::State& state) {
  auto events = generateMatch(20000);
  Fixture f;
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto s = f.session(std::chrono::milliseconds(5000));
    for (const auto& e : events) benchmark::DoNotOptimize(s->Handle(ctx, e.type, e.data));
    state.PauseTiming();
    (void)s->Shutdown(ctx);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(events.size()));
}
BENCHMARK(BM_HandleFullMatch)->Unit(benchmark::kMillisecond);

void BM_LiveSnapshotFullMatch(benchmark::State& state) {
  auto events = generateMatch(20000);
  Fixture f;
  auto ctx = base::Context::Background();
  auto s = f.session(std::chrono::milliseconds(0));
  for (const auto& e : events) (void)s->Handle(ctx, e.type, e.data);
  for (auto _ : state) benchmark::DoNotOptimize(s->LiveSnapshot());
  (void)s->Shutdown(ctx);
}
BENCHMARK(BM_LiveSnapshotFullMatch)->Unit(benchmark::kMillisecond);

void BM_SaveFullMatch(benchmark::State& state) {
  auto events = generateMatch(20000);
  Fixture f;
  auto ctx = base::Context::Background();
  auto s = f.session(std::chrono::milliseconds(5000));
  for (const auto& e : events) (void)s->Handle(ctx, e.type, e.data);
  auto snap = *s->LiveSnapshot();
  // The live copy has no samples; the held match's are part of the save.
  for (auto _ : state) benchmark::DoNotOptimize(s->persist(ctx, snap));
  (void)s->Shutdown(ctx);
}
BENCHMARK(BM_SaveFullMatch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
