// Where and how the tool's processes start: the executable, the environment, the
// work folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/strings.h"
#include "codexapp/client.h"

namespace velmora::codexapp {

namespace fs = std::filesystem;

namespace {

bool isNameChar(char c, bool first) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
}

// $NAME and ${NAME} replaced by the variable's value ("" when unset).
std::string expandEnv(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    std::string name;
    size_t j = i + 1;
    if (s[j] == '{') {
      size_t close = s.find('}', j + 1);
      if (close == std::string_view::npos) {
        out += s[i];
        continue;
      }
      name = std::string(s.substr(j + 1, close - j - 1));
      j = close + 1;
    } else {
      while (j < s.size() && isNameChar(s[j], j == i + 1)) name += s[j++];
      if (name.empty()) {
        out += s[i];
        continue;
      }
    }
    if (const char* v = std::getenv(name.c_str())) out += v;
    i = j - 1;
  }
  return out;
}

bool isRunnableFile(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

base::Result<std::string> resolveExecutable(std::string_view configured) {
  std::string path = expandEnv(base::TrimSpace(configured));
  if (path.find('/') != std::string::npos) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
      return base::Fail("Codex CLIが見つかりません: " + path);
    // The child starts in its work folder: a relative path is taken from ours.
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    return ec ? path : abs.string();
  }
  if (!path.empty()) {
    const char* search = std::getenv("PATH");
    for (const auto& dir : base::Split(search ? search : "", ":")) {
      // An empty entry would mean the current folder; it is not searched.
      if (dir.empty()) continue;
      fs::path candidate = fs::path(dir) / path;
      if (isRunnableFile(candidate)) return candidate.string();
    }
  }
  return base::Fail("Codex CLIが見つかりません。Codex CLIをインストールし、codexコマンドをPATHに追加してください。");
}

std::vector<std::string> childEnvironment(const char* const* env) {
  static const char* const kAllowed[] = {"PATH",     "HOME",           "USER",           "LOGNAME",
                                         "SHELL",    "LANG",           "LANGUAGE",       "TMPDIR",
                                         "TMP",      "TEMP",           "CODEX_HOME",     "XDG_CONFIG_HOME",
                                         "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"};
  std::vector<std::string> out;
  for (; env && *env; ++env) {
    std::string_view entry(*env);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = entry.substr(0, eq);
    bool keep = name.starts_with("LC_");
    for (const char* allowed : kAllowed) keep = keep || name == allowed;
    if (keep) out.emplace_back(entry);
  }
  return out;
}

namespace {

constexpr const char* kWorkFolder = "codex-analysis-workspace";

// The system's temporary folder: $TMPDIR, else /tmp.
fs::path tempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
}

// This user's folder in a temporary folder: the name carries the user id.
std::string userTempName() { return "Velmora-" + std::to_string(::geteuid()); }

}  // namespace

fs::path DefaultWorkDir() {
  // The runtime folder the system makes for the user is the user's alone.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/')
    return fs::path(run) / "Velmora" / kWorkFolder;
  return tempRoot() / userTempName() / kWorkFolder;
}

namespace {

// A folder of this user, not a link, that no other account can write to: it is looked
// at through one descriptor opened without following a link, and its mode is set to
// 0700 when it is any other. A folder of another account fails.
base::Status checkOwnFolder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP || e == ENOTDIR) return base::Fail(base::Errorf("{} is not a folder of this user", dir.string()));
    return base::Fail(base::ErrnoError("open", dir, e));
  }
  struct stat st{};
  base::Status out;
  if (::fstat(fd, &st) != 0)
    out = base::Fail(base::ErrnoError("stat", dir, errno));
  else if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    out = base::Fail(base::Errorf("{} is not a folder of this user", dir.string()));
  else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
    out = base::Fail(base::ErrnoError("chmod", dir, errno));
  ::close(fd);
  return out;
}

}  // namespace

// Creates the work folder and every missing parent with mode 0700, and checks the
// folder (and, for a folder of our own choosing, its parent) as checkOwnFolder does.
// The default folder may lie in a temporary folder that other users can write to, so
// it and its parent must be this user's own folders. Safe to repeat: an existing
// folder that passes is kept as it is.
base::Result<fs::path> makeWorkDir(fs::path dir, bool check_parent) {
  std::error_code ec;
  dir = fs::absolute(dir, ec);
  if (ec) return base::Fail(base::Errorf("absolute path of {}: {}", dir.string(), ec.message()));
  dir = dir.lexically_normal();
  if (dir.has_filename() == false) dir = dir.parent_path();
  auto make = [](const fs::path& p) -> base::Status {
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Fail(base::ErrnoError("mkdir", p, errno));
    return {};
  };
  fs::path built;
  for (const auto& part : dir.parent_path()) {
    built /= part;
    if (auto st = make(built); !st) return base::Fail(st.error());
  }
  // The parent is looked at before anything is made in it: nothing is ever made
  // through a link of another account, nor in a folder it can write to.
  if (check_parent)
    if (auto st = checkOwnFolder(dir.parent_path()); !st) return base::Fail(st.error());
  if (auto st = make(dir); !st) return base::Fail(st.error());
  if (auto st = checkOwnFolder(dir); !st) return base::Fail(st.error());
  return dir;
}

// Another account can take the default folder's name in a shared temporary folder
// first (a folder of its own, a link). The work folder is then made in a new folder
// of this user with a name nobody could take before (mkdtemp), so the tool still runs
// in a folder that is this user's own.
base::Result<fs::path> prepareWorkDir(fs::path dir, bool is_default) {
  auto made = makeWorkDir(dir, is_default);
  if (made || !is_default) return made;
  std::string fresh = (tempRoot() / (userTempName() + "-XXXXXX")).string();
  if (::mkdtemp(fresh.data()) == nullptr)
    return base::Fail(base::Errorf("{}; mkdtemp {}: {}", made.error().Text(), fresh, std::strerror(errno)));
  return makeWorkDir(fs::path(fresh) / kWorkFolder, true);
}

}  // namespace velmora::codexapp
