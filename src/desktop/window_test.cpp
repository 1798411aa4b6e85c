#include "desktop/window.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/testsupport.h"

extern char** environ;

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

TEST(WindowTest, OnlyLoopbackHttpAddressesAreOpened) {
  for (const char* ok : {"http://127.0.0.1:8080/#app_window=abc&close_blocked=1", "http://localhost:8080/",
                         "HTTP://localhost"}) {
    auto u = localDashboardURL(ok);
    ASSERT_TRUE(u) << ok;
    EXPECT_EQ(*u, ok);
  }
  for (const char* bad : {"https://127.0.0.1:8080/", "http://example.com/", "http://127.0.0.2/",
                          "file:///etc/passwd", "http://localhost.evil/", "localhost:8080"}) {
    auto u = localDashboardURL(bad);
    ASSERT_FALSE(u) << bad;
    EXPECT_EQ(u.error().Text(), "dashboard URL is not a local HTTP URL");
  }
  EXPECT_FALSE(OpenAppWindow("https://127.0.0.1/", "/nonexistent/profile"));
  EXPECT_FALSE(fs::exists("/nonexistent/profile"));
}

TEST(WindowTest, BrowserIsFoundOnAbsolutePathEntriesOnly) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "rel");
  for (const fs::path& p : {dir / "bin" / "google-chrome", dir / "rel" / "chromium"}) {
    velmora::testing::WriteFileOrDie(p, "#!/bin/sh\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  {
    ScopedEnv path("PATH", "rel:" + (dir / "bin").string());
    auto found = findBrowser();
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(*found, (dir / "bin" / "google-chrome").string());
  }
  {
    ScopedEnv path("PATH", "rel::.");
    auto none = findBrowser();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(), "no Chromium-family browser was found");
  }
  fs::current_path(old);

  auto args = appWindowArguments("http://127.0.0.1:1/#app_window=t", "/p/browser_profile");
  ASSERT_GE(args.size(), 6u);
  EXPECT_EQ(args.front(), "--app=http://127.0.0.1:1/#app_window=t");
  EXPECT_EQ(args[1], "--new-window");
  EXPECT_EQ(args[2], "--no-first-run");
  EXPECT_EQ(args.back(), "--user-data-dir=/p/browser_profile");
}

// A stand-in browser: a process whose command line carries a profile folder.
pid_t StartHolder(const std::string& script, const fs::path& profile) {
  std::vector<std::string> args = {"/usr/bin/perl", "-e", script, "--", "--user-data-dir=" + profile.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, "/usr/bin/perl", nullptr, nullptr, argv.data(), environ), 0);
  // The new command line shows a moment after the start, as a browser's would long
  // before it writes its lock.
  velmora::testing::Eventually([&] {
    return velmora::testing::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/cmdline").find("--user-data-dir") !=
           std::string::npos;
  });
  return pid;
}

void Lock(const fs::path& profile, const std::string& host, pid_t pid) {
  fs::create_directories(profile);
  fs::remove(profile / "SingletonLock");
  fs::create_symlink(host + "-" + std::to_string(pid), profile / "SingletonLock");
}

std::string Host() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

// Whether the child has ended (reaping it when so).
bool Ended(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

TEST(WindowTest, ClosingSignalsOnlyTheProcessHoldingOurProfile) {
  TempDir dir;
  fs::path profile = dir / "browser_profile";
  EXPECT_EQ(CloseAppWindows("").processes, 0);
  EXPECT_EQ(CloseAppWindows(profile).processes, 0);  // no lock

  const std::string loop = "sleep 60";
  // A process that does not carry our profile is left alone, even when the lock
  // names it; so is a lock of another host.
  pid_t stranger = StartHolder(loop, dir / "other_profile");
  Lock(profile, Host(), stranger);
  EXPECT_EQ(CloseAppWindows(profile).processes, 0);
  Lock(profile, "elsewhere", stranger);
  EXPECT_EQ(CloseAppWindows(profile).processes, 0);
  EXPECT_FALSE(Ended(stranger));
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);

  // Ours ends on the first signal.
  pid_t polite = StartHolder(loop, profile);
  Lock(profile, Host(), polite);
  CloseResult r = CloseAppWindows(profile);
  EXPECT_EQ(r.processes, 1);
  EXPECT_FALSE(r.err) << r.err->Text();
  EXPECT_TRUE(Ended(polite));

  // One that ignores it is killed after the grace period.
  pid_t stubborn = StartHolder("$SIG{TERM} = 'IGNORE'; " + loop, profile);
  Lock(profile, Host(), stubborn);
  // The signal must be ignored before it comes.
  velmora::testing::Eventually([&] {
    std::string status = velmora::testing::ReadFileOrEmpty("/proc/" + std::to_string(stubborn) + "/status");
    size_t at = status.find("SigIgn:\t");
    return at != std::string::npos && ((std::stoull(status.substr(at + 8, 16), nullptr, 16) >> (SIGTERM - 1)) & 1);
  });
  r = CloseAppWindows(profile, std::chrono::milliseconds(200));
  EXPECT_EQ(r.processes, 1);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(Ended(stubborn));
}

TEST(WindowTest, ClosingAlsoReachesBrowsersWeStartedBeforeTheyHoldTheLock) {
  TempDir dir;
  fs::path profile = dir / "browser_profile";
  fs::create_directories(profile);
  // Neither holds the lock yet (a browser in its first second); only the one that
  // carries our profile is closed.
  pid_t ours = StartHolder("sleep 60", profile);
  pid_t stranger = StartHolder("sleep 60", dir / "other_profile");
  const int started[] = {ours, stranger};
  CloseResult r = CloseAppWindows(profile, std::chrono::seconds(5), started);
  EXPECT_EQ(r.processes, 1);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(Ended(ours));
  EXPECT_FALSE(Ended(stranger));
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);

  // The lock holder named among the started ones is closed once.
  pid_t holder = StartHolder("sleep 60", profile);
  Lock(profile, Host(), holder);
  const int again[] = {holder};
  r = CloseAppWindows(profile, std::chrono::seconds(5), again);
  EXPECT_EQ(r.processes, 1);
  EXPECT_TRUE(Ended(holder));
}

}  // namespace
}  // namespace velmora::desktop
