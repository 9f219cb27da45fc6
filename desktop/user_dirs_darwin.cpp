// macOS: the per-user temporary directory under /var/folders (private to the user),
// which is also what TMPDIR names in a login session.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/paths.h"
#include "common/self_path.h"
#include "desktop/user_dirs.h"

namespace kestrin::desktop {

std::string UserTempDirectory() {
  char buffer[1024];
  size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
  if (n > 0 && n <= sizeof buffer) return std::string(buffer);
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

// <bundle>/Contents/MacOS/<program> -> <bundle>/Contents/Resources/<name>
std::string ResourcePath(std::string_view name) {
  const std::string program = ExecutablePath();
  if (program.empty()) return "";
  return paths::Join({paths::Dir(program), "..", "Resources", name});
}

}  // namespace kestrin::desktop
