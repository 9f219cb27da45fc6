// Linux: the program's path from /proc (links already resolved), and OpenSSL's
// module suffix.
#include <limits.h>
#include <unistd.h>

#include <string>

#include "corvelle/client/openssl_modules.h"

namespace kestrin::corvelle {

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return "";
  return std::string(buffer, static_cast<size_t>(n));
}

std::string LegacyModuleFileName() { return "legacy.so"; }

}  // namespace kestrin::corvelle
