// JSON reader and writer on a typical 20 KB dashboard reply (a match list).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <memory>

#include "base/budget.h"
#include "base/json.h"

using namespace velmora::base;

static Value TypicalReply() {
  List matches;
  for (int i = 0; i < 60; ++i) {
    matches.push_back(Map{{"id", i},
                          {"map_name", "mp_rr_tropic_island_mu2"},
                          {"playlist_name", "Customs BR <Trios>"},
                          {"start_timestamp", int64_t{1765000000} + i * 1800},
                          {"duration_seconds", 1234.5},
                          {"total_kills", 57},
                          {"winner", "チーム・ヴェルモラ"},
                          {"tournament_id", nullptr},
                          {"end_state", "Finished"}});
  }
  return Map{{"success", true}, {"matches", matches}, {"total", 60}};
}

static void BM_WriteReply(benchmark::State& state) {
  Value v = TypicalReply();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = ReplyJSON(v);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteReply);

static void BM_ReadBody(benchmark::State& state) {
  std::string text = ReplyJSON(TypicalReply());
  for (auto _ : state) {
    auto v = ParseJSON(text, NumberMode::AsWritten);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadBody);

static void BM_ReadSettings(benchmark::State& state) {
  std::string text = WriteJSON(TypicalReply(), {.indent = true});
  for (auto _ : state) {
    auto v = ParseJSON(text, NumberMode::Double);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadSettings);

// A 60 MiB request body of typical rows (a match document's combat events), read as
// the request reader reads it: with the cost limit of four times the body plus 1 MiB
// (refused, since such rows take about six times their size as a tree), and without a
// limit as the reference, side by side. "tree_per_body" is the heap the parse held at
// its end per byte of body (the allocator's count); the limited parse lets go of what
// it built when it stops.
static std::string LargeRows() {
  std::string out = R"({"rows":[)";
  for (int i = 0; out.size() < (60u << 20); ++i) {
    if (i) out += ',';
    out += R"({"event_type":"damage","timestamp":)" + std::to_string(1700000000 + i) +
           R"(,"attacker_nucleus_hash":"hash-)" + std::to_string(i % 60) +
           R"(","weapon":"R-301 Carbine","damage_amount":18,"attacker_pos_x":)" + std::to_string(i * 1.25) + "}";
  }
  return out + "]}";
}

static size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

static void BM_ReadLargeBody(benchmark::State& state) {
  static const std::string text = LargeRows();
  const bool limited = state.range(0) != 0;
  size_t held = 0;
  bool parsed = false;
  for (auto _ : state) {
    size_t before = HeapInUse();
    auto v = limited ? ParseJSON(text, NumberMode::AsWritten, 4 * text.size() + (1u << 20))
                     : ParseJSON(text, NumberMode::AsWritten);
    held = HeapInUse() - before;
    parsed = v.has_value();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["body_mib"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["tree_per_body"] = static_cast<double>(held) / static_cast<double>(text.size());
  state.counters["parsed"] = parsed ? 1 : 0;
  state.SetLabel(limited ? "limited to 4x" : "reference, no limit");
}
BENCHMARK(BM_ReadLargeBody)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);

// A 4 MiB request body of the costliest shape for its size (a list of one-digit
// numbers, about 42 bytes of tree per byte of text), read with the request's own
// allowance (4x the body plus 1 MiB, at least 192 MiB) whose part beyond the first
// 4x + 1 MiB is taken from a shared 640 MiB budget as the tree grows, and without a
// limit as the reference, side by side.
static void BM_ReadCostlyBody(benchmark::State& state) {
  static const std::string text = [] {
    std::string out = "[";
    while (out.size() < (4u << 20) - 2) out += out.size() == 1 ? "7" : ",7";
    return out + "]";
  }();
  const bool budgeted = state.range(0) != 0;
  auto budget = std::make_shared<MemoryBudget>(size_t{640} << 20);
  bool parsed = false;
  for (auto _ : state) {
    const size_t own = 4 * text.size() + (1u << 20);
    auto lease = budget->TryLease(own);
    auto v = budgeted ? ParseJSON(text, NumberMode::AsWritten, CostLimit(std::max<size_t>(own, size_t{192} << 20), lease.get(), own))
                      : ParseJSON(text, NumberMode::AsWritten);
    parsed = v.has_value();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["parsed"] = parsed ? 1 : 0;
  state.SetLabel(budgeted ? "request allowance, budgeted" : "reference, no limit");
}
BENCHMARK(BM_ReadCostlyBody)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
