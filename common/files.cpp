#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <vector>

#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"
#include "common/unique_fd.h"

namespace kestrin {

namespace {

std::string RandomSuffix() {
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    uint64_t seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    seed ^= static_cast<uint64_t>(::getpid()) << 16;
    seed ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return seed;
  }());
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 12; ++i) s += kAlphabet[rng() % (sizeof kAlphabet - 1)];
  return s;
}

Status WriteAllNamed(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

Error RefuseSymlink(const std::string& path) {
  return ErrorfKind(ErrorKind::kPermissionDenied, "refusing to write through symlink %q", path);
}

// `path` with `root` taken off the front ("" for the root itself); nullopt when `path`
// does not lie in or below `root`. Both are clean.
std::optional<std::string> PartBelow(const std::string& root, const std::string& path) {
  if (path == root) return std::string();
  if (root == "/") return HasPrefix(path, "/") ? std::optional<std::string>(path.substr(1)) : std::nullopt;
  if (root == "." && !paths::IsAbs(path) && path != ".." && !HasPrefix(path, "../")) return path;
  if (HasPrefix(path, root) && path.size() > root.size() && path[root.size()] == '/') {
    return path.substr(root.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string TrustedDirectory(std::string_view configured) {
  if (configured.empty()) return "";
  const std::string path = paths::Clean(configured);
  std::string existing = path;
  std::string missing;  // what lies below `existing` and does not exist yet
  while (true) {
    if (char* resolved = ::realpath(existing.c_str(), nullptr)) {
      std::string result(resolved);
      ::free(resolved);
      return missing.empty() ? result : paths::Join({result, missing});
    }
    if (errno != ENOENT) return path;
    const std::string parent = paths::Dir(existing);
    if (parent == existing) return path;
    missing = missing.empty() ? paths::Base(existing) : paths::Join({paths::Base(existing), missing});
    existing = parent;
  }
}

Result<UniqueFd> OpenDirectoryBelow(const std::string& trusted, const std::string& directory) {
  const std::string root = paths::Clean(trusted);
  const auto below = PartBelow(root, paths::Clean(directory));
  if (!below) return ErrorfKind(ErrorKind::kInvalidArgument, "%q is not below %q", directory, trusted);
  const std::string start = TrustedDirectory(root);
  UniqueFd dir(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return PathError("open", root, errno);
  std::string walked = root;
  for (const std::string& step : Split(*below, "/")) {
    if (step.empty()) continue;
    walked = paths::Join({walked, step});
    UniqueFd next(::openat(dir.get(), step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int err = errno;
      struct stat st {};
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dir.get(), step.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return ErrorfKind(ErrorKind::kPermissionDenied, "directory %q is a symlink", walked);
      }
      return PathError("open", walked, err);
    }
    dir = std::move(next);
  }
  return dir;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  UniqueFd closer(fd);
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

const Error& NotARegularFile() {
  static const Error* const kNotRegular = new Error("not a regular file", ErrorKind::kInvalidArgument);
  return *kNotRegular;
}

const Error& FileTooLarge() {
  static const Error* const kTooLarge = new Error("file too large", ErrorKind::kInvalidArgument);
  return *kTooLarge;
}

Result<UniqueFd> OpenRegularFile(const std::string& path, int access, mode_t mode) {
  // O_NONBLOCK keeps the open of a FIFO (without a peer) or a device from waiting; the
  // descriptor is checked before anything is read or written through it.
  const int flags = access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    const bool known = ::lstat(path.c_str(), &st) == 0;
    if (known && S_ISLNK(st.st_mode)) {
      return ErrorfKind(ErrorKind::kPermissionDenied, "open %s: is a symbolic link", path);
    }
    // A FIFO without a reader (opened for writing) or a socket.
    if (known && err == ENXIO && !S_ISREG(st.st_mode)) {
      return Errorf("open %s: %w", path, NotARegularFile());
    }
    return PathError("open", path, err);
  }
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return Errorf("open %s: %w", path, NotARegularFile());
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    return PathError("fcntl", path, errno);
  }
  return file;
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  auto file = OpenRegularFile(path, O_RDONLY);
  if (!file.ok()) return file.error();
  const auto tooLarge = [&] {
    return Error(Sprintf("read %s: longer than %d bytes", path, max_bytes), ErrorKind::kInvalidArgument,
                 FileTooLarge());
  };
  std::string data;
  struct stat st {};
  if (::fstat(file->get(), &st) == 0 && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return tooLarge();
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    // One byte more than allowed tells a file that is too long from one that fits.
    const size_t left = max_bytes - data.size();
    ssize_t n = ::read(file->get(), buf, left < sizeof buf ? left + 1 : sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > max_bytes) return tooLarge();
  }
  return data;
}

Status AtomicWriteFile(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  const std::string base = paths::Base(path);
  if (path.empty() || path.back() == '/' || base == "." || base == ".." || base == "/") {
    return ErrorfKind(ErrorKind::kInvalidArgument, "write %q: not a file path", path);
  }
  const std::string dir = paths::Dir(path);

  // Everything below goes through the directory descriptor, so the directory that
  // was checked is the one written to even if the path changes meanwhile.
  UniqueFd dir_closer;
  if (options.refuse_symlinks) {
    const std::string& trusted = options.trusted_directory.empty() ? paths::Dir(dir) : options.trusted_directory;
    auto opened = OpenDirectoryBelow(trusted, dir);
    if (!opened.ok()) return opened.error();
    dir_closer = std::move(*opened);
  } else {
    dir_closer = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_closer.valid()) return PathError("open", dir, errno);
  }
  const int dfd = dir_closer.get();

  if (options.refuse_symlinks) {
    struct stat st {};
    if (::fstatat(dfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return RefuseSymlink(path);
    }
  }

  if (options.sweep_abandoned) RemoveAbandonedTemporaries(dfd, options.temp_prefix);

  std::string temp_name;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp_name = TemporaryName(options.temp_prefix);
    fd = ::openat(dfd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST && errno != EINTR) break;
  }
  const std::string temp_path = paths::Join({dir, temp_name});
  if (fd < 0) return Errorf("create temporary file in %q: %w", dir, ErrnoError(errno));
  UniqueFd file_closer(fd);

  auto fail = [&](Error err) -> Status {
    file_closer.Reset();
    ::unlinkat(dfd, temp_name.c_str(), 0);
    return err;
  };

  if (options.sweep_abandoned && ::flock(fd, LOCK_EX) != 0) return fail(PathError("lock", temp_path, errno));
  if (Status st = WriteAllNamed(fd, data, temp_path); !st.ok()) return fail(st.error());
  if (::fchmod(fd, options.mode) != 0) return fail(PathError("chmod", temp_path, errno));
  auto sync = [&](int target) { return options.sync_to_disk ? SyncToDisk(target) : ::fsync(target); };
  if (options.sync && sync(fd) != 0) return fail(PathError("sync", temp_path, errno));
  if (::close(file_closer.Release()) != 0) return fail(PathError("close", temp_path, errno));
  if (::renameat(dfd, temp_name.c_str(), dfd, base.c_str()) != 0) {
    int err = errno;
    return fail(Errorf("rename %s %s: %w", temp_path, path, ErrnoError(err)));
  }
  if (options.sync) {
    // The rename is only durable once the directory itself is on disk. Some file
    // systems refuse fsync on a directory; the file is in place by then.
    if (sync(dfd) != 0 && errno != EINVAL && errno != ENOTSUP) {
      return PathError("sync", dir, errno);
    }
  }
  return OkStatus();
}

Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return PathError("mkdir", path, ENOTDIR);
  }
  // Create the parent first, skipping trailing slashes.
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    std::string parent(p.substr(0, slash));
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (Status st2 = MakeDirs(parent, mode); !st2.ok()) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have created it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OkStatus();
    return PathError("mkdir", path, err);
  }
  return OkStatus();
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

std::string TemporaryName(std::string_view prefix) { return std::string(prefix) + RandomSuffix(); }

void RemoveAbandonedTemporaries(int dir_fd, std::string_view prefix, std::chrono::seconds min_age) {
  const int scan_fd = ::dup(dir_fd);
  if (scan_fd < 0) return;
  DIR* dir = ::fdopendir(scan_fd);
  if (dir == nullptr) {
    ::close(scan_fd);
    return;
  }
  std::vector<std::string> candidates;
  while (dirent* ent = ::readdir(dir)) {
    if (HasPrefix(ent->d_name, prefix)) candidates.emplace_back(ent->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : candidates) {
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    UniqueFd closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;  // a write in progress
    if (::time(nullptr) - st.st_mtime < min_age.count()) continue;
    ::unlinkat(dir_fd, name.c_str(), 0);
  }
}

}  // namespace kestrin
