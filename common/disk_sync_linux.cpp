// Linux: fsync already reaches the disk (it flushes the drive's cache).
#include <unistd.h>

#include "common/files.h"

namespace kestrin {

int SyncToDisk(int fd) { return ::fsync(fd); }

}  // namespace kestrin
