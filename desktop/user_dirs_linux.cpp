// Linux: TMPDIR when the session sets one, else the per-user runtime directory
// (private to the user, unlike a shared /tmp), else /tmp.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/paths.h"
#include "desktop/user_dirs.h"

namespace kestrin::desktop {

std::string UserTempDirectory() {
  for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "/tmp";
}

std::string ResourcePath(std::string_view name) {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  return paths::Join({paths::Dir(std::string_view(buffer, static_cast<size_t>(n))), name});
}

}  // namespace kestrin::desktop
