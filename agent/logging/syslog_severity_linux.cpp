// Linux: syslog daemons and the journal keep informational lines.
#include <syslog.h>

#include "agent/logging/syslog.h"

namespace kestrin::agent {

int systemLogSeverity() { return LOG_INFO; }

}  // namespace kestrin::agent
