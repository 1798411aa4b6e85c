/*
 * Reads and writes whole files so that a crash or a failed call does not leave a half-written
 * target under WriteFileAtomic. Data goes to a temporary file through WriteTemp, then takes its
 * final name: by rename in WriteFileAtomic, which replaces, or by hard link in WriteFileNew, which
 * refuses a taken name. Both names lie in one folder because rename and link do not cross file
 * systems. SyncDir then flushes the folder entry. Reading goes through OpenRegularFile, which
 * checks the opened descriptor.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "base/random.h"
#include "base/value.h"
#include "base/timeutil.h"

namespace velmora::base {

// The caller passes errno as a value, since a close or unlink made before this call may change it.
// The first letter is lowered to fit mid-sentence: "No such file" becomes "no such file".
Error ErrnoError(std::string_view op, const fs::path& path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return Error(fmt::format("{} {}: {}", op, path.string(), msg));
}

Status EnsureDir(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // Parents come first, as mkdir creates one level only. The root is its own parent, so the
  // comparison ends the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st = EnsureDir(dir.parent_path()); !st) return st;
  }
  // EEXIST passes because another process may have made the folder since the check above; it also
  // occurs when a plain file has the name, which the next check catches.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir", dir, errno));
  if (!fs::is_directory(dir, ec)) return Fail(Error(fmt::format("mkdir {}: not a directory", dir.string())));
  return {};
}

Result<int> OpenRegularFile(const fs::path& path, int flags) {
  // Without blocking: opening a FIFO for reading would otherwise wait for a writer,
  // and one for writing for a reader.
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    struct stat st {};
    // ELOOP also arises from a cycle of links in the folders above, so lstat confirms that the
    // last name itself is a link before the error says so.
    if (e == ELOOP && (flags & O_NOFOLLOW) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return Fail(Error(ErrNotRegularFile, fmt::format("open {}: a link, not a regular file", path.string())));
    return Fail(ErrnoError("open", path, e));
  }
  struct stat st {};
  // Asks about the descriptor, not the path, so the file checked is the one opened even if the
  // name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error(ErrNotRegularFile, fmt::format("open {}: not a regular file", path.string())));
  }
  // A regular file never blocks; later reads and writes wait as usual.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Result<std::string> ReadFile(const fs::path& path, size_t limit) {
  auto opened = OpenRegularFile(path, O_RDONLY | O_NOFOLLOW);
  if (!opened) return Fail(opened.error());
  int fd = *opened;
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // Asks for no more than the limit still allows: with a limit of 100000 and a full first read
    // of 65536, the next asks for 34464. A longer file is cut there without an error.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Writes data to a new temporary file beside path and flushes it to disk.
Result<fs::path> WriteTemp(const fs::path& path, std::string_view data, unsigned mode) {
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / (path.filename().string() + "." + HexEncode(RandomBytes(6)) + ".tmp");
    // O_EXCL makes a taken name fail with EEXIST instead of opening another writer's file; the
    // loop then draws a new random name, up to 16 times.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return Fail(ErrnoError("open", tmp, errno));
  }
  if (fd < 0) return Fail(ErrnoError("open", tmp, EEXIST));
  auto fail = [&](std::string_view op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(ErrnoError(op, tmp, e));
  };
  // The mode given to open is reduced by the umask (0666 under 022 gives 0644), so it is set again
  // in full.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    // A write may take only part of the data, so off advances by what was accepted and the loop
    // sends the rest.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the file gets its final name, or a crash could leave that
  // name on missing content.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // Does not use the fail helper, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("close", tmp, e));
  }
  return tmp;
}

// A new name lives in the folder, so the file's own fsync does not cover it. Failures are ignored:
// the file is already in place.
void SyncDir(const fs::path& path) {
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

Status WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode) {
  auto tmp = WriteTemp(path, data, mode);
  if (!tmp) return Fail(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return Fail(ErrnoError("rename", path, e));
  }
  SyncDir(path);
  return {};
}

Status WriteFileNew(const fs::path& path, std::string_view data, unsigned mode, fs::path* leftover) {
  std::error_code ec;
  // Looks at the name without following it, so a dangling link counts as taken. This early answer
  // spares writing the data; the link call below settles a target that appears later.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found)
    return Fail(Error(ErrFileExists, fmt::format("{}: file exists", path.string())));
  auto tmp = WriteTemp(path, data, mode);
  if (!tmp) return Fail(tmp.error());
  int rc = ::link(tmp->c_str(), path.c_str());
  // Kept now because the unlink calls below can overwrite errno.
  int e = errno;
  if (rc == 0) {
    if (::unlink(tmp->c_str()) != 0 && errno != ENOENT && leftover) *leftover = *tmp;
    SyncDir(path);
    return {};
  }
  ::unlink(tmp->c_str());
  if (e == EEXIST) return Fail(Error(ErrFileExists, fmt::format("{}: file exists", path.string())));
  // Some file systems cannot link: create the target exclusively and copy.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return Fail(Error(ErrFileExists, fmt::format("{}: file exists", path.string())));
    return Fail(ErrnoError("open", path, errno));
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int we = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(ErrnoError("write", path, we));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int we = errno;
    ::unlink(path.c_str());
    return Fail(ErrnoError("write", path, we));
  }
  return {};
}

Result<fs::path> MoveAside(const fs::path& path, std::string_view tag) {
  std::string base = path.string() + "." + std::string(tag) + "-" + FormatTime(Now(), "%Y%m%d-%H%M%S");
  fs::path target = base;
  std::error_code ec;
  // Names run base, base-2, base-3, so a second move within the same second gets "-2".
  for (int n = 2; fs::symlink_status(target, ec).type() != fs::file_type::not_found; ++n) {
    if (n > 10000) return Fail(Error(fmt::format("move aside {}: too many copies", path.string())));
    target = base + "-" + std::to_string(n);
  }
  // link + unlink never replaces a file that appears meanwhile.
  if (::link(path.c_str(), target.c_str()) == 0) {
    ::unlink(path.c_str());
    return target;
  }
  if (::rename(path.c_str(), target.c_str()) != 0) return Fail(ErrnoError("rename", path, errno));
  return target;
}

Status SaveJSONAtomic(const fs::path& path, const Value& value) {
  std::string text = WriteJSON(value, {.indent = true, .final_newline = true});
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // The folder must exist before WriteFileAtomic, which opens its temporary file there and creates
  // no folders.
  if (auto st = EnsureDir(dir); !st) return st;
  return WriteFileAtomic(path, text, 0600);
}

}  // namespace velmora::base
