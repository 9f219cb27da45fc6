#include "corvelle/client/ssl.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "common/files.h"
#include "common/format.h"
#include "common/strings.h"
#include "corvelle/client/client.h"
#include "corvelle/client/openssl_modules.h"
#include "corvelle/client/pem.h"

namespace kestrin::corvelle {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// The text of the oldest queued OpenSSL error, or `fallback`.
std::string OpenSslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// Never prompts: an encrypted key without a password simply fails to load.
int RefusePassword(char*, int, int, void*) { return -1; }

// Single DES lives in OpenSSL's legacy provider, which is not loaded by default.
// Loading a provider by hand stops the implicit default one, so both are loaded.
// They stay loaded for the life of the process. The legacy provider is a module
// file, looked for in the package first (openssl_modules.h).
bool EnableLegacyCiphers() {
  static OSSL_PROVIDER* legacy = nullptr;
  static OSSL_PROVIDER* fallback = nullptr;
  static const bool available = [] {
    UsePackagedOpenSslModules();
    legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    fallback = OSSL_PROVIDER_load(nullptr, "default");
    ERR_clear_error();
    return legacy != nullptr && fallback != nullptr;
  }();
  return available;
}

// ---- TLS over a Connection, through a BIO whose reads and writes go to it ----

struct BioState {
  Connection* conn = nullptr;
  IoResult::Code last = IoResult::Code::kOk;
  std::optional<Error> error;
};

int BioWrite(BIO* bio, const char* data, int size) {
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  IoResult r = state->conn->Write(data, static_cast<size_t>(size));
  state->last = r.code;
  if (r.bytes > 0) return static_cast<int>(r.bytes);
  if (r.code == IoResult::Code::kTimeout) {
    BIO_set_retry_write(bio);
    return -1;
  }
  state->error = r.error.value_or(Error("connection unexpectedly closed"));
  return -1;
}

int BioRead(BIO* bio, char* buffer, int size) {
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  IoResult r = state->conn->Read(buffer, static_cast<size_t>(size));
  state->last = r.code;
  if (r.code == IoResult::Code::kOk && r.bytes > 0) return static_cast<int>(r.bytes);
  if (r.code == IoResult::Code::kTimeout) {
    BIO_set_retry_read(bio);
    return -1;
  }
  if (r.code == IoResult::Code::kError) {
    state->error = r.error;
    return -1;
  }
  return 0;
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* ConnectionBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvelle connection");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

class TlsConnection : public Connection {
 public:
  TlsConnection(std::unique_ptr<Connection> inner, CtxPtr ctx, SslPtr ssl, std::unique_ptr<BioState> state)
      : inner_(std::move(inner)), ctx_(std::move(ctx)), ssl_(std::move(ssl)), state_(std::move(state)) {}
  ~TlsConnection() override { (void)Close(); }

  void SetReadDeadline(Deadline deadline) override { read_deadline_ = deadline; }
  void SetWriteDeadline(Deadline deadline) override { write_deadline_ = deadline; }

  IoResult Read(char* buffer, size_t size) override {
    if (closed_) return IoResult::Failed(Error("use of closed connection"));
    // Reading may also write (key updates), under the same deadline.
    inner_->SetReadDeadline(read_deadline_);
    inner_->SetWriteDeadline(read_deadline_);
    ERR_clear_error();
    int n = SSL_read(ssl_.get(), buffer, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    if (n > 0) return IoResult::Ok(static_cast<size_t>(n));
    return Failure(n);
  }

  IoResult Write(const char* data, size_t size) override {
    if (closed_) return IoResult::Failed(Error("use of closed connection"));
    inner_->SetReadDeadline(write_deadline_);
    inner_->SetWriteDeadline(write_deadline_);
    size_t done = 0;
    while (done < size) {
      ERR_clear_error();
      int n = SSL_write(ssl_.get(), data + done, static_cast<int>(std::min<size_t>(size - done, 1 << 30)));
      if (n <= 0) {
        IoResult r = Failure(n);
        r.bytes = done;
        return r;
      }
      done += static_cast<size_t>(n);
    }
    return IoResult::Ok(done);
  }

  Status Close() override {
    if (closed_) return OkStatus();
    closed_ = true;
    return inner_->Close();
  }

 private:
  IoResult Failure(int ret) {
    int code = SSL_get_error(ssl_.get(), ret);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return IoResult::Timeout();
    if (code == SSL_ERROR_ZERO_RETURN) return IoResult::EndOfStream();
    if (code == SSL_ERROR_SYSCALL && state_->last == IoResult::Code::kEndOfStream) {
      return IoResult::EndOfStream();
    }
    if (state_->error) {
      Error e = *state_->error;
      state_->error.reset();
      return IoResult::Failed(e);
    }
    return IoResult::Failed(Error(OpenSslError("TLS error")));
  }

  std::unique_ptr<Connection> inner_;
  CtxPtr ctx_;
  SslPtr ssl_;
  std::unique_ptr<BioState> state_;
  Deadline read_deadline_;
  Deadline write_deadline_;
  bool closed_ = false;
};

Result<std::vector<X509Ptr>> CertificatesOf(std::string_view pem) {
  std::vector<X509Ptr> certs;
  std::string_view rest = pem;
  while (auto block = DecodePem(rest, &rest)) {
    if (block->type != "CERTIFICATE") continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())));
    if (!cert) return Errorf("failed to parse certificate: %s", OpenSslError("bad certificate"));
    certs.push_back(std::move(cert));
  }
  return certs;
}

}  // namespace

