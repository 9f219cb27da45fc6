// The receiver's TLS side: one context built from the certificate, key and optional
// CA file at start-up, and a stream per accepted connection.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "corvelle/server/stream.h"

namespace kestrin::corvelle::server {

struct TlsSettings {
  std::string cert_file;  // PEM certificate chain, own certificate first
  std::string key_file;   // PEM private key; empty: read from cert_file
  std::string ca_file;    // non-empty: clients must present a certificate signed by one of these
};

class TlsContext {
 public:
  // Loads and checks the files; errors name the file and carry the library's reason.
  static Result<std::shared_ptr<TlsContext>> Create(const TlsSettings& settings);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Runs the server handshake on a connected socket (switched to non-blocking mode);
  // the descriptor stays owned by the caller.
  Result<std::unique_ptr<Stream>> Accept(int fd, const WaitLimits& limits) const;

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

}  // namespace kestrin::corvelle::server
