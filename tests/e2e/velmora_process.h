// The built program as a child process for whole-program tests and benchmarks, and a
// read-only look into the database file it writes.
//
// ChildProcess is the one way tests start a program: exactly the given arguments and
// environment (PATH and TZ kept from ours), input from /dev/null, output and errors to
// files. VelmoraProcess starts `velmora` through it with a data folder, local
// application-data folder and home of its own, free ports for the dashboard and the
// game link and no browser. Every wait is bounded. The destructors kill a child that is
// still running.
//
// Not thread-safe: one owner per object.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/testsupport.h"

namespace velmora::testing {

class ChildProcess {
 public:
  struct Options {
    std::string binary;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::filesystem::path dir;  // the working folder; ours when empty
    std::filesystem::path out;  // standard output
    std::filesystem::path err;  // standard error
  };

  ChildProcess() = default;
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the program (killing an earlier run of this object); false when it could not
  // be spawned.
  bool Start(const Options& o) {
    Kill();
    std::map<std::string, std::string> env = o.env;
    for (const char* keep : {"PATH", "TZ"})
      if (const char* v = std::getenv(keep); v && !env.count(keep)) env[keep] = v;
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = o.binary;
    std::vector<std::string> args = o.args;
    std::vector<char*> argv{binary.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, o.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.dir.c_str());
    int rc = posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return false;
    }
    return true;
  }

  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Waits for the end; the exit status (128 + signal when killed), or nullopt when it
  // was still running after the wait.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    if (!Eventually([&] { return !Running(); }, limit)) return std::nullopt;
    return exitStatus_;
  }

  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exitStatus_ = 128 + SIGKILL;
      pid_ = -1;
    }
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int exitStatus_ = -1;
};

class VelmoraProcess {
 public:
  struct Paths {
    std::filesystem::path root;  // the folder that holds everything below
    std::filesystem::path data;  // HOLLOWFALL_DATA_DIR
    std::filesystem::path db() const { return data / "match_data.db"; }
    std::filesystem::path recovery() const { return data / "recovery" / "pending_match.json"; }
  };

  // Prepares (does not start) a run under root; the ports are chosen now and kept for
  // every restart, so a restarted program finds the same folders and ports.
  explicit VelmoraProcess(std::filesystem::path root, std::string binary = DefaultBinary())
      : binary_(std::move(binary)), httpPort_(FreePort()), livePort_(FreePort()) {
    paths_.root = std::move(root);
    paths_.data = paths_.root / "data";
    std::filesystem::create_directories(paths_.data);
    std::filesystem::create_directories(paths_.root / "localappdata");
    std::filesystem::create_directories(paths_.root / "home");
  }
  ~VelmoraProcess() { Kill(); }
  VelmoraProcess(const VelmoraProcess&) = delete;
  VelmoraProcess& operator=(const VelmoraProcess&) = delete;

  // The program path: VELMORA_BINARY of the environment, else the one the build gave.
  static std::string DefaultBinary() {
    if (const char* env = std::getenv("VELMORA_BINARY"); env && *env) return env;
#ifdef VELMORA_BINARY
    return VELMORA_BINARY;
#else
    return "velmora";
#endif
  }

  // Starts the program; false when it could not be spawned.
  bool Start(std::map<std::string, std::string> extraEnv = {}) {
    Kill();
    std::map<std::string, std::string> env{
        {"HOLLOWFALL_DATA_DIR", paths_.data.string()},
        {"LOCALAPPDATA", (paths_.root / "localappdata").string()},
        {"HOME", (paths_.root / "home").string()},
        {"XDG_CACHE_HOME", (paths_.root / "home" / ".cache").string()},
        {"XDG_CONFIG_HOME", (paths_.root / "home" / ".config").string()},
        {"HOLLOWFALL_HTTP_PORT", std::to_string(httpPort_)},
        {"HOLLOWFALL_LIVEAPI_WS_PORT", std::to_string(livePort_)},
        {"HOLLOWFALL_NO_BROWSER", "1"},
        {"HOLLOWFALL_GUI_NO_WINDOW", "1"},
    };
    for (auto& [k, v] : extraEnv) env[k] = v;
    ++runs_;
    return child_.Start({.binary = binary_,
                         .args = {},
                         .env = std::move(env),
                         .dir = {},
                         .out = paths_.root / ("stdout-" + std::to_string(runs_)),
                         .err = paths_.root / ("stderr-" + std::to_string(runs_))});
  }

