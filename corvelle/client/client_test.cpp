#include "corvelle/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/testing/test_util.h"
#include "corvelle/client/compression.h"
#include "corvelle/client/testing/fake_connection.h"
#include "corvelle/client/testing/hand_zip.h"
#include "corvelle/client/testing/libarchive_zip.h"
#include "corvelle/client/testing/loopback_server.h"

namespace kestrin::corvelle {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Data;
using testing::Eof;
using testing::Fault;
using testing::LibarchiveZip;
using testing::ScriptState;
using testing::Stall;
using testing::WriteFault;
using testing::WriteStall;

class NoPrompt : public PasswordPrompt {
 public:
  Result<std::string> Ask(const std::string&) override { return Error("no terminal in tests"); }
};

struct Session {
  std::shared_ptr<ScriptState> state = std::make_shared<ScriptState>();
  std::unique_ptr<Client> client;

  explicit Session(Config config = Config(), bool connect = true) {
    client = std::make_unique<Client>(std::move(config), std::make_unique<testing::ScriptedDialer>(state),
                                      std::make_unique<NoPrompt>());
    if (connect) {
      EXPECT_TRUE(client->Connect().ok());
    }
  }
  void Reply(std::string bytes) { state->reads.push_back(Data(std::move(bytes))); }
};

std::string Message(const Status& st) { return st.ok() ? "ok" : st.error().message(); }
template <typename T>
std::string Message(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().message();
}

TEST(ClientAuthTest, PasswordTravelsAsDoubleMd5AndReplyMustMatchExactly) {
  struct Case {
    std::string reply;
    std::string want;
  } cases[] = {
      {"PASS OK\n", "ok"},
      {"PASS OK\r\n", "authentication failed: PASS OK\r"},
      {"pass ok\n", "authentication failed: pass ok"},
      {"PASS OK EXTRA\n", "authentication failed: PASS OK EXTRA"},
  };
  for (const auto& c : cases) {
    Config config;
    config.Password = "secret";
    Session s(config);
    s.Reply(c.reply);
    EXPECT_EQ(Message(s.client->Authenticate()), c.want) << c.reply;
    // MD5 over the raw digest; neither the hex MD5 of the password nor anything else.
    EXPECT_EQ(s.state->written, "PASS 9e769017c85f064977fe6a658f207fa6\n");
  }
}

TEST(ClientAuthTest, NoPasswordMeansNoExchange) {
  Session s;
  EXPECT_TRUE(s.client->Authenticate().ok());
  EXPECT_EQ(s.state->written, "");
}

TEST(ClientTest, OperationsBeforeConnectFail) {
  Session s(Config(), /*connect=*/false);
  EXPECT_EQ(Message(s.client->SendFile("/etc/hostname")), "not connected");
  EXPECT_EQ(Message(s.client->RecvFile("x")), "not connected");
  EXPECT_EQ(Message(s.client->RecvFileCompressed("x")), "not connected");
  EXPECT_EQ(Message(s.client->SendCommand("QUIT")), "not connected");
  EXPECT_EQ(Message(s.client->RecvCommand()), "not connected");
  EXPECT_TRUE(s.client->Close().ok());
}

TEST(ClientTest, ConnectFailureIsReturnedUnchanged) {
  auto state = std::make_shared<ScriptState>();
  auto dialer = std::make_unique<testing::ScriptedDialer>(state);
  dialer->fail = true;
  Config config;
  config.Address = "::1";
  config.Port = 9;
  Client client(config, std::move(dialer), std::make_unique<NoPrompt>());
  EXPECT_EQ(Message(client.Connect()), "dial tcp [::1]:9: connect: connection refused");
}

TEST(ClientSendTest, AnnouncesLastPathElementAndSendsRawBytes) {
  kestrin::testing::TempDir dir;
  std::string content(3000, 'x');
  content[0] = '\n';
  std::string path = dir.WriteFile("sub/data.bin", content);
  std::string empty = dir.WriteFile("empty", "");

  Session s;
  s.Reply("SEND OK\n");
  s.Reply("SEND OK\n");
  ASSERT_EQ(Message(s.client->SendFile(path)), "ok");
  EXPECT_EQ(s.state->written, "SEND <data.bin> SIZE 3000\n" + content);

  s.state->written.clear();
  s.Reply("SEND OK\n");
  s.Reply("SEND OK\n");
  ASSERT_EQ(Message(s.client->SendFile(empty)), "ok");
  EXPECT_EQ(s.state->written, "SEND <empty> SIZE 0\n");
  EXPECT_TRUE(s.state->reads.empty()) << "the second SEND OK must be awaited";
}

TEST(ClientSendTest, UnexpectedRepliesSendQuit) {
  kestrin::testing::TempDir dir;
  std::string path = dir.WriteFile("f", "abc");
  struct Case {
    std::vector<std::string> replies;
    std::string want;
    std::string written;
  } cases[] = {
      {{"SEND OK\r\n"}, "server responded SEND OK\r", "SEND <f> SIZE 3\nQUIT\n"},
      {{"send ok\n"}, "server responded send ok", "SEND <f> SIZE 3\nQUIT\n"},
      {{"ERR 100% full\n"}, "server responded ERR 100% full", "SEND <f> SIZE 3\nQUIT\n"},
      {{"SEND OK\n", "SEND FAILED\n"}, "server responded SEND FAILED", "SEND <f> SIZE 3\nabcQUIT\n"},
      {{"SEND OK\n"}, "failed to receive final confirmation: connection unexpectedly closed", "SEND <f> SIZE 3\nabc"},
      {{}, "failed to receive server response: connection unexpectedly closed", "SEND <f> SIZE 3\n"},
  };
  for (const auto& c : cases) {
    Session s;
    for (const auto& r : c.replies) s.Reply(r);
    EXPECT_EQ(Message(s.client->SendFile(path)), c.want);
    EXPECT_EQ(s.state->written, c.written) << c.want;
  }
}

TEST(ClientSendTest, LocalFileProblemsComeBeforeAnyCommand) {
  kestrin::testing::TempDir dir;
  Session s;
  EXPECT_THAT(Message(s.client->SendFile(dir.Path("missing"))), StartsWith("cannot access file " + dir.Path("missing")));
  EXPECT_THAT(Message(s.client->SendFile(dir.path())), StartsWith("cannot read file " + dir.path()));
  EXPECT_THAT(Message(s.client->SendFileCompressed(dir.Path("missing"))),
              StartsWith("failed to open file for compression: "));
  std::string odd = dir.WriteFile("two\nlines", "x");
  EXPECT_THAT(Message(s.client->SendFile(odd)), HasSubstr("contains a line feed"));
  EXPECT_EQ(s.state->written, "");
}

TEST(ClientSendTest, CompressedSendCarriesArchive) {
  kestrin::testing::TempDir dir;
  std::string content(5000, 'a');
  std::string path = dir.WriteFile("report.xml", content);
  Session s;
  s.Reply("ZSEND OK\n");
  s.Reply("ZSEND OK\n");
  ASSERT_EQ(Message(s.client->SendFileCompressed(path)), "ok");
  const std::string& w = s.state->written;
  size_t nl = w.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string archive = w.substr(nl + 1);
  EXPECT_EQ(w.substr(0, nl), "ZSEND <report.xml> SIZE " + std::to_string(archive.size()));
  auto unpacked = UnzipFirstEntry(archive);
  EXPECT_EQ(Message(unpacked), "ok");
  EXPECT_EQ(unpacked.value_or(""), content);

  Session refused;
  refused.Reply("ZSEND OK\r\n");
  EXPECT_EQ(Message(refused.client->SendFileCompressed(path)), "server responded ZSEND OK\r");
  EXPECT_THAT(refused.state->written, ::testing::EndsWith("QUIT\n"));
}

class ClientRecvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(old_); }
  static std::vector<std::string> Listing() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(".")) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  kestrin::testing::TempDir dir_;
  std::filesystem::path old_;
};

