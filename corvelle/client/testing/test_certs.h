// Certificates and keys made with OpenSSL 3's openssl tool in a temporary directory:
// a CA, a server and a client certificate signed by it, a self-signed server
// certificate outside the CA, and RSA client keys in legacy encrypted PEM form.
// Where there is no such tool (kestrin::testing::OpenSsl3Tool()), ok() is false and
// the tests skip with kNoOpenSsl3.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "common/process.h"
#include "common/testing/test_util.h"

namespace kestrin::corvelle::testing {

class TestCerts {
 public:
  static constexpr const char* kKeyPassword = "s3cret pass";

  TestCerts() {
    if (kestrin::testing::OpenSsl3Tool().empty()) return;
    const std::string ec = "ec_paramgen_curve:prime256v1";
    dir_.WriteFile("san_ip.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    dir_.WriteFile("san_other.ext", "subjectAltName=DNS:other.example\n");
    ok_ = Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", Path("ca.key"), "-out",
               Path("ca.crt"), "-days", "2", "-subj", "/CN=Test CA"}) &&
          Signed("server", "localhost", "san_ip.ext") && Signed("client", "client", "") &&
          Signed("other", "other.example", "san_other.ext") &&
          Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", Path("rogue.key"), "-out",
               Path("rogue.crt"), "-days", "2", "-subj", "/CN=localhost", "-addext",
               "subjectAltName=IP:127.0.0.1,DNS:localhost"}) &&
          Run({"genrsa", "-aes128", "-traditional", "-passout", std::string("pass:") + kKeyPassword, "-out",
               Path("enc128.key"), "2048"}) &&
          Run({"req", "-new", "-key", Path("enc128.key"), "-passin", std::string("pass:") + kKeyPassword, "-out",
               Path("enc.csr"), "-subj", "/CN=encrypted"}) &&
          Run({"x509", "-req", "-in", Path("enc.csr"), "-CA", Path("ca.crt"), "-CAkey", Path("ca.key"),
               "-CAcreateserial", "-out", Path("enc.crt"), "-days", "2"}) &&
          Run({"rsa", "-aes256", "-traditional", "-in", Path("enc128.key"), "-passin",
               std::string("pass:") + kKeyPassword, "-passout", std::string("pass:") + kKeyPassword, "-out",
               Path("enc256.key")}) &&
          Run({"rsa", "-des3", "-traditional", "-in", Path("enc128.key"), "-passin",
               std::string("pass:") + kKeyPassword, "-passout", std::string("pass:") + kKeyPassword, "-out",
               Path("enc3des.key")}) &&
          Run({"rsa", "-provider", "legacy", "-provider", "default", "-des", "-traditional", "-in", Path("enc128.key"), "-passin",
               std::string("pass:") + kKeyPassword, "-passout", std::string("pass:") + kKeyPassword, "-out",
               Path("encdes.key")});
  }

  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  const kestrin::testing::TempDir& dir() const { return dir_; }

  // A server context with the named certificate; `require_client` demands a client
  // certificate signed by the test CA.
  SSL_CTX* ServerContext(const std::string& name, bool require_client) const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, Path(name + ".crt").c_str());
    SSL_CTX_use_PrivateKey_file(ctx, Path(name + ".key").c_str(), SSL_FILETYPE_PEM);
    if (require_client) {
      SSL_CTX_load_verify_locations(ctx, Path("ca.crt").c_str(), nullptr);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return ctx;
  }

 private:
  bool Signed(const std::string& name, const std::string& cn, const std::string& ext) {
    std::vector<std::string> sign = {"x509", "-req", "-in", Path(name + ".csr"), "-CA", Path("ca.crt"), "-CAkey",
                                     Path("ca.key"), "-CAcreateserial", "-out", Path(name + ".crt"), "-days", "2"};
    if (!ext.empty()) {
      sign.push_back("-extfile");
      sign.push_back(Path(ext));
    }
    return Run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                Path(name + ".key"), "-out", Path(name + ".csr"), "-subj", "/CN=" + cn}) &&
           Run(sign);
  }
  bool Run(std::vector<std::string> args) {
    ProcessSpec spec;
    spec.program = kestrin::testing::OpenSsl3Tool();
    spec.args = std::move(args);
    spec.capture = ProcessSpec::Capture::kCombined;
    spec.timeout = std::chrono::seconds(30);
    auto r = RunProcess(spec);
    return r.ok() && r->Success();
  }

  kestrin::testing::TempDir dir_;
  bool ok_ = false;
};

}  // namespace kestrin::corvelle::testing
