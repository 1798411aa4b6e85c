// Tournament standings: every counted match scored again with the tournament's current
// point settings, added up per player and per team slot, with warnings where a team
// moved to another slot; the weapon and item totals of a tournament or one player; the
// standings as a CSV or JSON download. Nothing is stored or cached.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/value.h"
#include "points/scoring.h"
#include "tournament/tournament.h"

namespace velmora::tournament {

// The scored players of one counted match, in the points engine's order.
struct TournamentMatchPoints {
  int64_t MatchID = 0;
  std::vector<points::Result> Players;
};

// Player standing entries, ranked (higher total first, ties by nucleus hash).
base::List aggregatePointResults(const std::vector<TournamentMatchPoints>& matches);
// Team standing entries per team slot (the raw team id), ranked (ties by team id).
base::List aggregateTournamentTeams(const std::vector<TournamentMatchPoints>& matches);
// Warnings where a slot's members all changed since the slot last played. matches:
// the counted match rows ("id", "map", "playlist_name") in order.
base::List teamSlotWarnings(const base::List& matches, const std::vector<TournamentMatchPoints>& scored);

// The standings document of a tournament.
Answer tournamentStandings(const base::Context& ctx, const Services& s, int64_t id);
// Weapon (folded names) and item totals of the tournament, or of one player when
// nucleusHash is not empty.
Answer weaponItems(const base::Context& ctx, const Services& s, int64_t id, std::string_view nucleusHash);

// The standings export: the standings reply itself when it failed; otherwise CSV
// (format "csv" in any letter case) or the standings document as a JSON download.
struct Download {
  Answer answer;            // the reply when not a CSV file (JSON body, failure)
  bool csv = false;         // the body below is the CSV file
  std::string csvText;
  std::string disposition;  // "attachment; filename=\"tournament_<id>.csv\"" or .json; empty on failure
};
Download exportTournament(const base::Context& ctx, const Services& s, int64_t id, std::string_view format);

}  // namespace velmora::tournament
