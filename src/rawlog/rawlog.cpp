#include "rawlog/rawlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <utility>

#include <fmt/core.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"

namespace velmora::rawlog {

namespace fs = std::filesystem;
using base::Map;
using base::Value;

namespace {

constexpr std::string_view kSecretMarks[] = {"token",         "password", "secret",
                                             "authorization", "api_key",  "apikey"};

// A key's byte as marks are compared: ASCII upper case read as lower case, "-" as "_".
constexpr char Folded(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c == '-' ? '_' : c;
}

// Whether the key holds the mark at byte at, folded.
bool MarkAt(std::string_view key, size_t at, std::string_view mark) {
  if (key.size() - at < mark.size()) return false;
  for (size_t j = 0; j < mark.size(); ++j)
    if (Folded(key[at + j]) != mark[j]) return false;
  return true;
}

// For each byte of a key, the marks (bit i for kSecretMarks[i]) whose first byte it
// is, folded.
static_assert(std::size(kSecretMarks) <= 8, "one bit per mark");
constexpr auto kMarkStarts = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    for (size_t i = 0; i < std::size(kSecretMarks); ++i)
      if (Folded(static_cast<char>(c)) == kSecretMarks[i][0]) t[static_cast<size_t>(c)] |= static_cast<uint8_t>(1u << i);
  return t;
}();

// One pass over the key: only at a byte that may begin a mark are the marks that
// begin with it compared.
bool SecretKey(std::string_view key) {
  for (size_t i = 0; i < key.size(); ++i) {
    uint8_t starts = kMarkStarts[static_cast<unsigned char>(key[i])];
    for (size_t m = 0; starts; ++m, starts >>= 1)
      if ((starts & 1) && MarkAt(key, i, kSecretMarks[m])) return true;
  }
  return false;
}

// Writes value as Redact(value) would be written, without making the copy.
void WriteRedacted(base::JsonWriter& w, const Value& value) {
  if (const Map* m = value.IfMap()) {
    w.BeginObject();
    for (const auto& [k, v] : *m) {
      w.Key(k);
      if (SecretKey(k))
        w.String("[REDACTED]");
      else
        WriteRedacted(w, v);
    }
    w.EndObject();
    return;
  }
  if (const base::List* l = value.IfList()) {
    w.BeginArray();
    for (const auto& v : *l) WriteRedacted(w, v);
    w.EndArray();
    return;
  }
  w.Write(value);
}

// A member that is a non-empty text, or nullptr.
const std::string* NonEmptyText(const Map& data, std::string_view key) {
  auto it = data.find(key);
  if (it == data.end()) return nullptr;
  const std::string* s = it->second.IfText();
  return (s && !s->empty()) ? s : nullptr;
}

// The map part of a file name: ASCII letters, digits, "-", "_" and every non-ASCII
// character stay; anything else becomes "_"; invalid UTF-8 becomes U+FFFD. It ends
// after the last whole character within kMaxFileMapPart bytes, so that the whole
// name stays within the 255 bytes a file name may have and every match gets its file.
std::string FileMapPart(std::string_view map_name) {
  std::string out;
  for (size_t i = 0; i < map_name.size();) {
    uint32_t cp = base::DecodeRune(map_name, i);
    bool keep = cp >= 0x80 || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
                (cp >= '0' && cp <= '9') || cp == '-' || cp == '_';
    size_t before = out.size();
    if (keep)
      base::AppendRune(out, cp);
    else
      out.push_back('_');
    if (out.size() > kMaxFileMapPart) {
      out.resize(before);
      break;
    }
  }
  return out;
}

int64_t UnixNanos(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// FormatRFC3339 in local time with the nanoseconds trimmed, as every record's time
// stamp is written. The date, the time of day and the zone change only from one
// second to the next: they are worked out once per second, and only the fraction per
// record.
class StampText {
 public:
  const std::string& Format(base::TimePoint t) {
    int64_t ns = UnixNanos(t);
    int64_t second = ns / 1000000000;
    int64_t frac = ns % 1000000000;
    if (frac < 0) {
      frac += 1000000000;
      --second;
    }
    if (second != second_ || head_.empty()) {
      // Half a second past the whole one shows where the fraction goes: "…:SS.5+09:00".
      std::string half = base::FormatRFC3339(
          base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(std::chrono::seconds(second) +
                                                                              std::chrono::milliseconds(500))),
          base::Zone::Local, base::Fraction::NanosTrimmed);
      size_t dot = half.rfind(".5");
      head_ = half.substr(0, dot);
      zone_ = half.substr(dot + 2);
      second_ = second;
    }
    text_ = head_;
    if (frac) {
      char digits[9];
      for (int i = 8; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
      size_t n = 9;
      while (digits[n - 1] == '0') --n;
      text_ += '.';
      text_.append(digits, n);
    }
    text_ += zone_;
    return text_;
  }

 private:
  int64_t second_ = 0;
  std::string head_, zone_, text_;
};

Value Redact(const Value& value) {
  if (const Map* m = value.IfMap()) {
    Map out;
    for (const auto& [k, v] : *m) out.emplace(k, SecretKey(k) ? Value("[REDACTED]") : Redact(v));
    return out;
  }
  if (const base::List* l = value.IfList()) {
    base::List out;
    out.reserve(l->size());
    for (const auto& v : *l) out.push_back(Redact(v));
    return out;
  }
  return value;
}

base::Result<std::shared_ptr<Logger>> New(const fs::path& folder, base::LoggerPtr logger) {
  if (auto st = base::EnsureDir(folder); !st) return base::Fail(st.error());
  if (!logger) logger = base::Logger::Discard();
  std::shared_ptr<Logger> l(new Logger(folder, std::move(logger)));
  std::lock_guard lk(l->mu_);
  l->EnforceRetentionLocked();
  return l;
}

Logger::Logger(fs::path dir, base::LoggerPtr logger)
    : dir_(std::move(dir)), logger_(std::move(logger)), stamps_(std::make_unique<StampText>()) {}

Logger::~Logger() { Close(); }

Logger::MatchKey Logger::KeyFor(const Map& data) {
  MatchKey key;
  const Value* ts = nullptr;
  if (auto it = data.find("timestamp"); it != data.end() && !it->second.IsNull())
    ts = &it->second;
  else if (auto it2 = data.find("start_timestamp"); it2 != data.end() && !it2->second.IsNull())
    ts = &it2->second;
  key.timestamp = ts ? base::FormatValue(*ts) : "0";

  if (const std::string* s = NonEmptyText(data, "serverId"))
    key.server_id = *s;
  else if (const std::string* s2 = NonEmptyText(data, "server_id"))
    key.server_id = *s2;

  const std::string* map_name = NonEmptyText(data, "map");
  if (!map_name) map_name = NonEmptyText(data, "map_name");
  key.map_name = (map_name && !base::TrimSpace(*map_name).empty()) ? *map_name : "unknown";
  return key;
}

void Logger::LogEvent(liveapi::EventType kind, std::string_view event_type, const Map* data) {
  std::lock_guard lk(mu_);
  // One record: its members in key order, the data with secrets redacted. It is
  // written into the same buffer every time.
  base::JsonWriter w({}, std::move(line_));
  w.BeginObject().Key("data");
  if (data) {
    w.BeginObject();
    for (const auto& [k, v] : *data) {
      w.Key(k);
      if (SecretKey(k))
        w.String("[REDACTED]");
      else
        WriteRedacted(w, v);
    }
    w.EndObject();
  } else {
    w.BeginObject().EndObject();
  }
  w.Key("event_type").String(event_type);
  w.Key("timestamp").String(stamps_->Format(base::Now()));
  w.EndObject();
  line_ = w.Release();
  line_.push_back('\n');
  const std::string& line = line_;

  if (kind == liveapi::EventType::MatchSetup) {
    static const Map kEmpty;
    const Map& d = data ? *data : kEmpty;
    if (!file_ || KeyFor(d) != key_) {
      if (auto st = OpenLocked(d); !st) {
        logger_->Error("failed to open raw match log", {{"error", st.error()}});
        prematch_.push_back(line);
        if (prematch_.size() > kMaxPrematch)
          prematch_.erase(prematch_.begin(), prematch_.end() - kMaxPrematch);
        return;
      }
      for (const auto& pending : prematch_) {
        if (auto st = WriteLocked(pending); !st) {
          logger_->Error("failed to flush prematch raw event", {{"error", st.error()}});
          break;
        }
      }
      prematch_.clear();
    }
  }

  if (file_) {
    if (auto st = WriteLocked(line); !st)
      logger_->Error("failed to write raw match event", {{"error", st.error()}});
    return;
  }
  if (kind == liveapi::EventType::MatchStateEnd) {
    prematch_.clear();
    return;
  }
  prematch_.push_back(line);
  if (prematch_.size() > kMaxPrematch)
    prematch_.erase(prematch_.begin(), prematch_.end() - kMaxPrematch);
}

base::Status Logger::OpenLocked(const Map& data) {
  CloseLocked();
  EnforceRetentionLocked();
  MatchKey key = KeyFor(data);
  base::TimePoint now = base::Now();
  std::string name = fmt::format("match_{}_{}_{}.jsonl",
                                 base::FormatTime(now, "%Y%m%d_%H%M%S", base::Zone::Local) + "_000000",
                                 FileMapPart(key.map_name), UnixNanos(now));
  fs::path path = dir_ / name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path, errno));
  FILE* f = ::fdopen(fd, "w");
  if (!f) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("open", path, err));
  }
  std::setvbuf(f, nullptr, _IOFBF, 4096);
  file_ = f;
  key_ = std::move(key);
  return {};
}

