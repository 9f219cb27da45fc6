// macOS: statfs, whose block counts are 64 bits wide (statvfs's are 32).
#include <sys/mount.h>
#include <sys/param.h>

#include <cerrno>

#include "agent/delivery/free_space.h"
#include "common/format.h"

namespace kestrin::agent {

Result<uint64_t> availableBytesOf(const std::string& directory) {
  struct statfs st {};
  if (::statfs(directory.c_str(), &st) != 0) return PathError("statfs", directory, errno);
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}

}  // namespace kestrin::agent
