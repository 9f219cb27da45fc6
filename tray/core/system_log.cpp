#include "tray/core/system_log.h"

#include <syslog.h>

namespace kestrin::tray {

void WriteSystemLog(std::string_view line) {
  ::openlog("KestrinTray", LOG_PID, LOG_USER);
  ::syslog(LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
}

}  // namespace kestrin::tray
