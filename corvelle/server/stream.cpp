#include "corvelle/server/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/flags.h"
#include "common/format.h"

namespace kestrin::corvelle::server {

Status WaitForEvents(pollfd* fds, size_t count, AwakeClock::time_point idle_deadline, const WaitLimits& limits) {
  constexpr size_t kMaxFds = 3;
  if (count > kMaxFds) return Error("wait: too many descriptors");
  const AwakeClock::time_point session_end = limits.session_end();
  const AwakeClock::time_point deadline = std::min(idle_deadline, session_end);
  pollfd all[kMaxFds + 1];
  std::copy(fds, fds + count, all);
  all[count] = {limits.cancel_fd, POLLIN, 0};
  for (;;) {
    const AwakeClock::time_point now = AwakeClock::now();
    if (now >= deadline) {
      if (deadline == session_end) {
        return ErrorfKind(ErrorKind::kTimeout, "connection time limit of %s reached",
                          FlagSet::FormatDuration(limits.session_limit));
      }
      return ErrorfKind(ErrorKind::kTimeout, "no progress within %s", FlagSet::FormatDuration(limits.idle_timeout));
    }
    // Rounded up, so the wait never ends just short of the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int n = ::poll(all, static_cast<nfds_t>(count + 1), static_cast<int>(std::min<int64_t>(left, 60 * 1000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("poll: %w", ErrnoError(errno));
    }
    if (all[count].revents != 0) return Error("server is stopping", ErrorKind::kCanceled);
    // Errors and hang-ups are reported by the read or write that follows.
    bool ready = false;
    for (size_t i = 0; i < count; ++i) {
      fds[i].revents = all[i].revents;
      ready |= all[i].revents != 0;
    }
    if (ready) return OkStatus();
  }
}

Status WaitReady(int fd, short events, const WaitLimits& limits) {
  pollfd p{fd, events, 0};
  return WaitForEvents(&p, 1, AwakeClock::now() + limits.idle_timeout, limits);
}

void SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool StopRequested(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

SocketStream::SocketStream(int fd, const WaitLimits& limits) : fd_(fd), limits_(limits) { SetNonBlocking(fd_); }

Result<size_t> SocketStream::Read(char* buffer, size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd_, buffer, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Errorf("read: %w", ErrnoError(errno));
    if (auto ready = WaitReady(fd_, POLLIN, limits_); !ready.ok()) return ready.error();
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
    if (auto ready = WaitReady(fd_, POLLOUT, limits_); !ready.ok()) return ready;
  }
  return OkStatus();
}

void SocketStream::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

}  // namespace kestrin::corvelle::server
