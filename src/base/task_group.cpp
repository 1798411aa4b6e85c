#include "base/task_group.h"

#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora::base {

struct TaskGroup::State {
  struct Task {
    std::string name;
    std::thread thread;
    bool finished = false;
  };

  LoggerPtr logger;
  std::mutex mu;
  std::condition_variable idle_cv;
  bool closed = false;
  int running = 0;
  std::list<Task> tasks;

  // Runs fn once, or with restart until it returns without an exception.
  static void Run(const std::shared_ptr<State>& s, Task* task, const std::function<void()>& fn, bool restart) {
    auto fail = [&](std::string_view what) {
      s->logger->Error("background task failed", {{"task", task->name}, {"error", what}});
    };
    for (bool again = true; again;) {
      again = false;
      try {
        fn();
      } catch (const std::exception& e) {
        fail(e.what());
        again = restart;
      } catch (...) {
        fail("unknown exception");
        again = restart;
      }
    }
    std::lock_guard lk(s->mu);
    task->finished = true;
    --s->running;
    s->idle_cv.notify_all();
  }

  // Joins and forgets the tasks that have ended. A finished thread has left its work;
  // joining only waits for its last instructions. A task never reaps itself: it is
  // not finished while it runs.
  void ReapLocked() {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->finished) {
        if (it->thread.joinable()) it->thread.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Waits until no task runs, stop() holds or the time has come; true when none runs.
  bool WaitIdle(std::unique_lock<std::mutex>& lk, const std::function<bool()>& stop,
                std::optional<std::chrono::steady_clock::time_point> until) {
    auto done = [&] { return running == 0 || (stop && stop()); };
    if (until) idle_cv.wait_until(lk, *until, done);
    else idle_cv.wait(lk, done);
    bool idle = running == 0;
    ReapLocked();
    return idle;
  }
};

TaskGroup::TaskGroup(LoggerPtr logger) : s_(std::make_shared<State>()) {
  s_->logger = logger ? std::move(logger) : Logger::Discard();
}

TaskGroup::~TaskGroup() {
  Close();
  JoinAll();
}

bool TaskGroup::Go(std::string name, std::function<void()> fn) { return start(std::move(name), std::move(fn), false); }

bool TaskGroup::GoRestarting(std::string name, std::function<void()> fn) {
  return start(std::move(name), std::move(fn), true);
}

bool TaskGroup::start(std::string name, std::function<void()> fn, bool restart) {
  std::lock_guard lk(s_->mu);
  if (s_->closed) return false;
  s_->ReapLocked();
  ++s_->running;
  State::Task& task = s_->tasks.emplace_back();
  task.name = std::move(name);
  // The new thread touches its entry only under the lock, which this call holds
  // until the entry is complete.
  // Out of threads: the entry goes again and the caller sees the failure.
  try {
    task.thread = std::thread([s = s_, t = &task, fn = std::move(fn), restart] { State::Run(s, t, fn, restart); });
  } catch (...) {
    s_->tasks.pop_back();
    --s_->running;
    throw;
  }
  return true;
}

void TaskGroup::Close() {
  std::lock_guard lk(s_->mu);
  s_->closed = true;
}

bool TaskGroup::Closed() const {
  std::lock_guard lk(s_->mu);
  return s_->closed;
}

int TaskGroup::Running() const {
  std::lock_guard lk(s_->mu);
  return s_->running;
}

bool TaskGroup::Join(Duration limit) {
  std::unique_lock lk(s_->mu);
  return s_->WaitIdle(lk, nullptr, std::chrono::steady_clock::now() + limit);
}

Status TaskGroup::Join(const Context& ctx) {
  // Registered before taking the lock: a context that has already ended runs the
  // callback at once, on this thread.
  uint64_t id = ctx.OnDone([s = s_] {
    std::lock_guard l(s->mu);
    s->idle_cv.notify_all();
  });
  bool idle;
  {
    std::unique_lock lk(s_->mu);
    idle = s_->WaitIdle(lk, [&] { return ctx.Done(); }, std::nullopt);
  }
  ctx.RemoveCallback(id);
  if (idle) return {};
  return Fail(ctx.Err().value_or(Error(ErrCanceled)));
}

void TaskGroup::JoinAll() {
  std::list<State::Task> mine;
  {
    std::lock_guard lk(s_->mu);
    for (auto it = s_->tasks.begin(); it != s_->tasks.end();) {
      auto next = std::next(it);
      // A task that joins its own group waits for the others only.
      if (it->thread.joinable() && it->thread.get_id() != std::this_thread::get_id())
        mine.splice(mine.end(), s_->tasks, it);
      it = next;
    }
  }
  // Joined without the lock, which a task needs to say it has finished; moving the
  // entries keeps their addresses.
  for (auto& t : mine) t.thread.join();
}

void TaskGroup::Detach() {
  std::lock_guard lk(s_->mu);
  s_->ReapLocked();
  // A detached task keeps the state alive and still marks its entry finished.
  for (auto& t : s_->tasks)
    if (t.thread.joinable()) t.thread.detach();
}

}  // namespace velmora::base
