#include "tray/core/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "common/files.h"
#include "common/paths.h"
#include "desktop/user_dirs.h"

namespace kestrin::tray {

SingleInstance::SingleInstance(const std::string& lock_path) {
  (void)MakeDirs(paths::Dir(lock_path), 0700);
  fd_ = UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd_.valid()) return;
  // flock locks belong to the open file, so they end with the process and even two
  // opens in one process exclude each other.
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    another_ = errno == EWOULDBLOCK;
    break;
  }
}

std::string SingleInstance::DefaultLockPath() {
  return paths::Join({desktop::UserTempDirectory(), "KestrinVQS", "KestrinTray.lock"});
}

}  // namespace kestrin::tray
