// Runs the built program as the organiser would and checks what it leaves behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/fake_peer_test.h"
#include "base/assets.h"
#include "database/database.h"
#include "tests/support/fake_game.h"
#include "tests/support/match_generator.h"
#include "tests/e2e/velmora_process.h"
#include "tests/support/testsupport.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::ReadFileOrEmpty;
using velmora::testing::TempDir;

// One run of the program with an environment of its own, started in the temporary
// folder; standard output and error go to files there.
class Program {
 public:
  Program(const fs::path& dir, std::map<std::string, std::string> env, std::vector<std::string> args = {})
      : out_(dir / ("stdout-" + std::to_string(++count_))),
        err_(dir / ("stderr-" + std::to_string(count_))) {
    EXPECT_TRUE(child_.Start({.binary = VELMORA_BINARY,
                              .args = std::move(args),
                              .env = std::move(env),
                              .dir = dir,
                              .out = out_,
                              .err = err_}));
  }
  // Waits for the end; the exit status, or -1 when it did not end in time.
  int Wait(std::chrono::seconds limit = 60s) { return child_.Wait(limit).value_or(-1); }
  void Signal(int sig) { child_.Signal(sig); }
  std::string Stdout() const { return ReadFileOrEmpty(out_); }
  std::string Stderr() const { return ReadFileOrEmpty(err_); }

 private:
  static inline int count_ = 0;
  fs::path out_, err_;
  velmora::testing::ChildProcess child_;
};

size_t Count(const std::string& in, const std::string& text) {
  size_t n = 0;
  for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++n;
  return n;
}

// Waits until the file holds the text (at least `times` times).
bool WaitForText(const fs::path& file, const std::string& text, std::chrono::seconds limit = 30s,
                 size_t times = 1) {
  return velmora::testing::Eventually([&] { return Count(ReadFileOrEmpty(file), text) >= times; }, limit);
}

unsigned Mode(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

int CountBlocks(const std::string& log) {
  int n = 0;
  for (size_t at = log.find("startup failure\n"); at != std::string::npos;
       at = log.find("startup failure\n", at + 1))
    ++n;
  return n;
}

class ProcessTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() const {
    return {
        {"HOME", (tmp_ / "home").string()},
        {"APPDATA", (tmp_ / "roaming").string()},
        {"LOCALAPPDATA", (tmp_ / "local").string()},
        {"HOLLOWFALL_HTTP_PORT", std::to_string(httpPort_)},
        {"HOLLOWFALL_LIVEAPI_WS_PORT", std::to_string(livePort_)},
        {"HOLLOWFALL_NO_BROWSER", "1"},
    };
  }
  fs::path DataDir() const { return tmp_ / "roaming/Velmora"; }
  fs::path StartupLog() const { return tmp_ / "local/Velmora/startup_error.log"; }

  TempDir tmp_;
  int httpPort_ = velmora::testing::FreePort();
  int livePort_ = velmora::testing::FreePort();
};

TEST_F(ProcessTest, SmokeTestLoadsOnlyTheSchema) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"--build-smoke-test"}, {"x", "--build-smoke-test", "--other"}}) {
    auto env = Env();
    env["HOLLOWFALL_HTTP_PORT"] = "not a port";  // the configuration is not even read
    Program p(tmp_.path(), env, args);
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
    EXPECT_EQ(p.Stderr(), "");
  }
  EXPECT_FALSE(fs::exists(tmp_ / "roaming"));
  EXPECT_FALSE(fs::exists(tmp_ / "local"));
}

TEST_F(ProcessTest, BadPortEndsTheStart) {
  auto env = Env();
  env["HOLLOWFALL_HTTP_PORT"] = "65536";
  Program p(tmp_.path(), env);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Stderr().find("HOLLOWFALL_HTTP_PORT must be between 1 and 65535\n"), std::string::npos)
      << p.Stderr();
  std::string log = ReadFileOrEmpty(StartupLog());
  EXPECT_EQ(CountBlocks(log), 1);
  EXPECT_NE(log.find("error=HOLLOWFALL_HTTP_PORT must be between 1 and 65535\n\n"), std::string::npos) << log;
  EXPECT_NE(log.find("platform=linux/"), std::string::npos);
  EXPECT_EQ(Mode(StartupLog()), 0600u);
  EXPECT_FALSE(fs::exists(DataDir() / "logs"));

  // The next failure adds a block; nothing is replaced.
  env["HOLLOWFALL_HTTP_PORT"] = "-1";
  Program again(tmp_.path(), env);
  EXPECT_EQ(again.Wait(), 1);
  log = ReadFileOrEmpty(StartupLog());
  EXPECT_EQ(CountBlocks(log), 2);
  EXPECT_NE(log.find("error=HOLLOWFALL_HTTP_PORT must be a positive integer\n\n"), std::string::npos);
}

