// Byte-stream connections with per-attempt deadlines, and the TCP dialer.
// The session talks only to these interfaces so tests can put fakes in place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

namespace kestrin::corvelle {

using Clock = std::chrono::steady_clock;
// No value: wait without limit.
using Deadline = std::optional<Clock::time_point>;

// Outcome of one read or write attempt. A write may report accepted bytes together
// with a time-out or an error; a read reports bytes only with kOk.
struct IoResult {
  enum class Code { kOk, kTimeout, kEndOfStream, kError };
  size_t bytes = 0;
  Code code = Code::kOk;
  std::optional<Error> error;  // the cause, for kError

  static IoResult Ok(size_t n) { return IoResult{n, Code::kOk, std::nullopt}; }
  static IoResult Timeout(size_t n = 0) { return IoResult{n, Code::kTimeout, std::nullopt}; }
  static IoResult EndOfStream() { return IoResult{0, Code::kEndOfStream, std::nullopt}; }
  static IoResult Failed(Error e, size_t n = 0) { return IoResult{n, Code::kError, std::move(e)}; }
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Deadlines apply to every later attempt until changed.
  virtual void SetReadDeadline(Deadline deadline) = 0;
  virtual void SetWriteDeadline(Deadline deadline) = 0;
  // Reads at most `size` bytes (size > 0).
  virtual IoResult Read(char* buffer, size_t size) = 0;
  // Writes all `size` bytes unless the deadline passes or the write fails.
  virtual IoResult Write(const char* data, size_t size) = 0;
  virtual Status Close() = 0;
};

// Opens outgoing TCP connections.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // `host` is a name or an IP literal without brackets; `local_address` empty lets the
  // system choose. One attempt, name resolution included, bounded by `timeout`.
  virtual Result<std::unique_ptr<Connection>> Dial(const std::string& host, int64_t port,
                                                   const std::string& local_address,
                                                   std::chrono::milliseconds timeout) = 0;
};

std::unique_ptr<Dialer> NewTcpDialer();

// An IPv4 address in dotted decimal or an IPv6 address without brackets or zone.
bool IsIpLiteral(const std::string& host);

// "host:port", with the host in square brackets when it contains a colon.
std::string JoinHostPort(const std::string& host, int64_t port);

// The cause text of a deadline that passed.
inline constexpr const char* kTimeoutText = "i/o timeout";

}  // namespace kestrin::corvelle
