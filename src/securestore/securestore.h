// Protected settings files: JSON objects whose secret top-level fields (API keys, the
// Discord bot token, the collaboration key) are stored sealed for the current user.
//
// On disk a secret is the empty text or "dpapi:v1:" followed by the padded standard
// Base64 of the sealed blob; a secret typed into the file by hand in plain text is
// sealed at the next load. Files are written with two-space indentation, sorted keys
// and a final line feed, atomically and with mode 0600.
//
// The functions keep no state and may run on any thread; a caller that shares one
// file between threads serialises its loads and saves itself. The caller's maps are
// never changed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/value.h"

namespace velmora::securestore {

inline constexpr std::string_view kProtectedPrefix = "dpapi:v1:";

// Seals one secret: "" stays "", a text already carrying the prefix is returned as it
// is, anything else becomes the prefix and the Base64 of the sealed bytes.
base::Result<std::string> Protect(std::string_view text);

struct Unprotected {
  std::string text;
  bool plain = false;  // the stored text was not protected
};
// Opens one stored secret. A text without the prefix is returned marked plain.
base::Result<Unprotected> Unprotect(std::string_view stored);

// Reads the file merged over the defaults, secrets opened. A missing file is written
// with the defaults; plain secrets are sealed and the file rewritten. Repairs nothing:
// a broken file or a secret that does not open is an error.
base::Result<base::Map> Load(const std::filesystem::path& path, const base::Map& defaults,
                             const std::vector<std::string>& secrets);

struct Recovered {
  base::Map settings;
  std::vector<std::string> cleared;  // secrets that did not open and were emptied
  std::filesystem::path moved_to;    // where a corrupt file was set aside, or empty
};
// Like Load, but a file that is not a JSON object is renamed to
// "<path>.corrupt-YYYYMMDD-HHMMSS" and the defaults used, and a secret that does not
// open is emptied and reported. Fails only when the file cannot be read, set aside or
// the repaired file cannot be written.
base::Result<Recovered> LoadRecovering(const std::filesystem::path& path, const base::Map& defaults,
                                       const std::vector<std::string>& secrets);

// Logs what LoadRecovering repaired (the cleared secret names and where a corrupt
// file was set aside), never a secret itself.
void LogRecovered(const base::LoggerPtr& logger, const std::filesystem::path& path,
                  const std::vector<std::string>& cleared, const std::filesystem::path& moved_to);

// Writes the settings with every named secret protected. Nothing is written when a
// secret cannot be protected; a failed write leaves the previous file untouched.
base::Status Save(const std::filesystem::path& path, const base::Map& settings,
                  const std::vector<std::string>& secrets);

// The merge rule of the loads: objects on both sides merge key by key, recursively;
// any other value of `from` replaces the one in `into`.
void MergeInto(base::Map& into, const base::Map& from);

}  // namespace velmora::securestore
