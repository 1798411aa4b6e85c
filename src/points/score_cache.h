// ScoreCache: the scored results of stored matches, kept so that standings, public
// results and the HUD's earlier games do not score every counted match again on every
// request.
//
// An entry belongs to one match, the exact point settings it was scored under and the
// item classification's change count at that time; a lookup serves it only when all
// three are the same, so an entry is never served for settings other than its own. The
// cache scores with its own item-point candidate test (the program's item
// classification). Whatever changes a stored match's rows drops its entries: a
// recalculation, a delete, an import and every save of the recorder call Forget or
// ForgetAll. The results are those of CalculateMatchWithSettingsAndItemFilter, byte for
// byte; a failed calculation is never kept.
//
// Thread safety: any thread may call any method; scoring runs outside the lock, and a
// result scored while entries were dropped is not kept.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "itemfilter/itemfilter.h"
#include "points/scoring.h"
#include "points/settings.h"

namespace velmora::database {
class DB;
}

namespace velmora::points {

class ScoreCache {
 public:
  // The most entries kept; the least recently used one goes first.
  static constexpr size_t kDefaultCapacity = 1024;

  // candidate: the item-point candidate test every match is scored with (null: the
  // default test). changes: a count that moves whenever that test may answer otherwise
  // (null: it never does).
  ScoreCache(itemfilter::CandidateFunc candidate, std::function<uint64_t()> changes,
             size_t capacity = kDefaultCapacity);

  // The points of a stored match as CalculateMatchWithSettingsAndItemFilter gives them
  // with this cache's candidate test and the given settings.
  base::Result<std::vector<Result>> Calculate(const base::Context& ctx, database::DB& db, int64_t matchID,
                                              const Settings& settings);

  // Drops the entries of the given matches / of every match.
  void Forget(std::span<const int64_t> matchIDs);
  void Forget(int64_t matchID) { Forget(std::span<const int64_t>(&matchID, 1)); }
  void ForgetAll();

  // A stamp that differs whenever an entry may have been dropped or the item
  // classification changed: what depends on cached results can key on it.
  uint64_t Stamp() const;

  const itemfilter::CandidateFunc& Candidate() const { return candidate_; }
  size_t Size() const;

 private:
  struct Entry {
    int64_t matchID;
    std::string settings;  // the settings' canonical JSON text
    uint64_t filterCount;
    std::shared_ptr<const std::vector<Result>> results;
  };
  using Order = std::list<Entry>;

  uint64_t filterCount() const { return changes_ ? changes_() : 0; }
  void dropLocked(Order::iterator it);

  const itemfilter::CandidateFunc candidate_;
  const std::function<uint64_t()> changes_;
  const size_t capacity_;

  mutable std::mutex mu_;  // guards everything below
  Order order_;            // most recently used first
  std::unordered_multimap<int64_t, Order::iterator> byMatch_;
  uint64_t epoch_ = 0;  // moves at every Forget and ForgetAll
};

// Scores a stored match through cache when there is one (which then uses its own item
// test, the same as candidate in the program), else directly with candidate.
base::Result<std::vector<Result>> CalculateStoredMatch(ScoreCache* cache, const base::Context& ctx,
                                                       database::DB& db, int64_t matchID,
                                                       const itemfilter::CandidateFunc& candidate,
                                                       const Settings& settings);

}  // namespace velmora::points
