// Config: the program's settings. They come from environment variables only; Load
// reads them once at start-up, resolves and creates the folders and checks the
// numbers. The record is plain data, copied by value to whoever needs it (start-up
// keeps one, the HTTP layer holds its own copy), so copies may be read from any task.
//
// EnsureDefault copies an embedded default configuration file into the configuration
// folder when no file of that name is there yet; an existing file is never replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::appconfig {

// Looks up an embedded file by its path ("config_defaults/playlist_modes.json").
using EmbeddedFiles = std::function<std::optional<std::string_view>(std::string_view path)>;

struct Config {
  std::string HTTPHost;          // always "127.0.0.1"
  int HTTPPort = 0;              // HOLLOWFALL_HTTP_PORT, default 8080
  std::string LiveAPIHost;       // always "127.0.0.1"
  int LiveAPIPort = 0;           // HOLLOWFALL_LIVEAPI_WS_PORT, default 7777
  int64_t PositionSampleMS = 0;  // POSITION_SAMPLE_INTERVAL_MS, default 5000
  bool Verbose = false;          // HOLLOWFALL_VERBOSE_LOGS
  std::string ResourceDir;       // absolute; its "maps" folder holds map images
  std::string DataDir;           // absolute data folder
  std::string ConfigDir;         // DataDir/config
  std::string LogDir;            // DataDir/logs
  std::string DBPath;            // HOLLOWFALL_DB_PATH as given, else DataDir/match_data.db

  // "127.0.0.1:8080".
  std::string HTTPAddress() const;
  // "127.0.0.1:7777".
  std::string LiveAPIAddress() const;

  // Gives the path of name in ConfigDir, writing it first from the embedded
  // "config_defaults/<name>" when nothing exists under that path. A name with a
  // folder part, "." or nothing gives "invalid configuration filename". When there
  // is no such embedded file, nothing is written and the path is still given.
  base::Result<std::string> EnsureDefault(const EmbeddedFiles& files, std::string_view name) const;
  // The same with the files carried inside the program.
  base::Result<std::string> EnsureDefault(std::string_view name) const;
};

// Reads the environment into a Config and creates DataDir, ConfigDir and LogDir
// (mode 0700). The first problem is returned as the error.
base::Result<Config> Load();

// The environment readers Load is made of. Each trims white space from the value.
// Empty or unset gives def; otherwise a decimal integer above 0, else
// "<name> must be a positive integer".
base::Result<int64_t> envPositiveInt(std::string_view name, int64_t def);
// envPositiveInt, and 65536 or more gives "<name> must be between 1 and 65535".
base::Result<int> envPort(std::string_view name, int def);
// "1", "on", "yes" or "true" in any letter case; anything else (or unset) is false.
bool envBool(std::string_view name);
// The resource folder: HOLLOWFALL_RESOURCE_DIR, else the first existing "webassets"
// folder in the working folder, beside the program or in its parent folder, else
// "webassets" beside the program.
base::Result<std::string> defaultResourceDir();
// "Velmora" in APPDATA, or in the per-user configuration folder when APPDATA is empty.
base::Result<std::string> defaultDataDir();

}  // namespace velmora::appconfig
