// The scoring engine on a 60-player match (20 teams of 3) with every rule switched on,
// and re-scoring 1,000 matches' worth of players as tournament standings do.
#include <benchmark/benchmark.h>

#include <random>

#include "base/json.h"
#include "points/scoring.h"
#include "points/settings.h"

using namespace velmora;
using namespace velmora::points;

namespace {

// Times three parts of the scoring engine on made-up data: one match, a long run of matches, and
// the decoding of a settings text. One fixed settings document switches the rules on, and seeded
// random rows of players, weapons, items and combat give the scoring its input. Both are built
// before the timed loops, so a loop holds only the scoring or decoding call and the use of its
// result. The data depends on nothing but the seed, so two runs score the same rows.
Settings AllRules() {
  auto doc = base::ParseJSON(R"({
    "basic_points": {"kill": 100, "assist": 50, "knockdown": 25, "damage_per_point": 100, "damage_multiplier": 1.1,
                     "revive": 30, "respawn": 20},
    "item_points": {"enabled": true, "items": {"シールドセル": 2, "シールドバッテリー": 5, "注射器": 1,
                                                "医療キット": 4, "フェニックスキット": 10}},
    "weapon_points": {"enabled": true, "specific_weapons": {"R-301カービン": 5, "ウィングマン": {"kill_bonus": 8,
                      "knockdown_bonus": 3}, "ボルトSMG": {"points": 4}, "ピースキーパー": 6}},
    "limits": {"team_kill_limit": {"enabled": true, "max_kills": 6},
               "player_kill_limit": {"enabled": true, "max_kills": 4},
               "assist_limit": {"enabled": true, "max_assists": 5},
               "damage_limit": {"enabled": true, "max_damage": 1500}, "min_total_points": -100},
    "placement_points": {"enabled": true, "points_by_placement": {"1": 250, "2": 180, "3": 150, "4": 120,
      "5": 100, "6": 80, "7": 60, "8": 40, "9": 20, "10": 10}},
    "ring_multipliers": {"enabled": true, "multipliers": {"0": 1, "1": 1.1, "2": 1.25, "3": 1.5, "4": 1.75,
                         "5": 2, "6": 2.5, "7": 3}}
  })",
                             base::NumberMode::AsWritten);
  return *ParseSettings(*doc);
}

struct Match {
  std::vector<PlayerRow> players;
  std::vector<WeaponRow> weapons;
  std::vector<ItemRow> items;
  std::vector<CombatRow> combat;
};

