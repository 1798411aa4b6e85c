#include "web/fileserver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>
#include <utility>

#include "base/assets.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "web/date.h"
#include "web/sniff.h"
#include "web/urlcodec.h"

namespace velmora::web {

namespace {

struct FileData {
  std::string bytes;  // an embedded file
  int fd = -1;        // a file on disk (regular), and its size
  std::shared_ptr<const SharedFile> shared;  // or a file on disk kept open
  int64_t size = 0;
  bool is_dir = false;
  std::vector<std::pair<std::string, bool>> entries;  // name, is folder (folders only)
  std::optional<base::TimePoint> modified;
  struct stat st {};          // of a file on disk
  std::string ctype;          // when already known
  std::string last_modified;  // when already known
};

// What makes a file on disk the same file: where it lives, and that neither its bytes
// nor its names (renamed, linked, unlinked) changed since.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && S_ISREG(b.st_mode) &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

enum class OpenResult { Ok, NotFound, Forbidden, Failed };

// Opens a regular file on disk for reading. Anything else (a pipe, a device, a
// socket) is not served: it is answered as missing, and never waited on.
OpenResult OpenRegular(const std::filesystem::path& p, FileData& f) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == EACCES ? OpenResult::Forbidden : errno == ENOENT ? OpenResult::NotFound : OpenResult::Failed;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return OpenResult::NotFound;
  }
  f.fd = fd;
  f.st = st;
  f.size = static_cast<int64_t>(st.st_size);
  f.modified = base::FromUnixSeconds(st.st_mtim.tv_sec);
  return OpenResult::Ok;
}

// Closes a file on disk that no reply took over.
struct CloseUnsent {
  FileData& f;
  ~CloseUnsent() {
    if (f.fd >= 0) ::close(std::exchange(f.fd, -1));
  }
};

