// The public results document: the whole results page of one tournament as it is
// published to the custom-management service — every counted match with its teams and
// players, how each player's points were made up, and the team and player totals over
// the tournament.
//
// The document is a wire format: a base::Map (members in ascending byte order of their
// keys), every number an integer, written as compact JSON with "<", ">" and "&"
// escaped (base::WriteJSON). Nothing is stored or cached: each build scores every
// counted match again with the tournament's current settings, unless the match carries
// frozen recording settings.
//
// Thread safety: nothing keeps state between calls; every function may run on any
// number of threads at once. A build reads match by match without one enclosing
// transaction.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/value.h"
#include "itemfilter/itemfilter.h"
#include "points/scoring.h"
#include "points/settings.h"

namespace velmora::database {
class DB;
}
namespace velmora::points {
class ScoreCache;
}

namespace velmora::tournament {

// One tournament as the public results see it.
struct PublicTournament {
  int64_t ID = 0;
  std::string Name;        // as stored
  std::string CustomName;  // as stored ("" when not linked), not trimmed
  points::Settings Settings;
};

// The tournament row with its settings checked. A missing row gives the database's
// ErrNoRows; settings that are not JSON give "大会ポイント設定の読み込みに失敗しました: …";
// settings that fail validation give the validator's error.
base::Result<PublicTournament> loadPublicTournament(const base::Context& ctx, database::DB& db, int64_t id);

// The document of the tournament. candidate is the item-point candidate test (null:
// the default one); scores, when given, serves matches scored before (with its own
// test, the same as candidate). Every database, settings or scoring error ends the build.
base::Result<base::Map> buildPublicResults(const base::Context& ctx, database::DB& db, const PublicTournament& t,
                                           const itemfilter::CandidateFunc& candidate,
                                           points::ScoreCache* scores = nullptr);

// Item uses of one match: nucleus hash -> item name -> sum of the 'use' quantities
// (players without a nucleus hash left out).
using PublicItemUses = std::map<std::string, std::map<std::string, int64_t>>;
base::Result<PublicItemUses> publicItemUsage(const base::Context& ctx, database::DB& db, int64_t matchID);

// {"positive": [...], "negative": [...]}: the point lines of one player, which always
// add up to the player's total points.
base::Map publicPointLines(const std::map<std::string, int64_t>& uses, const points::Result& r,
                           const points::Settings& settings);
// The whole points of one value of the item point table (a number, or an object with
// "points"); 0 for anything else.
int64_t publicItemPoint(const base::Value& entry);
// [{"item", "count"}] in ascending byte order of item names.
base::List sortedPublicItems(const std::map<std::string, int64_t>& uses);
// "Team N" in the two-team modes or when the stored name is blank; else the stored name.
std::string publicTeamName(std::string_view stored, int64_t displayTeam, std::string_view playlist,
                           std::string_view map);
// Adds "total_points", "kills", "assists", "damage", "items_used" of source to target
// (the three counters from source's "stats" when it has one); countMatch adds 1 to
// target's "match_count".
void addPublicTotals(base::Map& target, const base::Map& source, bool countMatch);
// Team order: total points, kills, damage (higher first), then lower display team.
void sortPublicTeams(base::List& teams);
// Player order: total points, kills, damage (higher first; counters from "stats" when
// present), then the trimmed name in byte order.
void sortPublicPlayers(base::List& players);

}  // namespace velmora::tournament
