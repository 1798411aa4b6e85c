// velmora_fake_game: the fake game driven over standard input and output, for the
// browser suite (Node cannot speak the game protocol without a protobuf library).
//
//   velmora_fake_game --port PORT
//
// Connects to the game link, prints {"ready":true} and then one JSON line per event:
//   {"request":{"action":..., "fields":{...}, "withAck":...}}  a request the game received
//   {"closed":true}                                              the connection ended
//   {"done":N} / {"error":N,"message":...}                       the outcome of command N
// Commands, one JSON object per input line, each with an "id":
//   {"cmd":"reply","action":A,"type":T,"fields":{...}}   answer every later request A
//   {"cmd":"event","type":T,"fields":{...}}              send one event
//   {"cmd":"close"}                                      close the connection and exit
// End of input closes the connection too.
#include <atomic>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "tests/support/fake_game.h"

using namespace velmora;
using base::Map;
using base::Value;

namespace {

std::mutex outMu;

void Emit(const Value& v) {
  std::lock_guard lock(outMu);
  std::cout << base::WriteJSON(v) << std::endl;
}

Map FieldsOf(const Value& cmd) {
  const Value* f = cmd.Find("fields");
  return f && f->IsMap() ? f->AsMap() : Map{};
}

std::string TextOf(const Value& cmd, std::string_view key) {
  const Value* v = cmd.Find(key);
  return v && v->IsText() ? v->AsText() : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  testing::FakeGame::Options opts;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port") {
      auto p = base::ParseInt64(argv[i + 1]);
      if (!p) return 2;
      opts.port = static_cast<int>(*p);
    }
  }
  if (opts.port <= 0) {
    std::cerr << "usage: velmora_fake_game --port PORT\n";
    return 2;
  }
  auto game = testing::FakeGame::Connect(opts);
  if (!game) {
    Emit(Map{{"error", 0}, {"message", game.error().Text()}});
    return 1;
  }
  Emit(Map{{"ready", true}});

  std::atomic<bool> stop{false};
  std::thread reader([&] {
    bool wasConnected = true;
    while (!stop) {
      auto req = (*game)->NextRequest(std::chrono::milliseconds(100));
      if (req) {
        Emit(Map{{"request", Map{{"action", req->Action}, {"fields", req->Fields}, {"withAck", req->WithAck}}}});
        continue;
      }
      if (wasConnected && !(*game)->Connected()) {
        wasConnected = false;
        Emit(Map{{"closed", true}});
      }
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    if (base::TrimSpace(line).empty()) continue;
    auto parsed = base::ParseJSON(line, base::NumberMode::Int64OrDouble);
    if (!parsed || !parsed->IsMap()) {
      Emit(Map{{"error", -1}, {"message", "not a JSON object"}});
      continue;
    }
    const Value& cmd = *parsed;
    Value id = cmd.Find("id") ? *cmd.Find("id") : Value(0);
    std::string kind = TextOf(cmd, "cmd");
    if (kind == "reply") {
      (*game)->Reply(TextOf(cmd, "action"), TextOf(cmd, "type"), FieldsOf(cmd));
    } else if (kind == "event") {
      if (auto st = (*game)->SendEvent(TextOf(cmd, "type"), FieldsOf(cmd)); !st) {
        Emit(Map{{"error", id}, {"message", st.error().Text()}});
        continue;
      }
    } else if (kind == "close") {
      break;
    } else {
      Emit(Map{{"error", id}, {"message", "unknown command"}});
      continue;
    }
    Emit(Map{{"done", id}});
  }
  stop = true;
  reader.join();
  (*game)->Close();
  return 0;
}
