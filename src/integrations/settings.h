// IntegrationSettings: one protected JSON settings file of an integration, held in
// memory.
//
// It loads the file with recovery, hands out deep copies with secrets masked or
// plain, merges patches, replaces the whole document and reloads the file; it
// refuses every save while its file was unreadable at load. Stores of outside
// services carry the external-API flag, which applies the base-URL rules on every
// way data enters.
//
// Threading: every method may be called from any thread; each store has its own
// reader-writer lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/value.h"

namespace velmora::integrations {

// A compare-and-replace found the document changed by another writer.
inline const base::ErrorKind ErrSettingsChanged{"settings changed since they were read"};

class IntegrationSettings {
 public:
  IntegrationSettings(base::LoggerPtr logger, std::filesystem::path path, base::Map defaults, bool external,
                      std::vector<std::string> secrets);
  IntegrationSettings(const IntegrationSettings&) = delete;
  IntegrationSettings& operator=(const IntegrationSettings&) = delete;

  // A deep copy. With mask every secret K reads "***" when set (else "") and a
  // boolean "K_set" is added; without mask secrets are in plain text.
  base::Map snapshot(bool mask) const;
  // One top-level field as trimmed text ("" when absent or null; secrets in plain
  // text), without copying the rest: for hot paths that only ask whether a value
  // is set.
  std::string fieldText(std::string_view key) const;
  // Merges the patch and saves; the values change only when the save succeeded.
  // A secret given as "***" keeps the stored one.
  base::Status update(const base::Map& patch);
  // Saves a whole new document and uses it. With the external-API flag the base URL
  // must already be in normal form ("unsafe external API settings" otherwise).
  base::Status replace(const base::Map& values);
  // Reads the file again over the current values; a success allows saving again.
  base::Status reload();

  // The revision of the document: it grows with every change that is kept (update,
  // replace, reload), so a writer that read the document can tell whether another
  // change came in since.
  uint64_t revision() const;
  // snapshot together with the revision it shows.
  std::pair<base::Map, uint64_t> snapshotWithRevision(bool mask) const;
  // replace, but only while the document is still at the revision the caller read;
  // otherwise nothing is saved and the error is of kind ErrSettingsChanged. Gives the
  // new revision.
  base::Result<uint64_t> replaceIfUnchanged(uint64_t revision, const base::Map& values);

  const std::filesystem::path& path() const { return path_; }

 private:
  base::Status writableLocked() const;
  base::Status replaceLocked(const base::Map& values);
  // The secrets of a plain copy shown as "***" (or "") with their "_set" flags.
  base::Map maskSecrets(base::Map plain) const;

  base::LoggerPtr logger_;
  const std::filesystem::path path_;
  const std::vector<std::string> secrets_;
  const bool external_;
  mutable std::shared_mutex mu_;
  base::Map data_;
  uint64_t revision_ = 1;
  std::optional<base::Error> load_err_;
};

// Loads the store (never fails: an unreadable file leaves the defaults, saves refused).
std::unique_ptr<IntegrationSettings> newIntegrationSettings(base::LoggerPtr logger, std::filesystem::path path,
                                                            base::Map defaults, bool external,
                                                            std::vector<std::string> secrets);
// Objects on both sides merge key by key; any other value replaces the stored one.
void deepMergeSettings(base::Map& target, const base::Map& patch);

// Defaults of the four integration settings files.
base::Map customManagementDefaults();
base::Map audioTriggerDefaults();
base::Map matchReportDefaults();
base::Map discordDefaults();

}  // namespace velmora::integrations
