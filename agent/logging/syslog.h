// The local system log, behind a small seam so tests can replace it.
#pragma once

#include <memory>
#include <string_view>

#include "common/error.h"

namespace kestrin::agent {

// An open connection to the system log.
class syslogWriter {
 public:
  virtual ~syslogWriter() = default;
  // Sends one message with the informational severity.
  virtual Status Info(std::string_view message) = 0;
  virtual Status Close() = 0;
};

// Opens connections to the system log.
class syslogDialer {
 public:
  virtual ~syslogDialer() = default;
  virtual Result<std::shared_ptr<syslogWriter>> Dial() = 0;
};

// The operating system's log: facility daemon, severity systemLogSeverity(), tag
// "kestrin_agent".
class realSyslogDialer : public syslogDialer {
 public:
  Result<std::shared_ptr<syslogWriter>> Dial() override;
};

// The severity the agent's lines go out with: informational (LOG_INFO), except on
// macOS, whose unified log does not keep informational lines: there LOG_NOTICE.
int systemLogSeverity();

}  // namespace kestrin::agent
