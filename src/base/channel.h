// Channel<T>: a bounded queue between tasks, with sends that may wait or fail at once.
// TrySend never blocks; Send and Receive wait, bounded by a Context and/or timeout.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace velmora::base {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : cap_(capacity ? capacity : 1) {}

  // Adds v unless the queue is full or closed; false when it was not added.
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Waits for room; false when ctx ended or the channel closed first.
  bool Send(const Context& ctx, T v) {
    auto id = ctx.OnDone([this] { Wake(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || q_.size() < cap_ || ctx.Done(); });
    bool ok = !closed_ && q_.size() < cap_ && !ctx.Done();
    if (ok) {
      q_.push_back(std::move(v));
      cv_.notify_all();
    }
    lk.unlock();
    ctx.RemoveCallback(id);
    return ok;
  }

  // Takes the oldest value, waiting until one arrives, ctx ends, the timeout passes
  // or the channel is closed and empty.
  std::optional<T> Receive(const Context& ctx, std::optional<Duration> timeout = std::nullopt) {
    auto id = ctx.OnDone([this] { Wake(); });
    std::unique_lock lk(mu_);
    auto ready = [&] { return !q_.empty() || closed_ || ctx.Done(); };
    if (timeout)
      cv_.wait_for(lk, *timeout, ready);
    else
      cv_.wait(lk, ready);
    std::optional<T> out;
    if (!q_.empty()) {
      out = std::move(q_.front());
      q_.pop_front();
      cv_.notify_all();
    }
    lk.unlock();
    ctx.RemoveCallback(id);
    return out;
  }

  std::optional<T> TryReceive() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  void Wake() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace velmora::base
