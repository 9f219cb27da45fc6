#include <unistd.h>

#include "agent/runtime/seams.h"

namespace kestrin::agent {

std::vector<gid_t> supplementaryGroups(const std::string& name, gid_t gid) {
  // The macOS call takes int group ids, and setgroups takes at most NGROUPS_MAX of
  // them (16); the first ones, the primary group among them, are kept, as initgroups does.
  const long max = ::sysconf(_SC_NGROUPS_MAX);
  int count = max > 0 ? static_cast<int>(max) : 16;
  std::vector<int> found(static_cast<size_t>(count));
  (void)::getgrouplist(name.c_str(), static_cast<int>(gid), found.data(), &count);
  if (count > static_cast<int>(found.size())) count = static_cast<int>(found.size());
  std::vector<gid_t> groups;
  for (int i = 0; i < count; ++i) groups.push_back(static_cast<gid_t>(found[i]));
  return groups;
}

}  // namespace kestrin::agent
