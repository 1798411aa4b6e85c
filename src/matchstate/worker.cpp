#include "matchstate/worker.h"

#include <chrono>

namespace velmora::matchstate {

Worker::Worker(base::LoggerPtr logger) : tasks_(std::move(logger)) {
  tasks_.GoRestarting("match recorder worker", [this] { run(); });
}

Worker::~Worker() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  tasks_.Close();
  tasks_.JoinAll();
}

uint64_t Worker::Post(Job job, bool inOrder) {
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = nextID_++;
    queue_.push_back(Entry{id, std::move(job), inOrder});
    if (inOrder) ++inOrder_;
  }
  wake_.notify_one();
  return id;
}

bool Worker::PostBehindInOrder(Job job) {
  {
    std::lock_guard lk(mu_);
    if (inOrder_ == 0) return false;
    queue_.push_back(Entry{nextID_++, std::move(job), true});
    ++inOrder_;
  }
  wake_.notify_one();
  return true;
}

bool Worker::Replace(uint64_t id, Job job) {
  std::lock_guard lk(mu_);
  if (queue_.empty() || queue_.back().id != id) return false;
  queue_.back().job = std::move(job);
  return true;
}

bool Worker::InOrderPending() const {
  std::lock_guard lk(mu_);
  return inOrder_ > 0;
}

void Worker::Flush() {
  std::unique_lock lk(mu_);
  uint64_t target = nextID_ - 1;
  idle_.wait(lk, [&] { return doneUpTo_ >= target; });
}

bool Worker::Flush(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  uint64_t target = nextID_ - 1;
  // The context has no wake-up of its own here: look at it every few milliseconds.
  while (doneUpTo_ < target) {
    if (ctx.Done()) return false;
    idle_.wait_for(lk, std::chrono::milliseconds(20));
  }
  return true;
}

void Worker::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    wake_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to run
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    // A job that throws is logged by the task group, which starts the loop again; the
    // bookkeeping below must happen either way.
    struct Done {
      Worker* w;
      uint64_t id;
      bool inOrder;
      ~Done() {
        {
          std::lock_guard g(w->mu_);
          w->doneUpTo_ = id;
          if (inOrder) --w->inOrder_;
        }
        w->idle_.notify_all();
      }
    };
    {
      Done done{this, e.id, e.inOrder};
      Job job = std::move(e.job);
      job();
    }
    lk.lock();
  }
}

}  // namespace velmora::matchstate