bool ContainsDotDot(std::string_view v) {
  if (v.find("..") == std::string_view::npos) return false;
  for (const auto& ent : base::Split(v, "/"))
    if (ent == "..") return true;
  return false;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string Base(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

void LocalRedirect(const Request& req, Reply& reply, std::string target) {
  if (!req.raw_query.empty()) target += "?" + req.raw_query;
  reply.Header().Set("Location", target);
  reply.WriteHeader(301);
}

// Parses a single "bytes=" range against the size. nullopt: ignore the header;
// {-1,-1}: unsatisfiable.
std::optional<std::pair<int64_t, int64_t>> ParseRange(std::string_view h, int64_t size) {
  if (!h.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = h.substr(6);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: send it whole
  std::string s = base::TrimSpace(spec);
  size_t dash = s.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a = base::TrimSpace(s.substr(0, dash)), b = base::TrimSpace(s.substr(dash + 1));
  if (a.empty()) {
    auto n = base::ParseInt64(b);
    if (!n || *n < 0 || b[0] == '-' || b[0] == '+') return std::nullopt;
    if (*n == 0) return std::make_pair(int64_t{-1}, int64_t{-1});
    int64_t len = std::min<int64_t>(*n, size);
    return std::make_pair(size - len, size - 1);
  }
  auto start = base::ParseInt64(a);
  if (!start || *start < 0 || a[0] == '+' || a[0] == '-') return std::nullopt;
  if (*start >= size) return std::make_pair(int64_t{-1}, int64_t{-1});
  int64_t end = size - 1;
  if (!b.empty()) {
    auto e = base::ParseInt64(b);
    if (!e || *e < *start || b[0] == '+' || b[0] == '-') return std::nullopt;
    end = std::min(*e, size - 1);
  }
  return std::make_pair(*start, end);
}

// Answers 304 when the client's copy carries our modification time; otherwise
// sets Last-Modified. True when the answer is complete.
bool AnswerNotModified(const Request& req, Reply& reply, const FileData& f) {
  if (!f.modified) return false;
  std::string ims = req.header.Get("If-Modified-Since");
  std::string modified = f.last_modified.empty() ? HttpDate(*f.modified) : f.last_modified;
  if (!ims.empty() && (req.method == "GET" || req.method == "HEAD") && ims == modified) {
    reply.Header().Del("Content-Type");
    reply.Header().Set("Last-Modified", modified);
    reply.WriteHeader(304);
    return true;
  }
  reply.Header().Set("Last-Modified", modified);
  return false;
}

// The content type by the name's extension, else by sniffing the first bytes.
std::string ContentTypeOf(std::string_view name, const FileData& f) {
  if (!f.ctype.empty()) return f.ctype;
  std::string ctype = ContentTypeByExtension(name);
  if (!ctype.empty()) return ctype;
  if (f.fd >= 0) {
    char head[512];
    ssize_t n = ::pread(f.fd, head, sizeof head, 0);
    return ContentSniff(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
  }
  return ContentSniff(f.bytes);
}

// Sends length bytes of f from start: a file on disk is handed to the transport,
// which streams it; embedded bytes are written (moved when sent whole).
void WriteBody(Reply& reply, FileData& f, int64_t start, int64_t length, bool whole) {
  if (f.shared) return reply.WriteFile(f.shared, start, length);
  if (f.fd >= 0) return reply.WriteFile(std::exchange(f.fd, -1), start, length);
  if (whole) return reply.Write(std::move(f.bytes));
  reply.Write(std::string_view(f.bytes).substr(static_cast<size_t>(start), static_cast<size_t>(length)));
}

// Answers a request with a single satisfiable "Range" by 206, an unsatisfiable one
// by 416. False when the request is to be answered whole.
bool ServeRange(const Request& req, Reply& reply, FileData& f, int64_t size) {
  std::string range = req.header.Get("Range");
  if (range.empty()) return false;
  auto r = ParseRange(range, size);
  if (!r) return false;
  if (r->first < 0) {
    reply.Header().Set("Content-Range", "bytes */" + std::to_string(size));
    reply.Header().Set("Content-Type", "text/plain; charset=utf-8");
    reply.WriteHeader(416);
    reply.Write("invalid range: failed to overlap\n");
    return true;
  }
  reply.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", r->first, r->second, size));
  reply.WriteHeader(206);
  WriteBody(reply, f, r->first, r->second - r->first + 1, false);
  return true;
}

// Takes f's bytes, or its open file: an embedded file moves into the reply, a file on
// disk is streamed from disk by the transport.
void ServeContent(const Request& req, Reply& reply, std::string_view name, FileData& f) {
  CloseUnsent closer{f};
  if (AnswerNotModified(req, reply, f)) return;
  reply.Header().Set("Content-Type", ContentTypeOf(name, f));
  reply.Header().Set("Accept-Ranges", "bytes");
  int64_t size = f.fd >= 0 || f.shared ? f.size : static_cast<int64_t>(f.bytes.size());
  if (ServeRange(req, reply, f, size)) return;
  reply.WriteHeader(200);
  WriteBody(reply, f, 0, size, true);
}

void DirList(Reply& reply, std::vector<std::pair<std::string, bool>> entries) {
  std::sort(entries.begin(), entries.end());
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (auto& [name, dir] : entries) {
    std::string n = dir ? name + "/" : name;
    std::string href = EscapePath(n);
    // A name with a colon would read as a scheme: keep it relative.
    if (href.find(':') != std::string::npos && href.find('/') > href.find(':')) href = "./" + href;
    out += "<a href=\"" + href + "\">" + HtmlEscape(n) + "</a>\n";
  }
  out += "</pre>\n";
  reply.Header().Set("Content-Type", "text/html; charset=utf-8");
  reply.WriteHeader(200);
  reply.Write(out);
}

// The request path with empty and "." segments dropped, always starting with "/".
// The caller has already refused any ".." segment.
std::string CleanPath(std::string_view upath) {
  std::string clean = "/";
  for (const auto& part : base::Split(upath, "/")) {
    if (part.empty() || part == ".") continue;
    if (clean.size() > 1) clean += "/";
    clean += part;
  }
  return clean;
}

// Finds clean among the embedded files under prefix: a file, or a folder when some
// embedded path lies below it (the root always is one).
OpenResult OpenEmbedded(const std::string& prefix, const std::string& clean, FileData& f) {
  std::string key = prefix + clean.substr(1);
  if (clean == "/") key = prefix.substr(0, prefix.size() - (prefix.ends_with('/') ? 1 : 0));
  if (auto a = clean == "/" ? std::nullopt : base::Asset(key)) {
    f.bytes = std::string(*a);
    return OpenResult::Ok;
  }
  std::string dir = clean == "/" ? prefix : key + "/";
  std::set<std::pair<std::string, bool>> seen;
  for (auto p : base::AssetPaths(dir)) {
    std::string_view below = p.substr(dir.size());
    size_t slash = below.find('/');
    if (slash == std::string_view::npos) seen.emplace(std::string(below), false);
    else seen.emplace(std::string(below.substr(0, slash)), true);
  }
  if (seen.empty() && clean != "/") return OpenResult::NotFound;
  f.is_dir = true;
  f.entries.assign(seen.begin(), seen.end());
  return OpenResult::Ok;
}

// Reads the names in a folder on disk into f.
OpenResult ListFolder(const std::filesystem::path& dir, FileData& f) {
  std::error_code ec;
  f.is_dir = true;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code e2;
    f.entries.emplace_back(it->path().filename().string(), it->is_directory(e2));
  }
  return ec ? OpenResult::Failed : OpenResult::Ok;
}

// Opens clean below root on disk: a folder (listed) or a regular file (opened).
OpenResult OpenOnDisk(const std::filesystem::path& root, const std::string& clean, FileData& f) {
  std::filesystem::path p = root;
  if (clean != "/") p /= clean.substr(1);
  std::error_code ec;
  // Resolve links and make sure the file is still inside the folder: a link that
  // leads out of it is answered as if the file did not exist.
  auto canon = std::filesystem::canonical(p, ec);
  if (ec) return ec == std::errc::permission_denied ? OpenResult::Forbidden : OpenResult::NotFound;
  auto rel = canon.lexically_relative(root);
  std::string rs = rel.string();
  if (rel.empty() || rs == ".." || rs.starts_with("../")) return OpenResult::NotFound;
  struct stat st {};
  if (::stat(canon.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ListFolder(canon, f);
  return OpenRegular(canon, f);
}

// Answers a failed open; false when the open succeeded.
bool WriteOpenError(Reply& reply, OpenResult res) {
  switch (res) {
    case OpenResult::NotFound: NotFound(reply); return true;
    case OpenResult::Forbidden: WriteError(reply, "403 Forbidden", 403); return true;
    case OpenResult::Failed: WriteError(reply, "500 Internal Server Error", 500); return true;
    case OpenResult::Ok: break;
  }
  return false;
}

// Serves the embedded folder's "index.html" when it has one; false when it has none.
bool ServeEmbeddedIndex(const Request& req, Reply& reply, const std::string& prefix, const std::string& clean) {
  std::string idx = prefix + (clean == "/" ? "" : clean.substr(1) + "/") + "index.html";
  auto a = base::Asset(idx);
  if (!a) return false;
  FileData page;
  page.bytes = std::string(*a);
  ServeContent(req, reply, "index.html", page);
  return true;
}

// Serves the folder's "index.html" on disk when it has one inside root (sent without
// a modification time); false when it has none.
bool ServeDiskIndex(const Request& req, Reply& reply, const std::filesystem::path& root, const std::string& clean) {
  auto idx = (clean == "/" ? root : root / clean.substr(1)) / "index.html";
  std::error_code ec;
  auto canon = std::filesystem::canonical(idx, ec);
  if (ec) return false;
  auto rel = canon.lexically_relative(root).string();
  FileData page;
  if (rel.starts_with("..") || OpenRegular(canon, page) != OpenResult::Ok) return false;
  page.modified.reset();
  ServeContent(req, reply, "index.html", page);
  return true;
}

}  // namespace

std::string ContentTypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return "";
  std::string ext = base::ToLower(name.substr(dot));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".avif", "image/avif"},          {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},            {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"}, {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},           {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".pdf", "application/pdf"},      {".png", "image/png"},
      {".svg", "image/svg+xml"},        {".wasm", "application/wasm"},
      {".webp", "image/webp"},          {".xml", "text/xml; charset=utf-8"},
      {".ico", "image/x-icon"},         {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},     {".woff", "font/woff"},
      {".woff2", "font/woff2"},         {".ttf", "font/ttf"},
      {".otf", "font/otf"},             {".csv", "text/csv; charset=utf-8"},
      {".mp3", "audio/mpeg"},           {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},            {".mp4", "video/mp4"},
      {".webm", "video/webm"},          {".bmp", "image/bmp"},
  };
  for (auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "";
}

struct FileServer::OpenFile {
  std::shared_ptr<const SharedFile> file;
  struct stat st {};
  std::optional<base::TimePoint> modified;
  std::string ctype;
  std::string last_modified;
};

// A file whose last change is at least a second old: any later change gives it other
// change times, however coarse the file system's clock (a file changed twice within
// one of its ticks could otherwise look unchanged).
static bool SettledFile(const struct stat& st) {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - st.st_ctim.tv_sec >= 2 || (now.tv_sec - st.st_ctim.tv_sec == 1 && now.tv_nsec >= st.st_ctim.tv_nsec);
}

std::shared_ptr<const FileServer::OpenFile> FileServer::Reuse(const std::string& clean) const {
  std::shared_ptr<const OpenFile> file;
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(clean);
    if (it == open_.end()) return nullptr;
    file = it->second;
  }
  struct stat now {};
  std::string path = root_.native();
  if (!path.ends_with('/')) path += '/';
  path.append(clean, 1);
  if (::stat(path.c_str(), &now) == 0 && SameFile(file->st, now)) return file;
  std::lock_guard lk(mu_);
  if (auto it = open_.find(clean); it != open_.end() && it->second == file) open_.erase(it);
  return nullptr;
}

void FileServer::Keep(const std::string& clean, std::shared_ptr<const OpenFile> file) const {
  std::lock_guard lk(mu_);
  if (open_.size() >= kOpenFiles && !open_.contains(clean)) open_.clear();
  open_[clean] = std::move(file);
}

std::shared_ptr<FileServer> FileServer::Embedded(std::string prefix) {
  auto f = std::make_shared<FileServer>();
  f->prefix_ = std::move(prefix);
  f->embedded_ = true;
  return f;
}

std::shared_ptr<FileServer> FileServer::Folder(std::filesystem::path root) {
  auto f = std::make_shared<FileServer>();
  std::error_code ec;
  auto canon = std::filesystem::canonical(root, ec);
  f->root_ = ec ? root : canon;
  return f;
}

void FileServer::ServeHTTP(std::string_view strip, const Request& req, Reply& reply) const {
  std::string_view rest = req.path;
  if (!rest.starts_with(strip)) return NotFound(reply);
  rest.remove_prefix(strip.size());
  std::string upath = "/" + std::string(rest);
  // A NUL would cut the name the system opens short of the name the content type is
  // taken from ("a.png%00.html").
  if (ContainsDotDot(upath) || upath.find('\0') != std::string::npos)
    return WriteError(reply, "invalid URL path", 400);
  // "/x/index.html" is answered by its folder.
  if (upath.ends_with("/index.html")) return LocalRedirect(req, reply, "./");
  std::string clean = CleanPath(upath);
  bool reusable = !embedded_ && !upath.ends_with("/");
  if (reusable) {
    if (auto open = Reuse(clean)) {
      FileData f;
      f.shared = open->file;
      f.size = static_cast<int64_t>(open->st.st_size);
      f.modified = open->modified;
      f.ctype = open->ctype;
      f.last_modified = open->last_modified;
      return ServeContent(req, reply, clean, f);
    }
  }

  FileData f;
  CloseUnsent closer{f};
  if (WriteOpenError(reply, embedded_ ? OpenEmbedded(prefix_, clean, f) : OpenOnDisk(root_, clean, f))) return;
  if (reusable && !f.is_dir && f.fd >= 0 && SettledFile(f.st)) {
    // Kept open for the next requests of this path.
    auto open = std::make_shared<OpenFile>();
    open->st = f.st;
    open->modified = f.modified;
    open->ctype = f.ctype = ContentTypeOf(clean, f);
    if (f.modified) open->last_modified = f.last_modified = HttpDate(*f.modified);
    open->file = f.shared = std::make_shared<const SharedFile>(std::exchange(f.fd, -1));
    Keep(clean, std::move(open));
  }
  if (f.is_dir) {
    if (!upath.ends_with("/")) return LocalRedirect(req, reply, Base(upath) + "/");
    // A folder with an index page shows the page.
    if (embedded_ ? ServeEmbeddedIndex(req, reply, prefix_, clean) : ServeDiskIndex(req, reply, root_, clean)) return;
    return DirList(reply, std::move(f.entries));
  }
  if (upath.ends_with("/")) return LocalRedirect(req, reply, "../" + Base(upath));
  ServeContent(req, reply, clean, f);
}

}  // namespace velmora::web
