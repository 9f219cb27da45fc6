#include "corvelle/server/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/flags.h"
#include "common/format.h"

namespace kestrin::corvelle::server {

Status WaitReady(int fd, short events, std::chrono::milliseconds timeout, int cancel_fd) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    int n = ::poll(fds, cancel_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("poll: %w", ErrnoError(errno));
    }
    if (cancel_fd >= 0 && fds[1].revents != 0) return Error("server is stopping", ErrorKind::kCanceled);
    // Errors and hang-ups are reported by the read or write that follows.
    if (fds[0].revents != 0) return OkStatus();
    if (n == 0 && Clock::now() >= deadline) {
      return ErrorfKind(ErrorKind::kTimeout, "no progress within %s", FlagSet::FormatDuration(timeout));
    }
  }
}

SocketStream::SocketStream(int fd, std::chrono::milliseconds timeout, int cancel_fd)
    : fd_(fd), timeout_(timeout), cancel_fd_(cancel_fd) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Result<size_t> SocketStream::Read(char* buffer, size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd_, buffer, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Errorf("read: %w", ErrnoError(errno));
    if (auto ready = WaitReady(fd_, POLLIN, timeout_, cancel_fd_); !ready.ok()) return ready.error();
  }
}

Status SocketStream::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::send(fd_, data.data(), data.size(), 0);
    if (put > 0) {
      data.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Errorf("write: %w", ErrnoError(errno));
    if (auto ready = WaitReady(fd_, POLLOUT, timeout_, cancel_fd_); !ready.ok()) return ready;
  }
  return OkStatus();
}

void SocketStream::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

}  // namespace kestrin::corvelle::server
