// Linux: TMPDIR when the session sets one, else the per-user runtime directory
// (private to the user, unlike a shared /tmp), else /tmp.

#include <cstdlib>
#include <string>

#include "common/paths.h"
#include "common/self_path.h"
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
  const std::string program = ExecutablePath();
  if (program.empty()) return "";
  return paths::Join({paths::Dir(program), name});
}

}  // namespace kestrin::desktop
