/*
 * Turns environment variables into a Config and puts embedded default files into its configuration
 * folder. Load works in two phases: it first resolves folders and checks numbers, returning at the
 * first error, and only then creates folders, so a rejected value leaves nothing on disk.
 * EnsureDefault needs a ConfigDir that already exists and hands the writing to WriteDefault.
 * Nothing is cached: the readers ask the environment again on each call.
 */
#include "appconfig/config.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "appconfig/folders.h"
#include "base/assets.h"
#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"

namespace velmora::appconfig {

namespace fs = std::filesystem;

namespace {

// getenv needs a terminated string, which a string_view does not promise, hence the copy. Unset,
// empty and blank values all come back as "", so callers treat them alike.
std::string TrimmedEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? base::TrimSpace(v) : std::string();
}

bool IsDir(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The last element of a path: trailing slashes dropped, "/" for the root, "." for an empty path.
std::string BaseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos && name.size() > 1) name.remove_prefix(slash + 1);
  return std::string(name);
}

// Writes content to a fresh temporary file beside target and renames it into place.
base::Status WriteDefault(const std::string& dir, const std::string& name,
                          const std::string& target, std::string_view content) {
  std::string tmp;
  int fd = -1;
  // Only a name already taken is worth another try with new random bytes; any other open error
  // ends the call at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = JoinPath(dir, name + "." + base::HexEncode(base::RandomBytes(6)) + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::Fail(base::ErrnoError("open", tmp, errno));
  }
  if (fd < 0) return base::Fail(base::ErrnoError("open", tmp, EEXIST));
  bool renamed = false;
  // The temporary file must not outlive this call, whatever fails.
  auto cleanup = [&] {
    // fd is -1 once the descriptor has been closed, which keeps a later cleanup from closing a
    // number that may belong to another file by then.
    if (fd >= 0) ::close(fd);
    if (!renamed) ::unlink(tmp.c_str());
  };
  // The umask can take bits off the mode given to open; fchmod sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) {
    // Taken before cleanup, whose own calls may change errno.
    auto err = base::ErrnoError("chmod", tmp, errno);
    cleanup();
    return base::Fail(err);
  }
  size_t off = 0;
  while (off < content.size()) {
    // write may take fewer bytes than asked: with 10 bytes and a first result of 4, off becomes 4
    // and the next call sends the remaining 6.
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = base::ErrnoError("write", tmp, errno);
      cleanup();
      return base::Fail(err);
    }
    off += static_cast<size_t>(n);
  }
  // Data must reach the disk before the file gets its final name; otherwise a crash could leave a
  // target with missing content, which later calls would accept as existing.
  if (::fsync(fd) != 0) {
    auto err = base::ErrnoError("sync", tmp, errno);
    cleanup();
    return base::Fail(err);
  }
  int rc = ::close(fd);
  // Cleared even when close failed: on Linux the descriptor is gone either way, and cleanup must
  // not close it again.
  fd = -1;
  if (rc != 0) {
    auto err = base::ErrnoError("close", tmp, errno);
    cleanup();
    return base::Fail(err);
  }
  // Never over a file that appeared meanwhile: whatever is there now stays.
  int rc2 = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (rc2 != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the no-replace rename: a hard link never replaces either.
    rc2 = ::link(tmp.c_str(), target.c_str());
    if (rc2 == 0) ::unlink(tmp.c_str());
  }
  if (rc2 != 0) {
    int e = errno;
    cleanup();
    // Another writer may have put the file in place meanwhile; that is just as good.
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) return {};
    std::string why = std::generic_category().message(e);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return base::Fail(base::Errorf("rename {} {}: {}", tmp, target, why));
  }
  renamed = true;
  return {};
}

}  // namespace

std::string Config::HTTPAddress() const { return HTTPHost + ":" + std::to_string(HTTPPort); }
std::string Config::LiveAPIAddress() const { return LiveAPIHost + ":" + std::to_string(LiveAPIPort); }

base::Result<std::string> Config::EnsureDefault(std::string_view name) const {
  return EnsureDefault(EmbeddedFiles(&base::Asset), name);
}

base::Result<std::string> Config::EnsureDefault(const EmbeddedFiles& files,
                                                std::string_view name) const {
  // BaseName must give the name back unchanged: "a/b" turns into "b" and "x/" into "x", so both
  // are refused.
  if (name.empty() || name == "." || BaseName(name) != name)
    return base::Fail("invalid configuration filename");
  std::string target = JoinPath(ConfigDir, std::string(name));
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0) return target;
  // Only ENOENT shows that the name is free; after any other error, such as a denied lookup, it is
  // unknown what is there, so nothing is written.
  if (errno != ENOENT) return base::Fail(base::ErrnoError("lstat", target, errno));
  std::optional<std::string_view> content;
  if (files) content = files("config_defaults/" + std::string(name));
  if (!content) return target;
  if (auto st2 = WriteDefault(ConfigDir, std::string(name), target, *content); !st2)
    return base::Fail(st2.error());
  return target;
}

