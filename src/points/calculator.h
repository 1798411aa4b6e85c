// Calculator: the holder of the global point settings and of "point_settings.json".
//
// It keeps the global Settings in memory and in the file, which it alone reads and
// writes. Creation repairs a file that cannot be used: the file is moved aside (never
// over an existing file), its usable part or the defaults are written in its place, and
// what happened is kept for start-up to log (Recovery).
//
// Thread safety: any thread may call any method. Settings and Recovery take the read
// lock; Reload, Update and Reset take the write lock and hold it across the file write,
// so the file and the settings in use always change together. Copies handed out are
// deep; callers may change them freely.
#pragma once

#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "points/settings.h"

namespace velmora::points {

// What creation did to an unusable settings file; empty when nothing was done.
struct SettingsRecovery {
  std::vector<std::string> RemovedFields;  // dotted paths removed (byte order)
  bool ResetToDefaults = false;            // the defaults took the file's place
  std::string Reason;                      // the message that made the file unusable
  std::string OriginalPath;                // where the unusable file was moved
};

// The failure kind of a file whose bytes were read but do not hold a valid document.
inline const base::ErrorKind ErrSettingsFile{"point settings file is not valid"};

class Calculator {
 public:
  // Loads (creating or repairing) the settings file at path.
  static base::Result<std::unique_ptr<Calculator>> NewCalculator(std::filesystem::path path);

  Calculator(const Calculator&) = delete;
  Calculator& operator=(const Calculator&) = delete;

  // A deep copy of the settings in use.
  points::Settings Settings() const;
  // Merges a full or partial document over the settings in use, writes the file and
  // only then uses the result. On any error nothing changes.
  base::Status Update(const base::Value& patch);
  // Writes the default document and uses it; on a write error nothing changes.
  base::Status Reset();
  // Reads the file again. A missing file brings the defaults back (and writes them);
  // any other failure leaves the settings in use unchanged.
  base::Status Reload();
  // A copy of what creation repaired.
  SettingsRecovery Recovery() const;
  const std::filesystem::path& Path() const { return path_; }

  // Writes the canonical indented form of s (no final line feed) atomically to path.
  static base::Status writeSettings(const std::filesystem::path& path, const points::Settings& s);

 private:
  explicit Calculator(std::filesystem::path path);
  // Reload's body; on a decode failure *badBytes receives the file's bytes.
  base::Status reloadLocked(std::string* badBytes);
  base::Status recoverFile(const base::Error& loadError, const std::string& bytes);

  mutable std::shared_mutex mu_;  // guards data_ and recovery_; writers hold it across file writes
  const std::filesystem::path path_;
  points::Settings data_;
  SettingsRecovery recovery_;
};

}  // namespace velmora::points
