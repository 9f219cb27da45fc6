// macOS: F_FULLFSYNC asks the drive to write its cache out as well.
#include <fcntl.h>
#include <unistd.h>

#include "common/files.h"

namespace kestrin {

int SyncToDisk(int fd) {
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  // File systems without it (network and some external volumes) get what fsync gives.
  return ::fsync(fd);
}

}  // namespace kestrin
