// The tournament draft that the operator and the AI service work on together: a
// name, a description, point settings and a list of timed matches with their lobby
// switches and scheduled chat lines. One routine reads any JSON value as a draft and
// checks it, leniently for every chat turn (values are cut, clamped or defaulted and
// each finding becomes a warning) or strictly before creation (the first finding is
// the error shown to the operator).
//
// Every match must name an entry of the operator's playlist catalogue; the draft then
// carries the catalogue's own spelling of the names. Texts are measured in Unicode
// code points.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/value.h"
#include "points/settings.h"

namespace velmora::points {
class Calculator;
}

namespace velmora::aitournament {

inline constexpr size_t kMaxNameChars = 120;
inline constexpr size_t kMaxDescriptionChars = 2000;
inline constexpr size_t kMaxMatches = 30;
inline constexpr size_t kMaxChats = 20;
inline constexpr size_t kMaxChatMessageChars = 500;
inline constexpr int64_t kMaxPreApplyMinutes = 120;
inline constexpr int64_t kMaxMinutesBefore = 1440;
inline constexpr int64_t kDefaultPreApplyMinutes = 2;
inline constexpr int64_t kDefaultMinutesBefore = 5;

// One scheduled chat line of a match ("schedule_chat_messages").
struct Chat {
  int64_t MinutesBefore = kDefaultMinutesBefore;  // "minutes_before"; 0 whenever SendTime is set
  std::string SendTime;                           // "send_time", "HH:MM" or empty
  std::string Message;                            // "message"
};

// One future match ("match_schedules").
struct Match {
  std::string ScheduledDate;  // "scheduled_date", "YYYY-MM-DD"
  std::string ScheduledTime;  // "scheduled_time", "HH:MM"
  std::string ModeName;       // "mode_name"
  std::string MapName;        // "map_name"
  std::string PlaylistName;   // "playlist_name"
  int64_t PreApplyMinutes = kDefaultPreApplyMinutes;
  bool AdminChat = false;
  bool TeamRename = false;
  bool SelfAssign = true;
  bool AimAssist = true;
  bool AnonMode = false;
  bool Enabled = true;
  std::vector<Chat> Chats;
};

struct Draft {
  std::string Name;
  std::string Description;
  bool Activate = false;
  points::Settings PointSettings;
  std::vector<Match> Matches;
};

// A new draft: empty texts, not activated, the base settings and one default match.
Draft NewDraft(const points::Settings& base);

// The draft as JSON, members in the order name, description, activate,
// point_settings, matches (matches and chats in their documented member order).
void WriteDraftJSON(base::JsonWriter& w, const Draft& d);
// The same as compact JSON text.
std::string DraftJSON(const Draft& d);
// The same as a loose value (maps sort their keys).
base::Value DraftValue(const Draft& d);

// ---- Playlist catalogue ----------------------------------------------------------

// One selectable entry of the catalogue.
struct PlaylistOption {
  std::string ModeName;      // "mode_name"
  std::string MapName;       // "map_name"
  std::string PlaylistName;  // "playlist_name"
};

// Sorts stably by mode name, then map name (byte order).
void sortPlaylistOptions(std::vector<PlaylistOption>& options);

// The catalogue's entries: one per map whose playlist name is not blank, texts
// trimmed, sorted by mode and map. Modes is any list of records with ModeName and
// Maps (each with MapName and PlaylistName).
template <typename Modes>
std::vector<PlaylistOption> flattenAITournamentPlaylists(const Modes& modes) {
  std::vector<PlaylistOption> out;
  for (const auto& mode : modes) {
    for (const auto& map : mode.Maps) {
      std::string playlist = base::TrimSpace(map.PlaylistName);
      if (playlist.empty()) continue;
      out.push_back({base::TrimSpace(mode.ModeName), base::TrimSpace(map.MapName), std::move(playlist)});
    }
  }
  sortPlaylistOptions(out);
  return out;
}

// The catalogue entry a match names, comparing trimmed texts in any letter case: by
// playlist name; else by mode and map; else by map alone when exactly one entry has
// that map. nullopt when none.
std::optional<PlaylistOption> resolveAITournamentPlaylist(const std::vector<PlaylistOption>& catalogue,
                                                          std::string_view modeName, std::string_view mapName,
                                                          std::string_view playlistName);

// ---- Checks ------------------------------------------------------------------------

// Texts trimmed, blank ones dropped, only the first of equal texts kept.
std::vector<std::string> uniqueAIWarnings(const std::vector<std::string>& warnings);

// The base point settings: the calculator's global settings, or without a calculator
// the built-in defaults with empty item, weapon, placement and ring tables and no
// minimum total.
points::Settings aiTournamentPointSettings(const points::Calculator* calculator);

// A draft's point settings merged over a copy of the base (absent or null: the base),
// checked and brought into canonical form. The error names the broken rule.
base::Result<points::Settings> normalizeAITournamentPointSettings(const base::Value* value,
                                                                  const points::Settings& base);

struct CheckedDraft {
  Draft draft;
  std::vector<std::string> warnings;  // lenient mode only; already cleaned
};

// Reads any JSON value as a draft and checks it. In lenient mode (strict false) only
// a document of the wrong shape fails (a text where a number or boolean belongs, a
// fraction where a whole number belongs, an object where a list belongs); in strict
// mode the first finding is the error. now is the current time; a start more than two
// minutes before it is refused in strict mode.
base::Result<CheckedDraft> normalizeAITournamentDraft(const base::Value& doc,
                                                      const std::vector<PlaylistOption>& catalogue, bool strict,
                                                      base::TimePoint now, const points::Settings& base);

}  // namespace velmora::aitournament