base::Result<int64_t> envPositiveInt(std::string_view name, int64_t def) {
  std::string value = TrimmedEnv(name);
  if (value.empty()) return def;
  std::optional<int64_t> n = base::ParseInt64(value);
  // Text, fractions, zero, negatives and numbers beyond 64 bits share this one message. def is
  // returned above without this check.
  if (!n || *n <= 0) return base::Fail(fmt::format("{} must be a positive integer", name));
  return *n;
}

base::Result<int> envPort(std::string_view name, int def) {
  auto n = envPositiveInt(name, def);
  if (!n) return base::Fail(n.error());
  // Compared as 64-bit, before the cast, since a large value could otherwise wrap into the port
  // range: 4294975376 would become 8080.
  if (*n >= 65536) return base::Fail(fmt::format("{} must be between 1 and 65535", name));
  return static_cast<int>(*n);
}

// Unknown words give false without an error, unlike the number readers.
bool envBool(std::string_view name) {
  std::string v = base::ToLower(TrimmedEnv(name));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

base::Result<std::string> defaultResourceDir() {
  if (std::string configured = TrimmedEnv("HOLLOWFALL_RESOURCE_DIR"); !configured.empty())
    return AbsPath(configured);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // A working folder that cannot be determined, for example one already deleted, is passed over
  // and the search goes on beside the program.
  if (!ec && !cwd.empty()) {
    std::string candidate = JoinPath(cwd.string(), "webassets");
    if (IsDir(candidate)) return candidate;
  }
  auto exe = ExecutablePath();
  if (!exe) return base::Fail(base::Wrapf(exe.error(), "find executable directory"));
  std::string exeDir = CleanPath(fs::path(*exe).parent_path().string());
  std::string beside = JoinPath(exeDir, "webassets");
  for (const std::string& candidate : {beside, JoinPath(JoinPath(exeDir, ".."), "webassets")})
    if (IsDir(candidate)) return candidate;
  return beside;
}

base::Result<std::string> defaultDataDir() {
  std::string base = TrimmedEnv("APPDATA");
  if (base.empty()) {
    auto dir = UserConfigDir();
    if (!dir) return base::Fail(base::Wrapf(dir.error(), "find user data directory"));
    base = *dir;
  }
  return JoinPath(base, "Velmora");
}

base::Result<Config> Load() {
  Config cfg;
  auto resourceDir = defaultResourceDir();
  if (!resourceDir) return base::Fail(resourceDir.error());
  cfg.ResourceDir = *resourceDir;

  // Worked out even when HOLLOWFALL_DATA_DIR is set, so a broken environment shows
  // up the same way on every machine.
  auto fallbackDataDir = defaultDataDir();
  if (!fallbackDataDir) return base::Fail(fallbackDataDir.error());
  if (std::string configured = TrimmedEnv("HOLLOWFALL_DATA_DIR"); !configured.empty()) {
    auto abs = AbsPath(configured);
    if (!abs) return base::Fail(base::Wrapf(abs.error(), "resolve HOLLOWFALL_DATA_DIR"));
    cfg.DataDir = *abs;
  } else {
    cfg.DataDir = *fallbackDataDir;
  }

  auto httpPort = envPort("HOLLOWFALL_HTTP_PORT", 8080);
  if (!httpPort) return base::Fail(httpPort.error());
  cfg.HTTPPort = *httpPort;
  auto livePort = envPort("HOLLOWFALL_LIVEAPI_WS_PORT", 7777);
  if (!livePort) return base::Fail(livePort.error());
  cfg.LiveAPIPort = *livePort;
  auto sample = envPositiveInt("POSITION_SAMPLE_INTERVAL_MS", 5000);
  if (!sample) return base::Fail(sample.error());
  cfg.PositionSampleMS = *sample;

  cfg.ConfigDir = JoinPath(cfg.DataDir, "config");
  cfg.LogDir = JoinPath(cfg.DataDir, "logs");
  // Parent first, then the two folders inside it; a failure leaves the earlier ones in place.
  for (const std::string& dir : {cfg.DataDir, cfg.ConfigDir, cfg.LogDir}) {
    if (auto st = base::EnsureDir(dir); !st)
      return base::Fail(base::Wrapf(st.error(), "create data directory {}", base::Quote(dir)));
  }

  if (std::string dbPath = TrimmedEnv("HOLLOWFALL_DB_PATH"); !dbPath.empty())
    cfg.DBPath = dbPath;
  else
    cfg.DBPath = JoinPath(cfg.DataDir, "match_data.db");
  cfg.Verbose = envBool("HOLLOWFALL_VERBOSE_LOGS");
  cfg.HTTPHost = "127.0.0.1";
  cfg.LiveAPIHost = "127.0.0.1";
  return cfg;
}

}  // namespace velmora::appconfig
