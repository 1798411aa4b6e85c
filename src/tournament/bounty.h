// Bounty: chosen players are targets, and whoever finally kills a target in a match
// earns a marker. Targets are kept per tournament (with its own switch) or per match
// outside any tournament (under one global switch in "match_bounty_settings.json").
//
// Changes of the settings file are serialised inside the program: each change reads
// the whole file, changes it and replaces it atomically, one change at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"
#include "tournament/tournament.h"

namespace velmora::tournament {

inline constexpr std::string_view kBountySettingsFile = "match_bounty_settings.json";
inline constexpr std::string_view kLobbyPlayersMessage = "rtech.liveapi.CustomMatch_LobbyPlayers";
inline constexpr std::string_view kLobbyPlayersAction = "customMatch_GetLobbyPlayers";

// The settings: the defaults ("enabled" false, "kill_points" 0, "max_targets" 3)
// overlaid with every member of the file when it exists. Never writes the file.
base::Result<base::Map> loadBountySettings(const std::filesystem::path& configDir);
// The value to store for one member of a settings change, or the refusal's text.
base::Result<base::Value> validateBountySetting(std::string_view key, const base::Value& value);

// The kill of the target in the match that counts for the bounty: the last kill by
// someone else after the target's last respawn (same second: a greater row id).
// nullopt when there is none. The row: "id", "timestamp", "ring_stage", "weapon",
// "killer_hash", "killer_name".
base::Result<std::optional<base::Map>> validBountyKill(const base::Context& ctx, database::DB& db,
                                                       int64_t matchID, std::string_view targetHash);

// The tournament's bounty document; ErrNoRows of the database for a missing tournament.
base::Result<base::Map> loadTournamentBounty(const base::Context& ctx, const Services& s, int64_t id);

Answer getBountySettings(const base::Context& ctx, const Services& s);
Answer updateBountySettings(const base::Context& ctx, const Services& s, const base::Value& body);
Answer getMatchBounty(const base::Context& ctx, const Services& s, int64_t matchID);
Answer updateMatchBounty(const base::Context& ctx, const Services& s, int64_t matchID, const base::Value& body);
Answer getTournamentBounty(const base::Context& ctx, const Services& s, int64_t id);
Answer updateTournamentBounty(const base::Context& ctx, const Services& s, int64_t id, const base::Value& body);

}  // namespace velmora::tournament
