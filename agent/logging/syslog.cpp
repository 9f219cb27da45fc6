#include "agent/logging/syslog.h"

#include <syslog.h>

#include <string>

namespace kestrin::agent {
namespace {

constexpr const char* kSyslogTag = "kestrin_agent";

// openlog keeps a pointer to the tag, so the tag must outlive the connection; a
// string literal does.
class posixSyslogWriter : public syslogWriter {
 public:
  Status Info(std::string_view message) override {
    std::string text(message);
    ::syslog(LOG_DAEMON | systemLogSeverity(), "%s", text.c_str());
    return OkStatus();
  }
  Status Close() override {
    ::closelog();
    return OkStatus();
  }
};

}  // namespace

Result<std::shared_ptr<syslogWriter>> realSyslogDialer::Dial() {
  ::openlog(kSyslogTag, LOG_PID | LOG_NDELAY, LOG_DAEMON);
  return std::shared_ptr<syslogWriter>(std::make_shared<posixSyslogWriter>());
}

}  // namespace kestrin::agent
