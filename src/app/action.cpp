// Carrying out an exit, restart or update after a clean shutdown.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "appconfig/folders.h"
#include "base/files.h"
#include "updater/updater.h"

extern char** environ;

namespace velmora::app {

namespace {

std::string ErrnoText(int e) {
  std::string msg = std::strerror(e);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

// Starts program detached from this process: a session of its own, no terminal
// streams, the default signal mask (ours blocks the shutdown signals), working in
// dir. Not waited for.
base::Status SpawnDetached(const std::string& program, const Args& args, const std::string& dir) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::Errorf("fork/exec {}: {}", program, ErrnoText(rc)));
  return {};
}

}  // namespace

base::Status launchApplicationAction(std::string_view kind, const std::string& path,
                                     const base::Value& release, const Args& args) {
  if (kind == "exit") return {};
  if (kind == "restart") {
    auto exe = appconfig::ExecutablePath();
    if (!exe) return base::Fail(base::Wrapf(exe.error(), "find executable for restart"));
    std::string dir = std::filesystem::path(*exe).parent_path().string();
    if (auto st = SpawnDetached(*exe, args, dir); !st)
      return base::Fail(base::Wrapf(st.error(), "launch {}", kind));
    return {};
  }
  if (kind == "update") {
    // The installer is checked once more right before it runs, and only then made
    // executable: a file that was never verified never gets the run bit from us.
    const base::Map* record = release.IfMap();
    auto verified = updater::VerifyFile(path, record != nullptr ? *record : base::Map{});
    if (!verified) return base::Fail(base::Wrapf(verified.error(), "verify update immediately before launch"));
    if (::chmod(path.c_str(), 0700) != 0)
      return base::Fail(base::Wrapf(base::ErrnoError("chmod", path, errno), "launch {}", kind));
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (auto st = SpawnDetached(path, {}, dir); !st)
      return base::Fail(base::Wrapf(st.error(), "launch {}", kind));
    return {};
  }
  return base::Fail(base::Errorf("unknown application action {}", base::Quote(kind)));
}

}  // namespace velmora::app
