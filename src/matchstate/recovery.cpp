/*
 * Keeps one match snapshot on disk as a size-limited JSON file and decides what becomes of a file
 * that cannot be used. Save builds the whole text and replaces the file in one step; Load takes it
 * back through a chain of checks, and a file that fails one is renamed aside and reported as an
 * error, while a missing file is an empty success. Clear with a uuid and QuarantineMatch go
 * through Load to learn whose match the file holds, so they can quarantine a damaged file too. The
 * object itself holds just the path: the file is the state its calls share.
 */
#include "matchstate/recovery.h"

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"

namespace velmora::matchstate {

namespace fs = std::filesystem;

// Runs before DecodeSnapshot so that the error can name the entry that is null. Members of the
// wrong type pass here and are left to the decoder.
base::Status validateRecoveredSnapshot(const base::Value& snapshot) {
  const base::Value* players = snapshot.Find("players");
  if (!players || !players->IsMap()) return {};
  // A pass of its own, so the second loop looks inside players that are known not to be null. With
  // player "a" holding a null weapon and player "b" null, the report is about "b".
  for (const auto& [hash, p] : players->AsMap())
    if (p.IsNull()) return base::Fail(fmt::format("player {} is null", base::Quote(hash)));
  for (const auto& [hash, p] : players->AsMap()) {
    if (const base::Value* ws = p.Find("weapons"); ws && ws->IsMap())
      for (const auto& [name, w] : ws->AsMap())
        if (w.IsNull())
          return base::Fail(fmt::format("player {} weapon {} is null", base::Quote(hash),
                                        base::Quote(name)));
    if (const base::Value* rs = p.Find("rings"); rs && rs->IsMap())
      for (const auto& [stage, r] : rs->AsMap())
        if (r.IsNull())
          return base::Fail(
              fmt::format("player {} ring stage {} is null", base::Quote(hash), stage));
  }
  return {};
}

base::Status RecoveryStore::Save(const Snapshot* s, Written* written) const {
  if (path_.empty() || s == nullptr) return {};
  std::string out;
  out.reserve(4096);
  out += "{\"version\":1,\"saved_at\":";
  out += base::JSONString(
      base::FormatRFC3339(base::Now(), base::Zone::UTC, base::Fraction::NanosTrimmed));
  out += ",\"snapshot\":";
  out += EncodeSnapshotJSON(*s);
  out += "}";
  // Checked before the old file is touched, as Load would quarantine a larger file. Exactly
  // 67108864 bytes still passes, here and in Load.
  if (int64_t(out.size()) > kRecoveryMaxBytes)
    return base::Fail("recovery snapshot exceeds size limit");
  // A bare file name has an empty parent path, which stands for the current folder.
  if (auto st = base::EnsureDir(path_.parent_path().empty() ? fs::path(".") : path_.parent_path());
      !st)
    return st;
  if (auto st = base::WriteFileAtomic(path_, out, 0600); !st) return st;
  // Set after the write has succeeded. After a failed Save a fresh Written still has size 0, which
  // sends the two-argument Clear down the plain path.
  if (written) *written = Written{out.size(), std::hash<std::string_view>{}(out)};
  return {};
}

std::pair<std::string, base::Error> RecoveryStore::quarantine(const std::string& reason) const {
  // One "_" per character that is not an ASCII letter, digit, "-" or "_" (an invalid
  // byte counts as one character).
  std::string perChar;
  // The loop has no step of its own: DecodeRune moves i past the character it reads. A two-byte
  // "é" therefore gives one "_", not two.
  for (size_t i = 0; i < reason.size();) {
    uint32_t c = base::DecodeRune(reason, i);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    perChar += ok ? char(c) : '_';
  }
  // The fraction of a second keeps two quarantines close together from getting the same name; a
  // POSIX rename would replace the earlier file.
  std::string stamp = base::FormatTime(base::Now(), "%Y%m%dT%H%M%S.%N", base::Zone::UTC);
  std::string target = fmt::format("{}.{}.{}.quarantine", path_.string(), stamp, perChar);
  std::error_code ec;
  fs::rename(path_, target, ec);
  // The empty path tells QuarantineMatch that the file was not moved.
  if (ec)
    return {"", base::Errorf("recovery snapshot quarantine failed: rename {} {}: {}",
                             path_.string(), target, ec.message())};
  return {target, base::Errorf("recovery snapshot quarantined as {}",
                               fs::path(target).filename().string())};
}

base::Result<std::optional<Snapshot>> RecoveryStore::Load() const {
  if (path_.empty()) return std::optional<Snapshot>{};
  std::error_code ec;
  if (fs::status(path_, ec).type() == fs::file_type::not_found) return std::optional<Snapshot>{};
  // A FIFO or a device in the file's place is an open error: it is neither waited
  // for nor moved aside.
  auto read = base::ReadFile(path_, static_cast<size_t>(kRecoveryMaxBytes) + 1);
  if (!read) {
    // The file may have gone between the check above and the read. That counts as having no file.
    if (fs::status(path_, ec).type() == fs::file_type::not_found) return std::optional<Snapshot>{};
    return base::Fail(read.error());
  }
  std::string data = std::move(*read);
  // The read stops one byte past the limit, which is enough to recognise an oversized file without
  // taking in the rest.
  if (int64_t(data.size()) > kRecoveryMaxBytes) return base::Fail(quarantine("oversized").second);

  auto parsed = base::ParseJSON(data, base::NumberMode::Int64OrDouble);
  // Each call renames the file, so it is made once, in the return statement.
  auto corrupt = [&]() { return base::Fail(quarantine("corrupt").second); };
  if (!parsed || !parsed->IsMap()) return corrupt();
  const base::Value* version = parsed->Find("version");
  if (!version || !version->IsInt() || version->AsInt() != 1) return corrupt();
  const base::Value* snap = parsed->Find("snapshot");
  if (!snap || !snap->IsMap()) return corrupt();
  const base::Value* uuid = snap->Find("match_uuid");
  auto [matchID, idOK] = intValue(snap->Find("match_id"));
  if (!uuid || !uuid->IsText() || uuid->AsText().empty() || !idOK || matchID == 0)
    return corrupt();
  if (auto st = validateRecoveredSnapshot(*snap); !st) {
    auto [path, qerr] = quarantine("corrupt");
    // The text gains the detail, such as which player is null, and the quarantine error stays
    // inside as the cause.
    return base::Fail(base::Error::WrapText(fmt::format("{}: {}", qerr.Text(), st.error().Text()),
                                            qerr));
  }
  auto decoded = DecodeSnapshot(*snap);
  if (!decoded || decoded->MatchUUID.empty() || decoded->MatchID == 0) return corrupt();
  // Maps of a decoded snapshot are never absent in this representation; the sample
  // times are never stored.
  decoded->LastPositionAt.clear();
  return std::optional<Snapshot>(std::move(*decoded));
}

base::Status RecoveryStore::Clear(const std::string& matchUUID) const {
  if (path_.empty()) return {};
  if (!matchUUID.empty()) {
    // Without a uuid the file is removed unread. With one, a file that cannot be loaded is not
    // removed: Load's error is returned. When there is no file, the remove below finds nothing and
    // that is success.
    auto loaded = Load();
    if (!loaded) return base::Fail(loaded.error());
    if (*loaded && (*loaded)->MatchUUID != matchUUID)
      return base::Fail("refusing to clear a different recovery snapshot");
  }
  std::error_code ec;
  fs::remove(path_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return base::Fail(base::Errorf("remove {}: {}", path_.string(), ec.message()));
  return {};
}

// Compares the size first, as that needs no read, then the hash of the bytes. std::hash promises
// equal results only within one run of the program, so a Written must not outlive the process.
base::Status RecoveryStore::Clear(const std::string& matchUUID, const Written& written) const {
  if (path_.empty() || matchUUID.empty() || written.size == 0) return Clear(matchUUID);
  std::error_code ec;
  auto size = fs::file_size(path_, ec);
  if (ec || size != written.size) return Clear(matchUUID);
  // Asks for one byte more than was written, so a file that has grown since the size check shows a
  // different length.
  auto read = base::ReadFile(path_, written.size + 1);
  if (!read || read->size() != written.size || std::hash<std::string_view>{}(*read) != written.hash)
    return Clear(matchUUID);
  read->clear();
  read->shrink_to_fit();
  fs::remove(path_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return base::Fail(base::Errorf("remove {}: {}", path_.string(), ec.message()));
  return {};
}

base::Result<std::string> RecoveryStore::QuarantineMatch(const std::string& matchUUID,
                                                         const std::string& reason) const {
  if (path_.empty()) return std::string();
  auto loaded = Load();
  if (!loaded) return base::Fail(loaded.error());
  if (*loaded && (*loaded)->MatchUUID == matchUUID) {
    auto [path, err] = quarantine(reason);
    // quarantine returns an error even when the rename worked, so the path decides whether the
    // move succeeded.
    if (path.empty()) return base::Fail(err);
    return path;
  }
  return std::string();
}

}  // namespace velmora::matchstate