TEST_F(ProcessTest, FirstStartCreatesFoldersAndDefaultsThenStopsOnTerminate) {
  Program p(tmp_.path(), Env());
  fs::path log = DataDir() / "logs/velmora.log";
  ASSERT_TRUE(WaitForText(log, "msg=\"application starting\"")) << p.Stderr();
  // Started whole (a signal during the start would end it before the servers start).
  ASSERT_TRUE(velmora::testing::Eventually([&] { return p.Stdout().find("に接続して操作してください") != std::string::npos; }))
      << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  for (const fs::path& dir : {DataDir(), DataDir() / "config", DataDir() / "logs"})
    EXPECT_EQ(Mode(dir), 0700u) << dir;
  EXPECT_EQ(Mode(log), 0600u);
  EXPECT_TRUE(fs::exists(DataDir() / "match_data.db"));
  for (std::string name : {"weapon_names.txt", "playlist_modes.json", "item_names.txt",
                           "item_filter_settings.json"}) {
    fs::path file = DataDir() / "config" / name;
    auto embedded = base::Asset("config_defaults/" + name);
    ASSERT_TRUE(embedded) << name;
    EXPECT_TRUE(ReadFileOrEmpty(file) == *embedded) << name;
    EXPECT_EQ(Mode(file), 0600u) << name;
  }
  std::string text = ReadFileOrEmpty(log);
  EXPECT_NE(text.find(" level=INFO msg=\"shutdown requested\" signal=terminated\n"), std::string::npos)
      << text;
  EXPECT_LT(text.find("application starting"), text.find("shutdown requested"));
  EXPECT_NE(text.find("msg=\"LiveAPI WebSocket server started\" address=127.0.0.1:" +
                      std::to_string(livePort_) + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"HTTP server started\" address=127.0.0.1:" + std::to_string(httpPort_) + "\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("level=ERROR"), std::string::npos) << text;
  EXPECT_NE(p.Stdout().find("ブラウザで http://localhost:" + std::to_string(httpPort_) + " に接続して操作してください\n"),
            std::string::npos);
  // Records go to the log file and to standard output alike.
  EXPECT_NE(p.Stdout().find("msg=\"shutdown requested\" signal=terminated"), std::string::npos);
  EXPECT_FALSE(fs::exists(StartupLog()));
}

TEST_F(ProcessTest, InterruptEndsCleanlyAndExistingFilesStay) {
  fs::create_directories(DataDir() / "config");
  // (item_filter_settings.json is not used here: the item classification rewrites it
  // at every start, cleaned and sorted.)
  velmora::testing::WriteFileOrDie(DataDir() / "config/weapon_names.txt", "");
  velmora::testing::WriteFileOrDie(DataDir() / "config/playlist_modes.json", "{\"mine\":true}");
  Program p(tmp_.path(), Env());
  fs::path log = DataDir() / "logs/velmora.log";
  ASSERT_TRUE(WaitForText(log, "msg=\"application starting\"")) << p.Stderr();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  EXPECT_NE(ReadFileOrEmpty(log).find("msg=\"shutdown requested\" signal=interrupt"), std::string::npos);
  EXPECT_EQ(ReadFileOrEmpty(DataDir() / "config/weapon_names.txt"), "");
  EXPECT_EQ(ReadFileOrEmpty(DataDir() / "config/playlist_modes.json"), "{\"mine\":true}");
}

TEST_F(ProcessTest, LargeLogIsRotatedAtStart) {
  fs::create_directories(DataDir() / "logs");
  fs::path log = DataDir() / "logs/velmora.log";
  {
    std::string big(10485760, 'x');
    velmora::testing::WriteFileOrDie(log, big);
  }
  Program p(tmp_.path(), Env());
  ASSERT_TRUE(WaitForText(log, "msg=\"application starting\"")) << p.Stderr();
  EXPECT_EQ(fs::file_size(DataDir() / "logs/velmora.log.1"), 10485760u);
  EXPECT_LT(fs::file_size(log), 4096u);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// A log that cannot be rotated is only warned about; a log that cannot be opened ends
// the start.
TEST_F(ProcessTest, ApplicationLogProblems) {
  fs::path logs = DataDir() / "logs";
  fs::create_directories(logs / "velmora.log.1" / "occupied");
  {
    std::string big(10485760, 'x');
    velmora::testing::WriteFileOrDie(logs / "velmora.log", big);
  }
  {
    Program p(tmp_.path(), Env());
    ASSERT_TRUE(WaitForText(logs / "velmora.log", "msg=\"application starting\"")) << p.Stderr();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
    std::string text = ReadFileOrEmpty(logs / "velmora.log");
    EXPECT_NE(text.find("level=WARN msg=\"could not rotate the application log\" error=\"rename "), std::string::npos)
        << text.substr(10485760);
    EXPECT_LT(text.find("application starting"), text.find("could not rotate the application log"));
  }
  fs::remove_all(logs);
  fs::create_directories(logs / "velmora.log");
  Program p(tmp_.path(), Env());
  EXPECT_EQ(p.Wait(), 1);
  std::string want = "open application log: open " + (logs / "velmora.log").string() + ": is a directory\n";
  EXPECT_EQ(p.Stderr().rfind(want, 0), 0u) << p.Stderr();
  EXPECT_EQ(CountBlocks(ReadFileOrEmpty(StartupLog())), 1);
}

// Another program on the HTTP port: the start fails with the listen error.
TEST_F(ProcessTest, PortTakenByAnotherProgram) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(httpPort_));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  // Nobody answers on it: the health check gives up after its time limit.
  Program p(tmp_.path(), Env());
  EXPECT_EQ(p.Wait(), 1);
  ::close(fd);
  std::string want = "start HTTP server on 127.0.0.1:" + std::to_string(httpPort_) + ": listen tcp 127.0.0.1:" +
                     std::to_string(httpPort_) + ": bind: address already in use";
  EXPECT_NE(p.Stderr().find(want + "\n"), std::string::npos) << p.Stderr();
  EXPECT_NE(p.Stderr().find("Velmora の処理を完了できませんでした。"), std::string::npos);
  std::string log = ReadFileOrEmpty(StartupLog());
  EXPECT_NE(log.find("error=" + want + "\n"), std::string::npos) << log;
  // The refused start touched nothing of the data folder beyond the configuration folders.
  EXPECT_FALSE(fs::exists(DataDir() / "logs/velmora.log"));
}

// A database file that is not SQLite ends the start with an error and is left as it was.
TEST_F(ProcessTest, UnusableDatabaseEndsTheStart) {
  auto env = Env();
  fs::path db = tmp_ / "not-a-database.db";
  std::string junk(8192, 'j');
  velmora::testing::WriteFileOrDie(db, junk);
  env["HOLLOWFALL_DB_PATH"] = db.string();
  Program p(tmp_.path(), env);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Stderr(), "");
  EXPECT_TRUE(ReadFileOrEmpty(db) == junk);
  EXPECT_EQ(CountBlocks(ReadFileOrEmpty(StartupLog())), 1);
  // The log was opened before the database and tells how far the start came.
  EXPECT_NE(ReadFileOrEmpty(DataDir() / "logs/velmora.log").find("application starting"), std::string::npos);
}

