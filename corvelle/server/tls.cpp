#include "corvelle/server/tls.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/format.h"

namespace kestrin::corvelle::server {

namespace {

// Drains this thread's OpenSSL error queue into one text.
std::string TakeOpenSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown TLS error" : text;
}

// Waits for what the last SSL call asked for; anything else becomes an error.
Status WaitForTls(SSL* ssl, int result, int fd, const WaitLimits& limits, std::string_view op) {
  int err = SSL_get_error(ssl, result);
  if (err == SSL_ERROR_WANT_READ) return WaitReady(fd, POLLIN, limits);
  if (err == SSL_ERROR_WANT_WRITE) return WaitReady(fd, POLLOUT, limits);
  if (err == SSL_ERROR_SYSCALL && errno != 0) return Errorf("%s: %w", op, ErrnoError(errno));
  if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
    return Errorf("%s: connection closed by peer", op);
  }
  return Errorf("%s: %s", op, TakeOpenSslErrors());
}

class TlsStream : public Stream {
 public:
  TlsStream(SSL* ssl, int fd, const WaitLimits& limits) : ssl_(ssl), fd_(fd), limits_(limits) {}
  ~TlsStream() override { SSL_free(ssl_); }

  Result<size_t> Read(char* buffer, size_t n) override {
    for (;;) {
      ERR_clear_error();
      errno = 0;
      size_t got = 0;
      int r = SSL_read_ex(ssl_, buffer, n, &got);
      if (r == 1) return got;
      if (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (auto s = WaitForTls(ssl_, r, fd_, limits_, "TLS read"); !s.ok()) return s.error();
    }
  }

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      ERR_clear_error();
      errno = 0;
      size_t put = 0;
      int r = SSL_write_ex(ssl_, data.data(), data.size(), &put);
      if (r == 1) {
        data.remove_prefix(put);
        continue;
      }
      if (auto s = WaitForTls(ssl_, r, fd_, limits_, "TLS write"); !s.ok()) return s;
    }
    return OkStatus();
  }

  void CloseWrite() override {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // best effort close_notify; the peer may be gone already
    ERR_clear_error();
    ::shutdown(fd_, SHUT_WR);
  }

 private:
  SSL* ssl_;
  int fd_;
  WaitLimits limits_;
};

// Keys are never unlocked interactively: a daemon has no terminal to ask on.
int RefusePassphrase(char*, int, int, void*) { return 0; }

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::Create(const TlsSettings& settings) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Errorf("create TLS context: %s", TakeOpenSslErrors());
  std::shared_ptr<TlsContext> context(new TlsContext(ctx));
  SSL_CTX_set_default_passwd_cb(ctx, RefusePassphrase);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
  // Clients end the session with QUIT and simply exit, without a TLS close_notify.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
  const std::string& key_file = settings.key_file.empty() ? settings.cert_file : settings.key_file;
  // The library's own text for an unreadable file is a chain of codes; say it plainly.
  for (const std::string* path : {&settings.cert_file, &key_file, &settings.ca_file}) {
    if (!path->empty() && ::access(path->c_str(), R_OK) != 0) {
      return Errorf("read %q: %w", *path, ErrnoError(errno));
    }
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, settings.cert_file.c_str()) != 1) {
    return Errorf("load certificate %q: %s", settings.cert_file, TakeOpenSslErrors());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return Errorf("private key %q does not match certificate %q", key_file, settings.cert_file);
    }
    return Errorf("load private key %q: %s", key_file, TakeOpenSslErrors());
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return Errorf("private key %q does not match certificate %q: %s", key_file, settings.cert_file,
                  TakeOpenSslErrors());
  }
  if (!settings.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, settings.ca_file.c_str(), nullptr) != 1) {
      return Errorf("load CA file %q: %s", settings.ca_file, TakeOpenSslErrors());
    }
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(settings.ca_file.c_str())) {
      SSL_CTX_set_client_CA_list(ctx, names);
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  ERR_clear_error();
  return context;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

Result<std::unique_ptr<Stream>> TlsContext::Accept(int fd, const WaitLimits& limits) const {
  SetNonBlocking(fd);
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) return Errorf("TLS handshake: %s", TakeOpenSslErrors());
  auto stream = std::make_unique<TlsStream>(ssl, fd, limits);
  SSL_set_fd(ssl, fd);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_accept(ssl);
    if (r == 1) break;
    Status waited = WaitForTls(ssl, r, fd, limits, "TLS handshake");
    if (!waited.ok()) {
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        return Errorf("%w (client certificate: %s)", waited.error(), X509_verify_cert_error_string(verify));
      }
      return waited.error();
    }
  }
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace kestrin::corvelle::server
