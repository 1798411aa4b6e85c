/*
 * Turns a message and its fields into one line of text and delivers it. Log first drops records
 * below the minimum level, then has FormatRecord build the line, passing the message and each key
 * and value through FormatValue. Only then does it take the mutex, which guards both the stream
 * writes and the lines a Memory logger collects.
 */
#include "base/logger.h"

#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"

namespace velmora::base {

LogField::LogField(std::string k, double v) : key(std::move(k)), value(FormatG(v)) {}

LogField::LogField(std::string k, const std::vector<std::string>& list) : key(std::move(k)) {
  // The elements a and b give [a b], which FormatValue later quotes as a whole because of the
  // space.
  value = "[" + JoinStrings(list, " ") + "]";
}

LogField::LogField(std::string k, const Value& v) : key(std::move(k)) {
  if (const std::string* s = v.IfText())
    value = *s;
  else
    value = WriteJSON(v);
}

Logger::Logger(std::vector<FILE*> sinks, LogLevel min_level) : sinks_(std::move(sinks)), min_(min_level) {}

std::shared_ptr<Logger> Logger::Discard() { return std::make_shared<Logger>(std::vector<FILE*>{}, LogLevel::Error); }

std::shared_ptr<Logger> Logger::Memory(LogLevel min_level) {
  auto l = std::make_shared<Logger>(std::vector<FILE*>{}, min_level);
  l->memory_ = true;
  return l;
}

std::string Logger::FormatValue(std::string_view v) {
  bool quote = v.empty();
  for (size_t i = 0; i < v.size() && !quote;) {
    size_t start = i;
    uint32_t cp = DecodeRune(v, i);
    // A U+FFFD that took one byte marks invalid UTF-8 and forces quoting; a genuinely encoded one
    // takes three bytes and does not by itself.
    if (cp == ' ' || cp == '=' || cp == '"' || !IsPrintRune(cp) || (cp == 0xFFFD && i - start == 1))
      quote = true;
  }
  return quote ? Quote(v) : std::string(v);
}

static std::string_view LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

std::string Logger::FormatRecord(TimePoint t, LogLevel level, std::string_view msg,
                                 const std::vector<LogField>& fields) {
  std::string out = "time=" + FormatRFC3339(t, Zone::Local, Fraction::Millis);
  out += " level=";
  out += LevelName(level);
  out += " msg=" + FormatValue(msg);
  for (const auto& f : fields) {
    out += ' ';
    out += FormatValue(f.key);
    out += '=';
    out += FormatValue(f.value);
  }
  return out;
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields) {
  // Tested before the fields are copied into a vector, so a dropped record costs no copy here.
  if (!Enabled(level)) return;
  Log(level, msg, std::vector<LogField>(fields));
}

void Logger::Log(LogLevel level, std::string_view msg, const std::vector<LogField>& fields) {
  if (!Enabled(level)) return;
  std::string line = FormatRecord(Now(), level, msg, fields);
  line += '\n';
  std::lock_guard lk(mu_);
  if (memory_) {
    line.pop_back();
    lines_.push_back(std::move(line));
    return;
  }
  for (FILE* f : sinks_) {
    fwrite(line.data(), 1, line.size(), f);
    // Flushed after each record, so a later crash of the process does not lose it in the stdio
    // buffer.
    fflush(f);
  }
}

std::vector<std::string> Logger::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

}  // namespace velmora::base