base::Status Logger::WriteLocked(const std::string& line) {
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
    int err = errno;
    std::clearerr(file_);
    return base::Fail(base::Errorf("write raw match event: {}", std::strerror(err)));
  }
  return {};
}

void Logger::CloseLocked() {
  if (file_) {
    std::fflush(file_);
    std::fclose(file_);
  }
  file_ = nullptr;
  key_ = MatchKey{};
}

bool Logger::Finalize(int64_t start_timestamp, std::string_view server_id,
                      std::string_view map_name) {
  std::lock_guard lk(mu_);
  if (file_) {
    MatchKey key{std::to_string(start_timestamp), std::string(server_id),
                 base::TrimSpace(map_name).empty() ? std::string("unknown") : std::string(map_name)};
    if (key != key_) return false;
    CloseLocked();
  }
  prematch_.clear();
  return true;
}

void Logger::Close() {
  std::lock_guard lk(mu_);
  CloseLocked();
  prematch_.clear();
}

void Logger::EnforceRetentionLocked() {
  struct Candidate {
    fs::path path;
    std::chrono::nanoseconds when;  // since the Unix epoch
    int64_t size;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!name.starts_with("match_") || !name.ends_with(".jsonl")) continue;
    struct stat st {};
    // lstat: symbolic links and folders are never candidates.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto when = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    candidates.push_back({it->path(), when, static_cast<int64_t>(st.st_size)});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.when > b.when; });
  auto cutoff = base::Now().time_since_epoch() - std::chrono::seconds(kMaxAgeSeconds);
  int64_t total = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    total += c.size;
    bool remove = i >= kMaxFiles || c.when < cutoff || (i > 0 && total > kMaxTotalBytes);
    if (remove) fs::remove(c.path, ec);  // a failed removal is ignored
  }
}

}  // namespace velmora::rawlog
