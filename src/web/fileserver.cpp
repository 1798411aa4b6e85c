#include "web/fileserver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
  int64_t size = 0;
  bool is_dir = false;
  std::vector<std::pair<std::string, bool>> entries;  // name, is folder (folders only)
  std::optional<base::TimePoint> modified;
};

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

// Takes f's bytes, or its open file: an embedded file moves into the reply, a file on
// disk is streamed from disk by the transport.
void ServeContent(const Request& req, Reply& reply, std::string_view name, FileData& f) {
  CloseUnsent closer{f};
  if (f.modified) {
    std::string ims = req.header.Get("If-Modified-Since");
    if (!ims.empty() && (req.method == "GET" || req.method == "HEAD") && ims == HttpDate(*f.modified)) {
      reply.Header().Del("Content-Type");
      reply.Header().Set("Last-Modified", HttpDate(*f.modified));
      reply.WriteHeader(304);
      return;
    }
    reply.Header().Set("Last-Modified", HttpDate(*f.modified));
  }
  std::string ctype = ContentTypeByExtension(name);
  if (ctype.empty()) {
    if (f.fd >= 0) {
      char head[512];
      ssize_t n = ::pread(f.fd, head, sizeof head, 0);
      ctype = ContentSniff(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
    } else {
      ctype = ContentSniff(f.bytes);
    }
  }
  reply.Header().Set("Content-Type", ctype);
  reply.Header().Set("Accept-Ranges", "bytes");
  int64_t size = f.fd >= 0 ? f.size : static_cast<int64_t>(f.bytes.size());
  std::string range = req.header.Get("Range");
  if (!range.empty()) {
    if (auto r = ParseRange(range, size)) {
      if (r->first < 0) {
        reply.Header().Set("Content-Range", "bytes */" + std::to_string(size));
        reply.Header().Set("Content-Type", "text/plain; charset=utf-8");
        reply.WriteHeader(416);
        reply.Write("invalid range: failed to overlap\n");
        return;
      }
      reply.Header().Set("Content-Range",
                         fmt::format("bytes {}-{}/{}", r->first, r->second, size));
      reply.WriteHeader(206);
      if (f.fd >= 0) {
        reply.WriteFile(std::exchange(f.fd, -1), r->first, r->second - r->first + 1);
        return;
      }
      reply.Write(std::string_view(f.bytes).substr(static_cast<size_t>(r->first),
                                                   static_cast<size_t>(r->second - r->first + 1)));
      return;
    }
  }
  reply.WriteHeader(200);
  if (f.fd >= 0) return reply.WriteFile(std::exchange(f.fd, -1), 0, size);
  reply.Write(std::move(f.bytes));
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
  // path.Clean of the rest (no ".." is left at this point).
  std::string clean = "/";
  for (const auto& part : base::Split(upath, "/")) {
    if (part.empty() || part == ".") continue;
    if (clean.size() > 1) clean += "/";
    clean += part;
  }

  FileData f;
  CloseUnsent closer{f};
  OpenResult res = OpenResult::NotFound;
  if (embedded_) {
    std::string key = prefix_ + clean.substr(1);
    if (clean == "/") key = prefix_.substr(0, prefix_.size() - (prefix_.ends_with('/') ? 1 : 0));
    if (auto a = clean == "/" ? std::nullopt : base::Asset(key)) {
      f.bytes = std::string(*a);
      res = OpenResult::Ok;
    } else {
      // A folder when some embedded path lies below it.
      std::string dir = clean == "/" ? prefix_ : key + "/";
      std::set<std::pair<std::string, bool>> seen;
      for (auto p : base::AssetPaths(dir)) {
        std::string_view below = p.substr(dir.size());
        size_t slash = below.find('/');
        if (slash == std::string_view::npos) seen.emplace(std::string(below), false);
        else seen.emplace(std::string(below.substr(0, slash)), true);
      }
      if (!seen.empty() || clean == "/") {
        f.is_dir = true;
        f.entries.assign(seen.begin(), seen.end());
        res = OpenResult::Ok;
      }
    }
  } else {
    std::filesystem::path p = root_;
    if (clean != "/") p /= clean.substr(1);
    std::error_code ec;
    // Resolve links and make sure the file is still inside the folder: a link that
    // leads out of it is answered as if the file did not exist.
    auto canon = std::filesystem::canonical(p, ec);
    if (ec) {
      res = ec == std::errc::permission_denied ? OpenResult::Forbidden : OpenResult::NotFound;
    } else {
      auto rel = canon.lexically_relative(root_);
      std::string rs = rel.string();
      // One stat answers both "folder?" and the modification time.
      struct stat st {};
      bool have_stat = false;
      if (rel.empty() || rs == ".." || rs.starts_with("../")) {
        res = OpenResult::NotFound;
      } else if (have_stat = ::stat(canon.c_str(), &st) == 0; have_stat && S_ISDIR(st.st_mode)) {
        f.is_dir = true;
        for (auto it = std::filesystem::directory_iterator(canon, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec)) {
          std::error_code e2;
          f.entries.emplace_back(it->path().filename().string(), it->is_directory(e2));
        }
        res = ec ? OpenResult::Failed : OpenResult::Ok;
      } else {
        res = OpenRegular(canon, f);
      }
    }
  }
  switch (res) {
    case OpenResult::NotFound: return NotFound(reply);
    case OpenResult::Forbidden: return WriteError(reply, "403 Forbidden", 403);
    case OpenResult::Failed: return WriteError(reply, "500 Internal Server Error", 500);
    case OpenResult::Ok: break;
  }
  if (f.is_dir) {
    if (!upath.ends_with("/")) return LocalRedirect(req, reply, Base(upath) + "/");
    // A folder with an index page shows the page.
    if (embedded_) {
      std::string idx = prefix_ + (clean == "/" ? "" : clean.substr(1) + "/") + "index.html";
      if (auto a = base::Asset(idx)) {
        FileData page;
        page.bytes = std::string(*a);
        return ServeContent(req, reply, "index.html", page);
      }
    } else {
      auto idx = (clean == "/" ? root_ : root_ / clean.substr(1)) / "index.html";
      std::error_code ec;
      auto canon = std::filesystem::canonical(idx, ec);
      if (!ec) {
        auto rel = canon.lexically_relative(root_).string();
        FileData page;
        if (!rel.starts_with("..") && OpenRegular(canon, page) == OpenResult::Ok) {
          page.modified.reset();
          return ServeContent(req, reply, "index.html", page);
        }
      }
    }
    return DirList(reply, std::move(f.entries));
  }
  if (upath.ends_with("/")) return LocalRedirect(req, reply, "../" + Base(upath));
  ServeContent(req, reply, clean, f);
}

}  // namespace velmora::web
