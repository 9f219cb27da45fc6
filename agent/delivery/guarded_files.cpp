#include "agent/delivery/guarded_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>
#include <vector>

#include "common/files.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"
#include "common/unique_fd.h"

namespace kestrin::agent {

bool isSymlinkPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISLNK(st.st_mode);
}

Result<std::string> readFileNoSymlink(const std::string& path) {
  if (isSymlinkPath(path)) {
    return ErrorfKind(ErrorKind::kPermissionDenied, "path %q is a symlink", path);
  }
  // Opened without following a link that appeared after the test above, and never
  // waiting on a FIFO.
  return ReadRegularFile(path, std::numeric_limits<size_t>::max());
}

Result<std::string> readFileNoSymlink(const std::string& path, size_t maxBytes) {
  if (isSymlinkPath(path)) {
    return ErrorfKind(ErrorKind::kPermissionDenied, "path %q is a symlink", path);
  }
  // Opened without following a link and without waiting on a FIFO; a larger file is
  // refused by its size, or one byte past the bound if it grew meanwhile.
  auto data = ReadRegularFile(path, maxBytes);
  if (data.ok()) return data;
  if (data.error().Is(FileTooLarge())) {
    return Errorf("%w: %q holds more than %d bytes", FileTooLarge(), path, static_cast<int64_t>(maxBytes));
  }
  if (data.error().Is(NotARegularFile())) {
    return Errorf("path %q is %w", path, NotARegularFile());
  }
  return data.error();
}

mode_t permissionsNoWiderThan(const std::string& path, mode_t widest) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return widest;
  return st.st_mode & widest;
}

Status atomicWriteFileNoSymlink(const std::string& path, std::string_view data, mode_t mode,
                                const std::string& trustedDirectory) {
  if (isSymlinkPath(path)) {
    return ErrorfKind(ErrorKind::kPermissionDenied, "path %q is a symlink", path);
  }
  const std::string dir = paths::Dir(path);
  const bool dirIsTrusted = !trustedDirectory.empty() && dir == paths::Clean(trustedDirectory);
  if (!dirIsTrusted && isSymlinkPath(dir)) {
    return ErrorfKind(ErrorKind::kPermissionDenied, "directory %q is a symlink", dir);
  }
  if (Status made = MakeDirs(dir, 0755); !made.ok()) return made;
  // The shared writer checks the file and every directory below the trusted one again
  // on the opened directories, which closes the gap between the checks above and the
  // write.
  AtomicWriteOptions options;
  options.mode = mode;
  options.temp_prefix = ".tmp-write-";
  options.refuse_symlinks = true;
  options.trusted_directory = trustedDirectory;
  options.sync = true;
  options.sync_to_disk = true;
  return AtomicWriteFile(path, data, options);
}

namespace {

constexpr char kCopyTempPrefix[] = ".tmp-copy-";

}  // namespace

void removeAbandonedCopies(const std::string& directory) {
  UniqueFd dirFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dirFd.get() >= 0) RemoveAbandonedTemporaries(dirFd.get(), kCopyTempPrefix);
}

Status copyFileDurably(const std::string& source, const std::string& target, const CopyTexts& texts,
                       const std::string& trustedDirectory) {
  // The source is never read through a link: the copy runs as root.
  auto opened = OpenRegularFile(source, O_RDONLY);
  if (!opened.ok()) return Errorf("open source data file %q: %w", source, opened.error());
  UniqueFd in = std::move(*opened);

  const std::string dir = paths::Dir(target);
  const std::string base = paths::Base(target);
  // Everything below goes through the directory descriptor, opened without following
  // a link below the trusted directory, so the directory that was checked is the one
  // written to.
  auto openedDir = OpenDirectoryBelow(trustedDirectory.empty() ? paths::Dir(dir) : trustedDirectory, dir);
  if (!openedDir.ok()) return Errorf("%s %q: %w", texts.create, target, openedDir.error());
  UniqueFd dirFd = std::move(*openedDir);
  struct stat st {};
  if (::fstatat(dirFd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return ErrorfKind(ErrorKind::kPermissionDenied, "%s %q: path %q is a symlink", texts.create,
                      target, target);
  }
  // A copy holds an exclusive lock on its temporary until the rename, so one that
  // can be locked belongs to a process that died mid-copy.
  RemoveAbandonedTemporaries(dirFd.get(), kCopyTempPrefix);

  // The random suffix is letters and digits, so the name never ends in ".data" and no
  // resend scan or server takes it for a data file.
  std::string tempName;
  UniqueFd out;
  for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
    tempName = TemporaryName(kCopyTempPrefix);
    out = UniqueFd(::openat(dirFd.get(), tempName.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0 && errno != EEXIST && errno != EINTR) break;
  }
  if (out.get() < 0) return Errorf("%s %q: %w", texts.create, target, PathError("create", dir, errno));
  const std::string tempPath = paths::Join({dir, tempName});
  auto fail = [&](Error err) -> Status {
    ::unlinkat(dirFd.get(), tempName.c_str(), 0);
    return err;
  };
  if (::flock(out.get(), LOCK_EX) != 0) {
    return fail(Errorf("%s %q: %w", texts.create, target, PathError("lock", tempPath, errno)));
  }
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Errorf("%s %q: %w", texts.copy, target, PathError("read", source, errno)));
    }
    if (n == 0) break;
    if (Status w = WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n))); !w.ok()) {
      return fail(Errorf("%s %q: %w", texts.copy, target, Errorf("write %s: %w", tempPath, w.error())));
    }
  }
  if (::fchmod(out.get(), 0644) != 0) {
    return fail(Errorf("%s %q: %w", texts.copy, target, PathError("chmod", tempPath, errno)));
  }
  if (SyncToDisk(out.get()) != 0) {
    return fail(Errorf("%s %q: %w", texts.sync, target, PathError("sync", tempPath, errno)));
  }
  if (::renameat(dirFd.get(), tempName.c_str(), dirFd.get(), base.c_str()) != 0) {
    return fail(Errorf("%s %q: %w", texts.copy, target, PathError("rename", tempPath, errno)));
  }
  // Only now is the lock given up: the file has its final name.
  if (::close(out.Release()) != 0) {
    return Errorf("%s %q: %w", texts.copy, target, PathError("close", target, errno));
  }
  // The rename is durable once the directory is on disk; some file systems refuse
  // fsync on a directory, and the file is in place by then.
  if (SyncToDisk(dirFd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return Errorf("%s %q: %w", texts.sync, target, PathError("sync", dir, errno));
  }
  return OkStatus();
}

}  // namespace kestrin::agent