Result<CertificatePool> loadCACertificate(const std::string& path) {
  auto data = ReadFile(path);
  if (!data.ok()) return Errorf("cannot read CA file %q: %w", path, data.error());
  CertificatePool pool;
  std::string_view rest = *data;
  while (auto block = DecodePem(rest, &rest)) {
    if (block->type != "CERTIFICATE") continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())));
    ERR_clear_error();
    if (cert) pool.certificates.push_back(std::move(cert));
  }
  if (pool.certificates.empty()) return Errorf("no valid PEM certificates found in %q", path);
  return pool;
}

Result<std::string> decryptPEMKey(std::string_view data, std::string_view password) {
  std::string_view rest = data;
  for (;;) {
    auto block = DecodePem(rest, &rest);
    if (!block) return Error("no PEM block found in key data");
    if (!Contains(block->type, "PRIVATE KEY")) {
      if (rest.empty()) return Error("no private key PEM block found");
      continue;
    }
    const std::string* dek = block->Header("DEK-Info");
    if (dek == nullptr) return EncodePem(*block);

    // OpenSSL's legacy PEM decryption: key from EVP_BytesToKey(MD5, salt = first
    // 8 bytes of the IV, one iteration), CBC with padding.
    std::string header = "Proc-Type: 4,ENCRYPTED\nDEK-Info: " + *dek + "\n";
    if (HasPrefix(*dek, "DES-CBC,") && !EnableLegacyCiphers()) {
      return Errorf("decryption failed (wrong password?): %w",
                    Error("cipher DES-CBC is not available (OpenSSL legacy provider missing)"));
    }
    EVP_CIPHER_INFO cipher;
    ERR_clear_error();
    if (!PEM_get_EVP_CIPHER_INFO(header.data(), &cipher)) {
      return Errorf("decryption failed (wrong password?): %w",
                    Errorf("unsupported DEK-Info %q: %s", *dek, OpenSslError("unknown cipher")));
    }
    std::string pass(password);
    std::string bytes = block->bytes;
    long length = static_cast<long>(bytes.size());
    auto callback = [](char* buffer, int size, int, void* user) -> int {
      auto* secret = static_cast<std::string*>(user);
      int n = static_cast<int>(std::min<size_t>(secret->size(), static_cast<size_t>(size)));
      std::memcpy(buffer, secret->data(), static_cast<size_t>(n));
      return n;
    };
    int ok = PEM_do_header(&cipher, reinterpret_cast<unsigned char*>(bytes.data()), &length, callback, &pass);
    OPENSSL_cleanse(pass.data(), pass.size());
    if (!ok) {
      return Errorf("decryption failed (wrong password?): %w", Error(OpenSslError("bad decrypt")));
    }
    PemBlock plain;
    plain.type = block->type;
    plain.bytes = bytes.substr(0, static_cast<size_t>(length));
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return EncodePem(plain);
  }
}

Result<ClientCertificate> buildKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  auto chain = CertificatesOf(cert_pem);
  if (!chain.ok()) return chain.error();
  if (chain->empty()) return Error("no certificate PEM block found in certificate input");

  std::optional<PemBlock> key_block;
  std::string_view rest = key_pem;
  while (auto block = DecodePem(rest, &rest)) {
    if (block->type == "PRIVATE KEY" || HasSuffix(block->type, " PRIVATE KEY")) {
      key_block = std::move(block);
      break;
    }
  }
  if (!key_block) return Error("no private key PEM block found in key input");

  std::string text = EncodePem(*key_block);
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  ERR_clear_error();
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, RefusePassword, nullptr));
  OPENSSL_cleanse(text.data(), text.size());
  if (!key) return Errorf("failed to parse private key: %s", OpenSslError("unsupported key"));
  if (X509_check_private_key(chain->front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Error("private key does not match public key");
  }
  ClientCertificate pair;
  pair.chain = std::move(chain.value());
  pair.key = std::move(key);
  return pair;
}

