// The application log's rotation and the start-up failure log.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/app.h"
#include "appconfig/folders.h"
#include "appconfig/version.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"

namespace velmora::app {

namespace {

std::string TrimmedEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? base::TrimSpace(v) : std::string();
}

std::string ErrnoText(int e) {
  std::string msg = std::strerror(e);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

}  // namespace

bool environmentFlag(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return false;
  std::string s = base::ToLower(base::TrimSpace(v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

base::Status rotateLargeLog(const std::string& path, int64_t limit) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Fail(base::ErrnoError("stat", path, errno));
  }
  // Only the log itself is rotated: anything else in its place (a link above all) is
  // left for the opening of the log to refuse.
  if (!S_ISREG(st.st_mode) || static_cast<int64_t>(st.st_size) < limit) return {};
  std::string older = path + ".1";
  if (::rename(path.c_str(), older.c_str()) != 0)
    return base::Fail(base::Errorf("rename {} {}: {}", path, older, ErrnoText(errno)));
  return {};
}

std::string platformName() {
  // Named the way the release pages name builds ("linux/amd64").
  std::string arch;
#if defined(__x86_64__)
  arch = "amd64";
#elif defined(__aarch64__)
  arch = "arm64";
#elif defined(__i386__)
  arch = "386";
#else
  struct utsname u;
  arch = ::uname(&u) == 0 ? u.machine : "unknown";
#endif
  return "linux/" + arch;
}

std::string startupErrorBlock(const base::Error& err) {
  std::string exe;
  if (auto p = appconfig::ExecutablePath()) exe = *p;
  std::string wd;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) wd = cwd.string();
  return fmt::format(
      "[{}] Velmora {} startup failure\nexecutable={}\nworking_directory={}\nplatform={}\n"
      "error={}\n\n",
      base::FormatRFC3339(base::Now(), base::Zone::Local, base::Fraction::None),
      appconfig::Current(), exe, wd, platformName(), err.Text());
}

std::optional<std::string> writeStartupError(const base::Error& err) {
  std::string root = TrimmedEnv("LOCALAPPDATA");
  if (root.empty()) {
    auto cache = appconfig::UserCacheDir();
    if (!cache) return std::nullopt;
    root = *cache;
  }
  std::string dir = appconfig::JoinPath(root, "Velmora");
  if (!base::EnsureDir(dir)) return std::nullopt;
  std::string path = appconfig::JoinPath(dir, "startup_error.log");
  // A link in the file's place is never written through: nothing is written then.
  auto opened = base::OpenRegularFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW);
  if (!opened) return std::nullopt;
  int fd = *opened;
  std::string block = startupErrorBlock(err);
  size_t off = 0;
  while (off < block.size()) {
    ssize_t n = ::write(fd, block.data() + off, block.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the path is still given: the file exists and may hold earlier blocks
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}

}  // namespace velmora::app
