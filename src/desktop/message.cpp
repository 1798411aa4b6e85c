/*
 * Turns a message box call into one text record on standard error and, when a logger is given, one
 * log entry of matching level. The check for zero characters comes before both, so a refused
 * message leaves no trace in either.
 */
#include "desktop/message.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace velmora::desktop {

namespace {

// The icon bits occupy 0xF0 of the flags.
std::string_view LevelOf(unsigned flags) {
  // The masked value is compared whole because 0x30 contains the 0x10 bit: a plain bit test would
  // take a warning for an error.
  switch (flags & 0xF0u) {
    case MB_ICONERROR:
      return "error";
    case MB_ICONWARNING:
      return "warning";
    default:
      return "message";
  }
}

std::mutex g_stderr_mu;

}  // namespace

base::Status showMessage(std::string_view title, std::string_view text, unsigned flags,
                         const base::LoggerPtr& log) {
  if (title.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos)
    return base::Fail("show dialog: text contains a NUL character");
  std::string_view level = LevelOf(flags);
  std::string block = fmt::format("[{}] {}\n{}\n", level, title, text);
  {
    // Held across write and flush so that records from concurrent calls do not mix.
    std::lock_guard lk(g_stderr_mu);
    std::fwrite(block.data(), 1, block.size(), stderr);
    std::fflush(stderr);
  }
  if (log) {
    base::LogLevel lv = (flags & 0xF0u) == MB_ICONERROR     ? base::LogLevel::Error
                        : (flags & 0xF0u) == MB_ICONWARNING ? base::LogLevel::Warn
                                                            : base::LogLevel::Info;
    log->Log(lv, "dialog shown", {{"title", title}, {"text", text}});
  }
  return {};
}

}  // namespace velmora::desktop
