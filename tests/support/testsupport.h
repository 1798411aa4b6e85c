// Small helpers for tests: a temporary folder that removes itself, a free loopback
// port, scoped environment variables, a bounded wait for a condition and a clock the
// test moves by hand.
#pragma once

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace velmora::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Sets (or unsets, with nullopt) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Pins the local time zone (TZ, e.g. "UTC0" or "CET-1") for the scope, with the C
// library told on entry and exit.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz);

 private:
  // Destroyed after env_ has restored TZ: tells the C library then.
  struct Notify {
    ~Notify();
  };
  Notify notify_;
  ScopedEnv env_;
};

// Parses a JSON text written in a test (numbers as written unless another mode is
// given); a text that does not parse fails the test and gives null.
base::Value J(std::string_view text, base::NumberMode mode = base::NumberMode::AsWritten);

// Asks cond until it holds or the bound has passed (every few milliseconds at first,
// at most every 50 ms later); whether it held. The one way tests wait for something to
// happen: never a bare sleep, never an unbounded loop.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = std::chrono::seconds(15));

// A clock the test moves by hand, for a component that takes a clock and a way to
// start its timers (the match recorder's timings): its timers come due only when
// Advance passes them, so a test sees each step of the component's timed work, however
// fast or slow the machine. Threading: every method may be called from any thread;
// Advance fires on the calling thread, without the clock's lock.
class ManualClock {
 public:
  base::Clock::time_point Now() const;
  // Starts a timer that fires once the clock has passed delay from now.
  void After(base::Duration delay, std::function<void()> fire);
  // Moves the clock on by d, firing the timers that come due on the way in deadline
  // order (in the order they were started for one deadline), the clock standing at
  // each one's deadline while it fires; a timer started by a firing one is fired too
  // when it comes due within d.
  void Advance(base::Duration d);
  // The timers started and not yet fired.
  size_t Pending() const;

 private:
  struct Entry {
    base::Clock::time_point when;
    uint64_t seq;
    std::function<void()> fire;
  };
  mutable std::mutex mu_;
  base::Clock::time_point now_{std::chrono::hours(1)};
  uint64_t seq_ = 0;
  std::vector<Entry> timers_;
};

// Hands the clock to a component's timings: a struct with the members clock (a
// function giving the time) and after (a function starting a timer), as the match
// recorder's.
template <class Timings>
void UseManualClock(Timings& t, const std::shared_ptr<ManualClock>& c) {
  t.clock = [c] { return c->Now(); };
  t.after = [c](base::Duration d, std::function<void()> fire) { c->After(d, std::move(fire)); };
}

std::string ReadFileOrEmpty(const std::filesystem::path& p);
void WriteFileOrDie(const std::filesystem::path& p, const std::string& data);

}  // namespace velmora::testing
