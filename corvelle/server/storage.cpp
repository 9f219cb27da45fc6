#include "corvelle/server/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "common/files.h"
#include "common/format.h"
#include "corvelle/server/command.h"

namespace kestrin::corvelle::server {

namespace {

// Refuses a target that exists as anything but a regular file. rename() would replace
// a symbolic link itself rather than follow it, but a link in the storage directory
// means someone is trying to redirect our files, so it is refused outright.
Status CheckReplaceable(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return OkStatus();
    return Errorf("stat %q: %w", name, ErrnoError(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    return ErrorfKind(ErrorKind::kPermissionDenied, "refused: %q is a symbolic link", name);
  }
  if (!S_ISREG(st.st_mode)) {
    return ErrorfKind(ErrorKind::kPermissionDenied, "refused: %q is not a regular file", name);
  }
  return OkStatus();
}

class DirectoryUpload : public Upload {
 public:
  DirectoryUpload(int dir, std::string name, std::string temp_name, UniqueFd fd)
      : dir_(dir), name_(std::move(name)), temp_name_(std::move(temp_name)), fd_(std::move(fd)) {}
  ~DirectoryUpload() override {
    if (!committed_) ::unlinkat(dir_, temp_name_.c_str(), 0);
  }

  Status Write(std::string_view data) override {
    if (auto s = WriteAll(fd_.get(), data); !s.ok()) return Errorf("write %q: %w", temp_name_, s.error());
    return OkStatus();
  }

  Status Commit() override {
    if (::fsync(fd_.get()) != 0) return Errorf("sync %q: %w", temp_name_, ErrnoError(errno));
    if (::fchmod(fd_.get(), 0644) != 0) return Errorf("chmod %q: %w", temp_name_, ErrnoError(errno));
    if (::close(fd_.Release()) != 0) return Errorf("close %q: %w", temp_name_, ErrnoError(errno));
    // The target may have been replaced by a link while the data was arriving.
    if (auto s = CheckReplaceable(dir_, name_); !s.ok()) return s;
    if (::renameat(dir_, temp_name_.c_str(), dir_, name_.c_str()) != 0) {
      return Errorf("rename %q to %q: %w", temp_name_, name_, ErrnoError(errno));
    }
    committed_ = true;
    ::fsync(dir_);  // the new name survives a crash; failure here changes nothing visible
    return OkStatus();
  }

 private:
  int dir_;
  std::string name_;
  std::string temp_name_;
  UniqueFd fd_;
  bool committed_ = false;
};

std::string RandomSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return Sprintf("%x", rng());
}

}  // namespace

Result<std::unique_ptr<DirectoryStorage>> DirectoryStorage::OpenDirectory(const std::string& path) {
  if (auto made = MakeDirs(path, 0755); !made.ok()) {
    return Errorf("create storage directory %q: %w", path, made.error());
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errorf("open storage directory %q: %w", path, ErrnoError(errno));
  return std::unique_ptr<DirectoryStorage>(new DirectoryStorage(path, UniqueFd(fd)));
}

Result<StoredFile> DirectoryStorage::Open(const std::string& name) {
  if (auto valid = ValidateFileName(name); !valid.ok()) return valid.error();
  // O_NONBLOCK: a FIFO planted in the directory must not hang the connection.
  int fd = ::openat(dir_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return ErrorfKind(ErrorKind::kNotFound, "file %q not found", name);
    if (err == ELOOP) return ErrorfKind(ErrorKind::kPermissionDenied, "refused: %q is a symbolic link", name);
    return Errorf("open %q: %w", name, ErrnoError(err));
  }
  StoredFile file;
  file.fd = UniqueFd(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errorf("stat %q: %w", name, ErrnoError(errno));
  if (!S_ISREG(st.st_mode)) {
    return ErrorfKind(ErrorKind::kPermissionDenied, "refused: %q is not a regular file", name);
  }
  // Whoever can write the directory could link in a file only we may read; a file we
  // stored ourselves has one name.
  if (st.st_nlink > 1) {
    return ErrorfKind(ErrorKind::kPermissionDenied, "refused: %q has several hard links", name);
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  file.size = static_cast<int64_t>(st.st_size);
  file.modified = st.st_mtime;
  file.mode = st.st_mode & 07777;
  return file;
}

Result<std::pair<std::string, UniqueFd>> DirectoryStorage::CreateTemp(std::string_view kind) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string(kTempPrefix) + std::string(kind) + "-" + RandomSuffix();
    int fd = ::openat(dir_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(name, UniqueFd(fd));
    if (errno != EEXIST) return Errorf("create temporary file in %q: %w", path_, ErrnoError(errno));
  }
  return Errorf("create temporary file in %q: no free name", path_);
}

Result<std::unique_ptr<Upload>> DirectoryStorage::BeginUpload(const std::string& name) {
  if (auto valid = ValidateFileName(name); !valid.ok()) return valid.error();
  if (auto s = CheckReplaceable(dir_.get(), name); !s.ok()) return s.error();
  auto temp = CreateTemp("upload");
  if (!temp.ok()) return temp.error();
  return std::unique_ptr<Upload>(
      new DirectoryUpload(dir_.get(), name, std::move(temp->first), std::move(temp->second)));
}

Result<UniqueFd> DirectoryStorage::CreateScratch() {
  auto temp = CreateTemp("scratch");
  if (!temp.ok()) return temp.error();
  ::unlinkat(dir_.get(), temp->first.c_str(), 0);
  return std::move(temp->second);
}

}  // namespace kestrin::corvelle::server
