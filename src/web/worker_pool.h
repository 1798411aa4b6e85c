// WorkerPool: the threads on which the transport runs handlers.
//
// A few warm workers take tasks from one queue; a worker that finishes a task takes
// the next one without sleeping, so a loaded server answers many requests per
// wake-up instead of waking a thread for each. Handlers may block (database, outside
// services, long waits), so when queued tasks see no task finish for a moment, every
// worker is taken to be waiting and new ones are started for what is queued, up to
// the limit. Started workers stay.
//
// Threading: Post and Stop may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/task_group.h"

namespace velmora::web {

class WorkerPool {
 public:
  // At most max workers (at least one). A task that throws is reported to on_escape
  // (when given) with the exception's text; the worker goes on.
  explicit WorkerPool(int max, std::function<void(std::string_view)> on_escape = {});
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task; dropped once the pool has stopped.
  void Post(std::function<void()> fn);
  // Lets what is queued run, then ends and joins every worker. Later calls do nothing.
  void Stop();

 private:
  static constexpr auto kStall = std::chrono::milliseconds(3);

  void StartWorkerLocked();
  void Run();
  // Starts workers while queued tasks wait behind workers that all stopped
  // finishing tasks. Sleeps without a time limit while nothing is queued.
  void Monitor();

  const int max_;
  const std::function<void(std::string_view)> on_escape_;
  int warm_ = 2;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable monitor_cv_;
  std::deque<std::function<void()>> q_;
  int workers_ = 0;  // workers started
  bool monitor_started_ = false;
  int idle_ = 0;           // workers waiting for work
  int wakes_pending_ = 0;  // of those, how many were told to get up
  int busy_ = 0;           // workers inside a task
  bool monitor_sleeping_ = false;
  uint64_t finished_ = 0;
  bool stopped_ = false;
  // Last: the workers and the monitor touch everything above.
  base::TaskGroup threads_;
};

}  // namespace velmora::web
