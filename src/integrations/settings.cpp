/*
 * Holds the settings documents of the integrations in memory behind a reader-writer lock and
 * stores them through securestore. Readers get copies, with secrets masked on request. A writer
 * prepares a new document, saves it, and only then puts it in place and raises the revision, so a
 * failed save leaves the values and the revision untouched. A failed first load blocks saving
 * until reload succeeds. The defaults functions supply the documents that a store starts from.
 */
#include "integrations/settings.h"

#include "base/strings.h"
#include "externalapi/baseurl.h"
#include "base/convert.h"
#include "base/files.h"
#include "securestore/securestore.h"

namespace velmora::integrations {

namespace fs = std::filesystem;
using base::Error;
using base::List;
using base::Map;
using base::Value;
using base::cloneMap;
using base::textOrEmpty;

namespace {

Map TriggerDefaults() {
  return Map{{"enabled", false},      {"play_type", "file"},      {"filename", ""},
             {"template_id", ""},     {"loop", false},            {"stop_before_play", true},
             {"use_intro", true},     {"delay_seconds", 0}};
}

}  // namespace

// ---- Settings stores --------------------------------------------------------

Map customManagementDefaults() {
  return Map{{"api_base_url", ""}, {"api_key", ""}, {"last_selected_custom", ""}, {"custom_audio_profiles", Map{}}};
}

// The document and its four fixed triggers all start disabled, and the two lists start empty.
Map audioTriggerDefaults() {
  return Map{{"enabled", false},
             {"api_base_url", ""},
             {"api_key", ""},
             {"delay_seconds", 3},
             {"match_start_trigger", TriggerDefaults()},
             {"match_end_trigger", TriggerDefaults()},
             {"rematch_trigger", TriggerDefaults()},
             {"custom_end_trigger", TriggerDefaults()},
             {"triggers", List{}},
             {"scheduled_plays", List{}}};
}

Map matchReportDefaults() {
  return Map{{"enabled", false},     {"api_base_url", ""},         {"api_key", ""},
             {"delay_seconds", 3},   {"retry_count", 2},           {"retry_delay_seconds", 5},
             {"include_points", true}, {"league_id", ""}};
}

Map discordDefaults() {
  return Map{{"bot_token", ""},
             {"channels", Map{{"lobby_code", ""},
                              {"tournament_standings", ""},
                              {"match_results", ""},
                              {"ai_analysis", ""},
                              {"autostart", ""}}},
             {"channels_cache", List{}},
             {"discord_auto_send", false}};
}

void deepMergeSettings(Map& target, const Map& patch) { securestore::MergeInto(target, patch); }

// The object is usable whether or not the file can be read. On failure it serves the defaults and
// keeps the error, which writableLocked turns into a refusal, so the defaults cannot overwrite a
// file that may still hold good data.
IntegrationSettings::IntegrationSettings(base::LoggerPtr logger, fs::path path, Map defaults, bool external,
                                         std::vector<std::string> secrets)
    : logger_(logger ? std::move(logger) : base::Logger::Discard()),
      path_(std::move(path)),
      secrets_(std::move(secrets)),
      external_(external) {
  auto loaded = securestore::LoadRecovering(path_, defaults, secrets_);
  if (!loaded) {
    logger_->Error("could not read settings; saving them is disabled until the file can be read",
                   {{"path", path_.string()}, {"error", loaded.error()}});
    data_ = cloneMap(defaults);
    load_err_ = loaded.error();
    return;
  }
  securestore::LogRecovered(logger_, path_, loaded->cleared, loaded->moved_to);
  data_ = std::move(loaded->settings);
  // Sanitize cleans data_ in place and tells whether it had to, so the file is rewritten just when
  // something changed.
  if (external_ && externalapi::Sanitize(data_)) {
    // The cleaned values are used either way; a failed save only means the file
    // still holds the old ones until the next save.
    (void)securestore::Save(path_, data_, secrets_);
  }
}

std::unique_ptr<IntegrationSettings> newIntegrationSettings(base::LoggerPtr logger, fs::path path, Map defaults,
                                                            bool external, std::vector<std::string> secrets) {
  return std::make_unique<IntegrationSettings>(std::move(logger), std::move(path), std::move(defaults), external,
                                               std::move(secrets));
}

Map IntegrationSettings::snapshot(bool mask) const { return snapshotWithRevision(mask).first; }

// Works on a copy and on the constant list of secret names, so it needs no lock. A stored "abc"
// under api_key becomes "***" with api_key_set true; an empty or absent one becomes "" with
// api_key_set false, so both fields are present either way.
Map IntegrationSettings::maskSecrets(Map out) const {
  for (const auto& k : secrets_) {
    auto it = out.find(k);
    bool set = it != out.end() && !textOrEmpty(it->second).empty();
    out.insert_or_assign(k + "_set", Value(set));
    out.insert_or_assign(k, Value(set ? "***" : ""));
  }
  return out;
}

std::string IntegrationSettings::fieldText(std::string_view key) const {
  std::shared_lock lk(mu_);
  auto it = data_.find(key);
  return it == data_.end() ? std::string() : textOrEmpty(it->second);
}

// The caller must hold mu_, because reload can clear load_err_.
base::Status IntegrationSettings::writableLocked() const {
  if (!load_err_) return {};
  return base::Fail(Error::WrapText(
      fmt::format("設定ファイル {} を読み込めないため、上書きを防ぐために保存を中止しました: {}",
                  path_.filename().string(), load_err_->Text()),
      *load_err_));
}

// The exclusive lock is held from reading data_ to the end of the save, so two updates at once
// cannot lose each other's changes.
base::Status IntegrationSettings::update(const Map& patch) {
  std::unique_lock lk(mu_);
  if (auto st = writableLocked(); !st) return st;
  Map copy = patch;
  if (external_) {
    // The patch is checked against the current document before anything is merged; a refusal
    // rejects the whole patch.
    auto prepared = externalapi::PrepareUpdate(data_, copy);
    if (!prepared) return base::Fail(prepared.error());
    copy = std::move(*prepared);
  }
  for (const auto& k : secrets_) {
    auto it = copy.find(k);
    // A client that sends back a masked snapshot returns "***" for secrets it did not touch.
    // Dropping the key makes the merge keep the stored value. An empty text is not dropped, so it
    // overwrites the secret.
    if (it != copy.end() && it->second.IsText() && base::TrimSpace(it->second.AsText()) == "***") copy.erase(it);
  }
  // Merging into a copy keeps data_ intact if the save fails.
  Map merged = data_;
  deepMergeSettings(merged, copy);
  if (auto st = securestore::Save(path_, merged, secrets_); !st) return st;
  data_ = std::move(merged);
  ++revision_;
  return {};
}

base::Status IntegrationSettings::replace(const Map& values) {
  std::unique_lock lk(mu_);
  return replaceLocked(values);
}

// The caller must hold mu_ exclusively. The lock is not taken here because replaceIfUnchanged
// already holds it, and a shared_mutex must not be locked twice by one thread.
base::Status IntegrationSettings::replaceLocked(const Map& values) {
  if (auto st = writableLocked(); !st) return st;
  Map copy = values;
  // Here a document that needs cleaning is refused, not corrected. Unlike in update, a "***" is
  // not filtered out, so values should come from a plain snapshot.
  if (external_ && externalapi::Sanitize(copy)) return base::Fail("unsafe external API settings");
  if (auto st = securestore::Save(path_, copy, secrets_); !st) return st;
  data_ = std::move(copy);
  ++revision_;
  return {};
}

uint64_t IntegrationSettings::revision() const {
  std::shared_lock lk(mu_);
  return revision_;
}

std::pair<Map, uint64_t> IntegrationSettings::snapshotWithRevision(bool mask) const {
  // One lock for both, so the copy is exactly the document of that revision.
  std::shared_lock lk(mu_);
  uint64_t rev = revision_;
  Map plain = cloneMap(data_);
  // The copy is complete, so masking can run without holding up writers.
  lk.unlock();
  if (!mask) return {std::move(plain), rev};
  return {maskSecrets(std::move(plain)), rev};
}

// Comparison and replacement happen under one lock, so no other change can slip in between. If a
// caller read revision 4 and an update has since made it 5, the call fails and saves nothing.
base::Result<uint64_t> IntegrationSettings::replaceIfUnchanged(uint64_t revision, const Map& values) {
  std::unique_lock lk(mu_);
  if (revision_ != revision) return base::Fail(Error(ErrSettingsChanged));
  if (auto st = replaceLocked(values); !st) return std::unexpected(st.error());
  return revision_;
}

base::Status IntegrationSettings::reload() {
  std::unique_lock lk(mu_);
  // A failed load returns before anything is assigned: the values, the revision and an earlier
  // load error all stay.
  auto loaded = securestore::Load(path_, data_, secrets_);
  if (!loaded) return base::Fail(loaded.error());
  if (external_ && externalapi::Sanitize(*loaded)) (void)securestore::Save(path_, *loaded, secrets_);
  data_ = std::move(*loaded);
  // The revision rises even if the file held the same values, so a replaceIfUnchanged based on an
  // earlier read is refused after a reload.
  ++revision_;
  // This lifts the block on saving that a failed first load had set.
  load_err_.reset();
  return {};
}

}  // namespace velmora::integrations
