// velmora_replay: plays a recorded match into a running Velmora.
//
//   velmora_replay [--host 127.0.0.1] [--port 7777] [--rate N] FILE.jsonl
//
// Every line of FILE is one record of the raw event log: {"event_type": ..., "data":
// {...}, "timestamp": ...}. Each record is turned back into the LiveAPIEvent the game
// sent and written to the game link as one binary message. --rate sets events per
// second (0, the default, sends as fast as the connection takes them). Lines that
// cannot be replayed are reported on standard error and skipped.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "tests/support/fake_game.h"

using namespace velmora;

namespace {

int Usage() {
  std::cerr << "usage: velmora_replay [--host HOST] [--port PORT] [--rate EVENTS_PER_SECOND] FILE.jsonl\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  testing::FakeGame::Options opts;
  opts.port = 7777;
  opts.wait = std::chrono::milliseconds(0);
  double rate = 0;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--host") {
      auto v = next();
      if (!v) return Usage();
      opts.host = *v;
    } else if (a == "--port") {
      auto v = next();
      auto p = v ? base::ParseInt64(*v) : std::nullopt;
      if (!p || *p <= 0 || *p > 65535) return Usage();
      opts.port = static_cast<int>(*p);
    } else if (a == "--rate") {
      auto v = next();
      auto r = v ? base::ParseDouble(*v) : std::nullopt;
      if (!r || *r < 0) return Usage();
      rate = *r;
    } else if (a.starts_with("-") || !file.empty()) {
      return Usage();
    } else {
      file = a;
    }
  }
  if (file.empty()) return Usage();

  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "velmora_replay: cannot open " << file << "\n";
    return 1;
  }
  auto game = testing::FakeGame::Connect(opts);
  if (!game) {
    std::cerr << "velmora_replay: " << game.error().Text() << "\n";
    return 1;
  }

  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto next_at = start;
  auto step = rate > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate))
                       : Clock::duration::zero();
  size_t sent = 0, skipped = 0, line_no = 0;
  std::string line;
  while (std::getline(in, line)) {
    ++line_no;
    if (base::TrimSpace(line).empty()) continue;
    auto rec = base::ParseJSON(line, base::NumberMode::Int64OrDouble);
    const base::Value* type = rec ? rec->Find("event_type") : nullptr;
    const base::Value* data = rec ? rec->Find("data") : nullptr;
    if (!type || !type->IsText()) {
      std::cerr << "line " << line_no << ": not an event record\n";
      ++skipped;
      continue;
    }
    base::Map fields = data && data->IsMap() ? data->AsMap() : base::Map{};
    auto bytes = testing::EncodeLoggedEvent(type->AsText(), fields);
    if (!bytes) {
      std::cerr << "line " << line_no << ": " << bytes.error().Text() << "\n";
      ++skipped;
      continue;
    }
    if (rate > 0) {
      std::this_thread::sleep_until(next_at);
      next_at += step;
    }
    if (auto st = (*game)->SendBinary(*bytes); !st) {
      std::cerr << "velmora_replay: " << st.error().Text() << " after " << sent << " events\n";
      return 1;
    }
    ++sent;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (*game)->Close();
  std::printf("sent %zu events (%zu skipped) in %.3f s (%.0f events/s)\n", sent, skipped, secs,
              secs > 0 ? static_cast<double>(sent) / secs : 0.0);
  return 0;
}
