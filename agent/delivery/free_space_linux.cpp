// Linux: statvfs, 64 bits wide on the systems we build for.
#include <sys/statvfs.h>

#include <cerrno>

#include "agent/delivery/free_space.h"
#include "common/format.h"

namespace kestrin::agent {

Result<uint64_t> availableBytesOf(const std::string& directory) {
  struct statvfs st {};
  if (::statvfs(directory.c_str(), &st) != 0) return PathError("statfs", directory, errno);
  // f_frsize is the unit of f_bavail; some systems leave it 0 and mean f_bsize.
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return static_cast<uint64_t>(st.f_bavail) * unit;
}

}  // namespace kestrin::agent