// The game link's port is taken: the main loop ends at once with the game link's
// error, which becomes the run's error after a full shutdown.
TEST_F(ProcessTest, GameLinkPortTakenEndsTheRun) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(livePort_));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  Program p(tmp_.path(), Env());
  EXPECT_EQ(p.Wait(), 1);
  ::close(fd);
  std::string err = p.Stderr();
  EXPECT_NE(err.find(std::to_string(livePort_)), std::string::npos) << err;
  EXPECT_NE(err.find("Velmora の終了処理を完了できませんでした。診断ログを確認してください。"), std::string::npos)
      << err;
  EXPECT_EQ(CountBlocks(ReadFileOrEmpty(StartupLog())), 1);
}

// A point settings file that cannot be read: the defaults are used, the ERROR line is
// written, and with the window switched off no dialog appears.
TEST_F(ProcessTest, UnreadablePointSettingsAreReported) {
  fs::create_directories(DataDir() / "config");
  velmora::testing::WriteFileOrDie(DataDir() / "config/point_settings.json", "{not json");
  Program p(tmp_.path(), Env());
  fs::path log = DataDir() / "logs/velmora.log";
  ASSERT_TRUE(WaitForText(log, "msg=\"LiveAPI WebSocket server started\"")) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  EXPECT_NE(ReadFileOrEmpty(log).find(
                "level=ERROR msg=\"point settings could not be read; defaults are used\" reason="),
            std::string::npos)
      << ReadFileOrEmpty(log);
  EXPECT_EQ(p.Stderr().find("ポイント設定"), std::string::npos) << p.Stderr();
}

