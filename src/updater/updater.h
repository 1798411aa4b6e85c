// Update download and verification: a newer Velmora is installed by downloading the
// installer a release record of the update service names, checking the record and the
// file by identity, version order, SHA-256 digest and Ed25519 signature, and starting
// the installer only after the program has shut down.
//
// The functions keep no state between calls and may be called from any thread. The
// release signing key and the update service's address are settings (Settings below):
// without a valid key no release passes, without an address nothing is fetched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"

namespace velmora::updater {

// The kind of every failure of RequireNewer, VerifyDigest and VerifyFile. Its text is a
// Japanese message for the operator; the install route answers it with
// "manual_update_required".
inline const base::ErrorKind ErrSignature{"update signature error"};
base::Error SignatureError(std::string message);

// The largest installer that is reused or downloaded (512 MiB).
inline constexpr int64_t kMaxInstallerBytes = 512ll << 20;

// Where the update service lives and which key signs its releases. Neither has a
// built-in value: both come from the build (CMake cache variables
// VELMORA_UPDATE_SERVICE_URL and VELMORA_UPDATE_SIGNING_KEY) and can be overridden by
// the environment variables HOLLOWFALL_UPDATE_SERVICE_URL and
// HOLLOWFALL_UPDATE_SIGNING_KEY. Read anew at every call.
struct Settings {
  std::string ServiceURL;  // base address, without a trailing "/"
  std::string SigningKey;  // Ed25519 public key, 32 bytes in standard Base64
};
Settings CurrentSettings();

// "^[0-9]+(?:\.[0-9]+){1,3}$": 2.0, 2.0.19 and 1.2.3.4, not v2.0, 2 or 2.0.0.0.1.
bool validVersion(std::string_view version);

// Exactly 64 characters of "0"-"9" and "a"-"f".
bool validDigest(std::string_view digest);
// The release's trimmed version once its app id, channel and version form are right.
base::Result<std::string> identity(const base::Map& release);
// -1, 0 or 1 over the first four dot-separated numbers (a missing or unreadable part
// counts as 0): 2.0 equals 2.0.0, 2.0.19.1 is higher than 2.0.19.
int compareVersions(std::string_view a, std::string_view b);
// The release must be newer than the running program (appconfig::Current).
base::Status RequireNewer(const base::Map& release);
// The five lines that a release signature covers.
base::Result<std::string> signatureMessage(std::string_view digest, const base::Map& release);
// Strict standard Base64 of exactly `length` bytes; label names the value in the
// message ("<label>の形式が不正です。" or "<label>の長さが不正です。").
base::Result<std::string> decodeExact(std::string_view text, size_t length, std::string_view label);
// The digest and the release's Ed25519 signature under the release signing key.
base::Status VerifyDigest(std::string_view digest, const base::Map& release);
// The file's lower-case hexadecimal SHA-256 once the release is newer and the file's
// digest and signature match it.
base::Result<std::string> VerifyFile(const std::filesystem::path& path, const base::Map& release);

// Same scheme (ignoring case), host (ignoring case) and port, a missing port counting
// as 443 for https and 80 otherwise.
bool sameOrigin(std::string_view a, std::string_view b);
// The published file name reduced to a safe installer name ending in ".exe".
std::string safeFilename(std::string_view name, std::string_view fallback);

using Headers = std::vector<std::pair<std::string, std::string>>;

// Downloads (or reuses) the release's installer into folder and verifies it. The
// address must be https and of the update service's origin, and the release's
// signature must check before anything is fetched. Gives {"path", "sha256", "size"}.
// Ending ctx cancels the download; a failure leaves no temporary file behind.
base::Result<base::Map> Download(const base::Context& ctx, const base::Map& release,
                                 const std::filesystem::path& folder, const Headers& headers);

// Removes installers of this version or older and unfinished downloads older than a
// day; gives the number of files removed. A missing folder removes nothing.
base::Result<int> CleanDownloads(const std::filesystem::path& folder);

// The client of the update service.
class ServiceClient {
 public:
  // POST {"app_name": "Velmora", "current_version": ...} to
  // "/api/client-updates/latest"; the reply map, or an error whose text is shown to
  // the operator (no address configured, unreachable, not a JSON object, ...).
  static base::Result<base::Map> CheckForUpdate(const base::Context& ctx);
  // Extra headers of the installer request.
  static Headers UpdateHeaders();
};

}  // namespace velmora::updater