TEST_F(ClientRecvTest, WritesAnnouncedBytes) {
  struct Case {
    std::string name, reply, data;
  } cases[] = {
      {"plain.txt", "RECV SIZE 5\n", "hello"},
      {"empty.txt", "RECV SIZE 0\n", ""},
      {"big.bin", "RECV SIZE 5000\n", std::string(5000, 'z')},
  };
  for (const auto& c : cases) {
    Session s;
    s.Reply(c.reply + c.data);
    s.Reply("NEXT\n");
    ASSERT_EQ(Message(s.client->RecvFile(c.name)), "ok") << c.name;
    EXPECT_EQ(s.state->written, "RECV <" + c.name + ">\nRECV OK\n");
    EXPECT_EQ(kestrin::testing::ReadFileOrEmpty(c.name), c.data);
    struct stat st {};
    ASSERT_EQ(::stat(c.name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
    // Nothing past the announced size was taken.
    EXPECT_EQ(*s.client->RecvCommand(), "NEXT");
  }
}

TEST_F(ClientRecvTest, NameWithDirectoryIsAskedWholeAndWrittenBelowWorkingDir) {
  std::filesystem::create_directory("conf");
  Session s;
  s.Reply("RECV SIZE 2\nok");
  ASSERT_EQ(Message(s.client->RecvFile("conf/agent.conf")), "ok");
  EXPECT_EQ(s.state->written, "RECV <conf/agent.conf>\nRECV OK\n");
  EXPECT_EQ(kestrin::testing::ReadFileOrEmpty("conf/agent.conf"), "ok");
}

TEST_F(ClientRecvTest, BadSizeRepliesFailWithoutFurtherTraffic) {
  struct Case {
    std::string reply, want;
  } cases[] = {
      {"RECV SIZE abc\n", "invalid file size from server: abc"},
      {"RECV SIZE \n", "invalid file size from server: "},
      {"RECV SIZE -1\n", "invalid file size from server: -1"},
      {"RECV SIZE 99999999999999999999\n", "invalid file size from server: 99999999999999999999"},
      {"RECV SIZE 5000000000\n", "file size from server exceeds the limit of 4294967296 bytes: 5000000000"},
      {"RECV SIZE\n", "server responded RECV SIZE"},
      {"recv size 5\n", "server responded recv size 5"},
      {"ERR file not found\n", "server responded ERR file not found"},
      {"", "failed to receive file size: connection unexpectedly closed"},
  };
  for (const auto& c : cases) {
    Session s;
    s.Reply(c.reply);
    EXPECT_EQ(Message(s.client->RecvFile("x")), c.want);
    EXPECT_EQ(s.state->written, "RECV <x>\n") << c.reply;
  }
  EXPECT_EQ(Listing(), std::vector<std::string>{});
}

TEST_F(ClientRecvTest, FailuresLeaveNoFileBehind) {
  {
    Session s;
    s.Reply("RECV SIZE 10\nabc");
    EXPECT_EQ(Message(s.client->RecvFile("cut")), "failed to receive file data: connection unexpectedly closed");
  }
  {
    // The data of an unwritable target is still taken off the connection.
    Session s;
    s.Reply("RECV SIZE 3\nabc");
    s.Reply("RECV SIZE 2\nok");
    EXPECT_THAT(Message(s.client->RecvFile("nodir/x")), StartsWith("failed to write file nodir/x: "));
    EXPECT_EQ(Message(s.client->RecvFile("good")), "ok");
    EXPECT_EQ(kestrin::testing::ReadFileOrEmpty("good"), "ok");
  }
  EXPECT_EQ(Listing(), std::vector<std::string>{"./good"});
}

TEST_F(ClientRecvTest, CompressedReceiveUsesFirstEntry) {
  std::string two = LibarchiveZip({{"first.txt", "first content"}, {"second.txt", "second"}});
  Session s;
  s.Reply("ZRECV SIZE " + std::to_string(two.size()) + "\n" + two);
  ASSERT_EQ(Message(s.client->RecvFileCompressed("wanted.txt")), "ok");
  EXPECT_EQ(s.state->written, "ZRECV <wanted.txt>\nZRECV OK\n");
  EXPECT_EQ(kestrin::testing::ReadFileOrEmpty("wanted.txt"), "first content");
}

TEST_F(ClientRecvTest, CompressedReceiveFailures) {
  std::string none = LibarchiveZip({});
  std::string junk = "this is not an archive";
  struct Case {
    std::string reply, want, written;
  } cases[] = {
      {"ZRECV SIZE " + std::to_string(none.size()) + "\n" + none, "decompression error: no files in zip archive",
       "ZRECV <z>\nZRECV OK\nZRECV ERR\n"},
      {"ZRECV SIZE " + std::to_string(junk.size()) + "\n" + junk,
       "decompression error: failed to create zip reader: zip: not a valid zip file",
       "ZRECV <z>\nZRECV OK\nZRECV ERR\n"},
      {"ZRECV SIZE x\n", "invalid compressed size from server: x", "ZRECV <z>\n"},
      {"ZRECV SIZE -5\n", "invalid compressed size from server: -5", "ZRECV <z>\n"},
      {"ZRECV SIZE 5000000000\n", "compressed size from server exceeds the limit of 4294967296 bytes: 5000000000",
       "ZRECV <z>\n"},
      {"", "failed to receive compressed size: connection unexpectedly closed", "ZRECV <z>\n"},
      {"RECV SIZE 5\n", "server responded RECV SIZE 5", "ZRECV <z>\n"},
      {"ZRECV SIZE 9\nabc", "failed to receive compressed data: connection unexpectedly closed",
       "ZRECV <z>\nZRECV OK\n"},
  };
  for (const auto& c : cases) {
    Session s;
    s.Reply(c.reply);
    EXPECT_EQ(Message(s.client->RecvFileCompressed("z")), c.want);
    EXPECT_EQ(s.state->written, c.written) << c.want;
  }
  EXPECT_EQ(Listing(), std::vector<std::string>{});
}

// A receiver on a real socket serves an archive that unpacks past the bound, then a
// good one: the first is refused without a file, the session stays in step.
TEST_F(ClientRecvTest, CompressedReceiveStopsAtTheBoundAndLeavesNoFile) {
  kestrin::testing::TempDir sources;
  const std::string zeros(8 << 20, '\0');
  const std::string bomb = *ZipSingleFile(sources.WriteFile("zeros", zeros));
  const std::string good = *ZipSingleFile(sources.WriteFile("good", "good content"));
  struct Case {
    std::string label, archive;
    int64_t limit;
    std::string want;
  } cases[] = {
      {"past the limit", bomb, 1 << 20,
       "decompression error: failed to decompress file: entry of 8388608 bytes exceeds the limit of 1048576 bytes"},
      {"past the announced size", testing::ZipAnnouncing(zeros, 1000), 1 << 30,
       "decompression error: failed to decompress file: zip: not a valid zip file"},
  };
  for (const auto& c : cases) {
    std::string seen;
    testing::LoopbackServer server([&](testing::PeerStream& peer) {
      for (const std::string* archive : {&c.archive, &good}) {
        seen += peer.ReadLine();
        peer.Write("ZRECV SIZE " + std::to_string(archive->size()) + "\n");
        seen += peer.ReadLine();
        peer.Write(*archive);
      }
      seen += peer.ReadAll();
    });
    Config config;
    config.Port = server.port();
    config.Timeout = 5;
    config.MaxUnpackedSize = c.limit;
    auto client = New(config);
    ASSERT_EQ(Message(client->Connect()), "ok");
    EXPECT_EQ(Message(client->RecvFileCompressed("bomb")), c.want) << c.label;
    EXPECT_EQ(Message(client->RecvFileCompressed("good")), "ok") << c.label;
    client->Quit();
    (void)client->Close();
    server.Join();
    EXPECT_EQ(seen, "ZRECV <bomb>\nZRECV OK\nZRECV ERR\nZRECV <good>\nZRECV OK\nQUIT\n") << c.label;
    EXPECT_EQ(Listing(), std::vector<std::string>{"./good"}) << c.label;
    EXPECT_EQ(kestrin::testing::ReadFileOrEmpty("good"), "good content");
    std::filesystem::remove("good");
  }
}

TEST_F(ClientRecvTest, SendFailuresNameTheCommandOrItsAcknowledgement) {
  const testing::ScriptState::Step whole{IoResult::Code::kOk, "", 4096};
  struct Case {
    bool compressed;
    std::vector<testing::ScriptState::Step> writes;
    std::string want;
  } cases[] = {
      {false, {WriteFault(0)}, "failed to send RECV command: write error: broken pipe"},
      {false, {whole, WriteFault(0)}, "failed to send RECV OK: write error: broken pipe"},
      {true, {WriteFault(0)}, "failed to send ZRECV command: write error: broken pipe"},
      {true, {whole, WriteFault(0)}, "failed to send ZRECV OK: write error: broken pipe"},
  };
  for (const auto& c : cases) {
    Session s;
    s.state->writes.assign(c.writes.begin(), c.writes.end());
    s.Reply(c.compressed ? "ZRECV SIZE 3\n" : "RECV SIZE 3\n");
    EXPECT_EQ(Message(c.compressed ? s.client->RecvFileCompressed("x") : s.client->RecvFile("x")), c.want);
  }
  EXPECT_EQ(Listing(), std::vector<std::string>{});
}

TEST(ClientProtocolTest, ReplyLinesKeepEverythingButOneLineFeed) {
  struct Case {
    std::vector<testing::ScriptState::Step> script;
    std::string want;
  } cases[] = {
      {{Data("SEND OK\r\n")}, "SEND OK\r"},
      {{Data("A\n\n")}, "A"},
      {{Data("PAR"), Data("TIAL\n")}, "PARTIAL"},
      {{Data("no newline"), Eof()}, "no newline"},
      {{Eof()}, "connection unexpectedly closed"},
      {{Fault("connection reset by peer")}, "read error: connection reset by peer"},
      {{Data(std::string(70000, 'x'))}, "read error: reply line longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    Session s;
    for (const auto& step : c.script) s.state->reads.push_back(step);
    auto line = s.client->RecvCommand();
    EXPECT_EQ(line.ok() ? *line : line.error().message(), c.want);
  }
}

TEST(ClientProtocolTest, ConsecutiveTimeoutsAreRetriedUpToRetries) {
  struct Case {
    int stalls;
    std::string want;
  } cases[] = {{3, "OK"}, {4, "connection timeout after 3 retries"}};
  for (const auto& c : cases) {
    Session s;
    s.state->reads.push_back(Data("O"));
    for (int i = 0; i < c.stalls; ++i) s.state->reads.push_back(Stall());
    s.state->reads.push_back(Data("K\n"));
    auto line = s.client->RecvCommand();
    EXPECT_EQ(line.ok() ? *line : line.error().message(), c.want);
    EXPECT_EQ(s.state->read_attempts, 5);  // "O", then the stalls, then "K\n" or the give-up
  }
}

TEST(ClientProtocolTest, DataReadsFollowTheSameRules) {
  Session s;
  s.state->reads = {Stall(), Stall(), Data("abcdef")};
  s.state->max_read = 4;
  auto block = s.client->RecvDataBlock(6);
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(*block, "abcdef");

  Session stalled;
  stalled.state->reads = {Data("ab"), Stall(), Stall(), Stall(), Stall()};
  EXPECT_EQ(Message(stalled.client->RecvDataBlock(4)), "connection timeout after 3 retries");

  Session empty;
  EXPECT_EQ(Message(empty.client->RecvDataBlock(0)), "ok");
  EXPECT_EQ(empty.state->read_attempts, 0);
  EXPECT_EQ(Message(empty.client->RecvData(10)), "connection unexpectedly closed");
}

TEST(ClientProtocolTest, WritesGoInPiecesAndResumeAfterTimeouts) {
  std::string payload(2500, 'p');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);

  Session s;
  s.state->writes = {WriteStall(100), WriteStall(0), WriteStall(0)};
  ASSERT_EQ(Message(s.client->SendData(payload)), "ok");
  EXPECT_EQ(s.state->written, payload);
  EXPECT_EQ(s.state->write_attempts, 3 + 3);  // 1024 + 1024 + 452 after the resumed first piece

  struct Case {
    std::vector<testing::ScriptState::Step> writes;
    std::string want;
  } cases[] = {
      {{WriteStall(10), WriteStall(0), WriteStall(0), WriteStall(0)}, "connection timeout after 3 retries"},
      {{WriteFault(0)}, "write error: broken pipe"},
      {{{IoResult::Code::kOk, "", 0}}, "connection unexpectedly closed"},
  };
  for (const auto& c : cases) {
    Session f;
    f.state->writes.assign(c.writes.begin(), c.writes.end());
    EXPECT_EQ(Message(f.client->SendData(payload)), c.want);
  }
  Session nothing;
  EXPECT_TRUE(nothing.client->SendData("").ok());
  EXPECT_EQ(nothing.state->write_attempts, 0);
}

TEST(ClientProtocolTest, CommandsEndWithExactlyOneLineFeed) {
  Session s;
  ASSERT_TRUE(s.client->SendCommand("QUIT").ok());
  ASSERT_TRUE(s.client->SendCommand("QUIT\n").ok());
  EXPECT_EQ(s.state->written, "QUIT\nQUIT\n");
}

TEST(JoinHostPortTest, BracketsIpv6) {
  EXPECT_EQ(JoinHostPort("::1", 41121), "[::1]:41121");
  EXPECT_EQ(JoinHostPort("host.example", 1), "host.example:1");
  EXPECT_EQ(JoinHostPort("10.0.0.1", 80), "10.0.0.1:80");
}

// Real sockets: a server that takes the command and never answers.
TEST(ClientSocketTest, SilentServerTimesOut) {
  testing::LoopbackServer server([](testing::PeerStream& peer) {
    peer.ReadLine();
    peer.WaitReadable(8000);  // until the client gives up and closes
  });
  Config config;
  config.Port = server.port();
  config.Retries = 1;
  config.Timeout = 1;
  auto client = New(config);
  ASSERT_EQ(Message(client->Connect()), "ok");
  EXPECT_EQ(Message(client->RecvFile("x")), "failed to receive file size: connection timeout after 1 retries");
  (void)client->Close();
}

TEST(ClientSocketTest, BindsLocalAddressAndTransfers) {
  std::string peer_seen;
  std::string received;
  testing::LoopbackServer server([&](testing::PeerStream& peer) {
    received = peer.ReadLine();
    peer.Write("SEND OK\n");
    received += peer.ReadExact(4);
    peer.Write("SEND OK\n");
    received += peer.ReadLine();
  });
  kestrin::testing::TempDir dir;
  std::string path = dir.WriteFile("file", "data");
  Config config;
  config.Port = server.port();
  config.LocalAddress = "127.0.0.1";
  auto client = New(config);
  ASSERT_EQ(Message(client->Connect()), "ok");
  EXPECT_EQ(Message(client->SendFile(path)), "ok");
  client->Quit();
  (void)client->Close();
  server.Join();
  EXPECT_EQ(received, "SEND <file> SIZE 4\ndataQUIT\n");

  Config bad = config;
  bad.LocalAddress = "::1";  // no IPv6 source for an IPv4 server
  EXPECT_THAT(Message(New(bad)->Connect()), StartsWith("dial tcp 127.0.0.1:"));
}

}  // namespace
}  // namespace kestrin::corvelle
