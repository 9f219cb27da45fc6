#include "corvelle/client/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "corvelle/client/received_file.h"

namespace kestrin::corvelle {
namespace {

constexpr size_t kFileChunk = 256 * 1024;
constexpr int64_t kMaxTimeoutSeconds = int64_t{1} << 30;  // about 34 years

Error NotConnected() { return Error("not connected", ErrorKind::kUnavailable); }

const Client::SizeExchange kRecvExchange{"RECV", "file"};
const Client::SizeExchange kZrecvExchange{"ZRECV", "compressed"};

// A name with a line feed would end the command line early and let the rest be
// read as another command.
Status CheckWireName(const std::string& name) {
  if (name.find('\n') != std::string::npos) {
    return ErrorfKind(ErrorKind::kInvalidArgument, "file name %q contains a line feed", name);
  }
  return OkStatus();
}

// Reads up to `size` bytes, fewer only at the end of the file.
Result<std::string> ReadChunk(int fd, const std::string& path, size_t size) {
  std::string chunk(size, '\0');
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, chunk.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  chunk.resize(got);
  return chunk;
}

}  // namespace

Client::Client(Config config, std::unique_ptr<Dialer> dialer, std::unique_ptr<PasswordPrompt> prompt)
    : config_(std::move(config)),
      logger_(config_.Logger),
      dialer_(std::move(dialer)),
      prompt_(std::move(prompt)),
      // Bounded so that "now + timeout" cannot overflow the clock.
      timeout_(std::chrono::seconds(std::clamp<int64_t>(config_.Timeout, 0, kMaxTimeoutSeconds))) {}

Client::~Client() = default;

std::unique_ptr<Client> New(const Config& config) {
  return std::make_unique<Client>(config, NewTcpDialer(), NewTerminalPasswordPrompt());
}

Result<std::unique_ptr<Connection>> Client::dial(const std::string& host, int64_t port) {
  return dialer_->Dial(host, port, config_.LocalAddress, timeout_);
}

Result<std::unique_ptr<Connection>> Client::connectDirect() { return dial(config_.Address, config_.Port); }

Status Client::Connect() {
  Result<std::unique_ptr<Connection>> conn = Error("no connection");
  if (!config_.ProxyAddr.empty()) {
    logger_.Info("Connecting through proxy %s:%d", config_.ProxyAddr, config_.ProxyPort);
    conn = connectThroughProxy();
  } else {
    logger_.Info("Connecting to %s port %d", config_.Address, config_.Port);
    conn = connectDirect();
  }
  if (!conn.ok()) return conn.error();
  conn_ = std::move(conn.value());
  if (config_.SSL) {
    logger_.Info("Starting SSL/TLS");
    if (Status st = startSSL(); !st.ok()) {
      (void)conn_->Close();
      conn_.reset();
      return st;
    }
  }
  reader_ = std::make_unique<LineReader>(conn_.get(), 4096, kMaxReplyLine);
  logger_.Info("Connected to %s port %d", config_.Address, config_.Port);
  return OkStatus();
}

Status Client::Authenticate() {
  if (config_.Password.empty()) return OkStatus();
  if (!conn_) return NotConnected();
  logger_.Info("Authenticating with server");
  if (Status st = SendCommand(Sprintf("PASS %s\n", calculateMD5(config_.Password))); !st.ok()) {
    return Errorf("failed to send password: %w", st.error());
  }
  auto reply = RecvCommand();
  if (!reply.ok()) return Errorf("failed to receive authentication response: %w", reply.error());
  if (*reply != "PASS OK") return Errorf("authentication failed: %s", *reply);
  logger_.Info("Authentication successful");
  return OkStatus();
}

Status Client::expectReply(std::string_view expected, const char* read_failure) {
  auto reply = RecvCommand();
  if (!reply.ok()) return Errorf("%s: %w", read_failure, reply.error());
  if (*reply != expected) {
    (void)SendCommand("QUIT\n");
    return Errorf("server responded %s", *reply);
  }
  return OkStatus();
}

Status Client::sendFileData(int fd, int64_t size, std::string_view first_chunk, const std::string& path,
                            const char* failure) {
  if (Status st = SendData(first_chunk); !st.ok()) return Errorf("%s: %w", failure, st.error());
  int64_t sent = static_cast<int64_t>(first_chunk.size());
  while (sent < size) {
    auto chunk = ReadChunk(fd, path, static_cast<size_t>(std::min<int64_t>(kFileChunk, size - sent)));
    if (!chunk.ok()) return Errorf("cannot read file %s: %w", path, chunk.error());
    if (chunk->empty()) {
      return Errorf("cannot read file %s: %w", path,
                    Errorf("file ended after %d of its %d bytes", sent, size));
    }
    if (Status st = SendData(*chunk); !st.ok()) return Errorf("%s: %w", failure, st.error());
    sent += static_cast<int64_t>(chunk->size());
  }
  return OkStatus();
}

Status Client::SendFile(const std::string& path) {
  if (!conn_) return NotConnected();
  logger_.Info("Sending file %s", path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Errorf("cannot access file %s: %w", path, PathError("stat", path, errno));
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return Errorf("cannot read file %s: %w", path, PathError("open", path, errno));
  if (S_ISDIR(st.st_mode)) return Errorf("cannot read file %s: %w", path, PathError("read", path, EISDIR));
  const int64_t size = static_cast<int64_t>(st.st_size);
  // The first chunk is read before the command, so an unreadable file fails
  // before the server is asked for anything.
  auto first = ReadChunk(file.get(), path, static_cast<size_t>(std::min<int64_t>(kFileChunk, size)));
  if (!first.ok()) return Errorf("cannot read file %s: %w", path, first.error());

  const std::string name = paths::Base(path);
  if (Status ok = CheckWireName(name); !ok.ok()) return ok;
  logger_.Info("Request to send file %s size %db", name, size);
  if (Status sent = SendCommand(Sprintf("SEND <%s> SIZE %d\n", name, size)); !sent.ok()) {
    return Errorf("failed to send SEND command: %w", sent.error());
  }
  if (Status ok = expectReply("SEND OK", "failed to receive server response"); !ok.ok()) return ok;
  logger_.Info("Server responded SEND OK");
  if (Status ok = sendFileData(file.get(), size, *first, path, "failed to send file data"); !ok.ok()) return ok;
  if (Status ok = expectReply("SEND OK", "failed to receive final confirmation"); !ok.ok()) return ok;
  logger_.Info("File sent");
  return OkStatus();
}

Status Client::SendFileCompressed(const std::string& path) {
  if (!conn_) return NotConnected();
  logger_.Info("Sending compressed file %s", path);
  auto archive = CompressFile(path);
  if (!archive.ok()) return archive.error();
  const std::string name = paths::Base(path);
  if (Status ok = CheckWireName(name); !ok.ok()) return ok;
  const int64_t size = static_cast<int64_t>(archive->size());
  logger_.Info("Request to send file %s size %db (compressed)", name, size);
  if (Status sent = SendCommand(Sprintf("ZSEND <%s> SIZE %d\n", name, size)); !sent.ok()) {
    return Errorf("failed to send ZSEND command: %w", sent.error());
  }
  if (Status ok = expectReply("ZSEND OK", "failed to receive server response"); !ok.ok()) return ok;
  logger_.Info("Server responded ZSEND OK");
  if (Status sent = SendData(*archive); !sent.ok()) return Errorf("failed to send compressed data: %w", sent.error());
  if (Status ok = expectReply("ZSEND OK", "failed to receive final confirmation"); !ok.ok()) return ok;
  logger_.Info("File sent");
  return OkStatus();
}

Result<int64_t> Client::requestSize(const SizeExchange& exchange, const std::string& name) {
  if (Status sent = SendCommand(Sprintf("%s <%s>\n", exchange.command, name)); !sent.ok()) {
    return Errorf("failed to send %s command: %w", exchange.command, sent.error());
  }
  auto reply = RecvCommand();
  if (!reply.ok()) return Errorf("failed to receive %s size: %w", exchange.what, reply.error());
  const std::string prefix = Sprintf("%s SIZE ", exchange.command);
  if (!HasPrefix(*reply, prefix)) return Errorf("server responded %s", *reply);
  const std::string size_text = reply->substr(prefix.size());
  auto size = parseAnnouncedSize(size_text);
  if (!size.ok()) return Errorf("invalid %s size from server: %s", exchange.what, size_text);
  if (*size > kMaxTransferSize) {
    return Errorf("%s size from server exceeds the limit of %d bytes: %s", exchange.what, kMaxTransferSize,
                  size_text);
  }
  if (Status sent = SendCommand(Sprintf("%s OK\n", exchange.command)); !sent.ok()) {
    return Errorf("failed to send %s OK: %w", exchange.command, sent.error());
  }
  return *size;
}

Status Client::recvFile(const SizeExchange& exchange, const std::string& name, const char* kind,
                        const std::function<Status(int64_t size, const Store& store)>& receive) {
  if (!conn_) return NotConnected();
  if (Status ok = CheckWireName(name); !ok.ok()) return ok;
  logger_.Info("Receiving %sfile %s", kind, name);
  auto size = requestSize(exchange, name);
  if (!size.ok()) return size.error();

  // The data is taken off the connection even when the local file cannot be
  // written, so the session stays in step for the next transfer.
  ReceivedFile out;
  std::optional<Error> write_error;
  if (Status opened = out.Open(name); !opened.ok()) write_error = opened.error();
  Status received = receive(*size, [&](std::string_view content) {
    if (write_error) return;
    if (Status w = out.Write(content); !w.ok()) write_error = w.error();
  });
  if (!received.ok()) return received;
  if (!write_error) {
    if (Status committed = out.Commit(); !committed.ok()) write_error = committed.error();
  }
  if (write_error) return Errorf("failed to write file %s: %w", name, *write_error);
  logger_.Info("Received %sfile %s", kind, name);
  return OkStatus();
}

Status Client::RecvFile(const std::string& name) {
  return recvFile(kRecvExchange, name, "", [&](int64_t size, const Store& store) -> Status {
    Status received = recvDataTo(size, store);
    if (!received.ok()) return Errorf("failed to receive file data: %w", received.error());
    return OkStatus();
  });
}

Status Client::RecvFileCompressed(const std::string& name) {
  return recvFile(kZrecvExchange, name, "compressed ", [&](int64_t size, const Store& store) -> Status {
    // The entry is inflated into the file as the archive arrives, so neither is ever
    // held whole. All the data is taken off the connection, also after a problem of
    // the archive; a damaged archive is reported before a local write failure.
    logger_.Info("Decompressing data");
    ZipStreamReader unzip(maxUnpackedSize(), store);
    Status received = recvDataTo(size, [&unzip](std::string_view piece) { unzip.Feed(piece); });
    if (!received.ok()) return Errorf("failed to receive compressed data: %w", received.error());
    if (Status unpacked = unzip.Finish(); !unpacked.ok()) {
      (void)SendCommand("ZRECV ERR\n");
      return Errorf("decompression error: %w", unpacked.error());
    }
    logger_.Info("Data decompressed successfully");
    return OkStatus();
  });
}

void Client::Quit() {
  if (conn_) (void)SendCommand("QUIT\n");
}

Status Client::Close() {
  reader_.reset();
  if (!conn_) return OkStatus();
  Status st = conn_->Close();
  conn_.reset();
  return st;
}

}  // namespace kestrin::corvelle
