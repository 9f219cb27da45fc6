// The agent log after start-up: a size-rotated file or the system log.
//
// File mode keeps a ring of rotated copies "<path>.0" .. "<path>.<rotateCount-1>".
// The line that would push the live file over maxSize is written after rotating,
// so the live file stays within the limit unless a single line is longer.
// Every start begins the ring again at ".0".
//
// Logging must never fail the caller: problems are reported on a diagnostics sink
// (standard error) with a "kestrin_agent_go" line, followed by the log line itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/logging/logger.h"
#include "agent/logging/syslog.h"
#include "common/error.h"
#include "common/mutex.h"

namespace kestrin::agent {

class agentLogWriter : public LogSink {
 public:
  ~agentLogWriter() override;
  agentLogWriter(const agentLogWriter&) = delete;
  agentLogWriter& operator=(const agentLogWriter&) = delete;

  // Writes one formatted line (newline included). Never reports failure.
  void Write(std::string_view line) override;
  // Closes the file or the system log connection; later lines are dropped.
  Status Close();

  enum class Mode { kFile, kSyslog };
  // "file" or "syslog".
  std::string_view mode() const { return mode_ == Mode::kSyslog ? "syslog" : "file"; }

 private:
  friend Result<std::shared_ptr<agentLogWriter>> newAgentLogWriter(
      const std::string&, int64_t, int64_t, std::shared_ptr<syslogDialer>, std::shared_ptr<LogSink>);
  agentLogWriter() = default;

  void writeFileLocked(std::string_view line) REQUIRES(mu_);
  Status rotateIfNeededLocked(size_t n) REQUIRES(mu_);
  void diagnoseLocked(std::string_view what, const Error& err, std::string_view line) REQUIRES(mu_);

  // Set when the writer is made, before it is shared: mode_, path_, maxSize_,
  // rotateCount_ and diagnostics_.
  Mutex mu_;
  Mode mode_ = Mode::kFile;
  std::string path_;
  int file_ GUARDED_BY(mu_) = -1;
  std::shared_ptr<syslogWriter> syslog_ GUARDED_BY(mu_);
  int64_t maxSize_ = 0;
  int64_t rotateCount_ = 0;
  int64_t rotateIndex_ GUARDED_BY(mu_) = -1;
  bool closed_ GUARDED_BY(mu_) = false;
  // Lines about the writer's own trouble, written while mu_ is held so that they
  // stay next to the log line they are about.
  std::shared_ptr<LogSink> diagnostics_;
};

// Opens the agent log. A path equal to "syslog" (any case) selects the system log
// through `dialer` (the operating system's when null); anything else is a file whose
// directory is created (0755) and which is opened for appending (0644). A path that is
// a symbolic link or anything but a regular file is refused, here and whenever the file
// is reopened; the one exception is exactly "/dev/null" as a character device, which
// discards the lines.
// `diagnostics` receives the fallback lines; standard error when null.
Result<std::shared_ptr<agentLogWriter>> newAgentLogWriter(
    const std::string& path, int64_t maxSize, int64_t rotateCount,
    std::shared_ptr<syslogDialer> dialer, std::shared_ptr<LogSink> diagnostics = nullptr);

}  // namespace kestrin::agent
