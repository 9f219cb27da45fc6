#include <grp.h>

#include "agent/runtime/seams.h"

namespace kestrin::agent {

std::vector<gid_t> supplementaryGroups(const std::string& name, gid_t gid) {
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // Too small a list gives -1 and the number needed.
  while (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) {
    if (count <= static_cast<int>(groups.size())) count = static_cast<int>(groups.size()) * 2;
    groups.resize(static_cast<size_t>(count));
  }
  groups.resize(static_cast<size_t>(count));
  return groups;
}

}  // namespace kestrin::agent
