/*
 * Keeps the subscribers in a vector and calls them one after another on the caller's thread, so a
 * slow one delays those behind it.
 */
#include "app/completed.h"

#include "matchstate/snapshot.h"

namespace velmora::app {

void CompletedMatches::Add(std::string name, Subscriber subscriber) {
  subscribers_.push_back(Entry{std::move(name), std::move(subscriber)});
}

std::vector<std::string> CompletedMatches::Names() const {
  std::vector<std::string> out;
  out.reserve(subscribers_.size());
  for (const auto& e : subscribers_) out.push_back(e.name);
  return out;
}

void CompletedMatches::HandleCompletedMatch(const std::shared_ptr<const matchstate::Snapshot>& snapshot) const {
  if (!snapshot) return;
  // An exception from a subscriber ends the loop, and the later ones miss this match.
  for (const auto& e : subscribers_) e.subscriber(*snapshot);
}

}  // namespace velmora::app
