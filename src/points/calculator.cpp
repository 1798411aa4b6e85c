/*
 * Keeps one settings document in step between memory and disk. Creation loads the file through
 * reloadLocked, and a decode failure leads on to recoverFile, which moves the file aside and
 * writes a usable document. Update and Reset build the new document apart from data_, write it and
 * assign it last, so a failed write leaves the old one in use. reloadLocked and recoverFile take
 * no lock themselves: their callers hold mu_ exclusively.
 */
#include "points/calculator.h"

#include <mutex>

#include "base/files.h"
#include "base/json.h"

namespace velmora::points {

namespace fs = std::filesystem;

Calculator::Calculator(fs::path path) : path_(std::move(path)) {}

base::Result<std::unique_ptr<Calculator>> Calculator::NewCalculator(fs::path path) {
  std::unique_ptr<Calculator> c(new Calculator(std::move(path)));
  std::unique_lock lock(c->mu_);
  std::string bytes;
  auto st = c->reloadLocked(&bytes);
  if (st) return c;
  // Only a decode failure gets this kind and fills bytes. Read, folder and write errors end
  // creation here, since recoverFile would have no text to repair.
  if (!st.error().Is(ErrSettingsFile)) return base::Fail(st.error());
  if (auto rep = c->recoverFile(st.error(), bytes); !rep)
    return base::Fail(base::Error::WrapText(
        fmt::format("{} (the settings file could not be moved aside: {})", st.error().Text(), rep.error().Text()),
        st.error()));
  return c;
}

base::Status Calculator::writeSettings(const fs::path& path, const points::Settings& s) {
  if (path.has_parent_path())
    if (auto st = base::EnsureDir(path.parent_path()); !st) return st;
  return base::WriteFileAtomic(path, EncodeSettings(s, {.indent = true, .final_newline = false}), 0600);
}

base::Status Calculator::reloadLocked(std::string* badBytes) {
  std::error_code ec;
  // The defaults are written only on a definite not_found. Another status failure, such as denied
  // permission, gives a different type and falls through to ReadFile, so an existing file is not
  // replaced.
  if (fs::status(path_, ec).type() == fs::file_type::not_found) {
    data_ = DefaultSettings();
    return writeSettings(path_, data_);
  }
  auto bytes = base::ReadFile(path_);
  if (!bytes) return base::Fail(bytes.error());
  auto decoded = decodeSettings(*bytes);
  if (!decoded) {
    if (badBytes) *badBytes = std::move(*bytes);
    // The text is the cause's own; the kind marks it as repairable at creation.
    return base::Fail(base::Error::WrapText(decoded.error().Text(), decoded.error()).WithKind(ErrSettingsFile));
  }
  data_ = std::move(*decoded);
  return {};
}

base::Status Calculator::recoverFile(const base::Error& loadError, const std::string& bytes) {
  SettingsRecovery report;
  report.Reason = loadError.Text();
  report.ResetToDefaults = true;
  points::Settings use = DefaultSettings();
  std::string kind = "corrupt";

  // Pruning {"basic_points":{"kill":120},"legacy":true} drops legacy and keeps 120. When nothing
  // was pruned, the fault lies elsewhere, so the defaults stand.
  if (auto parsed = base::ParseJSON(bytes, base::NumberMode::Double); parsed && parsed->IsMap()) {
    base::Value stripped = std::move(*parsed);
    std::vector<std::string> removed = pruneUnknownSettings(stripped);
    if (!removed.empty()) {
      if (auto repaired = settingsFromMap(stripped, DefaultSettings())) {
        use = std::move(*repaired);
        report.RemovedFields = std::move(removed);
        report.ResetToDefaults = false;
        kind = "unsupported";
      }
    }
  }
  // MoveAside adds a counter when the name is taken, so an earlier aside file is kept.
  auto moved = base::MoveAside(path_, kind);
  // The move comes before the write, which would otherwise replace the only copy of the original
  // text; without a move nothing is written.
  if (!moved) return base::Fail(moved.error());
  report.OriginalPath = moved->string();
  if (auto st = writeSettings(path_, use); !st) return st;
  data_ = std::move(use);
  recovery_ = std::move(report);
  return {};
}

points::Settings Calculator::Settings() const {
  std::shared_lock lock(mu_);
  return cloneSettings(data_);
}

base::Status Calculator::Update(const base::Value& patch) {
  std::unique_lock lock(mu_);
  auto merged = settingsFromMap(patch, data_);
  if (!merged) return base::Fail(merged.error());
  if (auto st = writeSettings(path_, *merged); !st) return st;
  data_ = std::move(*merged);
  return {};
}

base::Status Calculator::Reset() {
  std::unique_lock lock(mu_);
  points::Settings defaults = DefaultSettings();
  if (auto st = writeSettings(path_, defaults); !st) return st;
  data_ = std::move(defaults);
  return {};
}

base::Status Calculator::Reload() {
  std::unique_lock lock(mu_);
  return reloadLocked(nullptr);
}

SettingsRecovery Calculator::Recovery() const {
  std::shared_lock lock(mu_);
  return recovery_;
}

}  // namespace velmora::points
