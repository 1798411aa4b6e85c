// The installer download, the names in the downloads folder and their cleaning.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <re2/re2.h>

#include <cerrno>
#include <chrono>

#include "appconfig/version.h"
#include "base/convert.h"
#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"
#include "externalapi/http_client.h"
#include "updater/updater.h"

namespace velmora::updater {

namespace fs = std::filesystem;

namespace {

constexpr auto kDownloadTimeout = std::chrono::minutes(5);
// Create builds names from this prefix and suffix and CleanDownloads recognises leftovers by them,
// so both must keep using the same pair. The leading dot also keeps such names from matching the
// installer pattern, which starts with a digit.
constexpr const char* kTempPrefix = ".update-";
constexpr const char* kTempSuffix = ".download";

// The version of an installer name (the version, "_", the published name), or "".
std::string InstallerVersion(std::string_view name) {
  // Two to four numeric parts are accepted, so "1.4.2_Setup.exe" gives "1.4.2" while "7_Setup.exe"
  // gives "". Latin1 makes the match work byte by byte, whatever encoding the file name has.
  static const RE2 pattern(R"(^([0-9]+(?:\.[0-9]+){1,3})_.+\.exe$)", RE2::Latin1);
  std::string version;
  if (!RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), pattern, &version)) return {};
  return version;
}

