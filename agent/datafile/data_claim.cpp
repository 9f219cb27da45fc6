#include "agent/datafile/data_claim.h"

#include <fcntl.h>
#include <sys/file.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/digest.h"
#include "common/files.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"

namespace kestrin::agent {

std::chrono::system_clock::time_point DataFileClaim::dataFileTime(std::chrono::system_clock::time_point cycleTime) {
  using std::chrono::system_clock;
  const int64_t wanted = std::chrono::duration_cast<std::chrono::seconds>(cycleTime.time_since_epoch()).count();
  if (!held()) return cycleTime;
  char buf[32] = {};
  const ssize_t n = ::pread(lock_.get(), buf, sizeof buf - 1, 0);
  int64_t seconds = wanted;
  if (n > 0) {
    if (auto last = ParseInt(TrimSpace(std::string_view(buf, static_cast<size_t>(n)))); last.ok() && *last >= wanted) {
      seconds = *last + 1;
    }
  }
  // Kept for the next run of this name; a failure only loses that memory.
  const std::string text = std::to_string(seconds);
  if (::ftruncate(lock_.get(), 0) == 0) (void)::pwrite(lock_.get(), text.data(), text.size(), 0);
  if (seconds == wanted) return cycleTime;
  return system_clock::time_point(std::chrono::seconds(seconds));
}

std::string dataFileClaimPath(const config::Config& cfg) {
  return paths::Join({cfg.Temporal, "." + Md5Hex(cfg.AgentName) + ".lock"});
}

Result<DataFileClaim> claimDataFiles(const config::Config& cfg, const std::function<void()>& beforeWaiting) {
  if (Status made = MakeDirs(cfg.Temporal, 0755); !made.ok()) {
    return Errorf("create temporal dir %q: %w", cfg.Temporal, made.error());
  }
  const std::string path = dataFileClaimPath(cfg);
  // Neither a link nor a FIFO planted at the name is opened.
  auto opened = OpenRegularFile(path, O_RDWR | O_CREAT, 0644);
  if (!opened.ok()) return opened.error();
  UniqueFd lock = std::move(*opened);
  const int fd = lock.get();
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
