// "playlist_modes.json": the game modes the operator has set up, each with the game
// playlist to use for each map.
//
// The functions keep no state; the file is only ever replaced by renaming.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace velmora::appconfig {

// One map of a playlist mode: which game playlist to set for the map.
struct PlaylistMap {
  std::string MapName;       // "map_name"
  std::string PlaylistName;  // "playlist_name"
};

// One game mode of "playlist_modes.json" with its maps in the order they were added.
struct PlaylistMode {
  std::string ModeName;           // "mode_name"
  std::vector<PlaylistMap> Maps;  // "maps"
};

// The file's name in the configuration folder.
inline constexpr std::string_view kPlaylistModesFile = "playlist_modes.json";

// The list of "playlist_modes.json" in the folder; any failure (missing, unreadable,
// not a list of modes) gives an empty list. The file is only ever replaced by
// renaming, so a reader without the playlist lock still sees a whole file.
std::vector<PlaylistMode> loadPlaylistModes(const std::filesystem::path& configDir);

// Decodes the file's text: a JSON list of modes; member names in any letter case,
// other members ignored. JSON null reads as an empty list.
base::Result<std::vector<PlaylistMode>> decodePlaylistModes(std::string_view text);
// Writes the list as one JSON value, members in their declared order.
void writePlaylistModes(base::JsonWriter& w, const std::vector<PlaylistMode>& modes);
// The list as the file holds it: two-space indentation and a final line feed.
std::string encodePlaylistModes(const std::vector<PlaylistMode>& modes);

}  // namespace velmora::appconfig
