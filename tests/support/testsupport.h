// Small helpers for tests: a temporary folder that removes itself, a free loopback
// port, scoped environment variables and a bounded wait for a condition.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

std::string ReadFileOrEmpty(const std::filesystem::path& p);
void WriteFileOrDie(const std::filesystem::path& p, const std::string& data);

}  // namespace velmora::testing
