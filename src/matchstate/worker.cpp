/*
 * Runs queued jobs one after another on a background thread that the constructor starts and the
 * destructor joins. Callers append numbered jobs under mu_ and signal wake_; run() takes them from
 * the front, calls them without the lock and then signals idle_, on which both Flush and callers
 * short of room wait.
 */
#include "matchstate/worker.h"

#include <chrono>

namespace velmora::matchstate {

Worker::Worker(base::LoggerPtr logger, size_t inOrderLimit)
    : inOrderLimit_(inOrderLimit), tasks_(std::move(logger)) {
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

uint64_t Worker::pushLocked(Job job, bool inOrder) {
  uint64_t id = nextID_++;
  // run() sets thread_ under this same lock, so a match means that a running job is posting, and
  // its number becomes the origin.
  uint64_t origin = std::this_thread::get_id() == thread_ ? runningID_ : 0;
  queue_.push_back(Entry{id, std::move(job), inOrder, origin});
  if (inOrder) ++inOrder_;
  return id;
}

void Worker::waitForRoom(std::unique_lock<std::mutex>& lk) {
  // The worker must not wait for itself: inOrder_ falls only when one of its own jobs ends.
  if (std::this_thread::get_id() == thread_) return;
  idle_.wait(lk, [&] { return inOrder_ < inOrderLimit_ || stopping_; });
}

uint64_t Worker::Post(Job job, bool inOrder) {
  uint64_t id;
  {
    std::unique_lock lk(mu_);
    if (inOrder) waitForRoom(lk);
    id = pushLocked(std::move(job), inOrder);
  }
  wake_.notify_one();
  return id;
}

bool Worker::PostBehindInOrder(Job job) {
  {
    std::unique_lock lk(mu_);
    // Decided before the wait, which releases the lock: the job still goes in as in-order if the
    // earlier ones end meanwhile.
    if (inOrder_ == 0) return false;
    waitForRoom(lk);
    pushLocked(std::move(job), true);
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

uint64_t Worker::flushTargetLocked(uint64_t target) const {
  if (runningID_ > target && runningOrigin_ != 0 && runningOrigin_ <= target) target = runningID_;
  // Numbers rise along the queue, so one pass follows a chain: with target 4, job 5 posted by job
  // 2 raises it to 5, then job 6 posted by job 5 raises it to 6.
  for (const Entry& e : queue_)
    if (e.origin != 0 && e.origin <= target && e.id > target) target = e.id;
  return target;
}

void Worker::Flush() {
  std::unique_lock lk(mu_);
  uint64_t target = nextID_ - 1;
  for (;;) {
    idle_.wait(lk, [&] { return doneUpTo_ >= target; });
    // The jobs just waited for may have posted more, so the target is worked out again until it
    // stops growing.
    uint64_t next = flushTargetLocked(target);
    if (next == target) return;
    target = next;
  }
}

bool Worker::Flush(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  uint64_t target = nextID_ - 1;
  for (;;) {
    // The context has no wake-up of its own here: look at it every few milliseconds.
    while (doneUpTo_ < target) {
      if (ctx.Done()) return false;
      idle_.wait_for(lk, std::chrono::milliseconds(20));
    }
    uint64_t next = flushTargetLocked(target);
    if (next == target) return true;
    target = next;
  }
}

void Worker::run() {
  std::unique_lock lk(mu_);
  thread_ = std::this_thread::get_id();
  for (;;) {
    wake_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to run
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    runningID_ = e.id;
    runningOrigin_ = e.origin;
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
          w->runningID_ = 0;
          if (inOrder) --w->inOrder_;
        }
        w->idle_.notify_all();
      }
    };
    {
      Done done{this, e.id, e.inOrder};
      // Declared after done, so the job and its captures are destroyed before Done reports it as
      // ended.
      Job job = std::move(e.job);
      job();
    }
    lk.lock();
  }
}

}  // namespace velmora::matchstate
