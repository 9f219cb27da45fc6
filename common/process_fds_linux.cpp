#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/process_fds.h"

namespace kestrin {

int MaxDescriptor() {
  long n = ::sysconf(_SC_OPEN_MAX);
  return n > 0 && n < (1L << 30) ? static_cast<int>(n) : 1 << 20;
}

namespace {

void CloseRange(int first, int last, int max_fd) {
  if (first > last) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) == 0) return;
#endif
  // Kernels before 5.9: one call per descriptor.
  for (int fd = first; fd <= last && fd < max_fd; ++fd) ::close(fd);
}

}  // namespace

void CloseDescriptorsFrom(int lowest, int keep, int max_fd) {
  const int kLast = 0x7fffffff;
  if (keep < lowest) {
    CloseRange(lowest, kLast, max_fd);
    return;
  }
  CloseRange(lowest, keep - 1, max_fd);
  CloseRange(keep + 1, kLast, max_fd);
}

int KeepOnlyStandardStreamsOnSpawn(posix_spawn_file_actions_t* actions, short* /*flags*/,
                                   const bool /*keep_parents*/[3]) {
  // Descriptors 0 to 2 are never closed here, so the parent's own streams stay.
  return ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

}  // namespace kestrin
