/*
 * Keeps each context as a shared State whose mutex guards its end, error, children and callbacks.
 * Ending one by handle, timer or parent goes through State::Cancel, which marks it done, wakes
 * waiters, runs callbacks and then passes the same error down the tree. Parents hold children
 * weakly, so the tree does not keep a dropped child alive.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "base/scheduler.h"

namespace velmora::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  size_t prune_at = 16;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // Ends the context at its own deadline; set once, before the context is handed out.
  Scheduler::Timer deadline_timer;

  void Cancel(const Error& e) {
    std::vector<std::weak_ptr<State>> kids;
    std::map<uint64_t, std::function<void()>> cbs;
    {
      // Both collections are swapped out under the lock but used after its release: a callback
      // that calls back into this context locks mu again and would deadlock otherwise. The done
      // flag makes a second Cancel return with the first error kept.
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = e;
      kids.swap(children);
      cbs.swap(callbacks);
      cv.notify_all();
    }
    for (auto& [id, fn] : cbs) fn();
    for (auto& w : kids)
      if (auto k = w.lock()) k->Cancel(e);
  }
};


Context Context::Background() { return Context(std::make_shared<State>()); }

std::pair<Context, Context::CancelHandle> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  std::optional<Error> parent_err;
  {
    std::lock_guard lk(parent.s_->mu);
    s->deadline = parent.s_->deadline;
    // Checked and linked under one lock, so the parent cannot end between the two steps and miss
    // the child.
    if (parent.s_->done) {
      parent_err = parent.s_->err;
    } else {
      auto& kids = parent.s_->children;
      // Sweeping expired children only at a growing threshold keeps the cost per added child low.
      // If 10 of 16 are still alive, the next sweep waits for 20.
      if (kids.size() >= parent.s_->prune_at) {
        std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
        parent.s_->prune_at = std::max<size_t>(16, kids.size() * 2);
      }
      kids.push_back(s);
    }
  }
  if (parent_err) s->Cancel(*parent_err);
  return {Context(s), CancelHandle(s)};
}

std::pair<Context, Context::CancelHandle> Context::WithDeadline(const Context& parent,
                                                                Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lk(ctx.s_->mu);
    // An inherited deadline that is no later stays in force, and the child gets no timer of its
    // own.
    if (ctx.s_->deadline && *ctx.s_->deadline <= deadline) return {ctx, cancel};
    ctx.s_->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    ctx.s_->Cancel(Error(ErrDeadlineExceeded));
  } else {
    // The timer goes with the context; the callback holds it only while it runs.
    ctx.s_->deadline_timer =
        Scheduler::Default().At(deadline, "context deadline", [w = std::weak_ptr<State>(ctx.s_)] {
          if (auto s = w.lock()) s->Cancel(Error(ErrDeadlineExceeded));
        });
  }
  return {ctx, cancel};
}

std::pair<Context, Context::CancelHandle> Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithoutCancel(const Context&) { return Background(); }

bool Context::Done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

bool Context::Wait(Duration timeout) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, timeout, [&] { return s_->done; });
}

void Context::WaitForever() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done; });
}

std::optional<Error> Context::Err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Runs outside the lock so that fn may use this context. Stored ids start at 1, so 0 tells
  // RemoveCallback there is nothing to erase.
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(id);
}

void Context::CancelHandle::Cancel() const {
  if (s_) s_->Cancel(Error(ErrCanceled));
}

bool SleepFor(const Context& ctx, Duration d) { return !ctx.Wait(d); }

}  // namespace velmora::base
