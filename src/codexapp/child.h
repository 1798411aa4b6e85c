// Child: one process of the Codex tool, started with pipes for its standard streams.
//
// The process is started with posix_spawn in the given folder with exactly the given
// environment, in a process group of its own, with the default signal mask and
// handlers. Wait (called once, by the task that waits for the process) reaps it; until
// then Signal reaches the process itself and never a later process that reuses its id.
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::codexapp {

struct SpawnSpec {
  std::string program;  // absolute or relative path, never looked up
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value" entries
  std::string dir;
  bool pipeStdin = true;   // else /dev/null
  bool pipeStderr = true;  // else /dev/null
};

// Which of the three pipes failed to open, or the start itself.
enum class SpawnStep { Stdin, Stdout, Stderr, Start };
struct SpawnError {
  SpawnStep step;
  std::string cause;
};

class Child {
 public:
  static std::variant<std::shared_ptr<Child>, SpawnError> Spawn(const SpawnSpec& spec);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Our ends of the pipes (-1 when not piped). Owned by the Child.
  int stdinFd() const { return in_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }
  // Readable (end of file) once the process has been reaped.
  int reapedFd() const { return reaped_[0]; }

  // Waits for the process to end and reaps it. The error says how it ended ("exit
  // status 1", "signal: killed"); none for a clean exit.
  std::optional<base::Error> Wait();
  // What Wait returned, once it has.
  std::optional<base::Error> ExitError();
  // True once reaped; waits at most d.
  bool WaitReaped(base::Duration d);
  bool Reaped();
  // Sends sig to the process and its group (the tool's own helpers) unless the
  // process has ended.
  void Signal(int sig);
  // Writes all of data to the standard input; errno's text on failure. SIGPIPE is
  // kept from the program.
  base::Status WriteStdin(std::string_view data);

 private:
  Child() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int reaped_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  bool exiting_ = false;  // the process ended; it is not signalled any more
  bool reaped_done_ = false;
  std::optional<base::Error> exit_error_;
  std::mutex write_mu_;
};

// Reads fd line by line (a line feed ends a line, a carriage return before it is
// dropped), handing each line to on_line. The buffer starts at initial bytes and may
// grow to max_line for one line. Ends at the end of the stream, at a read error, at a
// line longer than max_line (the result says so), or when stop_fd becomes readable and
// nothing more can be read at once.
struct LineEnd {
  bool too_long = false;
  std::optional<std::string> read_error;
};
LineEnd ReadLines(int fd, int stop_fd, size_t initial, size_t max_line,
                  const std::function<void(std::string_view)>& on_line);

}  // namespace velmora::codexapp
