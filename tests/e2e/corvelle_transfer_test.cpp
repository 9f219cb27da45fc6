// The built corvelle_client against the built corvelle_server on loopback: plain,
// compressed, with a password and over TLS with certificates made for the test.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "common/testing/test_util.h"

namespace kestrin {
namespace {

using kestrin::testing::ReadFileOrEmpty;
using kestrin::testing::TempDir;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(20);

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The built server, listening on a free loopback port; stopped with SIGTERM at the end.
class ServerProcess {
 public:
  ServerProcess(const std::string& storage, const std::vector<std::string>& extra_args) {
    const std::string program = kestrin::testing::BuiltProgram("corvelle_server");
    if (program.empty()) return;
    // A port found free can be taken before the server binds it: then try another.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      int port = kestrin::testing::FreeLoopbackPort();
      std::vector<std::string> args = {program, "-a", "127.0.0.1", "-p", std::to_string(port), "-s", storage, "-q"};
      args.insert(args.end(), extra_args.begin(), extra_args.end());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_ = ::fork();
      if (pid_ < 0) return;
      if (pid_ == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      const auto deadline = Clock::now() + kDeadline;
      while (Clock::now() < deadline) {
        if (CanConnect(port)) {
          port_ = port;
          break;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (port_ == 0 && pid_ > 0) {  // alive but never listening: do not leave it behind
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
  }
  ~ServerProcess() { Stop(); }

  int port() const { return port_; }
  bool running() const { return port_ != 0 && pid_ > 0; }

  // SIGTERM, then the exit status (-1 when it had to be killed).
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = Clock::now() + kDeadline;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

struct ClientRun {
  int exit_code = -1;
  std::string output;
};

// Runs the built client in `dir` with the server's address and port before `args`.
// The client's own one-second time-out is raised: a busy test machine must not fail a
// transfer (a -t in `args` comes later and wins).
ClientRun RunClient(int port, const std::string& dir, const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = kestrin::testing::BuiltProgram("corvelle_client");
  spec.args = {"-a", "127.0.0.1", "-p", std::to_string(port), "-t", "10"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.dir = dir;
  spec.capture = ProcessSpec::Capture::kCombined;
  spec.timeout = std::chrono::seconds(30);
  auto result = RunProcess(spec);
  if (!result.ok()) return {-1, result.error().message()};
  return {result->Success() ? 0 : (result->outcome == ProcessResult::Outcome::kExited ? result->exit_code : -1),
          result->output};
}

std::string SampleContent(size_t size) {
  std::string s;
  s.reserve(size);
  for (size_t i = 0; i < size; ++i) s.push_back(static_cast<char>((i * 2654435761u) >> 13));
  return s;
}

class CorvelleTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kestrin::testing::BuiltProgram("corvelle_server").empty()) << "corvelle_server not built";
    ASSERT_FALSE(kestrin::testing::BuiltProgram("corvelle_client").empty()) << "corvelle_client not built";
  }
  std::string Storage() const { return dir_.Path("store"); }
  std::string Work(const std::string& sub) const {
    std::string p = dir_.Path(sub);
    ::mkdir(p.c_str(), 0755);
    return p;
  }

  TempDir dir_;
};

TEST_F(CorvelleTransferTest, SendsAndReceivesFiles) {
  ServerProcess server(Storage(), {});
  ASSERT_TRUE(server.running());
  std::string out = Work("out");
  const std::string big = SampleContent(300000);
  dir_.WriteFile("out/big.bin", big);
  dir_.WriteFile("out/empty", "");
  dir_.WriteFile("out/sub/nested.txt", "nested\n");
  ClientRun sent = RunClient(server.port(), out, {"-v", "big.bin", "empty", "sub/nested.txt"});
  ASSERT_EQ(sent.exit_code, 0) << sent.output;
  EXPECT_EQ(ReadFileOrEmpty(Storage() + "/big.bin"), big);
  EXPECT_EQ(ReadFileOrEmpty(Storage() + "/empty"), "");
  EXPECT_EQ(ReadFileOrEmpty(Storage() + "/nested.txt"), "nested\n");  // stored under its last element

  std::string in = Work("in");
  ClientRun got = RunClient(server.port(), in, {"-g", "big.bin", "empty"});
  ASSERT_EQ(got.exit_code, 0) << got.output;
  EXPECT_EQ(ReadFileOrEmpty(in + "/big.bin"), big);
  EXPECT_TRUE(std::ifstream(in + "/empty").good());
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(CorvelleTransferTest, CompressedBothWays) {
  ServerProcess server(Storage(), {});
  ASSERT_TRUE(server.running());
  std::string out = Work("out");
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of a compressible file\n";
  const std::string name = "donn\xc3\xa9" "es.txt";
  dir_.WriteFile("out/" + name, text);
  ClientRun sent = RunClient(server.port(), out, {"-z", name});
  ASSERT_EQ(sent.exit_code, 0) << sent.output;
  EXPECT_EQ(ReadFileOrEmpty(Storage() + "/" + name), text);

  std::string in = Work("in");
  ClientRun got = RunClient(server.port(), in, {"-z", "-g", name});
  ASSERT_EQ(got.exit_code, 0) << got.output;
  EXPECT_EQ(ReadFileOrEmpty(in + "/" + name), text);
}

TEST_F(CorvelleTransferTest, MissingFileIsReportedAsNotFound) {
  ServerProcess server(Storage(), {});
  ASSERT_TRUE(server.running());
  for (std::vector<std::string> args : {std::vector<std::string>{"-g", "absent.md5"},
                                        std::vector<std::string>{"-z", "-g", "absent.md5"}}) {
    ClientRun got = RunClient(server.port(), Work("in"), args);
    EXPECT_EQ(got.exit_code, 1) << got.output;
    EXPECT_THAT(got.output, HasSubstr("not found"));
  }
}

TEST_F(CorvelleTransferTest, PasswordIsRequiredAndChecked) {
  ServerProcess server(Storage(), {"-x", "pa55word"});
  ASSERT_TRUE(server.running());
  std::string out = Work("out");
  dir_.WriteFile("out/f.txt", "guarded\n");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string output;
  };
  const Case cases[] = {
      {{"-x", "pa55word", "f.txt"}, 0, ""},
      {{"-x", "wrong", "f.txt"}, 1, "authentication failed"},
      {{"f.txt"}, 1, "authentication required"},
  };
  for (const Case& c : cases) {
    ClientRun run = RunClient(server.port(), out, c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.output));
  }
  EXPECT_EQ(ReadFileOrEmpty(Storage() + "/f.txt"), "guarded\n");
}

// Certificates made with the openssl tool: a CA, a server and a client certificate
// signed by it, and a stray self-signed client certificate.
class Certificates {
 public:
  explicit Certificates(const TempDir& dir) : dir_(dir) {
    ok_ = Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", Path("ca.key"), "-out", Path("ca.crt"), "-days", "2", "-subj", "/CN=Test CA",
                   "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign"}) &&
          Leaf("server", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n") &&
          Leaf("client", "extendedKeyUsage=clientAuth\n") &&
          Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", Path("stray.key"), "-out", Path("stray.crt"), "-days", "2", "-subj", "/CN=stray"});
  }
  bool ok() const { return ok_; }
  const std::string& log() const { return log_; }
  std::string Path(const std::string& name) const { return dir_.Path("certs/" + name); }

 private:
  bool Leaf(const std::string& name, const std::string& extensions) {
    dir_.WriteFile("certs/" + name + ".ext", extensions);
    return Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    Path(name + ".key"), "-out", Path(name + ".csr"), "-subj", "/CN=127.0.0.1"}) &&
           Openssl({"x509", "-req", "-in", Path(name + ".csr"), "-CA", Path("ca.crt"), "-CAkey", Path("ca.key"),
                    "-CAcreateserial", "-out", Path(name + ".crt"), "-days", "2", "-extfile", Path(name + ".ext")});
  }
  bool Openssl(const std::vector<std::string>& args) {
    ::mkdir(dir_.Path("certs").c_str(), 0755);
    ProcessSpec spec;
    spec.program = kestrin::testing::OpenSsl3Tool();
    spec.args = args;
    spec.capture = ProcessSpec::Capture::kCombined;
    spec.timeout = std::chrono::seconds(30);
    auto result = RunProcess(spec);
    if (result.ok()) log_ += result->output;
    return result.ok() && result->Success();
  }

