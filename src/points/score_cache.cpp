/*
 * Keeps scored matches in memory, least recently used last, and scores a match from the database
 * when no entry fits. An entry fits when match id, settings text and filter count all agree. The
 * list owns the entries and the multimap indexes them by match; both change together under mu_.
 * Callers that change stored rows must call Forget or ForgetAll, which also stops calculations
 * already under way from being kept.
 */
#include "points/score_cache.h"

#include "points/match_points_store.h"

namespace velmora::points {

// An empty candidate is replaced by the default test.
ScoreCache::ScoreCache(itemfilter::CandidateFunc candidate, std::function<uint64_t()> changes, size_t capacity)
    : candidate_(candidate ? std::move(candidate) : itemfilter::CandidateFunc(itemfilter::DefaultIsCandidate)),
      changes_(std::move(changes)),
      capacity_(capacity) {}

base::Result<std::vector<Result>> ScoreCache::Calculate(const base::Context& ctx, database::DB& db, int64_t matchID,
                                                        const Settings& settings) {
  // Settings are equal exactly when their canonical texts are.
  std::string key = EncodeSettings(settings);
  // Read before scoring, so that a change during the calculation shows in the comparison
  // afterwards.
  uint64_t filter = filterCount();
  uint64_t epoch = 0;
  {
    std::lock_guard g(mu_);
    epoch = epoch_;
    auto [first, last] = byMatch_.equal_range(matchID);
    for (auto it = first; it != last; ++it) {
      Order::iterator e = it->second;
      if (e->filterCount != filter || e->settings != key) continue;
      // Moves the entry to the front without invalidating the iterators held in byMatch_.
      order_.splice(order_.begin(), order_, e);
      return *e->results;
    }
  }
  // Runs without the lock, so other threads can use the cache during the database work.
  auto results = CalculateMatchWithSettingsAndItemFilter(ctx, db, matchID, candidate_, settings);
  if (!results) return results;
  std::lock_guard g(mu_);
  // Rows changed, or the classification did, while this match was scored: the result
  // may be older than what is stored now, so it is answered but not kept.
  if (epoch != epoch_ || filter != filterCount() || capacity_ == 0) return results;
  // Another thread may have stored the same result meanwhile; a second entry would only take up
  // capacity.
  auto [first, last] = byMatch_.equal_range(matchID);
  for (auto it = first; it != last; ++it) {
    if (it->second->filterCount == filter && it->second->settings == key) return results;
  }
  order_.push_front(Entry{matchID, std::move(key), filter,
                          std::make_shared<const std::vector<Result>>(*results)});
  byMatch_.emplace(matchID, order_.begin());
  while (order_.size() > capacity_) dropLocked(std::prev(order_.end()));
  return results;
}

// The caller must hold mu_. The index entry goes first, since it is found through the list entry.
void ScoreCache::dropLocked(Order::iterator e) {
  auto [first, last] = byMatch_.equal_range(e->matchID);
  for (auto it = first; it != last; ++it) {
    if (it->second == e) {
      byMatch_.erase(it);
      break;
    }
  }
  order_.erase(e);
}

void ScoreCache::Forget(std::span<const int64_t> matchIDs) {
  std::lock_guard g(mu_);
  // Raised even when no listed match is cached, because one of them may be in the middle of being
  // scored.
  ++epoch_;
  for (int64_t id : matchIDs) {
    auto [first, last] = byMatch_.equal_range(id);
    for (auto it = first; it != last; ++it) order_.erase(it->second);
    byMatch_.erase(id);
  }
}

void ScoreCache::ForgetAll() {
  std::lock_guard g(mu_);
  ++epoch_;
  order_.clear();
  byMatch_.clear();
}

uint64_t ScoreCache::Stamp() const {
  uint64_t filter = filterCount();
  std::lock_guard g(mu_);
  // Both counts only grow, so their sum moves whenever either does.
  return epoch_ + filter;
}

size_t ScoreCache::Size() const {
  std::lock_guard g(mu_);
  return order_.size();
}

base::Result<std::vector<Result>> CalculateStoredMatch(ScoreCache* cache, const base::Context& ctx,
                                                       database::DB& db, int64_t matchID,
                                                       const itemfilter::CandidateFunc& candidate,
                                                       const Settings& settings) {
  // With a cache, its own candidate test is used and the candidate argument is ignored.
  if (cache) return cache->Calculate(ctx, db, matchID, settings);
  return CalculateMatchWithSettingsAndItemFilter(ctx, db, matchID, candidate, settings);
}

}  // namespace velmora::points
