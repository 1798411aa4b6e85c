// CompletedMatches: what follows every match the recorder has saved, in one fixed order.
//
// The recorder's finalize hook hands each saved match to HandleCompletedMatch on the
// finalising task, with the finalisation lock held. Start-up adds the subscribers in
// their order: the cache of scored matches forgets the match, the audio triggers hear
// of the match end, the automatic match report and the publication of the
// tournament's public results start. A subscriber must not wait for an outside
// service: whatever talks to one is started as a background task of its own.
//
// Threading: subscribers are added while start-up runs, before any match is handed
// on; HandleCompletedMatch is then called by one finalising task at a time and reads
// the list without a lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::matchstate {
class Snapshot;
}

namespace velmora::app {

class CompletedMatches {
 public:
  using Subscriber = std::function<void(const matchstate::Snapshot&)>;

  // Appends a subscriber; name says what it is (for tests and the reader of the code).
  void Add(std::string name, Subscriber subscriber);
  // The subscribers' names in order.
  std::vector<std::string> Names() const;
  // Hands the saved match to every subscriber in order. A null snapshot is ignored.
  void HandleCompletedMatch(const std::shared_ptr<const matchstate::Snapshot>& snapshot) const;

 private:
  struct Entry {
    std::string name;
    Subscriber subscriber;
  };
  std::vector<Entry> subscribers_;
};

}  // namespace velmora::app
