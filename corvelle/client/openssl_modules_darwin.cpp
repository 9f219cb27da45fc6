// macOS: the program's path from dyld, with symbolic links resolved, and OpenSSL's
// module suffix.
#include <limits.h>
#include <mach-o/dyld.h>
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "corvelle/client/openssl_modules.h"

namespace kestrin::corvelle {

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  uint32_t size = sizeof buffer;
  if (::_NSGetExecutablePath(buffer, &size) != 0) return "";
  char resolved[PATH_MAX];
  if (::realpath(buffer, resolved) == nullptr) return "";
  return resolved;
}

std::string LegacyModuleFileName() { return "legacy.dylib"; }

}  // namespace kestrin::corvelle
