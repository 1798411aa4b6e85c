// The per-user folders the program falls back on when the Windows folder variables
// ("APPDATA", "LOCALAPPDATA") are not set, and the location of the program itself.
//
// On Linux the per-user configuration folder is $XDG_CONFIG_HOME (default ~/.config)
// and the per-user cache folder $XDG_CACHE_HOME (default ~/.cache). Stateless and
// thread-safe (they read the environment at every call).
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::appconfig {

// $XDG_CONFIG_HOME, else $HOME/.config. Fails when neither is set or the variable
// holds a relative path.
base::Result<std::string> UserConfigDir();
// $XDG_CACHE_HOME, else $HOME/.cache; fails like UserConfigDir.
base::Result<std::string> UserCacheDir();
// The absolute path of the running program's own file.
base::Result<std::string> ExecutablePath();

// The absolute form of a path: joined to the working folder when relative, then cleaned
// ("." and ".." resolved lexically, no trailing separator).
base::Result<std::string> AbsPath(const std::string& path);
// Lexical clean of a path (no file system access).
std::string CleanPath(const std::string& path);
// Joins path elements and cleans the result.
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace velmora::appconfig
