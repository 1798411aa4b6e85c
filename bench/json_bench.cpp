// JSON reader and writer on a typical 20 KB dashboard reply (a match list).
#include <benchmark/benchmark.h>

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

BENCHMARK_MAIN();
