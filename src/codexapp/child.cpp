/*
 * Starts a process with piped streams, feeds its input, splits its output into lines and reports
 * how it ended. Spawn hands back a Child holding the parent's pipe ends; one task then calls Wait
 * while others may write, signal or read. An extra pipe, whose write end Wait closes after
 * reaping, lets a ReadLines loop polling its read end notice the exit. One mutex guards the exit
 * state and another serializes writes.
 */
#include "codexapp/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::codexapp {

namespace {

std::string errnoText(int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose ends are not inherited by any other child.
bool makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

}  // namespace

std::variant<std::shared_ptr<Child>, SpawnError> Child::Spawn(const SpawnSpec& spec) {
  std::shared_ptr<Child> c(new Child());
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto cleanup = [&] {
    // closeFd resets each descriptor to -1, so running this after some ends were closed does not
    // close a reused number.
    for (int* p : {in, out, err}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if (spec.pipeStdin && !makePipe(in)) {
    // Saved first because the close calls in cleanup may change errno.
    int e = errno;
    cleanup();
    return SpawnError{SpawnStep::Stdin, errnoText(e)};
  }
  if (!makePipe(out)) {
    int e = errno;
    cleanup();
    return SpawnError{SpawnStep::Stdout, errnoText(e)};
  }
  if (spec.pipeStderr && !makePipe(err)) {
    int e = errno;
    cleanup();
    return SpawnError{SpawnStep::Stderr, errnoText(e)};
  }
  if (!makePipe(c->reaped_)) {
    int e = errno;
    cleanup();
    return SpawnError{SpawnStep::Start, errnoText(e)};
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (spec.pipeStdin)
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves the copy without the close-on-exec flag, so the standard streams survive the exec
  // while the original pipe ends do not.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (spec.pipeStderr)
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.dir.c_str());
  sigset_t none;
  sigemptyset(&none);
  // Blocked and ignored signals are both inherited through exec, so the mask is emptied here and
  // the usual signals are put back to default below.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Zero makes the child leader of a new group whose id equals its pid, which the negative pid in
  // Signal relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child's ends must be closed here: a write end left open in this process would keep the
  // output from ever reaching end of file.
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  if (rc != 0) {
    cleanup();
    return SpawnError{SpawnStep::Start, "fork/exec " + spec.program + ": " + errnoText(rc)};
  }
  c->pid_ = pid;
  c->in_ = in[1];
  c->out_ = out[0];
  c->err_ = err[0];
  return c;
}

Child::~Child() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  closeFd(reaped_[0]);
  closeFd(reaped_[1]);
}

std::optional<base::Error> Child::Wait() {
  siginfo_t info{};
  // Wait without reaping first, so that Signal never reaches a reused process id.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    // Taking the lock lets a Signal already under way finish before waitpid frees the process id;
    // later calls see exiting_ and send nothing.
    std::lock_guard lk(mu_);
    exiting_ = true;
  }
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  std::optional<base::Error> out;
  if (r == pid_) {
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
      out = base::Errorf("exit status {}", WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) {
      int sig = WTERMSIG(status);
      std::string name = sig == SIGKILL ? "killed" : sig == SIGTERM ? "terminated" : strsignal(sig);
      out = base::Error("signal: " + name);
    }
  }
  {
    // The result is stored before the pipe closes, so a task woken through reapedFd finds it in
    // ExitError.
    std::lock_guard lk(mu_);
    reaped_done_ = true;
    exit_error_ = out;
    closeFd(reaped_[1]);
  }
  cv_.notify_all();
  return out;
}

bool Child::WaitReaped(base::Duration d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return reaped_done_; });
}

std::optional<base::Error> Child::ExitError() {
  std::lock_guard lk(mu_);
  return exit_error_;
}

bool Child::Reaped() {
  std::lock_guard lk(mu_);
  return reaped_done_;
}

void Child::Signal(int sig) {
  std::lock_guard lk(mu_);
  // The pid_ check matters because negating an unset -1 would address process 1.
  if (!exiting_ && pid_ > 0) ::kill(-pid_, sig);
}

base::Status Child::WriteStdin(std::string_view data) {
  // A lock separate from mu_, so a write stuck on a full pipe does not hold up Signal or Wait.
  std::lock_guard lk(write_mu_);
  if (in_ < 0) return base::Fail("standard input is not a pipe");
  // A pipe whose reader is gone raises SIGPIPE; keep it to this thread and take it
  // back, so that the write fails with EPIPE instead.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  int err = 0;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(in_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // The pending SIGPIPE must be consumed before the old mask returns, or it would be delivered at
  // that point.
  if (err == EPIPE) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      timespec zero{0, 0};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) return base::Fail(errnoText(err));
  return {};
}

LineEnd ReadLines(int fd, int stop_fd, size_t initial, size_t max_line,
                  const std::function<void(std::string_view)>& on_line) {
  LineEnd end;
  // Without blocking reads, the loop waits in poll instead, where it can watch stop_fd as well.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string buf;
  buf.reserve(initial);
  size_t scanned = 0;  // bytes of buf known to hold no line feed
  bool stopping = false;
  // initial must be above zero, since a read into an empty chunk returns 0 and would pass for the
  // end of the stream.
  std::vector<char> chunk(std::min<size_t>(initial, 64 * 1024));
  while (true) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Some other process may still hold the write end open, so end of file might never come;
      // once stopping, an empty pipe is enough to finish.
      if (stopping) return end;
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int nfds = stop_fd >= 0 ? 2 : 1;
      if (::poll(p, nfds, -1) < 0 && errno != EINTR) {
        end.read_error = errnoText(errno);
        return end;
      }
      // After the process was reaped, read what is left without waiting again.
      if (nfds == 2 && p[1].revents && !p[0].revents) stopping = true;
      continue;
    }
    if (n < 0) {
      end.read_error = errnoText(errno);
      return end;
    }
    if (n == 0) return end;  // a last line without a line feed is dropped
    buf.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    while (true) {
      // Skips the tail already searched in the last round, so a long line arriving in pieces is
      // not rescanned from its start.
      size_t nl = buf.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) break;
      size_t len = nl - start;
      if (len > max_line) {
        end.too_long = true;
        return end;
      }
      // The view points into buf, which is changed after the callbacks, so on_line must copy what
      // it wants to keep.
      std::string_view line(buf.data() + start, len);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      on_line(line);
      start = nl + 1;
    }
    // Keeps the unfinished tail: "ab\ncd" hands over "ab" and leaves "cd" with scanned at 2.
    buf.erase(0, start);
    scanned = buf.size();
    // An unfinished line over the limit ends the reading now, so buf cannot grow while waiting for
    // a line feed.
    if (buf.size() > max_line) {
      end.too_long = true;
      return end;
    }
  }
}

}  // namespace velmora::codexapp
