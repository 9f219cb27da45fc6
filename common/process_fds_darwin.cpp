#include <fcntl.h>
#include <spawn.h>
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

int KeepOnlyStandardStreamsOnSpawn(posix_spawn_file_actions_t* actions, short* flags,
                                   const bool keep_parents[3]) {
  // With POSIX_SPAWN_CLOEXEC_DEFAULT the child gets only the descriptors that the
  // file actions name; a standard stream of the parent must be named to stay.
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  for (int fd = 0; fd < 3; ++fd) {
    if (!keep_parents[fd] || ::fcntl(fd, F_GETFD) < 0) continue;
    if (int rc = ::posix_spawn_file_actions_addinherit_np(actions, fd); rc != 0) return rc;
  }
  return 0;
}

}  // namespace kestrin
