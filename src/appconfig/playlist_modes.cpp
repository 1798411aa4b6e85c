/*
 * Turns playlist mode JSON into structs and back. Decoding walks the parsed tree from list to mode
 * to map and stops at the first value of the wrong type, so a caller gets the whole list or an
 * error, not a part of it. loadPlaylistModes drops that error in favour of an empty list. Both
 * writers go through WriteModes, so a value embedded in other JSON and the file itself have the
 * same members in the same order.
 */
#include "appconfig/playlist_modes.h"

#include "base/convert.h"
#include "base/files.h"
#include "base/strings.h"

namespace velmora::appconfig {

using base::List;
using base::Map;
using base::Value;

namespace {


base::Result<std::string> TextMember(const Map& m, std::string_view key) {
  const Value* v = base::foldMember(m, key);
  // A missing member and a JSON null both read as empty text; a value of another type, such as 3,
  // is an error.
  if (!v || v->IsNull()) return std::string();
  if (!v->IsText()) return base::Fail(base::Errorf("{} must be a string", key));
  return v->AsText();
}

}  // namespace

base::Result<std::vector<PlaylistMode>> decodePlaylistModes(std::string_view text) {
  auto parsed = base::ParseJSON(text, base::NumberMode::Double);
  if (!parsed) return base::Fail(parsed.error());
  std::vector<PlaylistMode> modes;
  if (parsed->IsNull()) return modes;
  const List* list = parsed->IfList();
  if (!list) return base::Fail(base::Error("playlist modes must be a JSON list"));
  for (const Value& item : *list) {
    PlaylistMode mode;
    // A null entry keeps its place as a mode without name or maps, so [null] decodes to one
    // element.
    if (item.IsNull()) {
      modes.push_back(std::move(mode));
      continue;
    }
    const Map* m = item.IfMap();
    if (!m) return base::Fail(base::Error("a playlist mode must be an object"));
    auto name = TextMember(*m, "mode_name");
    if (!name) return base::Fail(name.error());
    mode.ModeName = *name;
    // Absent or null "maps" leaves the mode with no maps; an object here is refused.
    if (const Value* maps = base::foldMember(*m, "maps"); maps && !maps->IsNull()) {
      const List* ml = maps->IfList();
      if (!ml) return base::Fail(base::Error("maps must be a JSON list"));
      for (const Value& mv : *ml) {
        PlaylistMap pm;
        // A null map likewise stays in the list, with both names empty.
        if (!mv.IsNull()) {
          const Map* mm = mv.IfMap();
          if (!mm) return base::Fail(base::Error("a playlist map must be an object"));
          auto map_name = TextMember(*mm, "map_name");
          if (!map_name) return base::Fail(map_name.error());
          auto playlist = TextMember(*mm, "playlist_name");
          if (!playlist) return base::Fail(playlist.error());
          pm.MapName = *map_name;
          pm.PlaylistName = *playlist;
        }
        mode.Maps.push_back(std::move(pm));
      }
    }
    modes.push_back(std::move(mode));
  }
  return modes;
}

namespace {

void WriteModes(base::JsonWriter& w, const std::vector<PlaylistMode>& modes) {
  w.BeginArray();
  for (const auto& mode : modes) {
    w.BeginObject().Key("mode_name").String(mode.ModeName).Key("maps").BeginArray();
    for (const auto& m : mode.Maps)
      w.BeginObject()
          .Key("map_name")
          .String(m.MapName)
          .Key("playlist_name")
          .String(m.PlaylistName)
          .EndObject();
    w.EndArray().EndObject();
  }
  w.EndArray();
}

}  // namespace

void writePlaylistModes(base::JsonWriter& w, const std::vector<PlaylistMode>& modes) {
  WriteModes(w, modes);
}

std::string encodePlaylistModes(const std::vector<PlaylistMode>& modes) {
  base::JsonWriter w({.indent = true, .final_newline = true});
  WriteModes(w, modes);
  return w.Finish();
}

std::vector<PlaylistMode> loadPlaylistModes(const std::filesystem::path& configDir) {
  auto text = base::ReadFile(configDir / kPlaylistModesFile);
  if (!text) return {};
  auto modes = decodePlaylistModes(*text);
  if (!modes) return {};
  // Moves the vector out of the result instead of copying it.
  return std::move(*modes);
}

}  // namespace velmora::appconfig
