// The plugin's private diagnostics log: one JSON object per line, with texts
// sanitised of markup and of anything that looks like an identifier or a secret.
// A log that cannot be written sends its lines to the fallback stream instead.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "common/error.h"
#include "hwscout/inventory/model.h"

namespace kestrin::hwscout {

// Size above which the log is rotated before the next line.
inline constexpr uint64_t kLogRotateBytes = 5 * 1024 * 1024;

class Logger {
 public:
  Logger(std::string path, std::ostream* fallback);

  void Write(const Event& event);

  // Replaces the clock (for tests).
  void SetClock(std::function<std::time_t()> now) { now_ = std::move(now); }

 private:
  Status append(const std::string& line);

  std::string path_;
  std::ostream* fallback_;
  std::function<std::time_t()> now_;
  std::mutex mu_;
};

// Line breaks become blanks; markup and "key=value" identifiers become "[REDACTED]".
std::string sanitize(std::string_view text);

// The JSON line (with its line feed) for an event written at the given time text.
std::string encodeEvent(const Event& event, const std::string& time_text);

// Local time in RFC 3339 form with whole seconds: "2026-03-01T09:30:00+01:00",
// "...Z" when the offset is zero.
std::string rfc3339Local(std::time_t t);

// Makes room for `incoming` more bytes: when the log and the new bytes would pass
// the limit, shifts path.1 and path.2 up (dropping path.3) and moves the log to path.1.
Status rotateIfNeeded(const std::string& path, uint64_t incoming, uint64_t limit = kLogRotateBytes);

}  // namespace kestrin::hwscout
