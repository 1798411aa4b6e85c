#include "base/scheduler.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::base {

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr size_t kNotQueued = std::numeric_limits<size_t>::max();

int64_t Ticks(Scheduler::Clock::time_point t) {
  int64_t v = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return v == kNever ? kNever - 1 : v;
}

Scheduler::Clock::time_point TimeOf(int64_t ticks) {
  return Scheduler::Clock::time_point(
      std::chrono::duration_cast<Scheduler::Clock::duration>(std::chrono::nanoseconds(ticks)));
}

}  // namespace

struct Scheduler::Slot {
  const char* name = "";
  // The time the owner wants the callback to run; kNever when disarmed. Written by
  // the owner without the lock.
  std::atomic<int64_t> due{kNever};
  // The time the slot holds in the queue; kNever when it is not queued. Written under
  // the lock, read without it by Arm.
  std::atomic<int64_t> queued{kNever};
  // Under the lock: the place in the queue, and whether Stop ended the timer.
  size_t pos = kNotQueued;
  bool stopped = false;
  // Set at creation; cleared by Stop once no call of it runs.
  std::function<void()> fn;
};

struct Scheduler::Impl {
  LoggerPtr logger;
  mutable std::mutex mu;
  std::condition_variable wake;  // the thread's wait for the earliest time
  std::condition_variable idle;  // a callback returned
  std::vector<std::shared_ptr<Slot>> heap;  // ordered by queued, earliest on top
  const Slot* running = nullptr;
  bool stopped = false;
  std::thread::id threadID;
  std::thread thread;

  // The queue: a binary heap whose slots know their place, so that an earlier time
  // moves a slot up and Stop takes it out.
  static int64_t KeyOf(const std::shared_ptr<Slot>& s) { return s->queued.load(std::memory_order_relaxed); }
  void Place(size_t i) { heap[i]->pos = i; }
  void SiftUp(size_t i) {
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (KeyOf(heap[parent]) <= KeyOf(heap[i])) break;
      std::swap(heap[parent], heap[i]);
      Place(i);
      i = parent;
    }
    Place(i);
  }
  void SiftDown(size_t i) {
    for (;;) {
      size_t l = 2 * i + 1, r = l + 1, m = i;
      if (l < heap.size() && KeyOf(heap[l]) < KeyOf(heap[m])) m = l;
      if (r < heap.size() && KeyOf(heap[r]) < KeyOf(heap[m])) m = r;
      if (m == i) break;
      std::swap(heap[m], heap[i]);
      Place(i);
      i = m;
    }
    Place(i);
  }
  void RemoveLocked(Slot& s) {
    if (s.pos == kNotQueued) return;
    size_t i = s.pos;
    s.pos = kNotQueued;
    s.queued.store(kNever);
    if (i + 1 != heap.size()) {
      std::swap(heap[i], heap.back());
      heap.pop_back();
      Place(i);
      SiftDown(i);
      SiftUp(heap[i]->pos);
    } else {
      heap.pop_back();
    }
  }
  // Queues s at t, or moves it to t.
  void QueueLocked(const std::shared_ptr<Slot>& s, int64_t t) {
    s->queued.store(t);
    if (s->pos == kNotQueued) {
      heap.push_back(s);
      SiftUp(heap.size() - 1);
    } else {
      SiftUp(s->pos);
      SiftDown(s->pos);
    }
    if (s->pos == 0) wake.notify_one();
  }

  void Report(const char* name, std::string_view what) {
    if (logger) {
      logger->Error("background task failed", {{"task", name}, {"error", what}});
      return;
    }
    std::fprintf(stderr, "background task failed: task=\"%s\" error=\"%.*s\"\n", name, static_cast<int>(what.size()),
                 what.data());
  }

  void Run() {
    std::unique_lock lk(mu);
    while (!stopped) {
      if (heap.empty()) {
        wake.wait(lk);
        continue;
      }
      int64_t at = KeyOf(heap.front());
      auto now = Clock::now();
      if (Ticks(now) < at) {
        wake.wait_until(lk, TimeOf(at));
        continue;
      }
      std::shared_ptr<Slot> s = heap.front();
      RemoveLocked(*s);
      // The owner may have moved the time on or cancelled since it was queued: look
      // again. (Arm stores the time before it reads the queued one, and this reads the
      // time after it cleared the queued one, so an arming in between is never lost.)
      int64_t due = s->due.load();
      if (due == kNever) continue;
      if (due > Ticks(now)) {
        QueueLocked(s, due);
        continue;
      }
      if (!s->due.compare_exchange_strong(due, kNever)) {
        // Armed again just now: that time decides.
        if (due != kNever) QueueLocked(s, due);
        continue;
      }
      running = s.get();
      lk.unlock();
      try {
        s->fn();
      } catch (const std::exception& e) {
        Report(s->name, e.what());
      } catch (...) {
        Report(s->name, "unknown exception");
      }
      lk.lock();
      running = nullptr;
      idle.notify_all();
      if (s->stopped && s->fn) {
        // Stopped from its own callback: the callback is let go here, outside the lock.
        auto fn = std::move(s->fn);
        s->fn = nullptr;
        lk.unlock();
        fn = nullptr;
        s.reset();
        lk.lock();
      }
    }
  }
};

