// The game link at the size of a whole match (a generated match of 20 teams of 3,
// about 20,000 events), in process:
//   BM_Decode/replies_only:N  the codec alone: LiveAPIEvent bytes to Event with its
//                         Data, keeping every decoded message (N=0) or only the
//                         replies' (N=1, as the game link decodes);
//   BM_GameLink/rawlog:N  the real road: the fake game writes every event to the real
//                         WebSocket, the server decodes it, updates the latest-message
//                         store and calls the handler, which (N=1) writes the raw event
//                         log as the program does; timed until the handler has seen the
//                         last event;
//   BM_StoreHeldBytes/T   heap bytes that holding the newest event of type T in the store
//                         costs (key, entry and the copied Data), counted exactly by the
//                         operator new of this program;
//                         "all" is the store after a whole match.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <new>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/assets.h"
#include "base/context.h"
#include "base/logger.h"
#include "liveapi/schema.h"
#include "liveapi/server.h"
#include "rawlog/rawlog.h"
#include "store/store.h"
#include "tests/support/fake_game.h"
#include "tests/support/match_generator.h"
#include "tests/support/testsupport.h"

// Live heap bytes of operator new, counted exactly (usable sizes) so that the bytes
// that one stored event holds can be told apart.
std::atomic<int64_t> gLiveBytes{0};

namespace {

using namespace velmora;

const testing::GeneratedMatch& Match() {
  static const testing::GeneratedMatch m = testing::GenerateMatch();
  return m;
}

const std::vector<std::string>& Encoded() {
  static const std::vector<std::string> bytes = [] {
    std::vector<std::string> out;
    for (const auto& ev : Match().Events) {
      auto b = testing::EncodeEvent(ev.Type, ev.Fields);
      if (!b) std::abort();
      out.push_back(std::move(*b));
    }
    return out;
  }();
  return bytes;
}

liveapi::Schema LoadSchema() {
  auto s = liveapi::loadSchema(base::Asset("proto/events.pb").value_or(std::string_view()));
  if (!s) std::abort();
  return *s;
}

void BM_Decode(benchmark::State& state) {
  auto schema = LoadSchema();
  const auto& bytes = Encoded();
  auto kept = state.range(0) ? liveapi::KeptMessages::Replies : liveapi::KeptMessages::Every;
  for (auto _ : state) {
    for (const auto& b : bytes) {
      auto ev = schema.DecodeEvent(b, kept);
      benchmark::DoNotOptimize(ev);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Decode)->ArgName("replies_only")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_GameLink(benchmark::State& state) {
  const bool withRawLog = state.range(0) != 0;
  testing::TempDir dir;
  auto logger = base::Logger::Discard();
  auto store = std::make_shared<store::Store>();
  liveapi::Server server(LoadSchema(), store, logger);
  std::shared_ptr<rawlog::Logger> raw;
  if (withRawLog) {
    auto r = rawlog::New(dir / "logs", logger);
    if (!r) {
      state.SkipWithError("raw log");
      return;
    }
    raw = *r;
  }
  std::mutex mu;
  std::condition_variable cv;
  size_t handled = 0;
  server.SetEventHandler([&](const base::Context&, const liveapi::Event& ev) -> base::Status {
    if (raw) raw->LogEvent(ev.Type, &ev.Data.map());
    std::lock_guard lk(mu);
    ++handled;
    cv.notify_all();
    return {};
  });
  int port = testing::FreePort();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread serve([&, ctx = ctx] { (void)server.Serve(ctx, "127.0.0.1:" + std::to_string(port)); });

  testing::FakeGame::Options o;
  o.port = port;
  auto game = testing::FakeGame::Connect(o);
  if (!game) {
    state.SkipWithError(game.error().Text().c_str());
  } else {
    const auto& bytes = Encoded();
    size_t wireBytes = 0;
    for (const auto& b : bytes) wireBytes += b.size();
    double sendSecs = 0;
    for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      size_t target;
      {
        std::lock_guard lk(mu);
        target = handled + bytes.size();
      }
      for (const auto& b : bytes)
        if (!(*game)->SendBinary(b)) {
          state.SkipWithError("send failed");
          break;
        }
      sendSecs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, std::chrono::seconds(60), [&] { return handled >= target; })) {
        state.SkipWithError("events not handled in time");
        break;
      }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wireBytes));
    state.counters["events_per_match"] = static_cast<double>(bytes.size());
    // How long the fake game took to write the events (each write waits for its end).
    state.counters["send_ms"] = sendSecs / static_cast<double>(state.iterations()) * 1000;
    (*game)->Close();
  }
  cancel.Cancel();
  serve.join();
  if (raw) raw->Close();
}
BENCHMARK(BM_GameLink)->ArgName("rawlog")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int64_t HeapInUse() { return gLiveBytes.load(std::memory_order_relaxed); }

// Bytes that holding the newest event of each type costs, measured on a store of its
// own (so the figure includes the entry and the key).
void BM_StoreHeldBytes(benchmark::State& state, std::string type) {
  auto schema = LoadSchema();
  std::vector<liveapi::Event> events;
  for (size_t i = 0; i < Match().Events.size(); ++i)
    if (type == "all" || Match().Events[i].Type == type) {
      auto ev = schema.DecodeEvent(Encoded()[i]);
      if (!ev) std::abort();
      events.push_back(std::move(*ev));
      if (type != "all") break;
    }
  double bytes = 0;
  for (auto _ : state) {
    int64_t before = HeapInUse();
    auto s = std::make_unique<store::Store>();
    for (const auto& ev : events) s->Update(ev.Type, ev.Data.shared());
    bytes = static_cast<double>(HeapInUse() - before);
    benchmark::DoNotOptimize(s);
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.counters["held_bytes"] = bytes;
  state.counters["keys"] = static_cast<double>(type == "all" ? Match().CountByType().size() : 1);
}

void RegisterStoreBenchmarks() {
  for (const auto& [type, n] : Match().CountByType()) {
    std::string name = "BM_StoreHeldBytes/" + type.substr(type.rfind('.') + 1);
    benchmark::RegisterBenchmark(name.c_str(), BM_StoreHeldBytes, type)->Iterations(20);
  }
  benchmark::RegisterBenchmark("BM_StoreHeldBytes/all", BM_StoreHeldBytes, std::string("all"))
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

// These replacements take their memory from malloc and give it back with free; the
// compiler cannot see that pairing once it inlines them into a caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  gLiveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p) gLiveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept {
  if (!p) return;
  gLiveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterStoreBenchmarks();  // after static set-up: the generator's tables must exist
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
