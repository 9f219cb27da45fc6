// The agent's logger: every message becomes one line "YYYY/MM/DD HH:MM:SS message\n"
// in local time, handed whole to the current sink. Safe to use from any thread.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.h"
#include "common/mutex.h"

namespace kestrin::agent {

// Where formatted lines go. Write receives one complete line, newline included.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes lines to standard error.
class StderrSink : public LogSink {
 public:
  void Write(std::string_view line) override;
};

// Writes lines to a stream (the entry point's standard error, or a test's buffer).
class StreamSink : public LogSink {
 public:
  explicit StreamSink(std::ostream& out) : out_(&out) {}
  void Write(std::string_view line) override;

 private:
  Mutex mu_;
  std::ostream* out_ PT_GUARDED_BY(mu_);
};

// Keeps lines in memory; for tests.
class MemorySink : public LogSink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;  // without the trailing newline
  std::string Text() const;                // everything written
  // True when some line contains `needle`.
  bool Contains(std::string_view needle) const;

 private:
  mutable Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

class Logger {
 public:
  // Starts on standard error.
  Logger();
  explicit Logger(std::shared_ptr<LogSink> sink);

  void SetSink(std::shared_ptr<LogSink> sink);
  std::shared_ptr<LogSink> sink() const;

  // Replaces the clock text (for tests); the function returns "YYYY/MM/DD HH:MM:SS".
  void SetTimestampSource(std::function<std::string()> now);

  void Print(std::string_view message);
  template <typename... Args>
  void Printf(CheckedFormat<Args...> fmt, const Args&... args) {
    Print(Sprintf(fmt, args...));
  }

  // The local time as "YYYY/MM/DD HH:MM:SS".
  static std::string LocalTimestamp();

 private:
  mutable Mutex mu_;
  std::shared_ptr<LogSink> sink_ GUARDED_BY(mu_);
  std::function<std::string()> now_ GUARDED_BY(mu_);
};

}  // namespace kestrin::agent
