// A whole generated match (20 teams of 3, about 20,000 events) played into the real
// program, and the recorder's live copy at that size.
//
//   BM_ReplayIntoProgram   starts velmora (its own data folder and ports), connects the
//                          fake game and sends every event of a fresh match as fast as
//                          the WebSocket takes them; the first argument is the
//                          number of overlay pages connected meanwhile, the second 1
//                          for a tournament that is active from the start with the
//                          HUD's match point threshold set (so every kill and
//                          elimination also works out the teams at match point).
//                          Counters:
//                            events_per_s     events handled per second, first send to
//                                             the last event's raw-log line;
//                            end_to_save_ms   end event handled to the match's end state
//                                             visible in the database file (the save
//                                             runs one second after the end: the
//                                             program's own end delay is included);
//                            save_ms          end_to_save_ms less that one-second delay;
//                            peak_rss_mib     VmHWM of the program after the matches;
//                            idle_rss_mib     VmRSS of the program before the first one.
//                            floor_events_per_s  the floor (below) over the same
//                                             frames, measured in the same run: the
//                                             median of eight short measurements,
//                                             two before each match and two after
//                                             the last, taken while the program is
//                                             idle (one alone swings widely);
//                            road_to_floor    events_per_s / floor_events_per_s;
//                            cpu_us_per_event CPU time of the program (all its threads)
//                                             over the same span per event: the
//                                             figure to compare on a busy machine.
//   BM_Floor               the floor beside the road: the same generated frames, each
//                          decoded with reflection into arena messages (the envelope
//                          and the message its Any holds), written by reflection as one
//                          JSON line and put out with one write(2) per event, the raw
//                          event log's own rule.
//                          Counter: events_per_s.
//   BM_LiveSnapshot        LiveSnapshot of a Session that holds the whole match (every
//                          event but the end handled in process, checkpoints on).
//
// The program is found at VELMORA_BINARY, else next to this benchmark in the build
// folder (../src/app/velmora).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <google/protobuf/any.pb.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/dynamic_message.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/assets.h"
#include "base/context.h"
#include "base/json.h"
#include "base/logger.h"
#include "database/database.h"
#include "matchstate/session.h"
#include "tests/e2e/velmora_process.h"
#include "tests/support/fake_game.h"
#include "tests/support/match_generator.h"
#include "tests/support/testsupport.h"

namespace {

using namespace velmora;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ProgramPath() {
  if (const char* env = std::getenv("VELMORA_BINARY"); env && *env) return env;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "src" / "app" / "velmora").string();
}

// User and system CPU time of a process, all its threads, in seconds.
double ProcessCPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t end = text.rfind(')');  // the command name may hold blanks
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Counts the lines of the raw event log as they are appended, reading each byte once.
class RawLogTail {
 public:
  explicit RawLogTail(fs::path dir) : dir_(std::move(dir)) {}
  size_t Lines() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
      if (e.path().extension() != ".jsonl") continue;
      auto& off = offsets_[e.path().string()];
      std::ifstream in(e.path(), std::ios::binary);
      in.seekg(static_cast<std::streamoff>(off));
      char buf[1 << 16];
      while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        std::streamsize n = in.gcount();
        lines_ += static_cast<size_t>(std::count(buf, buf + n, '\n'));
        off += static_cast<size_t>(n);
      }
    }
    return lines_;
  }

 private:
  fs::path dir_;
  std::map<std::string, size_t> offsets_;
  size_t lines_ = 0;
};

std::vector<std::string> EncodeAll(const std::vector<testing::GameEvent>& events) {
  std::vector<std::string> out;
  out.reserve(events.size());
  for (const auto& ev : events) {
    auto b = testing::EncodeEvent(ev.Type, ev.Fields);
    if (!b) std::abort();
    out.push_back(std::move(*b));
  }
  return out;
}