Match MakeMatch(uint64_t seed) {
  std::mt19937_64 rng(seed);
  // Both ends are included: pick(100, 1700) is 100 plus rng() % 1601. hi must not be below lo, or
  // the divisor can become zero. Each call moves the generator on, so a pick added or moved
  // changes every value drawn after it.
  auto pick = [&](int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1)); };
  // The last name has no entry in AllRules, and the second carries a level suffix that the
  // settings key lacks.
  const char* weapons[] = {"R-301カービン", "ウィングマン (Level 2)", "ボルトSMG", "ピースキーパー", "フラットライン"};
  // The last item has no points entry, so the scoring also meets unlisted items.
  const char* items[] = {"シールドセル", "シールドバッテリー", "注射器", "医療キット", "フェニックスキット", "バックパック"};
  Match m;
  for (int t = 0; t < 20; ++t) {
    for (int k = 0; k < 3; ++k) {
      PlayerRow p;
      // Ids run from 1 to 60 in row order: team 19, member 2 gives 57 + 2 + 1 = 60. The row at
      // index i therefore has id i + 1.
      p.MatchPlayerID = t * 3 + k + 1;
      // Combat rows name players by this hash. The seed is part of it, so matches of different
      // seeds share no player.
      p.NucleusHash = "nucleus-" + std::to_string(seed) + "-" + std::to_string(p.MatchPlayerID);
      p.Name = "Player " + std::to_string(p.MatchPlayerID);
      p.TeamID = t + 2;
      p.TeamName = "Team " + std::to_string(t + 1);
      p.FinalPlacement = 20 - t;
      p.EndTimestamp = 1800;
      p.DisconnectedAt = pick(0, 9) == 0 ? pick(100, 1700) : 0;
      // The ranges for kills, assists and damage reach past the limits in AllRules (4, 5 and
      // 1500), so some players are capped and others not.
      p.Kills = pick(0, 6);
      p.Deaths = 1;
      p.Knockdowns = pick(0, 8);
      p.TimesKnocked = pick(0, 2);
      p.Assists = pick(0, 8);
      p.Damage = pick(0, 2500);
      p.Revives = pick(0, 3);
      p.Respawns = pick(0, 1);
      m.players.push_back(p);
      for (int w = 0; w < 3; ++w)
        m.weapons.push_back({p.MatchPlayerID, weapons[pick(0, 4)], pick(0, 3), pick(0, 4)});
      for (int i = 0; i < 10; ++i) m.items.push_back({p.MatchPlayerID, items[pick(0, 5)], pick(1, 2)});
    }
  }
  // Reads the finished player list, so it may be called only after the loop above has filled all
  // 60 rows.
  auto hashOf = [&](int64_t i) { return m.players[static_cast<size_t>(i)].NucleusHash; };
  auto event = [&](const char* type, int64_t ts) {
    CombatRow c;
    c.EventType = type;
    // Attacker and victim are drawn separately, so they can be teammates or the same player.
    c.AttackerHash = hashOf(pick(0, 59));
    c.VictimHash = hashOf(pick(0, 59));
    c.Weapon = weapons[pick(0, 4)];
    c.Timestamp = ts;
    // A stage lasts 240 seconds: second 239 gives 0, second 240 gives 1, and 1800 gives 7, the
    // highest key in the ring multipliers.
    c.RingStage = std::min<int64_t>(7, ts / 240);
    return c;
  };
  for (int64_t ts = 1; ts <= 1800; ++ts) {
    // One second can yield several rows, in this order: at 60 there is a damage, a knockdown, an
    // assist and a kill.
    if (ts % 3 == 0) {
      CombatRow c = event("damage", ts);
      c.Damage = pick(5, 120);
      m.combat.push_back(c);
    }
    if (ts % 15 == 0) m.combat.push_back(event("knockdown", ts));
    if (ts % 20 == 0) m.combat.push_back(event("assist", ts));
    if (ts % 30 == 0) m.combat.push_back(event("kill", ts));
  }
  // Team index 19, which has placement 1, gets no elimination row.
  for (int t = 0; t < 19; ++t) {
    CombatRow c;
    c.EventType = "squad_eliminated";
    c.VictimHash = hashOf(t * 3);
    // Times fall from 1700 to 260 and these rows follow the per-second ones, so combat is not
    // sorted by time.
    c.Timestamp = 1700 - t * 80;
    m.combat.push_back(c);
  }
  return m;
}

void BM_ScoreMatch60Players(benchmark::State& state) {
  Settings s = AllRules();
  Match m = MakeMatch(1);
  for (auto _ : state) {
    auto r = CalculateRowsChecked(m.players, m.weapons, m.items, m.combat, s, nullptr);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 60);
  // The count is the same for every seed: 60 players, 180 weapons, 600 items and 889 combat rows
  // make 1729.
  state.counters["rows"] = static_cast<double>(m.players.size() + m.weapons.size() + m.items.size() + m.combat.size());
}
BENCHMARK(BM_ScoreMatch60Players)->Unit(benchmark::kMicrosecond);

// Standings re-score every match of a tournament: 1,000 matches of 60 players, drawn
// from 25 distinct recorded matches.
void BM_Rescore1000Matches(benchmark::State& state) {
  Settings s = AllRules();
  std::vector<Match> matches;
  for (uint64_t i = 0; i < 25; ++i) matches.push_back(MakeMatch(100 + i));
  for (auto _ : state) {
    int64_t sum = 0;
    for (int i = 0; i < 1000; ++i) {
      // With 25 matches, each is scored 40 times in one iteration.
      const Match& m = matches[static_cast<size_t>(i) % matches.size()];
      auto r = CalculateRowsChecked(m.players, m.weapons, m.items, m.combat, s, nullptr);
      if (!r) {
        state.SkipWithError(r.error().Text().c_str());
        // Leaves the inner loop before [0] is read from a failed result.
        break;
      }
      sum += (*r)[0].TotalPoints;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1000 * 60);
}
BENCHMARK(BM_Rescore1000Matches)->Unit(benchmark::kMillisecond);

// Settings checks and canonical form (every settings route and tournament read).
void BM_ParseSettings(benchmark::State& state) {
  std::string text = EncodeSettings(AllRules());
  for (auto _ : state) {
    auto s = decodeSettings(text);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ParseSettings)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