// A temporary download file that is removed unless it was renamed into place.
class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // The file is created in the target's own folder so that Commit can use a plain rename, which
  // cannot cross file systems.
  base::Status Create(const fs::path& folder) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path p = folder / (kTempPrefix + base::HexEncode(base::RandomBytes(8)) + kTempSuffix);
      // O_EXCL makes open fail if the name exists, even as a symbolic link, so an existing file is
      // never reused; a collision just draws another random name.
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) return base::Fail(base::ErrnoError("open", p, errno));
      // Both fields are set before fchmod, so the destructor closes and unlinks the file if that
      // call fails.
      fd_ = fd;
      path_ = p;
      if (::fchmod(fd_, 0600) != 0) return base::Fail(base::ErrnoError("chmod", p, errno));
      return {};
    }
    return base::Fail(base::Errorf("open {}: too many temporary files", folder.string()));
  }
  base::Status Write(std::string_view data) {
    while (!data.empty()) {
      // write may take only part of the data: if 4 of 10 bytes are accepted, the loop goes round
      // again with the remaining 6.
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::ErrnoError("write", path_, errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  // Flushes, closes and renames the file over target.
  base::Status Commit(const fs::path& target) {
    // The data is flushed before the rename, so that a crash does not leave the final name on
    // incomplete contents.
    if (::fsync(fd_) != 0) return base::Fail(base::ErrnoError("sync", path_, errno));
    int fd = fd_;
    // The descriptor is given up before close, because it must not be closed a second time by the
    // destructor even when close reports an error.
    fd_ = -1;
    if (::close(fd) != 0) return base::Fail(base::ErrnoError("close", path_, errno));
    if (::rename(path_.c_str(), target.c_str()) != 0)
      return base::Fail(base::ErrnoError("rename " + path_.string(), target, errno));
    // An empty path tells the destructor there is nothing to unlink. On every earlier failure the
    // path stays set and the temporary file is removed.
    path_.clear();
    return {};
  }

 private:
  int fd_ = -1;
  fs::path path_;
};

}  // namespace

bool sameOrigin(std::string_view a, std::string_view b) {
  auto ua = boost::urls::parse_uri_reference(a);
  auto ub = boost::urls::parse_uri_reference(b);
  if (!ua || !ub) return false;
  auto port = [](const boost::urls::url_view& u) {
    if (u.has_port()) return std::string(u.port());
    return std::string(base::EqualFold(u.scheme(), "https") ? "443" : "80");
  };
  return base::EqualFold(ua->scheme(), ub->scheme()) && base::EqualFold(ua->encoded_host(), ub->encoded_host()) &&
         port(*ua) == port(*ub);
}

// Reduces a published name to one path component ending in ".exe". For example, "dir/..Setup?.msi"
// loses the folder, then "?", then the leading dots, and ends as "Setup.msi.exe".
std::string safeFilename(std::string_view name, std::string_view fallback) {
  std::string s = base::ReplaceAll(base::TrimSpace(name), "\\", "_");
  if (size_t slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
  std::string kept;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-' || c == '(' || c == ')' || c == ' ';
    if (ok) kept.push_back(c);
  }
  size_t b = kept.find_first_not_of(" .");
  kept = b == std::string::npos ? std::string() : kept.substr(b, kept.find_last_not_of(" .") - b + 1);
  // The fallback is not filtered, so callers must pass a name that is already valid.
  if (kept.empty()) kept = fallback;
  if (!base::ToLower(kept).ends_with(".exe")) kept += ".exe";
  return kept;
}

// Version, address, digest and signature are checked before the folder is touched. A matching
// installer already on disk is returned without a request; otherwise the body goes to a temporary
// file that takes the target name only after its size and hash agree.
base::Result<base::Map> Download(const base::Context& ctx, const base::Map& release, const fs::path& folder,
                                 const Headers& headers) {
  if (auto st = RequireNewer(release); !st) return base::Fail(st.error());
  Settings settings = CurrentSettings();

  std::string address;
  // A release with an id gets its address from the service URL, and its download_url is then
  // ignored.
  if (std::string id = base::TrimSpace(base::textMember(release, "id")); !id.empty())
    address = settings.ServiceURL + "/api/client-updates/" + externalapi::PathEscape(id) + "/download";
  else
    address = base::TrimSpace(base::textMember(release, "download_url"));
  auto url = boost::urls::parse_uri(address);
  if (!url || url->scheme().empty() || !url->has_authority() || url->encoded_host().empty() ||
      url->has_userinfo() || url->has_query() || url->has_fragment())
    return base::Fail(base::Error("更新ファイルのURLが不正です。"));
  // The caller's headers are sent to this address, so it must share the service's origin. The
  // scheme test also refuses plain http when the service URL itself uses it.
  if (settings.ServiceURL.empty() || !sameOrigin(address, settings.ServiceURL) ||
      base::ToLower(std::string_view(url->scheme())) != "https")
    return base::Fail(base::Error("更新ファイルのURLが更新サービスの配布元と一致しません。"));

  std::string expected = base::ToLower(base::TrimSpace(base::textMember(release, "sha256")));
  if (!validDigest(expected)) return base::Fail(base::Error("更新ファイルのSHA256が不正または未設定です。"));
  // The signature is checked before anything is fetched.
  if (auto st = VerifyDigest(expected, release); !st) return base::Fail(st.error());

  if (auto st = base::EnsureDir(folder); !st) return base::Fail(st.error());
  std::string versionPart = safeFilename(base::TrimSpace(base::textMember(release, "version")), "update.exe");
  // safeFilename appends ".exe", which is dropped here so that version "1.4.2" yields
  // "1.4.2_Setup.exe", the form InstallerVersion reads back.
  if (versionPart.ends_with(".exe")) versionPart.resize(versionPart.size() - 4);
  fs::path target = folder / (versionPart + "_" + safeFilename(base::textMember(release, "file_name"), "VelmoraUpdate.exe"));

  struct stat st{};
  // lstat does not follow links, so a symbolic link at the target is refused like a directory.
  if (::lstat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return base::Fail(base::Error("更新ファイルの保存先が通常のファイルではありません。"));
    if (st.st_size >= 1 && st.st_size <= kMaxInstallerBytes) {
      // A failed check is not an error here: the download goes ahead and its rename replaces the
      // old file.
      if (auto digest = VerifyFile(target, release))
        return base::Map{{"path", target.string()}, {"sha256", *digest}, {"size", int64_t{st.st_size}}};
    }
  } else if (errno != ENOENT) {
    return base::Fail(base::ErrnoError("lstat", target, errno));
  }

  TempFile temp;
  if (auto created = temp.Create(folder); !created) return base::Fail(created.error());

  externalapi::HttpRequest req{"GET", address, {}, std::nullopt};
  for (const auto& h : headers) req.headers.emplace_back(h.first, h.second);
  req.headers.emplace_back("Accept", "application/octet-stream");

  int64_t declared = 0;
  int64_t received = 0;
  base::SHA256Stream hash;
  externalapi::BodySink sink{
      [&declared](const externalapi::HttpResponse& head) -> base::Status {
        if (head.status < 200 || head.status > 299)
          return base::Fail(base::Errorf("更新ファイルのダウンロードに失敗しました: HTTP {}", head.status));
        // The length and hash checks apply to the bytes as received, so only an unencoded body is
        // accepted.
        std::string encoding = base::ToLower(base::TrimSpace(head.HeaderValue("Content-Encoding")));
        if (!encoding.empty() && encoding != "identity")
          return base::Fail(base::Error("圧縮された更新ファイル応答は許可されていません。"));
        // A reply without a usable Content-Length is refused, since the final size check needs it.
        auto length = base::ParseInt64(head.HeaderValue("Content-Length"));
        if (!length || *length < 1 || *length > kMaxInstallerBytes)
          return base::Fail(base::Error("更新ファイルのContent-Lengthが不正または許容範囲外です。"));
        declared = *length;
        return {};
      },
      [&](std::string_view piece) -> base::Status {
        received += static_cast<int64_t>(piece.size());
        // Hashing the same pieces that are written avoids reading the file again afterwards.
        hash.Update(piece);
        return temp.Write(piece);
      }};
  externalapi::HttpClient client(kDownloadTimeout);
  // The limit is one byte above the largest accepted size, so a body of exactly kMaxInstallerBytes
  // stays under it.
  auto reply = client.Stream(ctx, req, sink, static_cast<size_t>(kMaxInstallerBytes) + 1);
  if (!reply) return base::Fail(reply.error());
  if (reply->read_error) return base::Fail(*reply->read_error);
  if (received != declared || reply->truncated || reply->excess)
    return base::Fail(base::Error("更新ファイルの受信サイズがContent-Lengthと一致しません。"));
  std::string digest = base::HexEncode(hash.Sum());
  if (digest != expected) return base::Fail(base::Error("更新ファイルのハッシュ検証に失敗しました。"));
  if (auto done = temp.Commit(target); !done) return base::Fail(done.error());
  return base::Map{{"path", target.string()}, {"sha256", digest}, {"size", received}};
}

base::Result<int> CleanDownloads(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return 0;
    return base::Fail(base::Errorf("open {}: {}", folder.string(), ec.message()));
  }
  std::string current = appconfig::Current();
  // Without a valid running version there is nothing to compare against, so no file is removed.
  if (!validVersion(current)) return 0;
  auto dayAgo = fs::file_time_type::clock::now() - std::chrono::hours(24);
  int removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // symlink_status looks at the entry itself, so links are skipped and not followed.
    fs::file_status status = it->symlink_status(sec);
    if (sec || !fs::is_regular_file(status)) continue;
    std::string name = it->path().filename().string();
    bool remove = false;
    if (std::string version = InstallerVersion(name); !version.empty()) {
      // With 2.1.0 running, installers for 2.1.0 and 2.0.9 are removed and one for 2.2.0 is kept.
      remove = compareVersions(version, current) <= 0;
    } else if (name.starts_with(kTempPrefix) && name.ends_with(kTempSuffix)) {
      auto modified = fs::last_write_time(it->path(), sec);
      // A recent temporary file may belong to a download still running, so only those over 24
      // hours old go. If the time cannot be read, the file stays.
      remove = !sec && modified < dayAgo;
    }
    // A file that cannot be removed is left uncounted and the loop goes on.
    if (remove && fs::remove(it->path(), sec) && !sec) ++removed;
  }
  return removed;
}

}  // namespace velmora::updater
