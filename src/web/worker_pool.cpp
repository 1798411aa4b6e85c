#include "web/worker_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace velmora::web {

WorkerPool::WorkerPool(int max, std::function<void(std::string_view)> on_escape)
    : max_(max > 0 ? max : 1), on_escape_(std::move(on_escape)) {
  unsigned hw = std::thread::hardware_concurrency();
  warm_ = std::clamp<int>(hw == 0 ? 4 : static_cast<int>(hw), 2, 8);
  warm_ = std::min(warm_, max_);
}

void WorkerPool::Post(std::function<void()> fn) {
  std::unique_lock lk(mu_);
  if (stopped_) return;
  q_.push_back(std::move(fn));
  if (idle_ > wakes_pending_) {
    ++wakes_pending_;
    lk.unlock();
    work_cv_.notify_one();
    return;
  }
  if (workers_ < warm_) {
    StartWorkerLocked();
    return;
  }
  // Every worker is taken: make sure someone watches whether they still finish.
  if (!monitor_started_) {
    monitor_started_ = threads_.Go("HTTP worker monitor", [this] { Monitor(); });
  } else if (monitor_sleeping_) {
    monitor_sleeping_ = false;
    lk.unlock();
    monitor_cv_.notify_one();
  }
}

void WorkerPool::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    // What is queued still runs: its request is answered (or sees its context
    // cancelled) before the workers end.
    if (q_.size() > 0 && workers_ == 0 && max_ > 0) StartWorkerLocked();
  }
  threads_.Close();
  work_cv_.notify_all();
  monitor_cv_.notify_all();
  threads_.JoinAll();
}

void WorkerPool::StartWorkerLocked() {
  // Out of threads: what is queued waits for the workers there are.
  try {
    if (threads_.Go("HTTP worker", [this] { Run(); })) ++workers_;
  } catch (const std::system_error& e) {
    if (on_escape_) on_escape_(e.what());
  }
}

void WorkerPool::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!q_.empty()) {
      auto fn = std::move(q_.front());
      q_.pop_front();
      ++busy_;
      lk.unlock();
      try {
        fn();
      } catch (const std::exception& e) {
        if (on_escape_) on_escape_(e.what());
      } catch (...) {
        if (on_escape_) on_escape_("unknown exception");
      }
      fn = nullptr;  // whatever the task holds goes before the lock is taken
      lk.lock();
      --busy_;
      ++finished_;
      continue;
    }
    if (stopped_) return;
    ++idle_;
    work_cv_.wait(lk, [&] { return wakes_pending_ > 0 || stopped_; });
    --idle_;
    if (wakes_pending_ > 0) --wakes_pending_;
  }
}

void WorkerPool::Monitor() {
  std::unique_lock lk(mu_);
  while (!stopped_) {
    if (q_.empty()) {
      monitor_sleeping_ = true;
      monitor_cv_.wait(lk, [&] { return !monitor_sleeping_ || stopped_; });
      continue;
    }
    uint64_t seen = finished_;
    monitor_cv_.wait_for(lk, kStall, [&] { return stopped_; });
    if (stopped_) return;
    // Only workers that are all inside a task and finish none count as stuck;
    // woken ones that have not run yet are merely late.
    if (q_.empty() || finished_ != seen || busy_ < workers_) continue;
    int want = std::min(static_cast<int>(q_.size()), std::max(workers_, 1));
    while (want-- > 0 && workers_ < max_) StartWorkerLocked();
  }
}

}  // namespace velmora::web