  const TempDir& dir_;
  std::string log_;
  bool ok_ = false;
};

TEST_F(CorvelleTransferTest, TlsTransfers) {
  if (kestrin::testing::OpenSsl3Tool().empty()) GTEST_SKIP() << kestrin::testing::kNoOpenSsl3;
  Certificates certs(dir_);
  ASSERT_TRUE(certs.ok()) << certs.log();
  ServerProcess server(Storage(), {"-e", certs.Path("server.crt"), "-k", certs.Path("server.key")});
  ASSERT_TRUE(server.running());
  std::string out = Work("out");
  dir_.WriteFile("out/secret.conf", "over tls\n");
  // Without verification; then with the client checking the server against the CA.
  ClientRun plain_tls = RunClient(server.port(), out, {"-c", "secret.conf"});
  ASSERT_EQ(plain_tls.exit_code, 0) << plain_tls.output;
  EXPECT_EQ(ReadFileOrEmpty(Storage() + "/secret.conf"), "over tls\n");
  ClientRun verified = RunClient(server.port(), Work("in"),
                                 {"-e", certs.Path("client.crt"), "-k", certs.Path("client.key"), "-f",
                                  certs.Path("ca.crt"), "-z", "-g", "secret.conf"});
  ASSERT_EQ(verified.exit_code, 0) << verified.output;
  EXPECT_EQ(ReadFileOrEmpty(dir_.Path("in/secret.conf")), "over tls\n");
  // A client that does not speak TLS gets nowhere, and the server carries on.
  ClientRun no_tls = RunClient(server.port(), out, {"-t", "2", "-r", "1", "secret.conf"});
  EXPECT_EQ(no_tls.exit_code, 1) << no_tls.output;
  ClientRun again = RunClient(server.port(), out, {"-c", "secret.conf"});
  EXPECT_EQ(again.exit_code, 0) << again.output;
}

TEST_F(CorvelleTransferTest, ClientCertificateRequired) {
  if (kestrin::testing::OpenSsl3Tool().empty()) GTEST_SKIP() << kestrin::testing::kNoOpenSsl3;
  Certificates certs(dir_);
  ASSERT_TRUE(certs.ok()) << certs.log();
  ServerProcess server(Storage(), {"-e", certs.Path("server.crt"), "-k", certs.Path("server.key"), "-f",
                                   certs.Path("ca.crt")});
  ASSERT_TRUE(server.running());
  std::string out = Work("out");
  dir_.WriteFile("out/data.txt", "signed clients only\n");
  struct Case {
    std::string label;
    std::vector<std::string> args;
    int exit_code;
  };
  const Case cases[] = {
      {"no certificate", {"-c", "data.txt"}, 1},
      {"certificate from another issuer", {"-e", certs.Path("stray.crt"), "-k", certs.Path("stray.key"), "data.txt"}, 1},
      {"certificate signed by the CA", {"-e", certs.Path("client.crt"), "-k", certs.Path("client.key"), "data.txt"}, 0},
  };
  for (const Case& c : cases) {
    ClientRun run = RunClient(server.port(), out, c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.label << ": " << run.output;
    EXPECT_EQ(std::ifstream(Storage() + "/data.txt").good(), c.exit_code == 0) << c.label;
  }
}

TEST_F(CorvelleTransferTest, ServerRefusesToStartWithUnusableTlsFiles) {
  if (kestrin::testing::OpenSsl3Tool().empty()) GTEST_SKIP() << kestrin::testing::kNoOpenSsl3;
  Certificates certs(dir_);
  ASSERT_TRUE(certs.ok()) << certs.log();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-e", certs.Path("server.crt"), "-k", certs.Path("client.key")}, "does not match certificate"},
      {{"-e", certs.Path("absent.crt")}, "no such file or directory"},
      {{"-e", certs.Path("server.crt"), "-k", certs.Path("server.key"), "-f", certs.Path("server.key")},
       "load CA file"},
  };
  for (const Case& c : cases) {
    ProcessSpec spec;
    spec.program = kestrin::testing::BuiltProgram("corvelle_server");
    spec.args = {"-a", "127.0.0.1", "-p", std::to_string(kestrin::testing::FreeLoopbackPort()), "-s", Storage()};
    spec.args.insert(spec.args.end(), c.args.begin(), c.args.end());
    spec.capture = ProcessSpec::Capture::kCombined;
    spec.timeout = std::chrono::seconds(20);
    auto run = RunProcess(spec);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->outcome, ProcessResult::Outcome::kExited) << c.message;
    EXPECT_EQ(run->exit_code, 1) << c.message;
    EXPECT_THAT(run->output, HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace kestrin
