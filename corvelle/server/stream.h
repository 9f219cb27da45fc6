// Byte streams of one client connection: a plain TCP socket or TLS over it. Every read
// and write waits at most the connection's time-out for progress and gives up early
// when the server is stopping.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "common/error.h"

namespace kestrin::corvelle::server {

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

// Waits until `fd` is ready for `events` (POLLIN / POLLOUT), at most `timeout`, and
// returns kCanceled as soon as `cancel_fd` becomes readable (-1: no cancel descriptor).
Status WaitReady(int fd, short events, std::chrono::milliseconds timeout, int cancel_fd);

// A connected socket, switched to non-blocking mode. Does not own the descriptor.
class SocketStream : public Stream {
 public:
  SocketStream(int fd, std::chrono::milliseconds timeout, int cancel_fd);
  Result<size_t> Read(char* buffer, size_t n) override;
  Status Write(std::string_view data) override;
  void CloseWrite() override;

 private:
  int fd_;
  std::chrono::milliseconds timeout_;
  int cancel_fd_;
};

}  // namespace kestrin::corvelle::server
