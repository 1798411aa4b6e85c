// RecoveryStore: the recovery file "pending_match.json" that keeps the match in
// progress on disk, so that the next start can save it after a crash.
//
// The file is one JSON object {"version": 1, "saved_at": …, "snapshot": {…}}, written
// atomically (temporary file, flush, rename). A file that cannot be used is renamed in
// place to "<path>.<UTC stamp>.<reason>.quarantine" and never touched again.
//
// Threading: no lock of its own; the recorder never runs two operations at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/value.h"
#include "matchstate/snapshot.h"

namespace velmora::matchstate {

inline constexpr int64_t kRecoveryMaxBytes = 64 * 1024 * 1024;

class RecoveryStore {
 public:
  // An empty path switches the store off (saves, clears and quarantines succeed and
  // do nothing; loading finds nothing).
  explicit RecoveryStore(std::filesystem::path path = {}) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  // What a Save wrote: its size and a hash of its bytes.
  struct Written {
    size_t size = 0;
    size_t hash = 0;
  };

  // Writes the snapshot (nothing when s is null); when written is given, it is set
  // to what was written (left alone when nothing was).
  base::Status Save(const Snapshot* s, Written* written = nullptr) const;
  // The stored snapshot, nullopt when there is no file. A damaged file is
  // quarantined and the error names where it went.
  base::Result<std::optional<Snapshot>> Load() const;
  // Removes the file; with a non-empty uuid only when it holds that match.
  base::Status Clear(const std::string& matchUUID) const;
  // The same, for a caller whose own Save of that match wrote the file last: when the
  // file still holds exactly those bytes it holds that match, and it is removed
  // without decoding it again (a whole match decoded only to read its id would cost
  // the program many times the file's size in memory). Otherwise as Clear.
  base::Status Clear(const std::string& matchUUID, const Written& written) const;
  // Quarantines the file when it holds the given match; the new path, or empty.
  base::Result<std::string> QuarantineMatch(const std::string& matchUUID,
                                            const std::string& reason) const;

 private:
  // Renames the file aside. On success returns the new path together with the
  // error "recovery snapshot quarantined as <name>": a quarantine always reports
  // itself as an error.
  std::pair<std::string, base::Error> quarantine(const std::string& reason) const;

  std::filesystem::path path_;
};

// The null-entry checks of a stored snapshot (the parsed "snapshot" object).
base::Status validateRecoveredSnapshot(const base::Value& snapshot);

}  // namespace velmora::matchstate
