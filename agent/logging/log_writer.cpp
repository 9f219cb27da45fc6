#include "agent/logging/log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"

namespace kestrin::agent {
namespace {

// Users silence the log with this path; it is the one place that is no regular file
// and still taken, as long as it is a character device.
constexpr std::string_view kDiscardPath = "/dev/null";

// /dev/null when the path is exactly that and it is a character device; -1 otherwise.
// O_NONBLOCK: a FIFO put in its place must not hold up the open.
int openDiscard(const std::string& path) {
  if (path != kDiscardPath) return -1;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) return fd;
  ::close(fd);
  return -1;
}

// The agent writes its log as root: a link at the path must not redirect it and a
// FIFO must not hold it up, at the start and at every reopen.
Result<int> openLog(const std::string& path, int flags) {
  if (const int discard = openDiscard(path); discard >= 0) return discard;
  auto file = OpenRegularFile(path, flags | O_WRONLY | O_CREAT, 0644);
  if (!file.ok()) return file.error();
  return file->Release();
}

}  // namespace

Result<std::shared_ptr<agentLogWriter>> newAgentLogWriter(const std::string& path, int64_t maxSize,
                                                          int64_t rotateCount,
                                                          std::shared_ptr<syslogDialer> dialer,
                                                          std::shared_ptr<LogSink> diagnostics) {
  std::shared_ptr<agentLogWriter> w(new agentLogWriter());
  w->diagnostics_ = diagnostics ? std::move(diagnostics) : std::make_shared<StderrSink>();
  std::string trimmed(TrimSpace(path));
  if (EqualFold(trimmed, "syslog")) {
    if (!dialer) dialer = std::make_shared<realSyslogDialer>();
    auto conn = dialer->Dial();
    if (!conn.ok()) return Errorf("connect syslog: %w", conn.error());
    w->mode_ = agentLogWriter::Mode::kSyslog;
    MutexLock lock(w->mu_);
    w->syslog_ = std::move(conn.value());
    return w;
  }
  if (Status st = MakeDirs(paths::Dir(path), 0755); !st.ok()) {
    return Errorf("create log dir: %w", st.error());
  }
  auto fd = openLog(path, O_APPEND);
  if (!fd.ok()) return Errorf("open logfile %q: %w", path, fd.error());
  w->mode_ = agentLogWriter::Mode::kFile;
  w->path_ = path;
  w->maxSize_ = maxSize;
  w->rotateCount_ = rotateCount;
  MutexLock lock(w->mu_);
  w->file_ = *fd;
  w->rotateIndex_ = -1;
  return w;
}

agentLogWriter::~agentLogWriter() {
  if (file_ >= 0) ::close(file_);
}

void agentLogWriter::diagnoseLocked(std::string_view what, const Error& err, std::string_view line) {
  diagnostics_->Write(Sprintf("kestrin_agent_go %s warning: %v\n", what, err));
  if (!line.empty()) diagnostics_->Write(line);
}

void agentLogWriter::Write(std::string_view line) {
  MutexLock lock(mu_);
  if (mode_ == Mode::kSyslog) {
    if (!syslog_) return;
    std::string_view message = TrimSpace(line);
    if (message.empty()) return;
    if (Status st = syslog_->Info(message); !st.ok()) diagnoseLocked("syslog", st.error(), line);
    return;
  }
  writeFileLocked(line);
}

void agentLogWriter::writeFileLocked(std::string_view line) {
  if (closed_) return;
  if (file_ < 0) {
    // An earlier rotation failed after closing the file. Try to get the log back
    // instead of losing every later line; until then lines go to standard error.
    auto fd = openLog(path_, O_APPEND);
    if (!fd.ok()) {
      diagnoseLocked("logfile", Errorf("reopen logfile %q: %w", path_, fd.error()), line);
      return;
    }
    file_ = *fd;
  }
  if (Status st = rotateIfNeededLocked(line.size()); !st.ok()) {
    diagnoseLocked("rotate", st.error(), "");
  }
  if (file_ < 0) {
    diagnoseLocked("logfile", Errorf("logfile %q is not open", path_), line);
    return;
  }
  if (Status st = WriteAll(file_, line); !st.ok()) {
    diagnoseLocked("logfile", Errorf("write %s: %w", path_, st.error()), line);
  }
}

Status agentLogWriter::rotateIfNeededLocked(size_t n) {
  if (file_ < 0 || maxSize_ <= 0 || rotateCount_ <= 0) return OkStatus();
  struct stat st;
  if (::fstat(file_, &st) != 0) {
    return Errorf("stat logfile %q: %w", path_, PathError("stat", path_, errno));
  }
  const int64_t size = static_cast<int64_t>(st.st_size);
  // An empty file has nothing to keep; rotating it would only push an older copy
  // out of the ring (this happens when a single line is longer than the limit).
  if (size == 0 || size + static_cast<int64_t>(n) <= maxSize_) return OkStatus();

  int fd = file_;
  file_ = -1;
  if (::close(fd) != 0) {
    return Errorf("close logfile %q: %w", path_, PathError("close", path_, errno));
  }
  rotateIndex_ = (rotateIndex_ + 1) % rotateCount_;
  const std::string rotated = Sprintf("%s.%d", path_, rotateIndex_);
  if (::rename(path_.c_str(), rotated.c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    return Errorf("rotate logfile %q -> %q: %w", path_, rotated,
                  Errorf("rename %s %s: %w", path_, rotated, ErrnoError(err)));
  }
  auto reopened = openLog(path_, O_TRUNC);
  if (!reopened.ok()) return Errorf("reopen logfile %q: %w", path_, reopened.error());
  file_ = *reopened;
  return OkStatus();
}

Status agentLogWriter::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  if (mode_ == Mode::kSyslog) {
    if (!syslog_) return OkStatus();
    Status st = syslog_->Close();
    syslog_.reset();
    return st;
  }
  if (file_ < 0) return OkStatus();
  int fd = file_;
  file_ = -1;
  if (::close(fd) != 0) return PathError("close", path_, errno);
  return OkStatus();
}

}  // namespace kestrin::agent
