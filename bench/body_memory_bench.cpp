// Resident memory of the real program under waves of large request bodies whose tree
// is made of many small object members ({"k0":0,"k1":0,…}), the shape that costs most
// per node: each wave sends BODIES bodies of BODY_MIB MiB at once to
// POST /api/matches/aggregate, WAVES waves one after the other, while the health
// check is asked between them.
//
//   BM_ObjectMemberWaves   one run (the time is the waves' wall time). Counters:
//     base_MiB      resident memory before the first body (VmRSS)
//     peak_MiB      the highest resident memory of the run (VmHWM)
//     bound_MiB     what the peak may reach: the 640 MiB body budget plus base, plus 15 %
//     after_MiB     resident memory AFTER_S seconds (default 10) after the last wave
//     wave<N>_MiB   resident memory right after wave N
//     singles_MiB   resident memory after the single bodies (SINGLES)
//     s200, s400, s413, s503, other   how the bodies were answered (every answer is
//                   expected to be 400, 413 or 503: the route finds no "match_ids")
//     health_fail   health checks between waves that were not answered 200
//
// Environment: BODIES (16), BODY_MIB (8; "8-16": the wave's bodies spread evenly over
// that range), WAVES (3), AFTER_S (10), SINGLES (0: that many 4 MiB bodies of the same
// shape are sent one after another before the waves); GLIBC_TUNABLES is
// handed to the program, for comparing allocator settings. The program is found
// at VELMORA_BINARY, else the one the build made. Not a test: nothing here is asserted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/velmora_process.h"
#include "tests/support/http_client.h"
#include "tests/support/testsupport.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

// {"k0":0,"k1":0,…} of at least `size` bytes.
std::string ObjectMembers(size_t size) {
  std::string out = "{";
  out.reserve(size + 32);
  for (size_t i = 0; out.size() < size; ++i) {
    if (i) out += ',';
    out += "\"k" + std::to_string(i) + "\":0";
  }
  out += '}';
  return out;
}

double MiB(int64_t kib) { return static_cast<double>(kib) / 1024.0; }

void BM_ObjectMemberWaves(benchmark::State& state) {
  const int bodies = EnvInt("BODIES", 16);
  int lowMiB = EnvInt("BODY_MIB", 8), highMiB = lowMiB;
  if (const char* r = std::getenv("BODY_MIB"); r && std::strchr(r, '-')) highMiB = std::atoi(std::strchr(r, '-') + 1);
  const int singles = EnvInt("SINGLES", 0);
  const int waves = EnvInt("WAVES", 3);
  const int afterS = EnvInt("AFTER_S", 10);
  testing::TempDir dir;
  testing::VelmoraProcess app(dir.path());
  // The allocator's settings of this run, when given, reach the program too.
  std::map<std::string, std::string> env;
  if (const char* t = std::getenv("GLIBC_TUNABLES")) env["GLIBC_TUNABLES"] = t;
  if (!app.Start(env) || !app.WaitHealthy()) return state.SkipWithError(("velmora did not start: " + app.Output()).c_str());
  const std::string token = testing::PageToken(app.httpPort());
  if (token.empty()) return state.SkipWithError("no operation token");
  std::vector<std::string> sized;
  for (int i = 0; i < bodies; ++i) {
    size_t mib = static_cast<size_t>(lowMiB + (bodies > 1 ? (highMiB - lowMiB) * i / (bodies - 1) : 0));
    sized.push_back(ObjectMembers(mib << 20));
  }
  // A small body first, so that the route's code is in before the base is read.
  (void)testing::Post(app.httpPort(), token, "/api/matches/aggregate", R"({"k0":0})");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t base = app.ResidentKiB();
  std::map<int, int> statuses;
  int healthFail = 0;
  std::vector<int64_t> afterWave;
  auto post = [&](const std::string& body) {
    testing::HttpConn conn(app.httpPort(), std::chrono::seconds(60));
    testing::HttpRequest r;
    r.method = "POST";
    r.target = "/api/matches/aggregate";
    r.headers = {{"X-Hollowfall-Token", token}, {"Content-Type", "application/json"}};
    r.body = body;
    auto reply = conn.Do(r);
    return reply ? reply->status : 0;
  };
  for (auto _ : state) {
    if (singles > 0) {
      const std::string single = ObjectMembers(size_t{4} << 20);
      for (int i = 0; i < singles; ++i) ++statuses[post(single)];
      state.counters["singles_MiB"] = MiB(app.ResidentKiB());
    }
    for (int w = 0; w < waves; ++w) {
      std::vector<std::future<int>> replies;
      for (int i = 0; i < bodies; ++i)
        replies.push_back(std::async(std::launch::async, [&, i] { return post(sized[static_cast<size_t>(i)]); }));
      for (auto& f : replies) ++statuses[f.get()];
      afterWave.push_back(app.ResidentKiB());
      auto h = testing::HttpGet(app.httpPort(), "/health-check");
      if (!h || h->status != 200) ++healthFail;
    }
  }
  const int64_t peak = app.PeakResidentKiB();
  std::this_thread::sleep_for(std::chrono::seconds(afterS));
  const int64_t after = app.ResidentKiB();
  state.counters["base_MiB"] = MiB(base);
  state.counters["peak_MiB"] = MiB(peak);
  state.counters["bound_MiB"] = (640.0 + MiB(base)) * 1.15;
  state.counters["after_MiB"] = MiB(after);
  for (size_t w = 0; w < afterWave.size(); ++w) state.counters["wave" + std::to_string(w + 1) + "_MiB"] = MiB(afterWave[w]);
  int other = 0;
  for (auto [code, n] : statuses) {
    if (code == 200 || code == 400 || code == 413 || code == 503) state.counters["s" + std::to_string(code)] = n;
    else other += n;
  }
  state.counters["other"] = other;
  state.counters["health_fail"] = healthFail;
  app.Signal(SIGTERM);
  (void)app.Wait(std::chrono::seconds(30));
}
BENCHMARK(BM_ObjectMemberWaves)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
