// Byte streams of one client connection: a plain TCP socket or TLS over it. Every read
// and write waits at most the connection's time-out for progress, ends when the
// connection has used up its time, and gives up early when the server is stopping.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <string_view>

#include "common/clocks.h"
#include "common/error.h"

namespace kestrin::corvelle::server {

// The limits every wait of one connection obeys. They count the time the machine is
// awake: a connection that was open when it went to sleep keeps its time after it wakes.
struct WaitLimits {
  // Longest wait for progress (a byte read or written).
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // How long the whole connection may last, counted from `started`; 0: no limit.
  std::chrono::milliseconds session_limit{0};
  AwakeClock::time_point started = AwakeClock::now();
  // Readable once the server is stopping; -1: none.
  int cancel_fd = -1;

  // When the connection's time is up (AwakeClock::time_point::max() without a limit).
  AwakeClock::time_point session_end() const {
    return session_limit.count() > 0 ? started + session_limit : AwakeClock::time_point::max();
  }
};

// Waits until one of `fds` reports an event it asks for (or an error or hang-up), at
// most until `idle_deadline` and the end of the connection's time. Fails with kTimeout
// when either passes first and with kCanceled as soon as the cancel descriptor is
// readable. Entries with a negative descriptor are ignored; at most 3 entries.
Status WaitForEvents(pollfd* fds, size_t count, AwakeClock::time_point idle_deadline, const WaitLimits& limits);

// Waits until `fd` is ready for `events` (POLLIN / POLLOUT), at most the idle time-out.
Status WaitReady(int fd, short events, const WaitLimits& limits);

// Socket settings every connection of the receiver gets.
void SetCloseOnExec(int fd);
void SetNonBlocking(int fd);

// True when the stop descriptor `fd` (-1: none) has become readable.
bool StopRequested(int fd);

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at most `n` bytes; 0 means the peer closed its side.
  // A silent peer fails with kTimeout, a stopping server with kCanceled.
  virtual Result<size_t> Read(char* buffer, size_t n) = 0;
  // Writes all of `data` (same failures as Read).
  virtual Status Write(std::string_view data) = 0;
  // Tells the peer no more data follows (TLS close_notify, then the socket's write side).
  virtual void CloseWrite() = 0;
};

// A connected socket, switched to non-blocking mode. Does not own the descriptor.
class SocketStream : public Stream {
 public:
  SocketStream(int fd, const WaitLimits& limits);
  Result<size_t> Read(char* buffer, size_t n) override;
  Status Write(std::string_view data) override;
  void CloseWrite() override;

 private:
  int fd_;
  WaitLimits limits_;
};

}  // namespace kestrin::corvelle::server
