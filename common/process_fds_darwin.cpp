#include <unistd.h>

#include "common/process_fds.h"

namespace kestrin {

int MaxDescriptor() {
  long n = ::sysconf(_SC_OPEN_MAX);
  // An unlimited soft limit still leaves the kernel's per-process maximum far lower.
  return n > 0 && n <= 65536 ? static_cast<int>(n) : 65536;
}

void CloseDescriptorsFrom(int lowest, int keep, int max_fd) {
  for (int fd = lowest; fd < max_fd; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

}  // namespace kestrin
