#include "corvelle/client/received_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.h"
#include "common/format.h"
#include "common/paths.h"

namespace kestrin::corvelle {
namespace {
constexpr size_t kWriteChunk = 256 * 1024;
}  // namespace

ReceivedFile::~ReceivedFile() { Abort(); }

Status ReceivedFile::Open(const std::string& path) {
  path_ = path;
  std::string dir = paths::Dir(path);
  std::string base = paths::Base(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = paths::Join({dir, TemporaryName("." + base + ".part-")});
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      fd_ = fd;
      temp_path_ = candidate;
      return OkStatus();
    }
    if (errno != EEXIST) return PathError("open", path, errno);
  }
  return PathError("open", path, EEXIST);
}

Status ReceivedFile::Write(std::string_view data) {
  if (fd_ < 0) return PathError("write", path_, EBADF);
  if (buffer_.size() + data.size() < kWriteChunk) {
    buffer_.append(data);
    return OkStatus();
  }
  if (Status st = Flush(); !st.ok()) return st;
  return WriteTo(data);
}

Status ReceivedFile::Flush() {
  Status st = WriteTo(buffer_);
  buffer_.clear();
  return st;
}

Status ReceivedFile::WriteTo(std::string_view data) {
  if (Status st = WriteAll(fd_, data); !st.ok()) return Errorf("write %s: %w", path_, st.error());
  return OkStatus();
}

Status ReceivedFile::Commit() {
  if (fd_ < 0) return PathError("write", path_, EBADF);
  Status st = Flush();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && st.ok()) st = PathError("close", path_, errno);
  if (st.ok() && ::rename(temp_path_.c_str(), path_.c_str()) != 0) st = PathError("rename", path_, errno);
  if (!st.ok()) {
    ::unlink(temp_path_.c_str());
  }
  temp_path_.clear();
  return st;
}

void ReceivedFile::Abort() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_path_.empty()) {
    ::unlink(temp_path_.c_str());
    temp_path_.clear();
  }
}

}  // namespace kestrin::corvelle
