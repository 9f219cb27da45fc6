// The corvelle_client program as the agent runs it: exit statuses and output.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "common/process.h"
#include "common/testing/test_util.h"
#include "corvelle/client/testing/loopback_server.h"
#include "corvelle/client/testing/test_certs.h"

namespace kestrin::corvelle {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Forks a child whose controlling terminal is a new pseudo-terminal and returns its
// pid (0 in the child), with the terminal's master side in *master. Plain POSIX calls:
// forkpty is declared in <pty.h> on Linux and in <util.h> on macOS.
pid_t forkWithTerminal(int* master) {
  int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  const char* name = ::grantpt(fd) == 0 && ::unlockpt(fd) == 0 ? ::ptsname(fd) : nullptr;
  if (name == nullptr) {
    ::close(fd);
    return -1;
  }
  std::string terminal = name;
  pid_t pid = ::fork();
  if (pid != 0) {
    if (pid < 0) ::close(fd);
    else *master = fd;
    return pid;
  }
  // Only async-signal-safe calls from here on: the parent has other threads.
  ::close(fd);
  ::setsid();
  int slave = ::open(terminal.c_str(), O_RDWR);
  if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(127);
  for (int target = 0; target <= 2; ++target) ::dup2(slave, target);
  if (slave > 2) ::close(slave);
  return 0;
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome RunClient(std::vector<std::string> args, const std::string& dir = "",
                  std::optional<std::string> input = std::nullopt) {
  ProcessSpec spec;
  spec.program = kestrin::testing::BuiltProgram("corvelle_client");
  spec.args = std::move(args);
  spec.capture = ProcessSpec::Capture::kSeparate;
  spec.timeout = std::chrono::seconds(30);
  spec.dir = dir;
  spec.stdin_data = std::move(input);
  auto r = RunProcess(spec);
  Outcome o;
  if (!r.ok()) {
    o.err = r.error().message();
    return o;
  }
  o.status = r->outcome == ProcessResult::Outcome::kExited ? r->exit_code : -1;
  o.out = r->output;
  o.err = r->error_output;
  return o;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kestrin::testing::BuiltProgram("corvelle_client").empty()) << "corvelle_client not built";
  }
  kestrin::testing::TempDir dir_;
};

