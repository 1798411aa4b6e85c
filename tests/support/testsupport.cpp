/*
 * Backs the test helpers with POSIX and standard library calls. The scoped types change process
 * state in their constructor and put it back in their destructor, so nesting them restores values
 * in reverse order. Waiting comes in two forms: Eventually polls against real steady time, while
 * ManualClock keeps its own time and a timer list under one mutex, filled by After and drained by
 * Advance.
 */
#include "tests/support/testsupport.h"

#include <ctime>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace velmora::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure instead of throwing, which from a destructor
  // would end the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then reads which one it was.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, since setenv may invalidate getenv's pointer. A variable that was
  // unset leaves old_ empty, so the destructor unsets it again.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedTimeZone::ScopedTimeZone(const std::string& tz) : env_("TZ", tz) { tzset(); }

ScopedTimeZone::Notify::~Notify() { tzset(); }

base::Value J(std::string_view text, base::NumberMode mode) {
  auto v = base::ParseJSON(text, mode);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : base::Value();
}

std::string ReadFileOrEmpty(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileOrDie(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("write failed: " + p.string());
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  // Asks soon at first, then less often (up to every 50 ms), so that a condition that
  // costs a request to a running program is not asked hundreds of times a second.
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    if (cond()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    // Pauses run 2, 4, 8, 16, 32, then 50 ms, the last cut to the time left so that cond is asked
    // once more at the bound.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

base::Clock::time_point ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

void ManualClock::After(base::Duration delay, std::function<void()> fire) {
  std::lock_guard lk(mu_);
  // A negative delay counts as zero, so no deadline lies before the current time.
  timers_.push_back(Entry{now_ + std::max(delay, base::Duration::zero()), seq_++, std::move(fire)});
}

void ManualClock::Advance(base::Duration d) {
  std::unique_lock lk(mu_);
  const auto target = now_ + d;
  for (;;) {
    auto next = std::min_element(timers_.begin(), timers_.end(), [](const Entry& a, const Entry& b) {
      return a.when != b.when ? a.when < b.when : a.seq < b.seq;
    });
    if (next == timers_.end() || next->when > target) break;
    now_ = std::max(now_, next->when);
    // Moved out and erased before unlocking: fire may call After, which can reallocate timers_ and
    // invalidate next.
    auto fire = std::move(next->fire);
    timers_.erase(next);
    lk.unlock();
    fire();
    lk.lock();
  }
  now_ = std::max(now_, target);
}

size_t ManualClock::Pending() const {
  std::lock_guard lk(mu_);
  return timers_.size();
}

}  // namespace velmora::testing