// The floor: what any program must do per event at the least. The protocol is loaded
// once from the descriptor set the program carries.
class Floor {
 public:
  Floor() {
    namespace pb = google::protobuf;
    auto bytes = base::Asset("proto/events.pb");
    pb::FileDescriptorSet set;
    if (!bytes || !set.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) return;
    for (const auto& f : set.file()) db_.Add(f);
    pool_ = std::make_unique<pb::DescriptorPool>(&db_);
    for (const auto& f : set.file()) pool_->FindFileByName(f.name());
    factory_ = std::make_unique<pb::DynamicMessageFactory>(pool_.get());
    envelope_ = pool_->FindMessageTypeByName("rtech.liveapi.LiveAPIEvent");
  }
  bool ok() const { return envelope_ != nullptr; }

  // Decodes and writes every frame once to fd; the number of lines written.
  size_t Run(const std::vector<std::string>& frames, int fd) {
    namespace pb = google::protobuf;
    size_t lines = 0;
    const pb::FieldDescriptor* gm = envelope_->FindFieldByName("gameMessage");
    for (const auto& frame : frames) {
      pb::Arena arena;
      pb::Message* env = factory_->GetPrototype(envelope_)->New(&arena);
      if (!env->ParseFromArray(frame.data(), static_cast<int>(frame.size()))) continue;
      const pb::Message& any = env->GetReflection()->GetMessage(*env, gm);
      const pb::Reflection* r = any.GetReflection();
      std::string url = r->GetString(any, any.GetDescriptor()->FindFieldByName("type_url"));
      const pb::Descriptor* d = pool_->FindMessageTypeByName(url.substr(url.rfind('/') + 1));
      if (!d) continue;
      pb::Message* msg = factory_->GetPrototype(d)->New(&arena);
      if (!msg->ParseFromString(r->GetString(any, any.GetDescriptor()->FindFieldByName("value")))) continue;
      base::JsonWriter w;
      WriteMessage(w, *msg);
      std::string line = w.Finish();
      line.push_back('\n');
      if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) ++lines;
    }
    return lines;
  }

  // The message as JSON by reflection: set fields under their JSON names, enums by
  // name, 64-bit integers as texts (the proto3 JSON mapping's shape).
  static void WriteMessage(base::JsonWriter& w, const google::protobuf::Message& m) {
    namespace pb = google::protobuf;
    const pb::Reflection* r = m.GetReflection();
    std::vector<const pb::FieldDescriptor*> fields;
    r->ListFields(m, &fields);
    w.BeginObject();
    for (const auto* f : fields) {
      w.Key(f->json_name());
      if (!f->is_repeated()) {
        WriteField(w, m, f, -1);
        continue;
      }
      w.BeginArray();
      for (int i = 0; i < r->FieldSize(m, f); ++i) WriteField(w, m, f, i);
      w.EndArray();
    }
    w.EndObject();
  }
  static void WriteField(base::JsonWriter& w, const google::protobuf::Message& m,
                         const google::protobuf::FieldDescriptor* f, int i) {
    namespace pb = google::protobuf;
    const pb::Reflection* r = m.GetReflection();
    bool rep = i >= 0;
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32: w.Int(rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f)); break;
      case pb::FieldDescriptor::CPPTYPE_UINT32: w.Uint(rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f)); break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        w.String(std::to_string(rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f)));
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        w.String(std::to_string(rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f)));
        break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE: w.Double(rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f)); break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT: w.Double(rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f)); break;
      case pb::FieldDescriptor::CPPTYPE_BOOL: w.Bool(rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f)); break;
      case pb::FieldDescriptor::CPPTYPE_ENUM: {
        const pb::EnumValueDescriptor* e = rep ? r->GetRepeatedEnum(m, f, i) : r->GetEnum(m, f);
        w.String(e->name());
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        w.String(rep ? r->GetRepeatedStringReference(m, f, i, &scratch) : r->GetStringReference(m, f, &scratch));
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        WriteMessage(w, rep ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f));
        break;
    }
  }

  // Events per second over the frames, repeated for at least the given time.
  double EventsPerSecond(const std::vector<std::string>& frames, const fs::path& file,
                         std::chrono::milliseconds span = std::chrono::milliseconds(500)) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    size_t events = 0;
    auto t0 = Clock::now();
    do {
      events += Run(frames, fd);
    } while (Clock::now() - t0 < span);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    return static_cast<double>(events) / secs;
  }

 private:
  google::protobuf::SimpleDescriptorDatabase db_;
  std::unique_ptr<google::protobuf::DescriptorPool> pool_;
  std::unique_ptr<google::protobuf::DynamicMessageFactory> factory_;
  const google::protobuf::Descriptor* envelope_ = nullptr;
};

