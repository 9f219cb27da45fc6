#include "agent/datafile/data_claim.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "common/digest.h"
#include "common/files.h"
#include "common/format.h"
#include "common/paths.h"

namespace kestrin::agent {

std::string dataFileClaimPath(const config::Config& cfg) {
  return paths::Join({cfg.Temporal, "." + Md5Hex(cfg.AgentName) + ".lock"});
}

Result<DataFileClaim> claimDataFiles(const config::Config& cfg, const std::function<void()>& beforeWaiting) {
  if (Status made = MakeDirs(cfg.Temporal, 0755); !made.ok()) {
    return Errorf("create temporal dir %q: %w", cfg.Temporal, made.error());
  }
  const std::string path = dataFileClaimPath(cfg);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  UniqueFd lock(fd);
  // flock: held per open file, so two runs in one process exclude each other too,
  // and released by the system when the holder dies.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return DataFileClaim(std::move(lock));
  if (errno != EWOULDBLOCK && errno != EINTR) return PathError("lock", path, errno);
  if (beforeWaiting) beforeWaiting();
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return PathError("lock", path, errno);
  }
  return DataFileClaim(std::move(lock));
}

}  // namespace kestrin::agent
