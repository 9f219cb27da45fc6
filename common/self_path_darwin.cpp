// macOS: dyld's record of the path the program was started by, which may be relative
// to the working directory of that moment; that directory is taken while the program
// starts up, before anything could change it.
#include <limits.h>
#include <mach-o/dyld.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/self_path.h"

namespace kestrin {
namespace {

std::string currentDirectory() {
  char buffer[PATH_MAX];
  return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

const std::string startDirectory = currentDirectory();

}  // namespace

std::string ExecutablePath() {
  uint32_t size = PATH_MAX;
  std::vector<char> buffer(size);
  if (::_NSGetExecutablePath(buffer.data(), &size) != 0) {
    // Too small: size now holds what is needed.
    buffer.resize(size);
    if (::_NSGetExecutablePath(buffer.data(), &size) != 0) return "";
  }
  return AbsoluteExecutablePath(buffer.data(), startDirectory);
}

}  // namespace kestrin