Scheduler::Scheduler(LoggerPtr logger) : impl_(std::make_shared<Impl>()) {
  impl_->logger = std::move(logger);
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
  impl_->threadID = impl_->thread.get_id();
}

Scheduler::~Scheduler() { Shutdown(); }

Scheduler& Scheduler::Default() {
  static Scheduler s;
  return s;
}

void Scheduler::Shutdown() {
  std::vector<std::shared_ptr<Slot>> queued;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    for (auto& s : impl_->heap) {
      s->pos = kNotQueued;
      s->queued.store(kNever);
    }
    queued.swap(impl_->heap);
    impl_->wake.notify_all();
  }
  if (impl_->thread.joinable()) {
    if (std::this_thread::get_id() == impl_->threadID) impl_->thread.detach();
    else impl_->thread.join();
  }
}

size_t Scheduler::Queued() const {
  std::lock_guard lk(impl_->mu);
  return impl_->heap.size();
}

Scheduler::Timer Scheduler::NewTimer(const char* name, std::function<void()> fn) {
  auto s = std::make_shared<Slot>();
  s->name = name;
  s->fn = std::move(fn);
  return Timer(impl_, std::move(s));
}

Scheduler::Timer Scheduler::At(Clock::time_point when, const char* name, std::function<void()> fn) {
  Timer t = NewTimer(name, std::move(fn));
  t.Arm(when);
  return t;
}

Scheduler::Timer Scheduler::After(Clock::duration d, const char* name, std::function<void()> fn) {
  return At(Clock::now() + d, name, std::move(fn));
}

Scheduler::Timer& Scheduler::Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Stop();
    impl_ = std::move(other.impl_);
    s_ = std::move(other.s_);
  }
  return *this;
}

Scheduler::Timer::~Timer() { Stop(); }

void Scheduler::Timer::Arm(Clock::time_point when) const {
  if (!s_) return;
  int64_t t = Ticks(when);
  s_->due.store(t);
  // A later time than the queued one is found when the queued one comes.
  if (t >= s_->queued.load()) return;
  std::lock_guard lk(impl_->mu);
  if (impl_->stopped || s_->stopped) return;
  if (t < s_->queued.load(std::memory_order_relaxed)) impl_->QueueLocked(s_, t);
}

void Scheduler::Timer::Cancel() const {
  if (s_) s_->due.store(kNever);
}

bool Scheduler::Timer::Armed() const { return s_ && s_->due.load() != kNever; }

void Scheduler::Timer::Stop() {
  if (!s_) return;
  std::function<void()> fn;
  {
    std::unique_lock lk(impl_->mu);
    s_->due.store(kNever);
    s_->stopped = true;
    impl_->RemoveLocked(*s_);
    if (impl_->running == s_.get() && std::this_thread::get_id() != impl_->threadID)
      impl_->idle.wait(lk, [&] { return impl_->running != s_.get(); });
    // From its own callback the callback still runs: the scheduler lets it go once it
    // has returned.
    if (impl_->running != s_.get()) {
      fn = std::move(s_->fn);
      s_->fn = nullptr;
    }
  }
  s_.reset();
  impl_.reset();
}

}  // namespace velmora::base
