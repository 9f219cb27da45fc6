#include "corvelle/client/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/format.h"

namespace kestrin::corvelle {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// Milliseconds until the deadline for poll(): -1 without a deadline, 0 when past.
int PollTimeout(const Deadline& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Waits for `events` on fd; false when the deadline passed first.
bool WaitFor(int fd, short events, const Deadline& deadline) {
  for (;;) {
    int wait_ms = PollTimeout(deadline);
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r > 0) return true;
    if (r == 0) {
      if (wait_ms == 0 || (deadline && Clock::now() >= *deadline)) return false;
      continue;
    }
    if (errno != EINTR) return true;  // let the following call report the error
  }
}

std::string AddressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  return JoinHostPort(host, port);
}

std::string SocketName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return "?";
  return AddressText(reinterpret_cast<sockaddr*>(&ss));
}

class TcpConnection : public Connection {
 public:
  explicit TcpConnection(int fd) : fd_(fd) {
    endpoints_ = SocketName(fd, false) + "->" + SocketName(fd, true);
  }
  ~TcpConnection() override { (void)Close(); }

  void SetReadDeadline(Deadline deadline) override { read_deadline_ = deadline; }
  void SetWriteDeadline(Deadline deadline) override { write_deadline_ = deadline; }

  IoResult Read(char* buffer, size_t size) override {
    if (fd_ < 0) return IoResult::Failed(Error("use of closed network connection"));
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n > 0) return IoResult::Ok(static_cast<size_t>(n));
      if (n == 0) return IoResult::EndOfStream();
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::Failed(SystemError("read", errno));
      if (!WaitFor(fd_, POLLIN, read_deadline_)) return IoResult::Timeout();
    }
  }

  IoResult Write(const char* data, size_t size) override {
    if (fd_ < 0) return IoResult::Failed(Error("use of closed network connection"));
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = ::send(fd_, data + sent, size - sent, kSendFlags);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return IoResult::Failed(SystemError("write", errno), sent);
      }
      if (!WaitFor(fd_, POLLOUT, write_deadline_)) return IoResult::Timeout(sent);
    }
    return IoResult::Ok(sent);
  }

  Status Close() override {
    if (fd_ < 0) return OkStatus();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return SystemError("close", errno);
    return OkStatus();
  }

 private:
  Error SystemError(const char* op, int err) const {
    return Errorf("%s tcp %s: %w", op, endpoints_, ErrnoError(err));
  }

  int fd_;
  std::string endpoints_;
  Deadline read_deadline_;
  Deadline write_deadline_;
};

// getaddrinfo has no time limit of its own, so a lookup of a name runs on a helper
// thread and is abandoned when the dial's deadline passes.
struct Lookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  int status = 0;
  addrinfo* list = nullptr;
  ~Lookup() {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};

Result<std::shared_ptr<Lookup>> Resolve(const std::string& host, int64_t port, Clock::time_point deadline,
                                        bool passive) {
  auto lookup = std::make_shared<Lookup>();
  std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &lookup->list) == 0) return lookup;
  lookup->list = nullptr;

  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG | (passive ? AI_PASSIVE : 0);
  std::thread([lookup, host, service, hints] {
    addrinfo* list = nullptr;
    int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    std::lock_guard<std::mutex> lock(lookup->mu);
    lookup->status = status;
    lookup->list = list;
    lookup->done = true;
    lookup->done_cv.notify_all();
  }).detach();

  std::unique_lock<std::mutex> lock(lookup->mu);
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return Errorf("lookup %s: %s", host, kTimeoutText);
  }
  if (lookup->status != 0 || lookup->list == nullptr) {
    const char* reason = lookup->status == EAI_NONAME ? "no such host" : ::gai_strerror(lookup->status);
    return Errorf("lookup %s: %s", host, reason);
  }
  return lookup;
}

class TcpDialer : public Dialer {
 public:
  Result<std::unique_ptr<Connection>> Dial(const std::string& host, int64_t port,
                                           const std::string& local_address,
                                           std::chrono::milliseconds timeout) override {
    const std::string target = JoinHostPort(host, port);
    const Clock::time_point deadline = Clock::now() + timeout;

    std::shared_ptr<Lookup> local;
    if (!local_address.empty()) {
      auto resolved = Resolve(local_address, 0, deadline, true);
      if (!resolved.ok()) return resolved.error();
      local = *resolved;
    }
    auto remote = Resolve(host, port, deadline, false);
    if (!remote.ok()) return Errorf("dial tcp %s: %w", target, remote.error());

    std::optional<Error> last;
    for (const addrinfo* ai = (*remote)->list; ai != nullptr; ai = ai->ai_next) {
      auto conn = DialOne(ai, local.get(), deadline);
      if (conn.ok()) return std::move(conn.value());
      last = conn.error();
      if (Clock::now() >= deadline) break;
    }
    if (!last) last = Error("no suitable address found");
    return Errorf("dial tcp %s: %w", target, *last);
  }

 private:
  static Result<std::unique_ptr<Connection>> DialOne(const addrinfo* ai, const Lookup* local,
                                                     Clock::time_point deadline) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) return Errorf("socket: %w", ErrnoError(errno));
    auto fail = [fd](Error e) -> Result<std::unique_ptr<Connection>> {
      ::close(fd);
      return e;
    };
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#ifdef SO_NOSIGPIPE
    int one_nosigpipe = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one_nosigpipe, sizeof one_nosigpipe);
#endif
    if (local != nullptr) {
      const addrinfo* match = nullptr;
      for (const addrinfo* l = local->list; l != nullptr; l = l->ai_next) {
        if (l->ai_family == ai->ai_family) {
          match = l;
          break;
        }
      }
      if (match == nullptr) {
        return fail(Errorf("bind: local address %s does not suit %s",
                           AddressText(local->list->ai_addr), AddressText(ai->ai_addr)));
      }
      if (::bind(fd, match->ai_addr, match->ai_addrlen) != 0) {
        return fail(Errorf("bind: %w", ErrnoError(errno)));
      }
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS && errno != EINTR) return fail(Errorf("connect: %w", ErrnoError(errno)));
      if (!WaitFor(fd, POLLOUT, deadline)) return fail(Error(kTimeoutText, ErrorKind::kTimeout));
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return fail(Errorf("connect: %w", ErrnoError(err)));
    }
    // Nagle's algorithm stays on: file data goes out in 1 KiB writes, which it
    // packs into full segments; each command line is a single write anyway.
    return std::unique_ptr<Connection>(new TcpConnection(fd));
  }
};

}  // namespace

std::unique_ptr<Dialer> NewTcpDialer() { return std::make_unique<TcpDialer>(); }

bool IsIpLiteral(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string JoinHostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace kestrin::corvelle