// A Velmora already answers on the HTTP port: the second start is refused quietly.
TEST_F(ProcessTest, SecondInstanceIsRefused) {
  std::string body = "{\"app_name\":\"Velmora\",\"status\":\"ok\"}";
  FakePeer running("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  httpPort_ = running.port();
  Program p(tmp_.path(), Env());
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.Stderr().rfind("Velmora is already running\n", 0), 0u) << p.Stderr();
  EXPECT_NE(p.Stderr().find("Velmora は既に起動しています。開いている操作画面を使用してください。"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(StartupLog()));
  EXPECT_FALSE(fs::exists(DataDir() / "logs/velmora.log"));
  EXPECT_FALSE(fs::exists(DataDir() / "config/playlist_modes.json"));
}

// What the database holds about matches after a run: "server_id|end_state" per match.
std::vector<std::string> MatchRows(const fs::path& dbPath) {
  std::vector<std::string> out;
  auto db = database::Open(base::Context::Background(), dbPath.string());
  EXPECT_TRUE(db) << db.error().Text();
  if (!db) return out;
  auto rows = (*db)->Query(base::Context::Background(), "SELECT server_id, COALESCE(end_state, '') FROM matches ORDER BY id");
  EXPECT_TRUE(rows) << rows.error().Text();
  if (rows) {
    for (const auto& row : *rows) {
      std::string server, state;
      EXPECT_TRUE(row.Scan(server, state));
      out.push_back(server + "|" + state);
    }
  }
  (void)(*db)->Close();
  return out;
}

// The game plays a short match into the running program: every event reaches the raw
// event log and the recorder saves the match.
TEST_F(ProcessTest, GameEventsReachTheRawLog) {
  Program p(tmp_.path(), Env());
  fs::path log = DataDir() / "logs/velmora.log";
  ASSERT_TRUE(WaitForText(log, "msg=\"LiveAPI WebSocket server started\"")) << p.Stderr();
  velmora::testing::FakeGame::Options opts;
  opts.port = livePort_;
  auto game = velmora::testing::FakeGame::Connect(opts);
  ASSERT_TRUE(game) << game.error().Text();
  velmora::testing::GeneratedMatch match = velmora::testing::ShortMatch();
  for (const auto& ev : match.Events) {
    auto st = (*game)->SendEvent(ev.Type, ev.Fields);
    ASSERT_TRUE(st) << st.error().Text();
  }
  auto matchFiles = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(DataDir() / "logs"))
      if (e.path().filename().string().rfind("match_", 0) == 0) out.push_back(e.path());
    return out;
  };
  // The raw log sees every event before the recorder does: once the end is in it, the
  // stop below can no longer overtake the match's own end.
  auto endLogged = [&] {
    auto f = matchFiles();
    return !f.empty() && ReadFileOrEmpty(f[0]).find("MatchStateEnd") != std::string::npos;
  };
  velmora::testing::Eventually(endLogged);
  (*game)->Close();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  auto files = matchFiles();
  ASSERT_EQ(files.size(), 1u);
  std::string lines = ReadFileOrEmpty(files[0]);
  EXPECT_NE(lines.find("rtech.liveapi.MatchSetup"), std::string::npos);
  EXPECT_EQ(ReadFileOrEmpty(log).find("level=ERROR"), std::string::npos) << ReadFileOrEmpty(log);
  std::vector<std::string> rows = MatchRows(DataDir() / "match_data.db");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].substr(0, rows[0].find('|')), match.ServerID);
  EXPECT_NE(rows[0].substr(rows[0].find('|') + 1), "Interrupted");
}

