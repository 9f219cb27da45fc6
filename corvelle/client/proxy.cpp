// The HTTP/1.0 CONNECT tunnel through a proxy.
#include <string>

#include "common/digest.h"
#include "common/format.h"
#include "corvelle/client/client.h"

namespace kestrin::corvelle {
namespace {
constexpr size_t kProxyChunk = 1024;
constexpr size_t kMaxProxyHeader = 16384;
}  // namespace

Result<std::unique_ptr<Connection>> Client::connectThroughProxy() {
  auto conn = dial(config_.ProxyAddr, config_.ProxyPort);
  if (!conn.ok()) return conn.error();
  if (Status st = sendProxyConnect(**conn); !st.ok()) {
    (void)(*conn)->Close();
    return st.error();
  }
  return std::move(conn.value());
}

Status Client::sendProxyConnect(Connection& proxy) {
  logger_.Info("Sending CONNECT to proxy %s:%d for %s:%d", config_.ProxyAddr, config_.ProxyPort, config_.Address,
               config_.Port);
  if (Status st = writeWithRetries(proxy, Sprintf("CONNECT %s:%d HTTP/1.0\r\n", config_.Address, config_.Port));
      !st.ok()) {
    return Errorf("failed to send CONNECT: %w", st.error());
  }
  if (!config_.ProxyUser.empty()) {
    std::string credentials = Base64Encode(config_.ProxyUser + ":" + config_.ProxyPass);
    if (Status st = writeWithRetries(proxy, Sprintf("Proxy-Authorization: Basic %s\r\n", credentials)); !st.ok()) {
      return Errorf("failed to send proxy auth: %w", st.error());
    }
  }
  if (Status st = writeWithRetries(proxy, "\r\n"); !st.ok()) return Errorf("failed to send final CRLF: %w", st.error());

  auto header = recvProxyResponse(proxy);
  if (!header.ok()) return header.error();
  if (header->find("200") == std::string::npos) {
    return Errorf("CONNECT error: %s", header->substr(0, header->find("\r\n")));
  }
  logger_.Info("Connected to %s port %d through proxy", config_.Address, config_.Port);
  return OkStatus();
}

Result<std::string> Client::recvProxyResponse(Connection& proxy) {
  std::string collected;
  char chunk[kProxyChunk];
  int64_t timeouts = 0;
  for (;;) {
    proxy.SetReadDeadline(Clock::now() + timeout_);
    IoResult r = proxy.Read(chunk, sizeof chunk);
    switch (r.code) {
      case IoResult::Code::kOk:
        if (r.bytes == 0) {
          return Errorf("error reading proxy response: %w", Error("connection closed by proxy"));
        }
        break;
      case IoResult::Code::kTimeout:
        if (auto exhausted = countTimeout(&timeouts)) return Errorf("error reading proxy response: %w", *exhausted);
        continue;
      case IoResult::Code::kEndOfStream:
        return Errorf("error reading proxy response: %w", Error("connection closed by proxy"));
      case IoResult::Code::kError:
        return Errorf("error reading proxy response: %w", r.error.value_or(Error("unknown error")));
    }
    timeouts = 0;
    // The terminator may straddle two chunks, so the search starts a little before the new bytes.
    size_t search_from = collected.size() >= 3 ? collected.size() - 3 : 0;
    collected.append(chunk, std::min(r.bytes, sizeof chunk));
    if (size_t end = collected.find("\r\n\r\n", search_from); end != std::string::npos) {
      collected.resize(end);
      return collected;
    }
    if (collected.size() > kMaxProxyHeader) return Error("proxy response too large");
  }
}

}  // namespace kestrin::corvelle
