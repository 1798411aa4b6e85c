/*
 * Starts a program through posix_spawn: file actions prepare the child's folder and streams,
 * attributes its session and signals, and the call returns the child's id or a readable error. The
 * caller remains the parent, so collecting the child's exit status is left to it.
 */
#include "desktop/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cctype>
#include <cstring>

extern char** environ;

namespace velmora::desktop {

base::Result<pid_t> startDetached(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& dir) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // A caught signal falls back to its default on exec, but an ignored one stays ignored, so these
  // are reset explicitly.
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set stored above take effect only with their flags set here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    std::string msg = std::strerror(rc);
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    return base::Fail(base::Errorf("fork/exec {}: {}", program, msg));
  }
  return pid;
}

}  // namespace velmora::desktop