Floor& TheFloor() {
  static Floor* f = new Floor();
  return *f;
}

// The floor's samples of one run: each slot between matches adds two short ones.
class FloorSamples {
 public:
  void Measure(const std::vector<std::string>& frames, const fs::path& file) {
    if (!TheFloor().ok()) return;
    for (int i = 0; i < 2; ++i) samples_.push_back(TheFloor().EventsPerSecond(frames, file, std::chrono::milliseconds(250)));
  }
  double Median() {
    if (samples_.empty()) return 0;
    std::sort(samples_.begin(), samples_.end());
    size_t n = samples_.size();
    return n % 2 ? samples_[n / 2] : (samples_[n / 2 - 1] + samples_[n / 2]) / 2;
  }

 private:
  std::vector<double> samples_;
};

void BM_ReplayIntoProgram(benchmark::State& state) {
  testing::TempDir dir;
  testing::VelmoraProcess app(dir.path(), ProgramPath());
  if (state.range(1) == 1) {
    auto ctx = base::Context::Background();
    auto db = database::Open(ctx, app.paths().db().string());
    if (!db || !(*db)->Exec(ctx, "INSERT INTO tournaments (name, point_settings, status, is_active) "
                                 "VALUES ('Bench', '{}', 'active', 1)") ||
        !(*db)->Close()) {
      state.SkipWithError("cannot prepare the tournament");
      return;
    }
    fs::create_directories(app.paths().data / "config");
    std::ofstream(app.paths().data / "config" / "overlay_settings.json") << R"({"hud_match_point": 50})";
  }
  if (!app.Start() || !app.WaitHealthy()) {
    state.SkipWithError(("velmora did not start: " + app.Output()).c_str());
    return;
  }
  testing::FakeGame::Options o;
  o.port = app.livePort();
  auto game = testing::FakeGame::Connect(o);
  if (!game) {
    state.SkipWithError(game.error().Text().c_str());
    return;
  }
  // Overlay pages listening while the match plays (the argument), spread over the
  // three overlay channels; each reads everything it is sent.
  std::vector<std::unique_ptr<testing::FakeGame>> pages;
  for (int64_t i = 0; i < state.range(0); ++i) {
    testing::FakeGame::Options p;
    p.port = app.httpPort();
    p.path = std::array{"/overlay/ws", "/overlay/observer/ws", "/overlay/hud/ws"}[i % 3];
    auto page = testing::FakeGame::Connect(p);
    if (!page) {
      state.SkipWithError(page.error().Text().c_str());
      return;
    }
    pages.push_back(std::move(*page));
  }
  double idleRss = static_cast<double>(app.ResidentKiB()) / 1024.0;
  RawLogTail tail(app.paths().data / "logs");
  double handledSecs = 0, endToSaveSecs = 0, events = 0, cpuSecs = 0;
  int round = 0;
  std::vector<std::string> lastFrames;
  FloorSamples floor;
  for (auto _ : state) {
    state.PauseTiming();
    testing::MatchSpec spec;
    spec.Seed = static_cast<uint64_t>(100 + round);
    spec.ServerID = "bench-" + std::to_string(round);
    spec.StartTimestamp += int64_t{5000} * round;
    ++round;
    auto match = testing::GenerateMatch(spec);
    auto bytes = EncodeAll(match.Events);
    size_t target = tail.Lines() + bytes.size();
    // The floor over the same frames, while the program is idle (the match before
    // this one is saved).
    floor.Measure(bytes, dir / "floor.jsonl");
    state.ResumeTiming();

    double cpu0 = ProcessCPUSeconds(app.pid());
    auto t0 = Clock::now();
    if (!(*game)->SendAllBinary(bytes)) {
      state.SkipWithError("send failed");
      return;
    }
    auto deadline = t0 + std::chrono::seconds(120);
    while (tail.Lines() < target) {
      if (Clock::now() > deadline) {
        state.SkipWithError("events not handled in time");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto tHandled = Clock::now();
    cpuSecs += ProcessCPUSeconds(app.pid()) - cpu0;
    testing::DatabaseFile db(app.paths().db());
    std::string q = "SELECT COUNT(*) FROM matches WHERE server_id = '" + spec.ServerID + "' AND end_state = 'Resolution'";
    while (db.Scalar(q) != "1") {
      if (Clock::now() > tHandled + std::chrono::seconds(120)) {
        state.SkipWithError("match not saved in time");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto tSaved = Clock::now();
    handledSecs += std::chrono::duration<double>(tHandled - t0).count();
    endToSaveSecs += std::chrono::duration<double>(tSaved - tHandled).count();
    events += static_cast<double>(bytes.size());
    lastFrames = std::move(bytes);
  }
  double n = static_cast<double>(state.iterations());
  floor.Measure(lastFrames, dir / "floor.jsonl");
  double floorRate = floor.Median();
  state.counters["events_per_s"] = events / handledSecs;
  state.counters["end_to_save_ms"] = endToSaveSecs / n * 1000;
  state.counters["save_ms"] = (endToSaveSecs / n - 1.0) * 1000;
  state.counters["peak_rss_mib"] = static_cast<double>(app.PeakResidentKiB()) / 1024.0;
  state.counters["idle_rss_mib"] = idleRss;
  state.counters["events_per_match"] = events / n;
  state.counters["floor_events_per_s"] = floorRate;
  state.counters["road_to_floor"] = floorRate > 0 ? events / handledSecs / floorRate : 0;
  state.counters["cpu_us_per_event"] = cpuSecs / events * 1e6;
  (*game)->Close();
  app.Signal(SIGTERM);
  (void)app.Wait(std::chrono::seconds(30));
}
BENCHMARK(BM_ReplayIntoProgram)->Args({0, 0})->Args({5, 0})->Args({5, 1})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Floor(benchmark::State& state) {
  if (!TheFloor().ok()) {
    state.SkipWithError("no embedded protocol");
    return;
  }
  testing::TempDir dir;
  auto bytes = EncodeAll(testing::GenerateMatch().Events);
  int fd = ::open((dir / "floor.jsonl").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("cannot open the floor's file");
    return;
  }
  double events = 0;
  for (auto _ : state) events += static_cast<double>(TheFloor().Run(bytes, fd));
  ::close(fd);
  state.counters["events_per_s"] = benchmark::Counter(events, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LiveSnapshot(benchmark::State& state) {
  testing::TempDir dir;
  auto ctx = base::Context::Background();
  auto db = database::Open(ctx, (dir / "match_data.db").string());
  if (!db) {
    state.SkipWithError(db.error().Text().c_str());
    return;
  }
  // Positions are sampled on the program's clock; feeding the match in a moment would
  // keep only the first sample of each player, so the clock runs at game time here.
  int64_t gameSeconds = 0;
  matchstate::SessionTimings timings;
  timings.clock = [&gameSeconds] { return base::Clock::time_point(std::chrono::seconds(gameSeconds)); };
  matchstate::Session session(*db, base::Logger::Discard(), std::chrono::milliseconds(5000),
                              matchstate::RecoveryStore(dir / "recovery" / "pending_match.json"), timings);
  auto match = testing::GenerateMatch();
  for (size_t i = 0; i + 1 < match.Events.size(); ++i) {
    gameSeconds = match.Events[i].Fields.at("timestamp").AsInt();
    (void)session.Handle(ctx, match.Events[i].Type, match.Events[i].Fields);
    if (match.Events[i].Type == "rtech.liveapi.MatchSetup") session.Flush();  // the row, on the worker
  }
  auto held = session.LiveSnapshot();
  if (!held) {
    state.SkipWithError("no match held");
    return;
  }
  for (auto _ : state) {
    auto copy = session.LiveSnapshot();
    benchmark::DoNotOptimize(copy);
  }
  state.counters["players"] = static_cast<double>(held->Players.size());
  state.counters["combat_entries"] = static_cast<double>(held->Combat.size());
  state.counters["item_entries"] = static_cast<double>(held->Items.size());
}
BENCHMARK(BM_LiveSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
