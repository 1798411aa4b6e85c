#include "desktop/window.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/loopback.h"
#include "base/strings.h"
#include "desktop/browser.h"
#include "desktop/process.h"

namespace velmora::desktop {

namespace fs = std::filesystem;

namespace {

// Looked for on PATH in this order.
constexpr const char* kBrowsers[] = {"chromium",       "chromium-browser",      "google-chrome",
                                     "google-chrome-stable", "microsoft-edge", "microsoft-edge-stable",
                                     "brave-browser"};

std::string ErrnoText(int e) {
  std::string msg = std::strerror(e);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

// Waits for a child of ours on a thread of its own; result (when given) gets its end.
void Reap(pid_t pid, BrowserResult result) {
  // Not in a task group: the child may outlive every owner here, so nothing could join
  // this thread; its body catches every exception and reports it as the child's end.
  std::thread([pid, result] {
    try {
      int status = 0;
      pid_t r;
      do r = ::waitpid(pid, &status, 0);
      while (r < 0 && errno == EINTR);
      std::optional<base::Error> err;
      if (r < 0)
        err = base::Errorf("wait: {}", ErrnoText(errno));
      else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        err = base::Errorf("exit status {}", WEXITSTATUS(status));
      else if (WIFSIGNALED(status))
        err = base::Errorf("signal: {}", strsignal(WTERMSIG(status)));
      result->TrySend(err);
    } catch (const std::exception& e) {
      result->TrySend(base::Errorf("wait: {}", e.what()));
    } catch (...) {
      result->TrySend(base::Error("wait: unknown failure"));
    }
    result->Close();
  }).detach();
}

bool IsExecutableFile(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The arguments of a process, or nothing when it cannot be read.
std::optional<std::vector<std::string>> CommandLine(pid_t pid) {
  auto text = base::ReadFile(fs::path("/proc") / std::to_string(pid) / "cmdline");
  if (!text) return std::nullopt;
  std::vector<std::string> args;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.emplace_back(text->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

bool CarriesProfile(pid_t pid, const fs::path& profile) {
  auto args = CommandLine(pid);
  if (!args) return false;
  std::string want = "--user-data-dir=" + profile.string();
  for (const auto& a : *args)
    if (a == want) return true;
  return false;
}

// The process that "SingletonLock" names ("<host>-<pid>"), when the host is ours.
std::optional<pid_t> LockHolder(const fs::path& profile) {
  std::error_code ec;
  fs::path target = fs::read_symlink(profile / "SingletonLock", ec);
  if (ec) return std::nullopt;
  std::string text = target.string();
  size_t dash = text.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || text.substr(0, dash) != host) return std::nullopt;
  auto pid = base::ParseInt64(text.substr(dash + 1));
  if (!pid || *pid <= 1 || *pid > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// Process handles (pidfd) by system call: the C library's wrappers are not declared
// for C++ everywhere.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// Waits until the process behind pidfd has ended; false when limit passed first.
bool WaitEnded(int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && !base::TrimSpace(v).empty()) return true;
  }
  return false;
}

base::Result<std::string> localDashboardURL(std::string_view address) {
  auto u = boost::urls::parse_uri(address);
  if (!u || base::ToLower(std::string_view(u->scheme())) != "http" ||
      (u->host_type() != boost::urls::host_type::ipv4 && u->host_type() != boost::urls::host_type::name) ||
      !base::IsLoopbackName(std::string_view(u->encoded_host())))
    return base::Fail(base::Error("dashboard URL is not a local HTTP URL"));
  return std::string(u->buffer());
}

base::Result<std::string> findBrowser() {
  const char* path = std::getenv("PATH");
  std::vector<std::string> dirs = base::Split(path != nullptr ? path : "", ":");
  for (const char* name : kBrowsers) {
    for (const auto& dir : dirs) {
      // Nothing relative to the working folder is ever started.
      if (dir.empty() || dir.front() != '/') continue;
      fs::path candidate = fs::path(dir) / name;
      if (IsExecutableFile(candidate)) return candidate.string();
    }
  }
  return base::Fail(base::Error("no Chromium-family browser was found"));
}

std::vector<std::string> appWindowArguments(const std::string& address, const fs::path& profile) {
  std::vector<std::string> args = {"--app=" + address, "--new-window", "--no-first-run",
                                   "--disable-background-mode", "--window-size=1440,860",
                                   "--user-data-dir=" + profile.string()};
  // Chromium refuses to start as root with its sandbox on; there is no sandbox to keep.
  if (::geteuid() == 0) args.insert(args.end() - 1, "--no-sandbox");
  return args;
}

base::Result<AppWindow> OpenAppWindow(std::string_view address, const fs::path& profile) {
  auto url = localDashboardURL(address);
  if (!url) return base::Fail(url.error());
  auto browser = findBrowser();
  if (!browser) return base::Fail(browser.error());
  if (auto st = base::EnsureDir(profile); !st) return base::Fail(st.error());
  auto pid = startDetached(*browser, appWindowArguments(*url, profile), "");
  if (!pid) return base::Fail(pid.error());
  auto result = std::make_shared<base::Channel<std::optional<base::Error>>>(1);
  Reap(*pid, result);
  return AppWindow{static_cast<int>(*pid), result};
}

base::Status OpenURL(std::string_view address) {
  auto url = localDashboardURL(address);
  if (!url) return base::Fail(url.error());
  return openBrowserURL(*url);
}

namespace {

// Closes one process of ours: SIGTERM, SIGKILL after grace, then waits for its end.
// Counts it in out when it is still there and carries our profile.
void CloseOne(pid_t pid, const fs::path& profile, std::chrono::milliseconds grace, CloseResult& out) {
  // A process handle first, so the checks and signals below reach this very process
  // even if its number were reused meanwhile.
  int fd = PidfdOpen(pid);
  if (fd < 0) return;  // already gone
  if (!CarriesProfile(pid, profile)) {
    ::close(fd);
    return;
  }
  out.processes++;
  if (PidfdSignal(fd, SIGTERM) != 0 && errno != ESRCH) {
    out.err = base::Errorf("signal browser process {}: {}", pid, ErrnoText(errno));
  } else if (!WaitEnded(fd, grace)) {
    if (PidfdSignal(fd, SIGKILL) != 0 && errno != ESRCH)
      out.err = base::Errorf("kill browser process {}: {}", pid, ErrnoText(errno));
    else if (!WaitEnded(fd, std::chrono::seconds(5)))
      out.err = base::Errorf("browser process {} did not end", pid);
  }
  ::close(fd);
}

}  // namespace

CloseResult CloseAppWindows(const fs::path& profile, std::chrono::milliseconds grace, std::span<const int> started) {
  CloseResult out;
  if (profile.empty()) return out;
  std::optional<pid_t> holder = LockHolder(profile);
  if (holder) CloseOne(*holder, profile, grace, out);
  for (int pid : started)
    if (pid > 1 && (!holder || pid != *holder)) CloseOne(static_cast<pid_t>(pid), profile, grace, out);
  return out;
}

}  // namespace velmora::desktop
