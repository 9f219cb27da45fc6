#include "corvelle/server/relay.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/format.h"

namespace kestrin::corvelle::server {

namespace {

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// One direction of the pair: bytes read from one side wait in the buffer until the
// other side takes them. Reading pauses while the buffer is full, so a slow reader on
// one side slows the writer on the other instead of growing memory.
class Direction {
 public:
  Direction(int from, int to, size_t buffer_bytes, std::string_view from_name, std::string_view to_name)
      : from_(from), to_(to), buffer_(buffer_bytes), from_name_(from_name), to_name_(to_name) {}

  // Moves what can be moved without waiting: at most one read and one write. Returns
  // whether anything happened (bytes moved, or the end of the stream seen).
  Result<bool> Pump() {
    bool progress = false;
    if (!eof_ && end_ < buffer_.size()) {
      ssize_t n = ::recv(from_, buffer_.data() + end_, buffer_.size() - end_, 0);
      if (n > 0) {
        end_ += static_cast<size_t>(n);
        progress = true;
      } else if (n == 0) {
        eof_ = true;
        progress = true;
      } else if (!WouldBlock(errno)) {
        return Errorf("read from the %s: %w", from_name_, ErrnoError(errno));
      }
    }
    if (start_ < end_) {
      ssize_t n = ::send(to_, buffer_.data() + start_, end_ - start_, 0);
      if (n > 0) {
        start_ += static_cast<size_t>(n);
        moved_ += static_cast<uint64_t>(n);
        if (start_ == end_) start_ = end_ = 0;
        progress = true;
      } else if (n < 0 && !WouldBlock(errno)) {
        return Errorf("write to the %s: %w", to_name_, ErrnoError(errno));
      }
    }
    if (eof_ && start_ == end_ && !shut_) {
      ::shutdown(to_, SHUT_WR);  // the other side learns that nothing more follows
      shut_ = true;
    }
    return progress;
  }

  bool done() const { return shut_; }
  // Bytes read from one side still wait for the other side to take them.
  bool holding() const { return start_ < end_; }
  uint64_t moved() const { return moved_; }
  // What to wait for on each side while this direction is not done.
  short from_events() const { return !eof_ && end_ < buffer_.size() ? POLLIN : 0; }
  short to_events() const { return start_ < end_ ? POLLOUT : 0; }

 private:
  int from_, to_;
  std::vector<char> buffer_;
  size_t start_ = 0, end_ = 0;  // the bytes waiting are buffer_[start_, end_)
  bool eof_ = false, shut_ = false;
  uint64_t moved_ = 0;
  std::string_view from_name_, to_name_;
};

// A side with nothing to wait for is left out of the poll: a hung-up socket would
// otherwise wake it at once, again and again.
pollfd Wanted(int fd, short events) { return pollfd{events != 0 ? fd : -1, events, 0}; }

}  // namespace

Result<UniqueFd> ConnectTo(const ForwardTarget& target, const WaitLimits& limits) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(target.port);
  const std::string where = Sprintf("%s port %d", target.host, target.port);
  int gai = ::getaddrinfo(target.host.c_str(), service.c_str(), &hints, &found);
  if (gai != 0) return Errorf("connect to %s: resolve: %s", where, ::gai_strerror(gai));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  std::optional<Error> last;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype, a->ai_protocol));
    if (!fd.valid()) {
      last = ErrnoError(errno);
      continue;
    }
    SetCloseOnExec(fd.get());
    SetNonBlocking(fd.get());
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS && errno != EINTR) {
        last = ErrnoError(errno);
        continue;
      }
      Status ready = WaitReady(fd.get(), POLLOUT, limits);
      if (!ready.ok()) {
        if (ready.error().Is(ErrorKind::kCanceled)) return ready.error();
        last = ready.error();
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last = ErrnoError(err);
        continue;
      }
    }
    return fd;
  }
  return Errorf("connect to %s: %w", where, last.value_or(Error("no address")));
}

Status RelayPair(int client_fd, int server_fd, const WaitLimits& limits, RelayCounts* counts,
                 size_t buffer_bytes) {
  SetNonBlocking(client_fd);
  SetNonBlocking(server_fd);
  Direction up(client_fd, server_fd, buffer_bytes, "client", "server");
  Direction down(server_fd, client_fd, buffer_bytes, "server", "client");
  auto finish = [&](Status status) {
    counts->to_server = up.moved();
    counts->to_client = down.moved();
    return status;
  };
  AwakeClock::time_point last_progress = AwakeClock::now();
  for (;;) {
    bool progress = false;
    for (Direction* d : {&up, &down}) {
      if (d->done()) continue;
      auto moved = d->Pump();
      if (!moved.ok()) return finish(moved.error());
      progress |= *moved;
    }
    if (up.done() && down.done()) return finish(OkStatus());
    if (progress) last_progress = AwakeClock::now();
    // After one side's end the pair waits only the grace for more from the other, but
    // not while bytes already read wait for a slow reader: those get the idle time-out.
    const bool closing = (up.done() && !down.holding()) || (down.done() && !up.holding());
    const auto quiet_limit = closing ? std::min(limits.idle_timeout, kHalfCloseGrace) : limits.idle_timeout;
    pollfd fds[2] = {Wanted(client_fd, up.from_events() | down.to_events()),
                     Wanted(server_fd, down.from_events() | up.to_events())};
    if (auto s = WaitForEvents(fds, 2, last_progress + quiet_limit, limits); !s.ok()) {
      // The grace after one side's end is over: that side ended the conversation.
      if (closing && s.error().Is(ErrorKind::kTimeout) && AwakeClock::now() < limits.session_end()) {
        return finish(OkStatus());
      }
      return finish(s);
    }
  }
}

}  // namespace kestrin::corvelle::server
