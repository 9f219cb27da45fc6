// Linux: TMPDIR when the session sets one, else the per-user runtime directory
// (private to the user, unlike a shared /tmp), else /tmp.
#include <cstdlib>
#include <string>

#include "desktop/user_dirs.h"

namespace kestrin::desktop {

std::string UserTempDirectory() {
  for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "/tmp";
}

}  // namespace kestrin::desktop