TEST_F(ProgramTest, ValidationMessagesAndOrder) {
  std::string cert = dir_.WriteFile("c.pem", "x");
  std::string missing = dir_.Path("missing.pem");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "[err] No files to send\n"},
      {{"-q"}, ""},
      {{"-a", "bad_host", "f"}, "[err] address bad_host is not valid\n"},
      {{"-a", "host.", "-p", "0", "f"}, "[err] address host. is not valid\n"},
      {{"-a", "[::1]", "f"}, "[err] address [::1] is not valid\n"},
      {{"-b", "x_y", "f"}, "[err] Local address x_y is not valid: address x_y is not valid\n"},
      {{"-q", "-p", "0", "f"}, "[err] Port 0 is not valid\n"},
      {{"-p", "65536", "f"}, "[err] Port 65536 is not valid\n"},
      {{"-q", "-r", "0", "f"}, "[err] Invalid number of retries for network operations\n"},
      {{"-q", "-t", "0", "f"}, "[err] Invalid timeout for network operations\n"},
      {{"-c", "-e", missing, "f"}, "[err] Flags -c and -e cannot be used at the same time\n"},
      {{"-e", missing, "f"}, "[err] File " + missing + " does not exist\n"},
      {{"-k", cert, "f"}, "[err] Flag -e must be set to use a private key file\n"},
      {{"-c", "-f", cert, "f"}, "[err] Flag -e must be set to enable peer certificate verify\n"},
      {{"-e", cert, "-k", missing, "f"}, "[err] File " + missing + " does not exist\n"},
      {{"-e", cert, "-f", missing, "f"}, "[err] File " + missing + " does not exist\n"},
      {{"-y", "proxy", "f"}, "[err] invalid proxy string: proxy\n"},
      {{"-q", "-y", "p:70000", "f"}, "[err] proxy port 70000 is not valid\n"},
  };
  for (const auto& c : cases) {
    Outcome o = RunClient(c.args);
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(ProgramTest, HelpAndRejectedOptions) {
  Outcome help = RunClient({"-p", "0", "-a", "bad_host", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, ::testing::StartsWith("Usage: corvelle-client [options] [file] [file] ...\n\n"));
  EXPECT_THAT(help.out, HasSubstr("  -a address      Server address (default 127.0.0.1)\n"));
  EXPECT_THAT(help.out, HasSubstr("  -p port         Server port (default 41121)\n"));
  EXPECT_THAT(help.out, HasSubstr("(default 3)\n  -t time         Time-out for network operations in seconds (default 1)\n"));
  EXPECT_THAT(help.out, HasSubstr("  Send through proxy:\n    corvelle-client -y "));
  EXPECT_THAT(help.out, ::testing::EndsWith("data.xml\n\n\n"));
  EXPECT_EQ(help.err, "");

  Outcome bad = RunClient({"-q", "--nope", "f"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("Usage of corvelle-client:"));
  EXPECT_THAT(bad.err, HasSubstr("[err] Failed to parse arguments: flag provided but not defined: -nope\n"));
}

TEST_F(ProgramTest, ConnectionFailureNamesTheServer) {
  int port = kestrin::testing::FreeLoopbackPort();
  std::string file = dir_.WriteFile("f", "x");
  Outcome o = RunClient({"-p", std::to_string(port), file});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, ::testing::StartsWith("[err] Cannot connect to 127.0.0.1 on port " + std::to_string(port) + ": "));
  Outcome through_proxy = RunClient({"-q", "-y", "127.0.0.1:" + std::to_string(port), file});
  EXPECT_EQ(through_proxy.status, 1);
  EXPECT_EQ(through_proxy.err, "");
}

TEST_F(ProgramTest, ReceiveWithoutNamesJustQuits) {
  std::string seen;
  testing::LoopbackServer server([&](testing::PeerStream& peer) {
    seen = peer.ReadLine();
    peer.Write("PASS OK\n");
    seen += peer.ReadAll();
  });
  Outcome o = RunClient({"-g", "-x", "pw", "-p", std::to_string(server.port())});
  server.Join();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(seen, ::testing::MatchesRegex("PASS [0-9a-f]{32}\nQUIT\n"));
}

TEST_F(ProgramTest, FailedTransferDoesNotStopTheNextOne) {
  std::string seen;
  testing::LoopbackServer server([&](testing::PeerStream& peer) {
    seen = peer.ReadLine();
    peer.Write("ERR 50% done\n");
    seen += peer.ReadLine();  // QUIT
    seen += peer.ReadLine();
    peer.Write("SEND OK\n");
    seen += peer.ReadExact(3);
    peer.Write("SEND OK\n");
    seen += peer.ReadAll();
  });
  std::string a = dir_.WriteFile("a", "aaa"), b = dir_.WriteFile("b", "bbb");
  Outcome o = RunClient({"-p", std::to_string(server.port()), a, b});
  server.Join();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "[err] server responded ERR 50% done\n");
  EXPECT_EQ(seen, "SEND <a> SIZE 3\nQUIT\nSEND <b> SIZE 3\nbbbQUIT\n");
}

TEST_F(ProgramTest, MissingFileEndsTheRunBeforeAnyTransfer) {
  std::string seen;
  testing::LoopbackServer server([&](testing::PeerStream& peer) { seen = peer.ReadAll(); });
  std::string a = dir_.WriteFile("a", "aaa");
  Outcome o = RunClient({"-p", std::to_string(server.port()), a, dir_.Path("gone")});
  server.Join();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "[err] File '" + dir_.Path("gone") + "' does not exist\n");
  EXPECT_EQ(seen, "") << "no transfer and no QUIT";
}

