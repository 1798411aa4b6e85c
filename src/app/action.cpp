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
#include "base/strings.h"
#include "desktop/process.h"
#include "updater/updater.h"

extern char** environ;

namespace velmora::app {

base::Status launchApplicationAction(std::string_view kind, const std::string& path,
                                     const base::Value& release, const Args& args) {
  if (kind == "exit") return {};
  if (kind == "restart") {
    auto exe = appconfig::ExecutablePath();
    if (!exe) return base::Fail(base::Wrapf(exe.error(), "find executable for restart"));
    std::string dir = std::filesystem::path(*exe).parent_path().string();
    if (auto st = desktop::startDetached(*exe, args, dir); !st)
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
    if (auto st = desktop::startDetached(path, {}, dir); !st)
      return base::Fail(base::Wrapf(st.error(), "launch {}", kind));
    return {};
  }
  return base::Fail(base::Errorf("unknown application action {}", base::Quote(kind)));
}

}  // namespace velmora::app
