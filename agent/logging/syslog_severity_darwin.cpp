// macOS: the unified log drops informational lines of the system log once they have
// been shown; notice is the lowest severity it keeps.
#include <syslog.h>

#include "agent/logging/syslog.h"

namespace kestrin::agent {

int systemLogSeverity() { return LOG_NOTICE; }

}  // namespace kestrin::agent