TEST_F(ProgramTest, AuthenticationFailureEndsWithoutQuit) {
  std::string seen;
  testing::LoopbackServer server([&](testing::PeerStream& peer) {
    seen = peer.ReadLine();
    peer.Write("PASS FAILED\n");
    seen += peer.ReadAll();
  });
  Outcome o = RunClient({"-g", "-x", "pw", "-p", std::to_string(server.port()), "name"});
  server.Join();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "[err] authentication failed: PASS FAILED\n");
  EXPECT_THAT(seen, Not(HasSubstr("QUIT")));
  EXPECT_THAT(seen, Not(HasSubstr("RECV")));
}

TEST_F(ProgramTest, VerboseReceiveIntoWorkingDirectory) {
  testing::LoopbackServer server([&](testing::PeerStream& peer) {
    peer.ReadLine();
    peer.Write("RECV SIZE 4\n");
    peer.ReadLine();
    peer.Write("conf");
    peer.ReadAll();
  });
  Outcome o = RunClient({"-v", "-q", "-g", "-p", std::to_string(server.port()), "agent.conf"}, dir_.path());
  server.Join();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(kestrin::testing::ReadFileOrEmpty(dir_.Path("agent.conf")), "conf");
  EXPECT_THAT(o.out, HasSubstr("[log] Receiving file agent.conf\n"));
  EXPECT_THAT(o.out, HasSubstr("[log] Received file agent.conf\n"));
  EXPECT_EQ(o.err, "");
}

class ProgramTlsTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (kestrin::testing::OpenSsl3Tool().empty()) GTEST_SKIP() << kestrin::testing::kNoOpenSsl3;
    ASSERT_TRUE(certs_.ok());
  }
  testing::TestCerts certs_;
};

TEST_F(ProgramTlsTest, KeyPasswordPromptNeedsATerminal) {
  testing::LoopbackServer server([](testing::PeerStream& peer) { peer.ReadAll(); });
  Outcome o = RunClient({"-w", "-e", certs_.Path("enc.crt"), "-k", certs_.Path("enc128.key"), "-p",
                         std::to_string(server.port()), certs_.Path("ca.crt")},
                        "", std::string(testing::TestCerts::kKeyPassword) + "\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("failed to read key password: stdin is not a terminal, cannot read password "
                               "interactively"));
  EXPECT_THAT(o.err, Not(HasSubstr("Enter SSL key password")));
}

// The password typed on a pseudo-terminal unlocks the key, and is not echoed.
TEST_F(ProgramTlsTest, KeyPasswordTypedOnTerminal) {
  std::string seen;
  testing::LoopbackServer server(
      [&](testing::PeerStream& peer) {
        seen = peer.ReadLine();
        peer.Write("SEND OK\n");
        seen += peer.ReadExact(4);
        peer.Write("SEND OK\n");
        seen += peer.ReadAll();
      },
      certs_.ServerContext("server", true));
  std::string file = dir_.WriteFile("data", "data");
  std::string program = kestrin::testing::BuiltProgram("corvelle_client");
  std::vector<std::string> args = {program,        "-w", "-e", certs_.Path("enc.crt"), "-k",
                                   certs_.Path("enc256.key"), "-f", certs_.Path("ca.crt"), "-p",
                                   std::to_string(server.port()), file};
  int master = -1;
  pid_t pid = forkWithTerminal(&master);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  std::string screen;
  bool answered = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // select, not poll: macOS's poll does not work on terminal devices.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(master, &readable);
    timeval wait{0, 200 * 1000};
    if (::select(master + 1, &readable, nullptr, nullptr, &wait) <= 0) continue;
    char buffer[512];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // the child has gone
    screen.append(buffer, static_cast<size_t>(n));
    if (!answered && screen.find("Enter SSL key password: ") != std::string::npos) {
      std::string typed = std::string("x\x7f") + testing::TestCerts::kKeyPassword + "\n";  // with a backspace
      ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
      answered = true;
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(master);
  server.Join();
  ASSERT_TRUE(answered) << screen;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
  EXPECT_THAT(screen, Not(HasSubstr(testing::TestCerts::kKeyPassword)));
  EXPECT_EQ(seen, "SEND <data> SIZE 4\ndataQUIT\n");
}

}  // namespace
}  // namespace kestrin::corvelle
