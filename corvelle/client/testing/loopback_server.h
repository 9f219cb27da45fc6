// A one-connection server on 127.0.0.1 that runs a handler on its own thread, for
// tests that need a real socket peer (stalls, TLS, proxies). Every read and write
// has a deadline so a confused test fails instead of hanging.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace kestrin::corvelle::testing {

// The server's side of one accepted connection, plain or TLS.
class PeerStream {
 public:
  PeerStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  SSL* ssl() const { return ssl_; }

  // Waits up to the limit for readable data; false on time-out.
  bool WaitReadable(int ms) {
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  // Some bytes, or empty at the end of the stream, an error or after 10 seconds.
  std::string ReadSome(size_t max = 65536) {
    std::string buffer(max, '\0');
    if (!WaitReadable(10000)) return "";
    int n = ssl_ ? SSL_read(ssl_, buffer.data(), static_cast<int>(max))
                 : static_cast<int>(::recv(fd_, buffer.data(), max, 0));
    if (n <= 0) return "";
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }
  // One line with its line feed (or what came before the end of the stream).
  std::string ReadLine() {
    for (;;) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl + 1);
        pending_.erase(0, nl + 1);
        return line;
      }
      std::string more = ReadSome();
      if (more.empty()) {
        std::string rest;
        rest.swap(pending_);
        return rest;
      }
      pending_ += more;
    }
  }
  std::string ReadExact(size_t size) {
    while (pending_.size() < size) {
      std::string more = ReadSome();
      if (more.empty()) break;
      pending_ += more;
    }
    std::string out = pending_.substr(0, size);
    pending_.erase(0, out.size());
    return out;
  }
  // Everything until the peer closes.
  std::string ReadAll() {
    std::string out;
    out.swap(pending_);
    for (std::string more = ReadSome(); !more.empty(); more = ReadSome()) out += more;
    return out;
  }
  bool Write(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      int n = ssl_ ? SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done))
                   : static_cast<int>(::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
  std::string pending_;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(PeerStream&)>;

  // `tls` (optional) is a server context, owned from now on; the handshake result
  // goes to tls_accepted().
  explicit LoopbackServer(Handler handler, SSL_CTX* tls = nullptr) : tls_(tls) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, handler = std::move(handler), tls] {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SSL* ssl = nullptr;
      if (tls != nullptr) {
        ssl = SSL_new(tls);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
          char text[256] = {};
          ERR_error_string_n(ERR_get_error(), text, sizeof text);
          tls_error_ = text;
          SSL_free(ssl);
          ::close(fd);
          return;
        }
        tls_accepted_ = true;
      }
      PeerStream stream(fd, ssl);
      handler(stream);
      if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ::close(fd);
    });
  }
  ~LoopbackServer() { Join(); }

  void Join() {
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
    if (tls_ != nullptr) {
      SSL_CTX_free(tls_);
      tls_ = nullptr;
    }
  }
  int port() const { return port_; }
  bool tls_accepted() const { return tls_accepted_; }
  const std::string& tls_error() const { return tls_error_; }

 private:
  SSL_CTX* tls_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> tls_accepted_{false};
  std::string tls_error_;
};

}  // namespace kestrin::corvelle::testing
