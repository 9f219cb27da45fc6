#include "corvelle/client/ssl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "corvelle/client/client.h"
#include "corvelle/client/testing/loopback_server.h"
#include "corvelle/client/testing/test_certs.h"

namespace kestrin::corvelle {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestCerts;

template <typename T>
std::string Message(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().message();
}
std::string Message(const Status& s) { return s.ok() ? "ok" : s.error().message(); }

class FixedPrompt : public PasswordPrompt {
 public:
  explicit FixedPrompt(std::string answer, std::string* asked = nullptr)
      : answer_(std::move(answer)), asked_(asked) {}
  Result<std::string> Ask(const std::string& prompt) override {
    if (asked_ != nullptr) *asked_ = prompt;
    return answer_;
  }

 private:
  std::string answer_;
  std::string* asked_;
};

class SslTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kestrin::testing::OpenSsl3Tool().empty()) GTEST_SKIP() << kestrin::testing::kNoOpenSsl3;
    ASSERT_TRUE(certs_.ok()) << "openssl could not make the test certificates";
  }
  std::string Read(const std::string& name) { return *ReadFile(certs_.Path(name)); }
  TestCerts certs_;
};

TEST_F(SslTest, DecryptPemKeyDistinguishesItsFailures) {
  const std::string cert = Read("client.crt");
  struct Case {
    std::string data, password, want;
  } cases[] = {
      {"no pem here", "x", "no PEM block found in key data"},
      {cert, "x", "no private key PEM block found"},
      {cert + "\n", "x", "no PEM block found in key data"},
      {Read("enc128.key"), "wrong", "decryption failed (wrong password?): "},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Message(decryptPEMKey(c.data, c.password)), StartsWith(c.want));
  }
}

