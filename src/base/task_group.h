// TaskGroup: the threads an owner starts for background work.
//
// The threads of our background work are started through a group: the match
// recorder's timers, the game link's connections and I/O thread, the integration
// tasks, the program's server tasks and signal watcher, the overlay hub's HUD points
// runs and socket readers, the application window's tasks. Timed callbacks run on the
// Scheduler instead. A task runs under its name; an exception that leaves it is logged with that
// name ("background task failed") and the program goes on. Finished threads are
// reaped whenever a task starts; Join waits for the rest, with or without a limit.
//
// Threading: every method may be called from any thread, also from a task of the
// group itself. The destructor closes the group and joins every task without a limit,
// so an owner whose tasks may block stops them first (cancels their context).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/timeutil.h"

namespace velmora::base {

class TaskGroup {
 public:
  // Failures are logged to logger (none: not logged).
  explicit TaskGroup(LoggerPtr logger = nullptr);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of its own under the name; false (and nothing runs) once
  // the group is closed.
  bool Go(std::string name, std::function<void()> fn);
  // The same for a loop that must not end on a failure (an event loop's run): after
  // an exception, logged as above, fn runs again, until it returns.
  bool GoRestarting(std::string name, std::function<void()> fn);
  // No task starts from now on; later calls do nothing.
  void Close();
  bool Closed() const;
  // The tasks started and not yet ended.
  int Running() const;

  // Waits until every task has ended, at most for the limit; true when they all did.
  // The threads that ended are joined.
  bool Join(Duration limit);
  // The same until ctx ends; then the context's error.
  Status Join(const Context& ctx);
  // Joins every task without a limit.
  void JoinAll();
  // Lets the tasks still running go on unwaited (at the program's exit, after a Join
  // that ran out of time); their threads are detached.
  void Detach();

 private:
  // Shared with the threads, so that a detached task never outlives what it touches.
  struct State;
  bool start(std::string name, std::function<void()> fn, bool restart);
  std::shared_ptr<State> s_;
};

}  // namespace velmora::base
