#include "common/self_path.h"

#include <limits.h>
#include <stdlib.h>

#include "common/paths.h"

namespace kestrin {

std::string AbsoluteExecutablePath(std::string_view reported, std::string_view start_dir) {
  if (reported.empty()) return "";
  if (paths::IsAbs(reported)) return paths::Clean(reported);
  while (reported.substr(0, 2) == "./") reported.remove_prefix(2);
  if (start_dir.empty()) return "";
  return paths::Join({start_dir, reported});
}

std::string ResolvedExecutablePath() {
  const std::string path = ExecutablePath();
  if (path.empty()) return "";
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return "";
  return resolved;
}

}  // namespace kestrin
