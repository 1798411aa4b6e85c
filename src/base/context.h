// Context: cancellation and deadlines that flow from the application to requests,
// background tasks and waits. A tree of contexts where cancelling
// a parent cancels its children. Thread-safe; cheap to copy (shared state).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace velmora::base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

class Context {
 public:
  // The empty context: never cancelled, no deadline.
  static Context Background();

  // A child that is cancelled by Cancel() on the returned handle or with the parent.
  class CancelHandle;
  static std::pair<Context, CancelHandle> WithCancel(const Context& parent);
  // A child that is also cancelled (ErrDeadlineExceeded) after the timeout.
  static std::pair<Context, CancelHandle> WithTimeout(const Context& parent, Duration timeout);
  static std::pair<Context, CancelHandle> WithDeadline(const Context& parent, Clock::time_point deadline);
  // A child that keeps no link to the parent's cancellation or deadline.
  static Context WithoutCancel(const Context& parent);

  // Whether the context has ended.
  bool Done() const;
  // Waits until the context ends or the timeout passes; true when it ended.
  bool Wait(Duration timeout) const;
  // Blocks until the context ends (never returns for Background()).
  void WaitForever() const;
  // nullopt while running; ErrCanceled or ErrDeadlineExceeded once ended.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn once when the context ends (at once if it has ended). The returned id
  // removes the callback with RemoveCallback. Callbacks run on the cancelling thread
  // and must not block.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveCallback(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class Context::CancelHandle {
 public:
  CancelHandle() = default;
  // Cancels the context (ErrCanceled) and its children; a second call does nothing.
  void Cancel() const;

 private:
  friend class Context;
  explicit CancelHandle(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Sleeps for d unless ctx ends first; true when the full time passed.
bool SleepFor(const Context& ctx, Duration d);

}  // namespace velmora::base
