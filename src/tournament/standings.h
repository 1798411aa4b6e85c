// Tournament standings: every counted match scored with the tournament's current point
// settings, added up per player and per team slot, with warnings where a team moved to
// another slot; the weapon and item totals of a tournament or one player; the standings
// as a CSV or JSON download. Scored matches come from the cache of scored matches when
// the services have one, and the finished replies from the standings cache below, so
// that polling windows do not build the same document again while nothing changed.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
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

// The standings document of a tournament, built now.
Answer tournamentStandings(const base::Context& ctx, const Services& s, int64_t id);

// The standings as the routes send them, both made from one build of the document: its
// JSON reply text and its CSV export.
struct StandingsReply {
  std::string json;  // the document as the JSON reply writes it, final newline included
  std::string csv;   // the CSV export of the player standings
};

// StandingsCache: the standings replies of the tournaments asked last. A reply is kept
// under everything it was built from and served only while all of it is the same: the
// tournament's id and row (every column: point settings, names, status, times), the
// ids of its matches and whether each has an end, and the stamp of the cache of scored
// matches, which moves whenever a stored match's rows may have changed (a saved,
// deleted, imported or recalculated match: its start, map, playlist, players and
// winners are written only then) and whenever the item classification changed. The
// key is read before the document is built, so a change made meanwhile leaves a reply
// that is never served.
//
// Thread safety: any thread may call any method.
class StandingsCache {
 public:
  // Tournaments kept; the one asked longest ago goes first.
  static constexpr size_t kCapacity = 4;

  std::shared_ptr<const StandingsReply> Find(int64_t id, uint64_t stamp, const std::vector<base::Value>& key);
  // Keeps reply in place of what the tournament had.
  void Keep(int64_t id, uint64_t stamp, std::vector<base::Value> key, std::shared_ptr<const StandingsReply> reply);
  size_t Size() const;

 private:
  struct Entry {
    int64_t id = 0;
    uint64_t stamp = 0;
    std::vector<base::Value> key;
    std::shared_ptr<const StandingsReply> reply;
  };
  mutable std::mutex mu_;     // guards entries_
  std::list<Entry> entries_;  // most recently asked first
};

// The standings reply of a tournament: kept from before when the services have both
// caches and nothing it rests on changed, else built now (and kept).
struct SharedStandings {
  std::shared_ptr<const StandingsReply> reply;  // null: answer below
  Answer answer;  // the failure, or a document that has no JSON text (a number that is not finite)
};
SharedStandings standingsReply(const base::Context& ctx, const Services& s, int64_t id);
// Weapon (folded names) and item totals of the tournament, or of one player when
// nucleusHash is not empty.
Answer weaponItems(const base::Context& ctx, const Services& s, int64_t id, std::string_view nucleusHash);

// The standings export: the standings reply itself when it failed; otherwise CSV
// (format "csv" in any letter case) or the standings document as a JSON download.
struct Download {
  SharedStandings standings;  // the reply, or the failure answer
  bool csv = false;           // the file is standings.reply->csv, else its JSON text
  std::string disposition;    // "attachment; filename=\"tournament_<id>.csv\"" or .json; empty on failure
};
Download exportTournament(const base::Context& ctx, const Services& s, int64_t id, std::string_view format);

}  // namespace velmora::tournament
