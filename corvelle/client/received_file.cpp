#include "corvelle/client/received_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "common/format.h"
#include "common/paths.h"

namespace kestrin::corvelle {
namespace {
constexpr size_t kWriteChunk = 256 * 1024;

int WriteAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}
}  // namespace

ReceivedFile::~ReceivedFile() { Abort(); }

Status ReceivedFile::Open(const std::string& path) {
  path_ = path;
  std::string dir = paths::Dir(path);
  std::string base = paths::Base(path);
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = paths::Join({dir, Sprintf(".%s.part-%x", base, static_cast<uint64_t>(rd()))});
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
  if (int err = WriteAll(fd_, data.data(), data.size()); err != 0) return PathError("write", path_, err);
  return OkStatus();
}

Status ReceivedFile::Flush() {
  int err = WriteAll(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
  if (err != 0) return PathError("write", path_, err);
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

Status WriteReceivedFile(const std::string& path, std::string_view data) {
  ReceivedFile file;
  if (Status st = file.Open(path); !st.ok()) return st;
  if (Status st = file.Write(data); !st.ok()) return st;
  return file.Commit();
}

}  // namespace kestrin::corvelle
