#include "corvelle/server/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/digest.h"
#include "common/format.h"

namespace kestrin::corvelle::server {

namespace {

std::string PeerName(const sockaddr_storage& addr, socklen_t len) {
  char host[NI_MAXHOST] = "?";
  char serv[NI_MAXSERV] = "?";
  ::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                NI_NUMERICHOST | NI_NUMERICSERV);
  if (addr.ss_family == AF_INET6) return Sprintf("[%s]:%s", host, serv);
  return Sprintf("%s:%s", host, serv);
}

// Turned-away clients get their answer quickly or not at all.
constexpr std::chrono::milliseconds kRefusalTimeout{2000};

}  // namespace

Server::Server(ServerConfig config, Log& log) : config_(std::move(config)), log_(log) {
  if (!config_.password.empty()) session_settings_.password_digest = DoubleMd5Hex(config_.password);
  session_settings_.max_file_size = config_.max_file_size;
}

Server::~Server() {
  Stop();
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (Worker& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

Status Server::Start() {
  if (::pipe(stop_pipe_) != 0) return Errorf("create stop pipe: %w", ErrnoError(errno));
  for (int fd : stop_pipe_) SetCloseOnExec(fd);
  session_settings_.stop_fd = stop_pipe_[0];

  if (!config_.forward) {
    auto storage = DirectoryStorage::OpenDirectory(config_.storage_dir);
    if (!storage.ok()) return storage.error();
    storage_ = std::move(*storage);
    if (!config_.tls.cert_file.empty()) {
      auto tls = TlsContext::Create(config_.tls);
      if (!tls.ok()) return tls.error();
      tls_ = std::move(*tls);
    }
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(config_.port);
  int gai = ::getaddrinfo(config_.address.c_str(), service.c_str(), &hints, &found);
  if (gai != 0) return Errorf("resolve listen address %q: %s", config_.address, ::gai_strerror(gai));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  const std::string where = Sprintf("%s port %d", config_.address, config_.port);

  int fd = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (fd < 0) return Errorf("listen on %s: %w", where, ErrnoError(errno));
  SetCloseOnExec(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return Errorf("listen on %s: %w", where, ErrnoError(err));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listen_fd_ = fd;
  return OkStatus();
}

void Server::Stop() {
  // The byte is never read back: the pipe stays readable and wakes every waiting poll.
  if (stop_pipe_[1] >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], &byte, 1);
  }
}

Status Server::Serve() {
  if (listen_fd_ < 0) return Error("server not started");
  if (config_.forward) {
    log_.Infof("listening on %s port %d, forwarding to %s port %d", config_.address, port_, config_.forward->host,
               config_.forward->port);
  } else {
    log_.Infof("listening on %s port %d, storage %q%s", config_.address, port_, storage_->path(),
               tls_ ? ", TLS" : "");
  }
  Status result;
  for (;;) {
    ReapFinished();
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0) {
      if (errno == EINTR) continue;
      result = Errorf("wait for connections: %w", ErrnoError(errno));
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
      log_.Warnf("accept: %v", ErrnoError(err));
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        ::usleep(100 * 1000);  // out of descriptors: give running sessions a moment to end
        continue;
      }
      result = Errorf("accept: %w", ErrnoError(err));
      break;
    }
    SetCloseOnExec(fd);
    std::string peer = PeerName(addr, len);
    bool refuse = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (active_ < config_.max_connections) {
        ++active_;
      } else if (refusing_ < config_.max_connections) {
        ++refusing_;
        refuse = true;
      } else {
        // Flooded: not even a refusal line is worth a thread.
        ::close(fd);
        log_.Warnf("connection from %s dropped: too many connections", peer);
        continue;
      }
    }
    Spawn(fd, std::move(peer), refuse);
  }
  ::close(listen_fd_);
  listen_fd_ = -1;
  Stop();  // an accept failure ends the open connections too
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (Worker& w : workers) w.thread.join();
  log_.Infof("server stopped");
  return result;
}

