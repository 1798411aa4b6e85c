// Worker: the recorder's one thread for its database and file work.
//
// Jobs run one at a time in the order they were posted. A job posted "in order" is
// part of the event stream (a match setup, or an event that arrived while a setup was
// still waiting): while one of those is queued or running, the recorder queues every
// further event behind it instead of applying it at once, so the match sees its
// events in arrival order. In-order jobs are bounded: past the limit, posting one
// from outside the worker waits until the worker has caught up (the event stream is
// then held back by the game link's own read-ahead), so that a database that stays
// busy through a setup cannot take the program's memory.
//
// Threading: every method may be called from any thread, also from a job.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/logger.h"
#include "base/task_group.h"

namespace velmora::matchstate {

class Worker {
 public:
  using Job = std::function<void()>;

  // inOrderLimit: the most in-order jobs queued before posting another one waits.
  Worker(base::LoggerPtr logger, size_t inOrderLimit);
  // Runs what is still queued, then ends the thread.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues a job; its number, for Replace. An in-order job may wait for room.
  uint64_t Post(Job job, bool inOrder = false);
  // Replaces job number id when it is still the last one queued and has not started;
  // false (nothing replaced) otherwise.
  bool Replace(uint64_t id, Job job);
  // Whether an in-order job is queued or running.
  bool InOrderPending() const;
  // Queues job as an in-order job when one is queued or running (true); otherwise
  // queues nothing (false).
  bool PostBehindInOrder(Job job);
  // Waits until every job posted before the call has run, with the jobs those jobs
  // posted (a checkpoint of a queued event); jobs posted meanwhile from elsewhere (a
  // timer's) are not waited for.
  void Flush();
  // The same, at most until ctx ends; false when it ended first.
  bool Flush(const base::Context& ctx);

 private:
  struct Entry {
    uint64_t id;
    Job job;
    bool inOrder;
    uint64_t origin;  // the job that posted it, 0 when posted from another thread
  };
  // Waits until an in-order job fits (not on the worker's own thread); mu_ held by lk.
  void waitForRoom(std::unique_lock<std::mutex>& lk);
  // Queues one job; mu_ held.
  uint64_t pushLocked(Job job, bool inOrder);
  // The last job Flush must wait for, given the last one posted before it; mu_ held.
  uint64_t flushTargetLocked(uint64_t target) const;
  void run();

  mutable std::mutex mu_;
  std::condition_variable wake_;  // a job was queued, or the worker stops
  std::condition_variable idle_;  // a job ended
  std::deque<Entry> queue_;
  uint64_t nextID_ = 1;
  uint64_t doneUpTo_ = 0;
  uint64_t runningID_ = 0;      // the job running now, 0 when none
  uint64_t runningOrigin_ = 0;  // its origin
  std::thread::id thread_;  // the worker's thread  // the number of the last job that ended (jobs run in number order)
  const size_t inOrderLimit_;
  size_t inOrder_ = 0;  // in-order jobs queued or running
  bool stopping_ = false;
  base::TaskGroup tasks_;
};

}  // namespace velmora::matchstate
