#include "store/store.h"

#include <condition_variable>
#include <mutex>

namespace velmora::store {

// A one-shot broadcast: once fired it stays fired, and every waiter wakes.
struct Store::Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;

  void Fire() {
    std::lock_guard lk(mu);
    fired = true;
    cv.notify_all();
  }

  // Waits until fired or ctx ends; true when fired. The cancel callback holds the
  // signal alive, since it may still run after this wait has returned.
  static bool Wait(const std::shared_ptr<Signal>& s, const base::Context& ctx) {
    uint64_t id = ctx.OnDone([s] {
      std::lock_guard lk(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lk(s->mu);
    s->cv.wait(lk, [&] { return s->fired || ctx.Done(); });
    bool out = s->fired;
    lk.unlock();
    ctx.RemoveCallback(id);
    return out;
  }
};

Store::Entry& Store::EntryLocked(std::string_view key) {
  auto it = data_.find(key);
  if (it == data_.end()) {
    it = data_.emplace(std::string(key), Entry{}).first;
    it->second.wait = std::make_shared<Signal>();
  }
  return it->second;
}

uint64_t Store::Update(const std::string& key, ValuePtr value) {
  std::unique_lock lk(mu_);
  ++counter_;
  auto now = base::Clock::now();
  Entry& e = EntryLocked(key);
  // Waiters take the entry's signal under the lock: when the entry alone holds it,
  // nobody waits on it, and the unfired signal serves the next update as it is.
  if (e.wait.use_count() > 1) {
    e.wait->Fire();
    e.wait = std::make_shared<Signal>();
  }
  e.value = std::move(value);
  e.counter = counter_;
  e.updated_at = now;
  updated_at_ = now;
  return counter_;
}

Store::Lookup Store::Get(std::string_view key) const {
  std::shared_lock lk(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return {};
  return {it->second.value, true};
}

std::map<std::string, ValuePtr, std::less<>> Store::Snapshot() const {
  std::shared_lock lk(mu_);
  std::map<std::string, ValuePtr, std::less<>> out;
  for (const auto& [k, e] : data_) out.emplace(k, e.value);
  return out;
}

bool Store::Empty() const {
  std::shared_lock lk(mu_);
  return data_.empty();
}

uint64_t Store::Counter(std::string_view key) const {
  std::shared_lock lk(mu_);
  if (key.empty()) return counter_;
  auto it = data_.find(key);
  return it == data_.end() ? 0 : it->second.counter;
}

base::Duration Store::Age(std::string_view key) const {
  std::shared_lock lk(mu_);
  std::optional<base::Clock::time_point> at;
  if (key.empty()) {
    at = updated_at_;
  } else if (auto it = data_.find(key); it != data_.end()) {
    at = it->second.updated_at;
  }
  if (!at) return base::Duration::max();
  return std::chrono::duration_cast<base::Duration>(base::Clock::now() - *at);
}

bool Store::WaitForUpdate(const base::Context& ctx, std::string_view key, uint64_t after) {
  if (key.empty()) return false;
  while (true) {
    std::shared_ptr<Signal> signal;
    {
      std::unique_lock lk(mu_);
      Entry& e = EntryLocked(key);
      if (e.counter > after) return true;
      signal = e.wait;
    }
    if (!Signal::Wait(signal, ctx)) break;
  }
  // A last look catches an update that raced with the end of the context.
  return Counter(key) > after;
}

}  // namespace velmora::store
