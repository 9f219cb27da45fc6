#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "common/process.h"
#include "common/testing/test_util.h"
#include "corvelle/client/client.h"
#include "corvelle/client/testing/fake_connection.h"
#include "corvelle/client/testing/loopback_server.h"
#include "corvelle/client/testing/test_certs.h"

namespace kestrin::corvelle {
namespace {

using testing::Data;
using testing::ScriptState;

class NoPrompt : public PasswordPrompt {
 public:
  Result<std::string> Ask(const std::string&) override { return Error("no terminal"); }
};

struct ProxySession {
  std::shared_ptr<ScriptState> state = std::make_shared<ScriptState>();
  testing::ScriptedDialer* dialer = nullptr;
  std::unique_ptr<Client> client;
  explicit ProxySession(Config config) {
    auto d = std::make_unique<testing::ScriptedDialer>(state);
    dialer = d.get();
    client = std::make_unique<Client>(std::move(config), std::move(d), std::make_unique<NoPrompt>());
  }
};

Config ProxyConfig() {
  Config config;
  config.Address = "10.1.2.3";
  config.ProxyAddr = "proxy.example";
  config.ProxyPort = 3128;
  return config;
}

TEST(ProxyTest, ResponseHeaderDecidesTheTunnel) {
  struct Case {
    std::string response, want;
  } cases[] = {
      {"HTTP/1.0 200 Connection established\r\n\r\n", "ok"},
      {"HTTP/1.1 200 OK\r\nProxy-agent: x\r\n\r\nignored bytes", "ok"},
      {"HTTP/1.0 403 Forbidden\r\nServer: p\r\n\r\n", "CONNECT error: HTTP/1.0 403 Forbidden"},
      {"HTTP/1.1 407 Auth\r\nX-Code: 200\r\n\r\n", "ok"},  // "200" anywhere counts
      {"HTTP/1.0 502 Bad Gateway\r\n\r\n", "CONNECT error: HTTP/1.0 502 Bad Gateway"},
      {"HTTP/1.0 200 OK\r\n", "error reading proxy response: connection closed by proxy"},
      {"", "error reading proxy response: connection closed by proxy"},
      {std::string(20000, 'h'), "proxy response too large"},
  };
  for (const auto& c : cases) {
    ProxySession s(ProxyConfig());
    s.state->reads.push_back(Data(c.response));
    s.state->max_read = 7;  // the terminator arrives split over reads
    Status st = s.client->Connect();
    EXPECT_EQ(st.ok() ? "ok" : st.error().message(), c.want) << c.response.substr(0, 40);
    EXPECT_EQ(s.dialer->dialed, "proxy.example:3128");
    EXPECT_EQ(s.state->written, "CONNECT 10.1.2.3:41121 HTTP/1.0\r\n\r\n");
    if (!st.ok()) {
      EXPECT_TRUE(s.state->closed);
    }
  }
}

TEST(ProxyTest, OversizedHeaderStopsSoonAfterTheLimit) {
  ProxySession s(ProxyConfig());
  s.state->reads.push_back(Data(std::string(100000, 'h')));
  Status st = s.client->Connect();
  EXPECT_EQ(st.ok() ? "ok" : st.error().message(), "proxy response too large");
  EXPECT_LE(s.state->read_attempts, 17);
  EXPECT_FALSE(s.state->reads.empty());
}

TEST(ProxyTest, RequestLineAndCredentials) {
  Config config = ProxyConfig();
  config.Address = "::1";
  config.Port = 4000;
  config.ProxyUser = "user";
  config.ProxyPass = "p@ss:word";
  ProxySession s(config);
  s.state->reads.push_back(Data("HTTP/1.0 200 OK\r\n\r\n"));
  ASSERT_TRUE(s.client->Connect().ok());
  // Base64 of "user:p@ss:word"; the IPv6 address goes in without brackets.
  EXPECT_EQ(s.state->written,
            "CONNECT ::1:4000 HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjpwQHNzOndvcmQ=\r\n\r\n");
}

// A real proxy from the system, on a free loopback port, allowed to reach only `allowed_port`.
class Tinyproxy {
 public:
  explicit Tinyproxy(int allowed_port) {
    port_ = kestrin::testing::FreeLoopbackPort();
    std::string conf = dir_.WriteFile("tinyproxy.conf", Sprintf("Port %d\nListen 127.0.0.1\nTimeout 30\n"
                                                                "MaxClients 4\nAllow 127.0.0.1\nConnectPort %d\n"
                                                                "LogLevel Error\nPidFile \"%s\"\n",
                                                                port_, allowed_port, dir_.Path("pid")));
    ProcessSpec spec;
    spec.program = "tinyproxy";
    spec.args = {"-d", "-c", conf};
    spec.capture = ProcessSpec::Capture::kNone;
    auto pid = StartDetached(spec);
    if (pid.ok()) pid_ = *pid;
    // Ready once it accepts connections.
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Tinyproxy() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  kestrin::testing::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The tests against a real proxy skip where the system has none.
class ProxyTinyproxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kestrin::testing::ProgramOnPath("tinyproxy").empty()) {
      GTEST_SKIP() << "no tinyproxy on PATH (scripts/bootstrap.sh installs it; Homebrew has it too)";
    }
  }
};

TEST_F(ProxyTinyproxyTest, TunnelCarriesTheSession) {
  std::string received;
  testing::LoopbackServer server([&](testing::PeerStream& peer) {
    received = peer.ReadLine();
    peer.Write("SEND OK\n");
    received += peer.ReadExact(5);
    peer.Write("SEND OK\n");
  });
  Tinyproxy proxy(server.port());
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";

  kestrin::testing::TempDir dir;
  Config config;
  config.Port = server.port();
  config.ProxyAddr = "127.0.0.1";
  config.ProxyPort = proxy.port();
  config.Timeout = 5;
  auto client = New(config);
  Status st = client->Connect();
  ASSERT_TRUE(st.ok()) << st.error().message();
  st = client->SendFile(dir.WriteFile("hello.txt", "hello"));
  EXPECT_TRUE(st.ok()) << st.error().message();
  (void)client->Close();
  server.Join();
  EXPECT_EQ(received, "SEND <hello.txt> SIZE 5\nhello");

  // A port the proxy does not allow gets its refusal line.
  Config refused = config;
  refused.Port = kestrin::testing::FreeLoopbackPort();
  Status denied = New(refused)->Connect();
  ASSERT_FALSE(denied.ok());
  EXPECT_THAT(denied.error().message(), ::testing::MatchesRegex("CONNECT error: HTTP/1.0 403 .*"));
}

TEST_F(ProxyTinyproxyTest, TlsRunsEndToEndInsideTheTunnel) {
  if (kestrin::testing::OpenSsl3Tool().empty()) GTEST_SKIP() << kestrin::testing::kNoOpenSsl3;
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok());
  std::string line;
  testing::LoopbackServer server(
      [&](testing::PeerStream& peer) {
        line = peer.ReadLine();
        peer.Write("PASS OK\n");
      },
      certs.ServerContext("server", false));
  Tinyproxy proxy(server.port());
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";

  Config config;
  config.Port = server.port();
  config.ProxyAddr = "127.0.0.1";
  config.ProxyPort = proxy.port();
  config.ProxyUser = "agent";
  config.ProxyPass = "secret";
  config.Timeout = 5;
  config.SSL = true;
  config.SSLCA = certs.Path("ca.crt");
  config.SSLCert = certs.Path("client.crt");
  config.SSLKey = certs.Path("client.key");
  config.Password = "pw";
  auto client = New(config);
  Status st = client->Connect();
  ASSERT_TRUE(st.ok()) << st.error().message();
  st = client->Authenticate();
  EXPECT_TRUE(st.ok()) << st.error().message();
  (void)client->Close();
  server.Join();
  EXPECT_TRUE(server.tls_accepted());
  EXPECT_EQ(line, "PASS " + calculateMD5("pw") + "\n");
}

}  // namespace
}  // namespace kestrin::corvelle