TEST_F(SslTest, DecryptsLegacyEncryptedKeys) {
  const std::string cert = Read("enc.crt");
  for (const char* name : {"enc128.key", "enc256.key", "enc3des.key", "encdes.key"}) {
    std::string data = Read(name);
    ASSERT_THAT(data, HasSubstr("DEK-Info:")) << name;
    auto plain = decryptPEMKey(Read("client.crt") + data, TestCerts::kKeyPassword);
    ASSERT_TRUE(plain.ok()) << name << ": " << plain.error().message();
    EXPECT_THAT(*plain, StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_THAT(*plain, ::testing::Not(HasSubstr("DEK-Info")));
    EXPECT_TRUE(buildKeyPair(cert, *plain).ok()) << name;
  }
  // A key without DEK-Info comes back as it is, whatever the password.
  auto same = decryptPEMKey(Read("client.key"), "unused");
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(buildKeyPair(Read("client.crt"), *same).ok());
}

TEST_F(SslTest, LoadClientCertificateMessages) {
  const std::string crt = certs_.Path("enc.crt"), key = certs_.Path("enc128.key");
  struct Case {
    std::string cert, key, password, want;
  } cases[] = {
      {crt, key, TestCerts::kKeyPassword, "ok"},
      {crt, key, "", "cannot load cert/key (\"" + crt + "\", \"" + key + "\"): "},
      {crt, key, "bad", "cannot decrypt key: decryption failed (wrong password?): "},
      {certs_.Path("client.crt"), key, TestCerts::kKeyPassword,
       "cannot parse cert/key pair: private key does not match public key"},
      {certs_.Path("none.crt"), key, "p", "cannot read cert file \"" + certs_.Path("none.crt") + "\": "},
      {crt, certs_.Path("none.key"), "p", "cannot read key file \"" + certs_.Path("none.key") + "\": "},
      {certs_.Path("client.crt"), certs_.Path("client.key"), "", "ok"},
  };
  for (const auto& c : cases) {
    auto pair = loadClientCertificate(c.cert, c.key, c.password);
    if (c.want == "ok") {
      EXPECT_TRUE(pair.ok()) << Message(pair);
    } else {
      EXPECT_THAT(Message(pair), StartsWith(c.want));
    }
  }
}

TEST_F(SslTest, LoadCaCertificateSkipsWhatIsNotACertificate) {
  std::string mixed = certs_.dir().WriteFile("mixed.pem", Read("client.key") +
                                                             "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n"
                                                             "-----END CERTIFICATE-----\n" +
                                                             Read("ca.crt"));
  auto pool = loadCACertificate(mixed);
  ASSERT_TRUE(pool.ok()) << Message(pool);
  EXPECT_EQ(pool->certificates.size(), 1u);

  std::string keys = certs_.Path("client.key");
  EXPECT_EQ(Message(loadCACertificate(keys)), "no valid PEM certificates found in \"" + keys + "\"");
  EXPECT_THAT(Message(loadCACertificate(certs_.Path("absent"))),
              StartsWith("cannot read CA file \"" + certs_.Path("absent") + "\": "));
}

// Runs a TLS session: the client sends one line, the server answers "PASS OK".
struct TlsRun {
  Status connect;
  Status auth;
  std::string line_seen;
  std::string sni;
  std::string client_cn;
};

TlsRun RunTls(SSL_CTX* server_ctx, Config config, std::unique_ptr<PasswordPrompt> prompt = nullptr) {
  TlsRun run;
  {
    testing::LoopbackServer server(
        [&](testing::PeerStream& peer) {
          const char* sni = SSL_get_servername(peer.ssl(), TLSEXT_NAMETYPE_host_name);
          run.sni = sni ? sni : "";
          if (X509* cert = SSL_get1_peer_certificate(peer.ssl())) {
            char cn[256] = {};
            X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
            run.client_cn = cn;
            X509_free(cert);
          }
          run.line_seen = peer.ReadLine();
          peer.Write("PASS OK\n");
        },
        server_ctx);
    config.Port = server.port();
    config.SSL = true;
    config.Password = "pw";
    Client client(config, NewTcpDialer(), prompt ? std::move(prompt) : std::make_unique<FixedPrompt>(""));
    run.connect = client.Connect();
    if (run.connect.ok()) run.auth = client.Authenticate();
    (void)client.Close();
  }
  return run;
}

TEST_F(SslTest, WithoutCaAnyServerCertificateIsAccepted) {
  Config config;
  config.Address = "localhost";
  TlsRun run = RunTls(certs_.ServerContext("rogue", false), config);
  ASSERT_EQ(Message(run.connect), "ok");
  EXPECT_EQ(Message(run.auth), "ok");
  EXPECT_EQ(run.line_seen, "PASS " + calculateMD5("pw") + "\n");
  EXPECT_EQ(run.sni, "localhost");
}

TEST_F(SslTest, CaFileAloneDecidesAndNameIsChecked) {
  struct Case {
    std::string server, address, want;
  } cases[] = {
      {"server", "127.0.0.1", "ok"},
      {"server", "localhost", "ok"},
      {"rogue", "127.0.0.1", "SSL/TLS handshake failed: certificate verify failed: "},
      {"other", "127.0.0.1", "SSL/TLS handshake failed: certificate verify failed: "},
  };
  for (const auto& c : cases) {
    Config config;
    config.Address = c.address;
    config.SSLCA = certs_.Path("ca.crt");
    config.SSLCert = certs_.Path("client.crt");
    config.SSLKey = certs_.Path("client.key");
    TlsRun run = RunTls(certs_.ServerContext(c.server, false), config);
    EXPECT_THAT(Message(run.connect), StartsWith(c.want)) << c.server << " " << c.address;
    if (run.connect.ok()) {
      EXPECT_EQ(Message(run.auth), "ok");
      EXPECT_EQ(run.sni, c.address == "localhost" ? "localhost" : "") << "no server name for an IP address";
    }
  }
}

TEST_F(SslTest, ClientCertificateIsPresentedWhenAsked) {
  Config with;
  with.SSLCert = certs_.Path("client.crt");
  with.SSLKey = certs_.Path("client.key");
  TlsRun run = RunTls(certs_.ServerContext("server", true), with);
  ASSERT_EQ(Message(run.connect), "ok");
  EXPECT_EQ(Message(run.auth), "ok");
  EXPECT_EQ(run.client_cn, "client");

  TlsRun without = RunTls(certs_.ServerContext("server", true), Config());
  // TLS 1.3 reports the server's refusal after the client's handshake has finished.
  if (without.connect.ok()) {
    EXPECT_FALSE(without.auth.ok());
    EXPECT_EQ(without.line_seen, "");
  } else {
    EXPECT_THAT(Message(without.connect), StartsWith("SSL/TLS handshake failed: "));
  }
}

TEST_F(SslTest, PromptedPasswordUnlocksEncryptedKey) {
  Config config;
  config.SSLCert = certs_.Path("enc.crt");
  config.SSLKey = certs_.Path("enc256.key");
  config.AskKeyPass = true;
  std::string asked;
  TlsRun run = RunTls(certs_.ServerContext("server", true), config,
                      std::make_unique<FixedPrompt>(TestCerts::kKeyPassword, &asked));
  ASSERT_EQ(Message(run.connect), "ok");
  EXPECT_EQ(Message(run.auth), "ok");
  EXPECT_EQ(run.client_cn, "encrypted");
  EXPECT_EQ(asked, "Enter SSL key password: ");

  // An empty answer means no password: the encrypted key then cannot load.
  Config empty = config;
  TlsRun failed = RunTls(certs_.ServerContext("server", true), empty, std::make_unique<FixedPrompt>(""));
  EXPECT_THAT(Message(failed.connect), StartsWith("failed to load client certificate: cannot load cert/key ("));
}

}  // namespace
}  // namespace kestrin::corvelle
