// One transfer session with a Corvelle server: connect (directly or through an HTTP
// proxy, optionally in TLS), authenticate, then send and receive files one at a time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "corvelle/client/config.h"
#include "corvelle/client/connection.h"
#include "corvelle/client/line_reader.h"

namespace kestrin::corvelle {

// Reads a password typed at the terminal (the seam in front of askPassword).
class PasswordPrompt {
 public:
  virtual ~PasswordPrompt() = default;
  virtual Result<std::string> Ask(const std::string& prompt) = 0;
};
std::unique_ptr<PasswordPrompt> NewTerminalPasswordPrompt();

// Announced sizes above this are refused before anything is reserved or written.
inline constexpr int64_t kMaxTransferSize = int64_t{4} << 30;
// A reply line longer than this without a line feed is refused.
inline constexpr size_t kMaxReplyLine = 64 * 1024;

class Client {
 public:
  Client(Config config, std::unique_ptr<Dialer> dialer, std::unique_ptr<PasswordPrompt> prompt);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Status Connect();
  Status Authenticate();
  Status SendFile(const std::string& path);
  Status SendFileCompressed(const std::string& path);
  Status RecvFile(const std::string& name);
  Status RecvFileCompressed(const std::string& name);
  void Quit();
  Status Close();

  // Building blocks of the operations above.
  Status SendCommand(std::string_view command);
  Result<std::string> RecvCommand();
  Status SendData(std::string_view data);
  Result<std::string> RecvData(int64_t max);
  Result<std::string> RecvDataBlock(int64_t size);
  Result<std::string> CompressFile(const std::string& path);

  // Proxy tunnel and TLS.
  Result<std::unique_ptr<Connection>> connectThroughProxy();
  Status sendProxyConnect(Connection& proxy);
  Result<std::string> recvProxyResponse(Connection& proxy);
  Status startSSL();

  // The opening of RECV and ZRECV: the command, the size reply and its
  // acknowledgement. `what` names the size in the failure messages.
  struct SizeExchange {
    const char* command;
    const char* what;
  };

  const Config& config() const { return config_; }
  uint64_t maxUnpackedSize() const { return static_cast<uint64_t>(std::max<int64_t>(config_.MaxUnpackedSize, 0)); }
  std::chrono::milliseconds timeout() const { return timeout_; }
  int64_t blockSize() const { return block_size_; }

 private:
  Result<int64_t> requestSize(const SizeExchange& exchange, const std::string& name);
  // Takes the content of a received file.
  using Store = std::function<void(std::string_view)>;
  // RECV and ZRECV: asks for `name` with `exchange`, then `receive` takes the
  // announced `size` bytes off the connection and hands the file's content to `store`,
  // which writes it to the local file `name`; its error is returned as it is. `kind`
  // ("" or "compressed ") is for the log.
  Status recvFile(const SizeExchange& exchange, const std::string& name, const char* kind,
                  const std::function<Status(int64_t size, const Store& store)>& receive);
  Result<std::unique_ptr<Connection>> connectDirect();
  Result<std::unique_ptr<Connection>> dial(const std::string& host, int64_t port);
  // Receives exactly `size` bytes in pieces, handing each piece to `sink`.
  Status recvDataTo(int64_t size, const std::function<void(std::string_view)>& sink);
  // Sends `size` bytes of an open file, read in large chunks.
  Status sendFileData(int fd, int64_t size, std::string_view first_chunk, const std::string& path,
                      const char* failure);
  // Counts one more consecutive time-out; the error once they exceed Retries.
  std::optional<Error> countTimeout(int64_t* timeouts) const;
  // Writes on `conn` with the per-attempt deadline and the consecutive time-out rule.
  Status writeWithRetries(Connection& conn, std::string_view data);
  Status expectReply(std::string_view expected, const char* read_failure);

  Config config_;
  const ::kestrin::corvelle::Logger& logger_;
  std::unique_ptr<Dialer> dialer_;
  std::unique_ptr<PasswordPrompt> prompt_;
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<LineReader> reader_;
  std::chrono::milliseconds timeout_;
  int64_t block_size_ = 1024;
};

// A session over TCP with the terminal prompt for key passwords.
std::unique_ptr<Client> New(const Config& config);

// Hex MD5 over the raw 16-byte MD5 digest of the password: the text PASS carries.
std::string calculateMD5(std::string_view password);

// Parses the size in a RECV/ZRECV size reply: a decimal integer, not negative.
Result<int64_t> parseAnnouncedSize(std::string_view text);

}  // namespace kestrin::corvelle
