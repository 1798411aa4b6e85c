// Store: the newest value received from the game for every message name.
//
// Each key (a full message name such as "rtech.liveapi.PlayerKilled") has one entry:
// the value last stored, its version (the store-wide counter right after the key's
// last update, so versions of all keys share one sequence), the time of that update,
// and a wake-up signal that fires at the key's next update. Entries are never
// removed. Values are shared, not copied: Get and Snapshot hand out the very objects
// that Update was given. Nothing is written to disk.
//
// Threading: all methods may be called from any thread. One reader-writer lock guards
// the table, the counters and the times; no wait happens while it is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/value.h"

namespace velmora::store {

// A stored value; nullptr is the absent value of an entry that a waiter made.
using ValuePtr = std::shared_ptr<const base::Value>;

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores value under key and returns the new store-wide counter. Wakes every task
  // waiting on that key.
  uint64_t Update(const std::string& key, ValuePtr value);
  uint64_t Update(const std::string& key, base::Value value) {
    return Update(key, std::make_shared<const base::Value>(std::move(value)));
  }

  struct Lookup {
    ValuePtr value;       // nullptr when absent
    bool exists = false;  // whether the table has an entry for the key
  };
  // The key's value and whether the table has an entry for it.
  Lookup Get(std::string_view key) const;

  // Every key with its current value (absent values included); values are shared.
  std::map<std::string, ValuePtr, std::less<>> Snapshot() const;

  // Whether the table has no entry at all (an entry made by a waiter counts). Copies
  // nothing, so it is cheap enough for every health check.
  bool Empty() const;

  // The key's version (0 when never updated or unknown); for "" the store-wide counter.
  uint64_t Counter(std::string_view key) const;

  // Time since the key's last update (for "": of any key); Duration::max() when that
  // never happened.
  base::Duration Age(std::string_view key) const;

  // Waits until the key's version is greater than `after` or ctx ends; true when it
  // is. Makes an entry (with an absent value) for a key it does not know. "" answers
  // false at once. To wait for a fresh value, read Counter(key) before triggering it
  // and pass that number as `after`.
  bool WaitForUpdate(const base::Context& ctx, std::string_view key, uint64_t after);

 private:
  struct Signal;
  struct Entry {
    ValuePtr value;
    uint64_t counter = 0;
    std::optional<base::Clock::time_point> updated_at;  // monotonic; nullopt = never
    std::shared_ptr<Signal> wait;
  };
  Entry& EntryLocked(std::string_view key);

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> data_;
  uint64_t counter_ = 0;
  std::optional<base::Clock::time_point> updated_at_;
};

}  // namespace velmora::store
