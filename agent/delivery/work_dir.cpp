#include "agent/delivery/work_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"

namespace kestrin::agent {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Status removeAllAt(int parentFd, const std::string& name, const std::string& path) {
  struct stat st {};
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return OkStatus();
    return PathError("lstat", path, errno);
  }
  int flags = 0;
  if (S_ISDIR(st.st_mode)) {
    UniqueFd dir(::openat(parentFd, name.c_str(), kDirFlags));
    if (!dir.valid()) return PathError("open", path, errno);
    auto names = entryNamesAt(dir.get(), path);
    if (!names.ok()) return names.error();
    for (const std::string& child : *names) {
      if (Status st = removeAllAt(dir.get(), child, path + "/" + child); !st.ok()) return st;
    }
    flags = AT_REMOVEDIR;
  }
  if (::unlinkat(parentFd, name.c_str(), flags) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  return OkStatus();
}

}  // namespace

Result<std::vector<std::string>> entryNamesAt(int dirFd, const std::string& path) {
  const int copy = ::dup(dirFd);
  if (copy < 0) return PathError("open", path, errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int err = errno;
    ::close(copy);
    return PathError("open", path, err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(dir)) {
    const std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return PathError("readdir", path, err);
  return names;
}

Status removeAll(const std::string& path) {
  const std::string base = paths::Base(path);
  if (path.empty() || base == "/" || base == "." || base == "..") {
    return ErrorfKind(ErrorKind::kInvalidArgument, "remove %q: not a removable path", path);
  }
  // The directory above is where the caller works; only what lies below is guarded.
  const std::string parent = paths::Dir(path);
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOENT) return OkStatus();
    return PathError("open", parent, errno);
  }
  return removeAllAt(dir.get(), base, path);
}

Result<WorkDir> WorkDir::Create(const std::string& parent, const std::string& prefix) {
  std::string pattern = paths::Join({parent, prefix + "XXXXXX"});
  if (::mkdtemp(pattern.data()) == nullptr) return PathError("mkdtemp", pattern, errno);
  UniqueFd fd(::open(pattern.c_str(), kDirFlags));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX) != 0) {
    const int err = errno;
    (void)removeAll(pattern);
    return PathError("lock", pattern, err);
  }
  return WorkDir(std::move(pattern), std::move(fd));
}

WorkDir::WorkDir(WorkDir&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {
  other.path_.clear();
}

WorkDir::~WorkDir() {
  if (!path_.empty()) (void)removeAll(path_);
}

void removeAbandonedWorkDirs(const std::string& parent, const std::string& prefix, std::chrono::seconds minAge) {
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return;
  auto names = entryNamesAt(dir.get(), parent);
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    if (!HasPrefix(name, prefix)) continue;
    UniqueFd held(::openat(dir.get(), name.c_str(), kDirFlags));
    if (!held.valid()) continue;
    struct stat st {};
    const bool abandoned = ::fstat(held.get(), &st) == 0 && ::time(nullptr) - st.st_mtime >= minAge.count() &&
                           ::flock(held.get(), LOCK_EX | LOCK_NB) == 0;
    if (abandoned) (void)removeAll(paths::Join({parent, name}));
  }
}

}  // namespace kestrin::agent
