// Logger: the application log's logfmt records.
//
//   time=2026-12-17T10:00:00.123+09:00 level=INFO msg="application starting" version=2.0.19
//
// One line per record: time (local, RFC 3339 with milliseconds), level, msg, then the
// record's keys in the order given. A value that is empty or holds a space, "=", a
// double quote or a control or non-printing character is quoted with escapes; an error
// is its text; a list is its elements in square brackets separated by spaces. Writes
// go to every sink (the log file, then standard output) under one lock, so records
// never interleave. Thread-safe. Never log a secret.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace velmora::base {

enum class LogLevel { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One key and its already formatted value.
struct LogField {
  std::string key;
  std::string value;

  LogField(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  LogField(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  LogField(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
  LogField(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  LogField(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  LogField(std::string k, long v) : key(std::move(k)), value(std::to_string(v)) {}
  LogField(std::string k, long long v) : key(std::move(k)), value(std::to_string(v)) {}
  LogField(std::string k, unsigned v) : key(std::move(k)), value(std::to_string(v)) {}
  LogField(std::string k, unsigned long v) : key(std::move(k)), value(std::to_string(v)) {}
  LogField(std::string k, unsigned long long v) : key(std::move(k)), value(std::to_string(v)) {}
  LogField(std::string k, double v);
  LogField(std::string k, const Error& e) : key(std::move(k)), value(e.Text()) {}
  LogField(std::string k, const std::vector<std::string>& list);
  LogField(std::string k, const Value& v);
};

class Logger {
 public:
  // A logger that writes to the given streams (not owned; must outlive the logger).
  Logger(std::vector<FILE*> sinks, LogLevel min_level);
  // A logger that drops everything (tests, components built without one).
  static std::shared_ptr<Logger> Discard();
  // A logger that collects lines in memory (tests).
  static std::shared_ptr<Logger> Memory(LogLevel min_level = LogLevel::Debug);

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields = {});
  void Log(LogLevel level, std::string_view msg, const std::vector<LogField>& fields);
  void Debug(std::string_view msg, std::initializer_list<LogField> f = {}) { Log(LogLevel::Debug, msg, f); }
  void Info(std::string_view msg, std::initializer_list<LogField> f = {}) { Log(LogLevel::Info, msg, f); }
  void Warn(std::string_view msg, std::initializer_list<LogField> f = {}) { Log(LogLevel::Warn, msg, f); }
  void Error(std::string_view msg, std::initializer_list<LogField> f = {}) { Log(LogLevel::Error, msg, f); }
  bool Enabled(LogLevel level) const { return level >= min_; }

  // Lines collected by a Memory() logger.
  std::vector<std::string> Lines() const;

  // The record text without the final newline (exposed for tests).
  static std::string FormatRecord(TimePoint t, LogLevel level, std::string_view msg,
                                  const std::vector<LogField>& fields);
  // logfmt value quoting rule.
  static std::string FormatValue(std::string_view v);

 private:
  std::vector<FILE*> sinks_;
  LogLevel min_;
  bool memory_ = false;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

using LoggerPtr = std::shared_ptr<Logger>;

}  // namespace velmora::base
