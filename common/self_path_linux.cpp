// Linux: the kernel's own record of the program file, always absolute.
#include <limits.h>
#include <unistd.h>

#include <string>

#include "common/self_path.h"

namespace kestrin {

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return "";
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace kestrin
