// Version texts: the installed tool's version and the comparison of two versions.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>

#include "base/strings.h"
#include "codexapp/child.h"
#include "codexapp/client.h"

namespace velmora::codexapp {

namespace {

// Finds version texts in free output and puts two of them in order. FindVersion takes the first
// match of one shared pattern. CompareVersions passes both arguments through it, so either may
// carry other text around the number. Client::Version runs the executable with --version, collects
// its standard output and hands that to FindVersion. The process must be reaped before its exit
// error is read, and the time limit works by killing it.
const RE2& versionPattern() {
  static const RE2 re(R"((\d+\.\d+\.\d+(?:-[0-9A-Za-z.-]+)?))");
  return re;
}

// A decimal part; one that does not read counts as 0, one beyond the range as its limit.
int64_t versionPart(const std::vector<std::string>& parts, size_t i) {
  if (i >= parts.size() || parts[i].empty()) return 0;
  for (char c : parts[i])
    if (c < '0' || c > '9') return 0;
  auto v = base::ParseInt64(parts[i]);
  // Only digits reach this parse, so a failure can only mean a number too large.
  return v ? *v : INT64_MAX;
}

}  // namespace

std::string FindVersion(std::string_view text) {
  std::string match;
  if (RE2::PartialMatch(text, versionPattern(), &match)) return match;
  return {};
}

// Positive when a is newer, negative when b is, and 0 when equal. "1.10.0" against "1.9.3" gives
// 10 - 9 = 1 at the second part, where comparing text would put 9 first. Text without a version
// counts as 0.0.0.
int64_t CompareVersions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view text) {
    std::string v = FindVersion(text);
    size_t dash = v.find('-');
    std::string pre = dash == std::string::npos ? "" : v.substr(dash + 1);
    std::string core = dash == std::string::npos ? v : v.substr(0, dash);
    return std::pair{base::Split(core, "."), pre};
  };
  auto [coreA, preA] = split(a);
  auto [coreB, preB] = split(b);
  for (size_t i = 0; i < 3; ++i) {
    __int128 diff = static_cast<__int128>(versionPart(coreA, i)) - versionPart(coreB, i);
    if (diff != 0) return static_cast<int64_t>(std::clamp<__int128>(diff, INT64_MIN, INT64_MAX));
  }
  if (preA == preB) return 0;
  // With equal numbers, the side without a pre-release suffix is newer: "1.2.0" against
  // "1.2.0-beta" gives 1.
  if (preA.empty()) return 1;
  if (preB.empty()) return -1;
  return preA < preB ? -1 : 1;
}

base::Result<std::string> Client::Version(const base::Context& ctx) {
  auto exe = resolveExecutable(executable_);
  if (!exe) return base::Fail(exe.error());
  auto [limited, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(15));
  auto fail = [](const std::string& cause) {
    return base::Fail("Codex CLIの版数を取得できませんでした: " + cause);
  };
  if (auto st = checkWorkDir(); !st) return fail(st.error().Text());
  auto child = launch({"--version"}, false);
  if (!child) return fail(child.error().Text());
  std::shared_ptr<Child> proc = *child;
  bool waiting = tasks_.Go("codex version waiter", [this, proc] {
    proc->Wait();
    std::lock_guard lk(mu_);
    std::erase(live_, proc);
  });
  if (!waiting) {
    // The client is being destroyed: nothing may wait for the process but us.
    proc->Signal(SIGKILL);
    proc->Wait();
    return fail("Codex app-serverが終了しました");
  }
  // Standard output up to its end (at most 1 MiB is kept), or the time limit.
  std::string out;
  bool timedOut = false;
  // The read below blocks, so the limit can only end it by killing the process, which closes its
  // end of the pipe.
  auto stop = limited.OnDone([proc] { proc->Signal(SIGKILL); });
  char buf[8192];
  while (true) {
    ssize_t n = ::read(proc->stdoutFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past the cap is still read and dropped, so the child does not stall on a full pipe.
    if (out.size() < (1u << 20)) out.append(buf, static_cast<size_t>(n));
  }
  proc->WaitReaped(std::chrono::hours(1));
  limited.RemoveCallback(stop);
  // The limit counts as the cause only if the process also failed; one that ended cleanly just in
  // time still gives its version.
  timedOut = limited.Done() && proc->ExitError().has_value();
  if (timedOut) return fail(limited.Err()->Text());
  if (auto err = proc->ExitError()) return fail(err->Text());
  std::string version = FindVersion(out);
  if (version.empty()) return base::Fail("Codex CLIの版数を読み取れませんでした");
  return version;
}

}  // namespace velmora::codexapp
