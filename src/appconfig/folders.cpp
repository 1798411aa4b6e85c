/*
 * Finds folders through environment variables and tidies paths as plain text. Both per-user folder
 * functions go through XdgDir, which reads the given variable first and then falls back on $HOME.
 * AbsPath and JoinPath both end in CleanPath, so their results share one form.
 */
#include "appconfig/folders.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/files.h"

namespace velmora::appconfig {

namespace fs = std::filesystem;

namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

base::Result<std::string> XdgDir(const char* var, const char* fallback) {
  std::string dir = Getenv(var);
  // An unset and an empty variable look alike here, so both take the $HOME fallback.
  if (dir.empty()) {
    std::string home = Getenv("HOME");
    if (home.empty())
      return base::Fail(fmt::format("neither ${} nor $HOME are defined", var));
    return home + "/" + fallback;
  }
  if (dir.front() != '/') return base::Fail(fmt::format("path in ${} is relative", var));
  return dir;
}

}  // namespace

base::Result<std::string> UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config"); }
base::Result<std::string> UserCacheDir() { return XdgDir("XDG_CACHE_HOME", ".cache"); }

base::Result<std::string> ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::ErrnoError("readlink", "/proc/self/exe", ec.value()));
  return p.string();
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  // lexically_normal keeps a trailing slash: "/a/../c/" becomes "/c/", which the loop cuts to
  // "/c". The size check keeps the root "/" whole.
  std::string s = fs::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) return ".";
  return s;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  // Without this, joining "" and "b" would give the absolute "/b".
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(a + "/" + b);
}

base::Result<std::string> AbsPath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return base::Fail(base::ErrnoError("getwd", ".", ec.value()));
  return JoinPath(cwd.string(), path);
}

}  // namespace velmora::appconfig