// A match still running when the program is told to stop is finalised by the
// shutdown as interrupted, and nothing waits for a recovery at the next start.
TEST_F(ProcessTest, ShutdownFinalisesAHeldMatch) {
  Program p(tmp_.path(), Env());
  fs::path log = DataDir() / "logs/velmora.log";
  ASSERT_TRUE(WaitForText(log, "msg=\"LiveAPI WebSocket server started\"")) << p.Stderr();
  velmora::testing::FakeGame::Options opts;
  opts.port = livePort_;
  auto game = velmora::testing::FakeGame::Connect(opts);
  ASSERT_TRUE(game) << game.error().Text();
  velmora::testing::GameEvent setup = velmora::testing::SetupEvent(1767225600, "held-server", "mp_rr_tropic_island_mu2");
  ASSERT_TRUE((*game)->SendEvent(setup.Type, setup.Fields));
  fs::path pending = DataDir() / "recovery/pending_match.json";
  velmora::testing::Eventually([&] { return fs::exists(pending); });
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  EXPECT_EQ(MatchRows(DataDir() / "match_data.db"), std::vector<std::string>{"held-server|Interrupted"});
  EXPECT_FALSE(fs::exists(pending));
}

// A run that dies while a match is held leaves the recovery file; the next start saves
// that match before anything else can happen.
TEST_F(ProcessTest, NextStartRecoversAMatchLeftByACrash) {
  fs::path log = DataDir() / "logs/velmora.log";
  fs::path pending = DataDir() / "recovery/pending_match.json";
  {
    Program p(tmp_.path(), Env());
    ASSERT_TRUE(WaitForText(log, "msg=\"LiveAPI WebSocket server started\"")) << p.Stderr();
    // The two servers start on tasks of their own; the second start below is known by
    // the second "HTTP server started", so this run must have written its own first.
    ASSERT_TRUE(WaitForText(log, "msg=\"HTTP server started\"")) << p.Stderr();
    velmora::testing::FakeGame::Options opts;
    opts.port = livePort_;
    auto game = velmora::testing::FakeGame::Connect(opts);
    ASSERT_TRUE(game) << game.error().Text();
    velmora::testing::GameEvent setup =
        velmora::testing::SetupEvent(1767225600, "crash-server", "mp_rr_tropic_island_mu2");
    ASSERT_TRUE((*game)->SendEvent(setup.Type, setup.Fields));
    velmora::testing::Eventually([&] { return fs::exists(pending); });
    ASSERT_TRUE(fs::exists(pending));
    p.Signal(SIGKILL);
    EXPECT_EQ(p.Wait(), 128 + SIGKILL);
  }
  Program again(tmp_.path(), Env());
  ASSERT_TRUE(WaitForText(log, "msg=\"HTTP server started\"", 30s, 2)) << again.Stderr();
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0) << again.Stderr();
  std::vector<std::string> rows = MatchRows(DataDir() / "match_data.db");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].substr(0, rows[0].find('|')), "crash-server");
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_EQ(ReadFileOrEmpty(log).find("pending match recovery failed"), std::string::npos);
}

// A real second start while the first runs: refused, quietly, and the first goes on.
TEST_F(ProcessTest, SecondRealInstanceIsRefused) {
  Program first(tmp_.path(), Env());
  fs::path log = DataDir() / "logs/velmora.log";
  ASSERT_TRUE(WaitForText(log, "msg=\"HTTP server started\"")) << first.Stderr();
  // The first answers its health check as Velmora once it serves.
  velmora::testing::Eventually([&] { return dashboardResponds(httpPort_); });
  ASSERT_TRUE(dashboardResponds(httpPort_));

  Program second(tmp_.path(), Env());
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_EQ(second.Stderr().rfind("Velmora is already running\n", 0), 0u) << second.Stderr();
  EXPECT_FALSE(fs::exists(StartupLog()));
  // The refused start wrote nothing to the first one's log.
  std::string after = ReadFileOrEmpty(log);
  EXPECT_EQ(after.find("application starting"), after.rfind("application starting"));

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0) << first.Stderr();
}

}  // namespace
}  // namespace velmora::app
