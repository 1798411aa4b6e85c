#include "desktop/browser.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/core.h>

#include "base/strings.h"

namespace velmora::desktop {

namespace {

std::mutex g_launcher_mu;
std::function<base::Status(const std::string&)> g_launcher;

base::Status LaunchXdgOpen(const std::string& url) {
  // The desktop's own opener stands in for the system URL handler. It is started
  // without a shell and not waited for: an intermediate child starts it and exits at
  // once, so it belongs to init and no thread of ours has to collect it. A pipe that
  // closes on exec tells whether the start itself failed.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(fmt::format("exec: \"xdg-open\": {}", std::strerror(errno)));
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t mid = ::fork();
  if (mid < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Fail(fmt::format("fork: {}", std::strerror(e)));
  }
  if (mid == 0) {
    ::close(fds[0]);
    ::setsid();
    pid_t child = ::fork();
    if (child == 0) {
      ::execvp("xdg-open", const_cast<char* const*>(argv));
      int e = errno;
      (void)!::write(fds[1], &e, sizeof e);
      ::_exit(127);
    }
    ::_exit(child < 0 ? 1 : 0);
  }
  ::close(fds[1]);
  int st = 0;
  ::waitpid(mid, &st, 0);
  int err = 0;
  ssize_t n = ::read(fds[0], &err, sizeof err);
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof err))
    return base::Fail(fmt::format("exec: \"xdg-open\": {}", base::ToLower(std::strerror(err))));
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return base::Fail("could not start xdg-open");
  return {};
}

}  // namespace

void SetBrowserLauncherForTesting(std::function<base::Status(const std::string&)> launcher) {
  std::lock_guard lk(g_launcher_mu);
  g_launcher = std::move(launcher);
}

base::Status openBrowserURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return base::Fail("ログインURLが不正です");
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  std::string scheme(u.scheme());
  if ((scheme != "https" && scheme != "http") || u.encoded_host().empty()) return base::Fail("ログインURLが不正です");
  std::string text(u.buffer());
  std::function<base::Status(const std::string&)> launch;
  {
    std::lock_guard lk(g_launcher_mu);
    launch = g_launcher;
  }
  if (launch) return launch(text);
  return LaunchXdgOpen(text);
}

// ---- Value conversions -----------------------------------------------------

}  // namespace velmora::desktop
