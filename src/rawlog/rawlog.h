// The raw event log: every game event of a match as it arrived, one JSON line per
// event, in one file per match ("match_<local time>_<map>_<unix nanos>.jsonl").
//
// A file is opened by the game's setup event of a match and closed by Finalize of
// that match, by the setup event of another match, or by Close. Events that arrive
// while no file is open wait in a prematch buffer (at most 200) and are written at
// the head of the next match's file. Values under keys that look like secrets are
// replaced by "[REDACTED]" before anything is written. Old match files are removed
// by count (200), age (30 days) and total size (2 GiB) before each new file and at
// start.
//
// Nothing in the program reads these files back, and no failure here ever reaches
// the event road: write and open failures are logged and the event goes on.
//
// Thread-safe: one lock serialises every operation, file work included.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/value.h"
#include "liveapi/event.h"

namespace velmora::rawlog {

// Retention limits of the log folder.
inline constexpr size_t kMaxFiles = 200;
inline constexpr int64_t kMaxAgeSeconds = 30 * 24 * 3600;
inline constexpr int64_t kMaxTotalBytes = int64_t{2} * 1024 * 1024 * 1024;
// Records kept while no match file is open.
inline constexpr size_t kMaxPrematch = 200;
// The longest map part of a file name, in bytes: with the date, the time stamp and
// the fixed parts the name stays well below the 255 bytes a file name may have.
inline constexpr size_t kMaxFileMapPart = 150;

class Logger;
class StampText;

// Creates the folder (mode 0700, parents too), runs the retention pass once and
// returns a logger with no open file. The folder's error is returned unchanged.
base::Result<std::shared_ptr<Logger>> New(const std::filesystem::path& folder,
                                          base::LoggerPtr logger);

// A copy of value in which every map member whose key, lower-cased with "-" read as
// "_", contains "token", "password", "secret", "authorization", "api_key" or "apikey"
// is the text "[REDACTED]", at any depth.
base::Value Redact(const base::Value& value);

class Logger {
 public:
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Records one decoded event (its type, its full message name and its data; data
  // may be null). A match setup opens the match's file, a match end while none is open
  // drops the buffered events. Never fails; failures are logged.
  void LogEvent(liveapi::EventType kind, std::string_view event_type, const base::Map* data);
  // The same for an event known by its full message name only.
  void LogEvent(std::string_view event_type, const base::Map* data) {
    LogEvent(liveapi::EventTypeOf(event_type), event_type, data);
  }

  // Closes the file of the match identified by its start timestamp, server id and
  // map, and empties the buffer. Returns false (and leaves everything as it is) when
  // the open file belongs to another match.
  bool Finalize(int64_t start_timestamp, std::string_view server_id, std::string_view map_name);

  // Flushes and closes the open file and empties the buffer.
  void Close();

 private:
  struct MatchKey {
    std::string timestamp;
    std::string server_id;
    std::string map_name;
    bool operator==(const MatchKey&) const = default;
  };

  friend base::Result<std::shared_ptr<Logger>> New(const std::filesystem::path&, base::LoggerPtr);
  Logger(std::filesystem::path dir, base::LoggerPtr logger);

  static MatchKey KeyFor(const base::Map& data);
  base::Status OpenLocked(const base::Map& data);
  base::Status WriteLocked(const std::string& line);
  void CloseLocked();
  void EnforceRetentionLocked();

  std::mutex mu_;
  const std::filesystem::path dir_;
  const base::LoggerPtr logger_;
  FILE* file_ = nullptr;  // buffered (4096 bytes), flushed after every record
  MatchKey key_;          // empty while no file is open
  std::vector<std::string> prematch_;  // encoded lines, oldest first
  std::string line_;                   // the record being written, its storage reused
  std::unique_ptr<StampText> stamps_;  // the records' time stamps
};

}  // namespace velmora::rawlog
