#include <system_error>

#include <fmt/core.h>

#include "base/files.h"
#include "base/strings.h"
#include "migration/transfer.h"

namespace velmora::migration {

namespace fs = std::filesystem;

base::Result<std::string> WriteJSONNew(std::string_view pathText, std::string_view json,
                                       const base::LoggerPtr& logger) {
  std::string trimmed = base::TrimSpace(pathText);
  if (trimmed.empty()) return base::Fail(std::string(kNoSavePath));
  std::error_code ec;
  fs::path path = fs::absolute(fs::path(trimmed), ec);
  if (ec) return base::Fail(fmt::format("abs {}: {}", trimmed, ec.message()));
  path = path.lexically_normal();
  // A cleaned path names its last element without a trailing separator ("out/" saves as
  // "out.json" beside the folder, "a/b/.." as "a.json"), the root alone excepted.
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  // The extension runs from the last "." of the last element; ".json" in any case stays.
  std::string name = path.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || !base::EqualFold(std::string_view(name).substr(dot), ".json")) path += ".json";
  fs::path folder = path.parent_path();
  if (!fs::is_directory(folder, ec)) return base::Fail(fmt::format("保存先フォルダが存在しません: {}", folder.string()));
  // Anything under the name refuses the save: a file, a folder, a link (even broken).
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) return base::Fail(std::string(kFileExists));
  fs::path leftover;
  auto st = base::WriteFileNew(path, json, 0600, &leftover);
  if (!st) {
    if (st.error().Is(base::ErrFileExists)) return base::Fail(std::string(kFileExists));
    return base::Fail(st.error());
  }
  if (!leftover.empty() && logger)
    logger->Warn("export temporary file left behind", {{"path", leftover.string()}, {"saved", path.string()}});
  return path.string();
}

}  // namespace velmora::migration
