// The receiver: listens on one address, serves each connection on a thread of its own
// (up to a limit) and stops when asked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"
#include "corvelle/server/log.h"
#include "corvelle/server/relay.h"
#include "corvelle/server/session.h"
#include "corvelle/server/storage.h"
#include "corvelle/server/tls.h"

namespace kestrin::corvelle::server {

struct ServerConfig {
  std::string address = "0.0.0.0";
  int port = 41121;  // 0: the system picks a free port (see Server::port)
  std::string storage_dir = ".";
  std::string password;  // empty: no authentication
  TlsSettings tls;       // TLS is on when tls.cert_file is set
  // How long a connection may make no progress (no byte read or written) before it is dropped.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // How long one connection may last in all, busy or not; 0: no limit. Without it a
  // client that sends a byte now and then would keep its slot for ever.
  std::chrono::milliseconds session_limit{std::chrono::hours(1)};
  int max_connections = 100;
  int64_t max_file_size = int64_t{2} << 30;
  // Set: every connection is relayed to this server instead of being served here (no
  // storage directory, password or TLS of our own). The time-out and the time limit
  // then apply to the relayed pair, the connection limit to the number of pairs.
  std::optional<ForwardTarget> forward;
};

class Server {
 public:
  Server(ServerConfig config, Log& log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the storage directory, loads the TLS files and starts listening (when
  // forwarding, only the last). The process must ignore SIGPIPE (IgnoreSigpipe, in
  // main or in a test): a client that disconnects mid-write then costs an error
  // value, not the process. Start leaves the process's signals alone.
  Status Start();
  // The port actually listened on (after Start).
  int port() const { return port_; }
  // Accepts connections until Stop; then ends open connections (an upload in progress
  // leaves no file behind) and waits for their threads. Returns an error only when
  // accepting fails for good.
  Status Serve();
  // Asks Serve to end. Safe from any thread and from a signal handler.
  void Stop();

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void ServeConnection(int fd, const std::string& peer);
  void ForwardConnection(int fd, const std::string& peer);
  void LogConnectionEnd(const std::string& peer, const Status& status);
  WaitLimits ConnectionLimits() const;
  void RefuseConnection(int fd, const std::string& peer);
  Result<std::unique_ptr<Stream>> OpenStream(int fd, const WaitLimits& limits);
  void Spawn(int fd, std::string peer, bool refuse);
  void ReapFinished();

  ServerConfig config_;
  Log& log_;
  SessionSettings session_settings_;
  std::unique_ptr<DirectoryStorage> storage_;
  std::shared_ptr<TlsContext> tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};

  std::mutex mu_;
  int active_ = 0;    // sessions being served
  int refusing_ = 0;  // over-limit connections being turned away
  std::list<Worker> workers_;
};

}  // namespace kestrin::corvelle::server