  // Waits until GET /health-check answers 200 (false after the wait or when the
  // program ended).
  bool WaitHealthy(std::chrono::milliseconds wait = std::chrono::seconds(15)) {
    bool healthy = false;
    Eventually(
        [&] {
          if (!Running()) return true;  // nothing more to wait for
          if (!WaitForPort(httpPort_, std::chrono::milliseconds(200))) return false;
          auto r = HttpGet(httpPort_, "/health-check");
          healthy = r && r->status == 200;
          return healthy;
        },
        wait);
    return healthy;
  }

  bool Running() { return child_.Running(); }
  void Signal(int sig) { child_.Signal(sig); }

  // Waits for the end; the exit status (128 + signal when killed), or nullopt when it
  // was still running after the wait.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) { return child_.Wait(limit); }

  void Kill() { child_.Kill(); }

  // Peak resident memory of the running child in KiB (VmHWM), 0 when unknown.
  int64_t PeakResidentKiB() const { return StatusKiB("VmHWM:"); }
  int64_t ResidentKiB() const { return StatusKiB("VmRSS:"); }

  // What the last run wrote to standard output and error.
  std::string Output() const {
    return ReadFileOrEmpty(paths_.root / ("stdout-" + std::to_string(runs_))) +
           ReadFileOrEmpty(paths_.root / ("stderr-" + std::to_string(runs_)));
  }

  int httpPort() const { return httpPort_; }
  int livePort() const { return livePort_; }
  pid_t pid() const { return child_.pid(); }
  const Paths& paths() const { return paths_; }

 private:
  int64_t StatusKiB(const std::string& key) const {
    if (pid() <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(key, 0) == 0) return std::strtoll(line.c_str() + key.size(), nullptr, 10);
    return 0;
  }

  std::string binary_;
  int httpPort_;
  int livePort_;
  Paths paths_;
  ChildProcess child_;
  int runs_ = 0;
};

// Read-only queries on the program's database file while it runs or after it ended.
// Every value comes back as text ("" for NULL); a query that fails gives no rows and
// sets error().
class DatabaseFile {
 public:
  using Row = std::map<std::string, std::string>;

  explicit DatabaseFile(const std::filesystem::path& path) {
    if (!std::filesystem::exists(path)) {
      error_ = "no database file";
      return;
    }
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      error_ = db_ ? sqlite3_errmsg(db_) : "cannot open";
      return;
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~DatabaseFile() {
    if (db_) sqlite3_close(db_);
  }
  DatabaseFile(const DatabaseFile&) = delete;
  DatabaseFile& operator=(const DatabaseFile&) = delete;

  std::vector<Row> Query(const std::string& sql) {
    std::vector<Row> rows;
    if (!db_) return rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      error_ = sqlite3_errmsg(db_);
      return rows;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      Row row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* text = sqlite3_column_text(st, i);
        row[sqlite3_column_name(st, i)] = text ? reinterpret_cast<const char*>(text) : "";
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) error_ = sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return rows;
  }
  // The first column of the first row, "" when none.
  std::string Scalar(const std::string& sql) {
    auto rows = Query(sql);
    if (rows.empty() || rows[0].empty()) return "";
    return rows[0].begin()->second;
  }
  const std::string& error() const { return error_; }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

// The operation token from the dashboard page of the program on port.
inline std::string PageToken(int port) {
  auto page = HttpDo(port, HttpRequest{});
  if (!page) return {};
  const std::string marker = "HOLLOWFALL_SECURITY_TOKEN = \"";
  size_t at = page->body.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  size_t end = page->body.find('"', at);
  return end == std::string::npos ? std::string() : page->body.substr(at, end - at);
}

// POST with the operation token and a JSON body.
inline std::optional<HttpReply> Post(int port, const std::string& token, const std::string& target,
                                     const std::string& body = "") {
  HttpRequest r;
  r.method = "POST";
  r.target = target;
  r.headers = {{"X-Hollowfall-Token", token}, {"Content-Type", "application/json"}};
  r.body = body;
  return HttpDo(port, r);
}
}  // namespace velmora::testing