void Server::Spawn(int fd, std::string peer, bool refuse) {
  std::lock_guard<std::mutex> lock(mu_);
  Worker& worker = workers_.emplace_back();
  try {
    worker.thread = std::thread([this, fd, peer, refuse, &worker] {
      if (refuse) {
        RefuseConnection(fd, peer);
      } else {
        ServeConnection(fd, peer);
      }
      ::close(fd);
      std::lock_guard<std::mutex> lock(mu_);
      --(refuse ? refusing_ : active_);
      worker.done = true;
    });
  } catch (const std::system_error& e) {
    // No thread to be had (a process limit): this client is dropped, the server goes on.
    workers_.pop_back();
    --(refuse ? refusing_ : active_);
    ::close(fd);
    log_.Warnf("connection from %s dropped: cannot start a thread: %s", peer, std::string(e.what()));
  }
}

void Server::ReapFinished() {
  std::list<Worker> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  for (Worker& w : finished) w.thread.join();
}

Result<std::unique_ptr<Stream>> Server::OpenStream(int fd, const WaitLimits& limits) {
  if (tls_) return tls_->Accept(fd, limits);
  return std::unique_ptr<Stream>(std::make_unique<SocketStream>(fd, limits));
}

WaitLimits Server::ConnectionLimits() const {
  return WaitLimits{config_.timeout, config_.session_limit, AwakeClock::now(), stop_pipe_[0]};
}

void Server::LogConnectionEnd(const std::string& peer, const Status& status) {
  if (status.ok()) return;
  if (status.error().Is(ErrorKind::kCanceled)) {
    log_.Infof("%s: closed, server stopping", peer);
  } else if (status.error().Is(ErrorKind::kTimeout)) {
    log_.Warnf("%s: %v, closing", peer, status.error());
  } else {
    log_.Warnf("%s: %v", peer, status.error());
  }
}

void Server::ServeConnection(int fd, const std::string& peer) {
  log_.Infof("connection from %s", peer);
  if (config_.forward) {
    ForwardConnection(fd, peer);
    return;
  }
  auto stream = OpenStream(fd, ConnectionLimits());
  if (!stream.ok()) {
    log_.Warnf("%s: %v", peer, stream.error());
    return;
  }
  Session session(**stream, *storage_, session_settings_, log_, peer);
  LogConnectionEnd(peer, session.Run());
  (*stream)->CloseWrite();
  log_.Infof("%s: connection closed", peer);
}

void Server::ForwardConnection(int fd, const std::string& peer) {
  // One budget for the pair: connecting to the server counts against the client's time.
  const WaitLimits limits = ConnectionLimits();
  auto upstream = ConnectTo(*config_.forward, limits);
  if (!upstream.ok()) {
    LogConnectionEnd(peer, upstream.error());
    return;  // the client's connection is closed by our caller
  }
  log_.Infof("%s: forwarding to %s port %d", peer, config_.forward->host, config_.forward->port);
  RelayCounts counts;
  Status relayed = RelayPair(fd, upstream->get(), limits, &counts);
  upstream->Reset();
  LogConnectionEnd(peer, relayed);
  log_.Infof("%s: connection closed, %d bytes forwarded, %d bytes back", peer, counts.to_server, counts.to_client);
}

void Server::RefuseConnection(int fd, const std::string& peer) {
  log_.Warnf("connection from %s refused: too many connections (limit %d)", peer, config_.max_connections);
  // The whole refusal, draining included, is over within the refusal time-out.
  auto stream = OpenStream(fd, WaitLimits{kRefusalTimeout, kRefusalTimeout, AwakeClock::now(), stop_pipe_[0]});
  if (!stream.ok()) return;
  if (!(*stream)->Write("ERR too many connections\n").ok()) return;
  (*stream)->CloseWrite();
  // Read what the client still sends until it hangs up: closing a socket with unread
  // input resets the connection, and the reset could destroy the answer in transit.
  char buffer[1024];
  for (size_t drained = 0; drained < 64 * 1024;) {
    auto n = (*stream)->Read(buffer, sizeof buffer);
    if (!n.ok() || *n == 0) return;
    drained += *n;
  }
}

}  // namespace kestrin::corvelle::server