Result<ClientCertificate> loadClientCertificate(const std::string& cert_path, const std::string& key_path,
                                                const std::string& password) {
  if (password.empty()) {
    auto cert = ReadFile(cert_path);
    auto key = cert.ok() ? ReadFile(key_path) : Result<std::string>(cert.error());
    Result<ClientCertificate> pair = key.ok() ? buildKeyPair(*cert, *key) : Result<ClientCertificate>(key.error());
    if (!pair.ok()) return Errorf("cannot load cert/key (%q, %q): %w", cert_path, key_path, pair.error());
    return pair;
  }
  auto cert = ReadFile(cert_path);
  if (!cert.ok()) return Errorf("cannot read cert file %q: %w", cert_path, cert.error());
  auto key = ReadFile(key_path);
  if (!key.ok()) return Errorf("cannot read key file %q: %w", key_path, key.error());
  auto plain = decryptPEMKey(*key, password);
  if (!plain.ok()) return Errorf("cannot decrypt key: %w", plain.error());
  auto pair = buildKeyPair(*cert, *plain);
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!pair.ok()) return Errorf("cannot parse cert/key pair: %w", pair.error());
  return pair;
}

Status Client::startSSL() {
  if (!conn_) return Error("not connected", ErrorKind::kUnavailable);
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Errorf("SSL/TLS handshake failed: %w", Error(OpenSslError("cannot create TLS context")));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  const bool verify = !config_.SSLCA.empty();
  if (verify) {
    auto pool = loadCACertificate(config_.SSLCA);
    if (!pool.ok()) return Errorf("failed to load CA certificate: %w", pool.error());
    X509_STORE* store = X509_STORE_new();
    for (const auto& cert : pool->certificates) X509_STORE_add_cert(store, cert.get());
    // Any certificate of the file is a trust anchor, also one that is not self-signed.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_cert_store(ctx.get(), store);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }

  if (!config_.SSLCert.empty()) {
    std::string password = config_.SSLKeyPass;
    if (config_.AskKeyPass) {
      auto typed = prompt_->Ask("Enter SSL key password: ");
      if (!typed.ok()) return Errorf("failed to read key password: %w", typed.error());
      password = std::move(typed.value());
    }
    const std::string& key_path = config_.SSLKey.empty() ? config_.SSLCert : config_.SSLKey;
    auto pair = loadClientCertificate(config_.SSLCert, key_path, password);
    OPENSSL_cleanse(password.data(), password.size());
    if (!pair.ok()) return Errorf("failed to load client certificate: %w", pair.error());
    SSL_CTX_use_certificate(ctx.get(), pair->chain.front().get());
    for (size_t i = 1; i < pair->chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx.get(), pair->chain[i].get());
    SSL_CTX_use_PrivateKey(ctx.get(), pair->key.get());
  }

  SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl) return Errorf("SSL/TLS handshake failed: %w", Error(OpenSslError("cannot create TLS session")));
  const bool ip = IsIpLiteral(config_.Address);
  if (!ip) SSL_set_tlsext_host_name(ssl.get(), config_.Address.c_str());
  if (verify) {
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), config_.Address.c_str());
    } else {
      SSL_set1_host(ssl.get(), config_.Address.c_str());
    }
  }
  auto state = std::make_unique<BioState>();
  state->conn = conn_.get();
  BIO* bio = BIO_new(ConnectionBioMethod());
  BIO_set_data(bio, state.get());
  SSL_set_bio(ssl.get(), bio, bio);

  // Each handshake step gets the usual per-attempt deadline and retry allowance,
  // so a silent server cannot hold the client forever.
  int64_t timeouts = 0;
  for (;;) {
    conn_->SetReadDeadline(Clock::now() + timeout_);
    conn_->SetWriteDeadline(Clock::now() + timeout_);
    ERR_clear_error();
    int r = SSL_connect(ssl.get());
    if (r == 1) break;
    int code = SSL_get_error(ssl.get(), r);
    if ((code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) && state->last == IoResult::Code::kTimeout) {
      if (auto exhausted = countTimeout(&timeouts)) return Errorf("SSL/TLS handshake failed: %w", *exhausted);
      continue;
    }
    long verify_result = SSL_get_verify_result(ssl.get());
    if (verify && verify_result != X509_V_OK) {
      ERR_clear_error();
      return Errorf("SSL/TLS handshake failed: %w",
                    Errorf("certificate verify failed: %s", X509_verify_cert_error_string(verify_result)));
    }
    if (state->error) return Errorf("SSL/TLS handshake failed: %w", *state->error);
    if (state->last == IoResult::Code::kEndOfStream) {
      ERR_clear_error();
      return Errorf("SSL/TLS handshake failed: %w", Error("connection closed during handshake"));
    }
    return Errorf("SSL/TLS handshake failed: %w", Error(OpenSslError("handshake error")));
  }
  conn_->SetReadDeadline(std::nullopt);
  conn_->SetWriteDeadline(std::nullopt);
  conn_ = std::make_unique<TlsConnection>(std::move(conn_), std::move(ctx), std::move(ssl), std::move(state));
  return OkStatus();
}

}  // namespace kestrin::corvelle
