#include "corvelle/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/digest.h"
#include "common/sigpipe.h"
#include "common/strings.h"
#include "common/testing/test_util.h"
#include "corvelle/server/session.h"
#include "corvelle/server/zip.h"

namespace kestrin::corvelle::server {
namespace {

using kestrin::testing::ReadFileOrEmpty;
using kestrin::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Every wait in these tests ends at this limit, so a broken server fails a test
// instead of hanging it.
constexpr auto kDeadline = std::chrono::seconds(15);

// A test client that speaks the protocol byte by byte over a plain socket.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // One reply line without its line feed; nullopt when the server closed first.
  std::optional<std::string> ReadLine() {
    for (;;) {
      size_t nl = input_.find('\n');
      if (nl != std::string::npos) {
        std::string line = input_.substr(0, nl);
        input_.erase(0, nl + 1);
        return line;
      }
      if (!Fill()) return std::nullopt;
    }
  }
  // Exactly `n` bytes of data (fewer when the server closed first).
  std::string ReadBytes(size_t n) {
    while (input_.size() < n && Fill()) {
    }
    std::string out = input_.substr(0, n);
    input_.erase(0, out.size());
    return out;
  }
  // True when the server has closed the connection within `wait` (data is skipped).
  bool ClosedWithin(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    for (auto now = Clock::now(); now < until && !closed_; now = Clock::now()) {
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) closed_ = true;
    }
    return closed_;
  }
  // True when the server closes the connection before the deadline.
  bool WaitClosed() {
    while (Fill()) {
    }
    return closed_;
  }

 private:
  bool Fill() {
    const auto deadline = Clock::now() + kDeadline;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      input_.append(buf, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string input_;
};

// An in-process server on 127.0.0.1, its log kept as text.
class RunningServer {
 public:
  ~RunningServer() { Stop(); }
  // Port 0 in `config`: a free port is picked.
  void Start(const ServerConfig& config) {
    Stop();
    server_.reset();  // before the log it writes to
    log_ = std::make_unique<Log>(true, false, [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_text_.append(line);
    });
    server_ = std::make_unique<Server>(config, *log_);
    IgnoreSigpipe();  // as the server's program does before Start
    Status started = server_->Start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    serving_ = std::thread([this] { serve_result = server_->Serve(); });
  }
  void Stop() {
    if (!server_) return;
    server_->Stop();
    if (serving_.joinable()) serving_.join();
  }
  int port() const { return server_->port(); }
  std::string LogText() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_text_;
  }
  Status serve_result;

 private:
  std::mutex mu_;
  std::string log_text_;
  std::unique_ptr<Log> log_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

ServerConfig LoopbackConfig() {
  ServerConfig config;
  config.address = "127.0.0.1";
  config.port = 0;
  config.timeout = std::chrono::seconds(10);
  return config;
}

// An in-process server on a free loopback port with its own storage directory.
class ServerTest : public ::testing::Test {
 protected:
  void StartServer(const std::function<void(ServerConfig&)>& adjust = nullptr) {
    ServerConfig config = LoopbackConfig();
    config.storage_dir = dir_.Path("store");
    if (adjust) adjust(config);
    receiver_.Start(config);
  }
  void StopServer() { receiver_.Stop(); }
  void TearDown() override { StopServer(); }

  int port() const { return receiver_.port(); }
  std::string Stored(const std::string& name) const { return dir_.Path("store/" + name); }
  bool Exists(const std::string& name) const {
    struct stat st {};
    return ::lstat(Stored(name).c_str(), &st) == 0;
  }
  std::vector<std::string> StorageEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path("store"))) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  std::string LogText() { return receiver_.LogText(); }
  // Polls `condition` until it holds or the deadline passes.
  static bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + kDeadline;
    while (Clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

  // Runs a whole SEND and returns the server's two replies.
  std::vector<std::string> SendFile(RawClient& c, const std::string& name, const std::string& content) {
    std::vector<std::string> replies;
    c.Send("SEND <" + name + "> SIZE " + std::to_string(content.size()) + "\n");
    auto first = c.ReadLine();
    replies.push_back(first.value_or("<closed>"));
    if (first != "SEND OK") return replies;
    c.Send(content);
    replies.push_back(c.ReadLine().value_or("<closed>"));
    return replies;
  }

  // With a limit of one connection at `port`: a second client is turned away while the
  // first is served, and the slot is free again once the first session has ended.
  void ExpectOneSessionAtATime(int port) {
    RawClient first(port);
    EXPECT_THAT(SendFile(first, "one", "1"), ::testing::ElementsAre("SEND OK", "SEND OK"));
    RawClient second(port);
    second.Send("SEND <two> SIZE 1\n");
    EXPECT_EQ(second.ReadLine(), "ERR too many connections");
    EXPECT_TRUE(second.WaitClosed());
    first.Send("QUIT\n");
    EXPECT_TRUE(first.WaitClosed());
    EXPECT_TRUE(Eventually([&] {
      RawClient third(port);
      return SendFile(third, "three", "3") == std::vector<std::string>{"SEND OK", "SEND OK"};
    }));
  }

  TempDir dir_;
  RunningServer receiver_;
};

TEST_F(ServerTest, StoresSentFilesAndServesThemBack) {
  StartServer();
  RawClient c(port());
  ASSERT_TRUE(c.connected());
  std::string binary;
  for (int i = 0; i < 200000; ++i) binary.push_back(static_cast<char>(i * 31 % 251));
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"report.data", "line one\nline two\n"}, {"empty", ""}, {"blob.bin", binary}}) {
    EXPECT_THAT(SendFile(c, name, content), ::testing::ElementsAre("SEND OK", "SEND OK")) << name;
    EXPECT_EQ(ReadFileOrEmpty(Stored(name)), content) << name;
    struct stat st {};
    ASSERT_EQ(::stat(Stored(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    c.Send("RECV <" + name + ">\n");
    EXPECT_EQ(c.ReadLine(), "RECV SIZE " + std::to_string(content.size()));
    c.Send("RECV OK\n");
    EXPECT_EQ(c.ReadBytes(content.size()), content) << name;
  }
  // A second SEND of the same name replaces the file.
  EXPECT_THAT(SendFile(c, "report.data", "new"), ::testing::ElementsAre("SEND OK", "SEND OK"));
  EXPECT_EQ(ReadFileOrEmpty(Stored("report.data")), "new");
  c.Send("QUIT\n");
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(ServerTest, CompressedTransfersCarryOneEntryZipArchives) {
  StartServer();
  TempDir work;
  const std::string content = std::string(100000, 'k') + "end";
  std::string source = work.WriteFile("source", content);
  UniqueFd in(::open(source.c_str(), O_RDONLY));
  UniqueFd out(::open(work.Path("a.zip").c_str(), O_RDWR | O_CREAT, 0600));
  ASSERT_TRUE(WriteSingleEntryZip(in.get(), ZipEntryInfo{"inner-name", 0, 0644}, out.get()).ok());
  std::string archive = ReadFileOrEmpty(work.Path("a.zip"));

  RawClient c(port());
  c.Send("ZSEND <packed.txt> SIZE " + std::to_string(archive.size()) + "\n");
  ASSERT_EQ(c.ReadLine(), "ZSEND OK");
  c.Send(archive);
  ASSERT_EQ(c.ReadLine(), "ZSEND OK");
  // Stored unpacked, under the name of the command, not the name inside the archive.
  EXPECT_EQ(ReadFileOrEmpty(Stored("packed.txt")), content);
  EXPECT_FALSE(Exists("inner-name"));

  c.Send("ZRECV <packed.txt>\n");
  auto size_line = c.ReadLine();
  ASSERT_TRUE(size_line.has_value());
  ASSERT_THAT(*size_line, StartsWith("ZRECV SIZE "));
  size_t size = std::stoul(size_line->substr(11));
  c.Send("ZRECV OK\n");
  std::string served = c.ReadBytes(size);
  ASSERT_EQ(served.size(), size);
  EXPECT_LT(size, content.size() / 10);
  std::string path = work.WriteFile("served.zip", served);
  UniqueFd served_fd(::open(path.c_str(), O_RDONLY));
  std::string unpacked;
  ASSERT_TRUE(ExtractFirstEntry(served_fd.get(), 1 << 30, [&](std::string_view p) {
                unpacked.append(p);
                return OkStatus();
              }).ok());
  EXPECT_EQ(unpacked, content);
  // The client's report of a failed unpack gets no answer; the session goes on.
  c.Send("ZRECV ERR\nRECV <packed.txt>\n");
  EXPECT_EQ(c.ReadLine(), "RECV SIZE " + std::to_string(content.size()));
}

TEST_F(ServerTest, BrokenCompressedUploadLeavesNoFile) {
  StartServer();
  RawClient c(port());
  const std::string garbage = "definitely not a zip archive";
  c.Send("ZSEND <x.conf> SIZE " + std::to_string(garbage.size()) + "\n");
  ASSERT_EQ(c.ReadLine(), "ZSEND OK");
  c.Send(garbage);
  auto reply = c.ReadLine();
  ASSERT_TRUE(reply.has_value());
  EXPECT_THAT(*reply, StartsWith("ERR decompression error"));
  EXPECT_FALSE(Exists("x.conf"));
  EXPECT_TRUE(StorageEntries().empty());
}

TEST_F(ServerTest, RefusesNamesOutsideTheStorageDirectory) {
  TempDir outside;
  std::string secret = outside.WriteFile("secret", "outside content");
  StartServer();
  ASSERT_EQ(::symlink(secret.c_str(), Stored("link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), Stored("dirlink").c_str()), 0);
  ASSERT_EQ(::mkdir(Stored("sub").c_str(), 0755), 0);

  RawClient c(port());
  for (std::string name : {"../x", "a/b", "..", "../../etc/passwd", "dirlink/secret", "link", "sub"}) {
    for (std::string verb : {"RECV", "ZRECV"}) {
      c.Send(verb + " <" + name + ">\n");
      auto reply = c.ReadLine();
      ASSERT_TRUE(reply.has_value()) << verb << " " << name;
      EXPECT_THAT(*reply, StartsWith("ERR ")) << verb << " " << name;
      // Only a missing file may read as "not found": callers treat that as absence.
      EXPECT_THAT(*reply, ::testing::Not(HasSubstr("not found"))) << verb << " " << name;
    }
    // An upload to such a name is refused before any data is taken.
    for (std::string verb : {"SEND", "ZSEND"}) {
      c.Send(verb + " <" + name + "> SIZE 4\n");
      auto reply = c.ReadLine();
      ASSERT_TRUE(reply.has_value()) << verb << " " << name;
      EXPECT_THAT(*reply, StartsWith("ERR ")) << verb << " " << name;
    }
  }
  EXPECT_EQ(ReadFileOrEmpty(secret), "outside content");
  EXPECT_TRUE(std::filesystem::is_symlink(Stored("link")));
  EXPECT_FALSE(std::filesystem::exists(outside.Path("x")));
}

// A hard link in the storage directory can name a file that only the server's user may
// read (someone who can write the directory links it there): such files are not served.
// Uploading under the name replaces the link itself and leaves the other file alone.
TEST_F(ServerTest, FilesWithSeveralHardLinksAreNotServed) {
  TempDir outside;
  std::string secret = outside.WriteFile("secret", "readable by the server only", 0600);
  StartServer();
  ASSERT_EQ(::link(secret.c_str(), Stored("linked").c_str()), 0);
  RawClient c(port());
  for (std::string verb : {"RECV", "ZRECV"}) {
    c.Send(verb + " <linked>\n");
    auto reply = c.ReadLine();
    ASSERT_TRUE(reply.has_value()) << verb;
    EXPECT_THAT(*reply, StartsWith("ERR ")) << verb;
    EXPECT_THAT(*reply, HasSubstr("hard links")) << verb;
    EXPECT_THAT(*reply, ::testing::Not(HasSubstr("not found"))) << verb;
  }
  EXPECT_THAT(SendFile(c, "linked", "fresh"), ::testing::ElementsAre("SEND OK", "SEND OK"));
  EXPECT_EQ(ReadFileOrEmpty(secret), "readable by the server only");
  c.Send("RECV <linked>\n");
  EXPECT_EQ(c.ReadLine(), "RECV SIZE 5");
}

TEST_F(ServerTest, MissingFileIsReportedAsNotFound) {
  StartServer();
  RawClient c(port());
  for (std::string verb : {"RECV", "ZRECV"}) {
    c.Send(verb + " <absent.md5>\n");
    auto reply = c.ReadLine();
    ASSERT_TRUE(reply.has_value());
    EXPECT_THAT(*reply, StartsWith("ERR "));
    EXPECT_THAT(*reply, HasSubstr("not found"));
  }
  // The session survives the refusals.
  EXPECT_THAT(SendFile(c, "present", "x"), ::testing::ElementsAre("SEND OK", "SEND OK"));
}

TEST_F(ServerTest, PasswordIsCheckedAsDoubleMd5) {
  StartServer([](ServerConfig& c) { c.password = "s3cret"; });
  // MD5 over the 16 raw bytes of MD5("s3cret"), in hexadecimal.
  const std::string digest = DoubleMd5Hex("s3cret");
  ASSERT_EQ(digest.size(), 32u);
  ASSERT_EQ(DoubleMd5Hex(""), "59adb24ef3cdbe0297f05b395827453f");  // MD5 of MD5("") raw
  struct Case {
    std::string label, first_line, reply;
    bool closes;
  };
  const Case cases[] = {
      {"right", "PASS " + digest, "PASS OK", false},
      {"right, upper case hex", "PASS " + ToUpper(digest), "PASS OK", false},
      {"wrong", "PASS " + DoubleMd5Hex("guess"), "ERR authentication failed", true},
      {"single md5 of the password", "PASS " + Md5Hex("s3cret"), "ERR authentication failed", true},
      {"plain password", "PASS s3cret", "ERR authentication failed", true},
      {"no PASS at all", "RECV <x>", "ERR authentication required", true},
  };
  for (const Case& k : cases) {
    RawClient c(port());
    c.Send(k.first_line + "\n");
    EXPECT_EQ(c.ReadLine(), k.reply) << k.label;
    if (k.closes) {
      EXPECT_TRUE(c.WaitClosed()) << k.label;
    } else {
      EXPECT_THAT(SendFile(c, "after-auth", "ok"), ::testing::ElementsAre("SEND OK", "SEND OK")) << k.label;
    }
  }
}

TEST_F(ServerTest, AnnouncedSizeAboveTheLimitIsRefused) {
  StartServer([](ServerConfig& c) { c.max_file_size = 1000; });
  RawClient c(port());
  EXPECT_THAT(SendFile(c, "at-limit", std::string(1000, 'a')), ::testing::ElementsAre("SEND OK", "SEND OK"));
  for (std::string verb : {"SEND", "ZSEND"}) {
    c.Send(verb + " <too-big> SIZE 1001\n");
    auto reply = c.ReadLine();
    ASSERT_TRUE(reply.has_value());
    EXPECT_THAT(*reply, StartsWith("ERR size 1001 exceeds the limit"));
  }
  c.Send("SEND <huge> SIZE 9223372036854775807\n");
  EXPECT_THAT(c.ReadLine().value_or(""), StartsWith("ERR size"));
  EXPECT_FALSE(Exists("too-big"));
  EXPECT_FALSE(Exists("huge"));
}

TEST_F(ServerTest, UploadIsInvisibleUntilComplete) {
  StartServer();
  std::filesystem::create_directories(dir_.Path("store"));
  dir_.WriteFile("store/replaced", "old version");
  RawClient c(port());
  for (std::string name : {"fresh", "replaced"}) {
    std::string before = Exists(name) ? ReadFileOrEmpty(Stored(name)) : "<absent>";
    c.Send("SEND <" + name + "> SIZE 1000\n");
    ASSERT_EQ(c.ReadLine(), "SEND OK");
    c.Send(std::string(500, 'x'));
    // The server holds half the data in its temporary file; the final name shows the
    // previous state, never a partial file.
    ASSERT_TRUE(Eventually([&] { return StorageEntries().size() >= (name == "fresh" ? 2u : 3u); }));
    EXPECT_EQ(Exists(name) ? ReadFileOrEmpty(Stored(name)) : "<absent>", before) << name;
    c.Send(std::string(500, 'y'));
    ASSERT_EQ(c.ReadLine(), "SEND OK");
    EXPECT_EQ(ReadFileOrEmpty(Stored(name)), std::string(500, 'x') + std::string(500, 'y'));
  }
  std::vector<std::string> entries = StorageEntries();
  std::sort(entries.begin(), entries.end());
  EXPECT_THAT(entries, ::testing::ElementsAre("fresh", "replaced"));
}

TEST_F(ServerTest, InterruptedUploadLeavesNothingBehind) {
  StartServer();
  {
    RawClient c(port());
    c.Send("SEND <partial> SIZE 100000\n");
    ASSERT_EQ(c.ReadLine(), "SEND OK");
    c.Send(std::string(40000, 'p'));
    ASSERT_TRUE(Eventually([&] { return !StorageEntries().empty(); }));
  }  // the client vanishes mid-file
  EXPECT_TRUE(Eventually([&] { return StorageEntries().empty(); }));
  EXPECT_FALSE(Exists("partial"));
}

TEST_F(ServerTest, ServesClientsConcurrently) {
  StartServer([](ServerConfig& c) { c.max_connections = 8; });
  // All clients connect first and hold their connections open while the others work.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<RawClient>(port()));
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> replies(clients.size());
  for (size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back([&, i] {
      replies[i] = SendFile(*clients[i], "file" + std::to_string(i), std::string(50000 + i, 'a' + i));
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_THAT(replies[i], ::testing::ElementsAre("SEND OK", "SEND OK")) << i;
    EXPECT_EQ(ReadFileOrEmpty(Stored("file" + std::to_string(i))), std::string(50000 + i, 'a' + i));
  }
}

TEST_F(ServerTest, ConnectionsAboveTheLimitAreTurnedAway) {
  StartServer([](ServerConfig& c) { c.max_connections = 1; });
  ExpectOneSessionAtATime(port());
}

TEST_F(ServerTest, IdleConnectionIsClosed) {
  StartServer([](ServerConfig& c) { c.timeout = std::chrono::milliseconds(200); });
  RawClient idle(port());
  EXPECT_TRUE(idle.WaitClosed());
  RawClient stalled(port());
  stalled.Send("SEND <stalled> SIZE 10\n");
  ASSERT_EQ(stalled.ReadLine(), "SEND OK");
  stalled.Send("abc");
  EXPECT_TRUE(stalled.WaitClosed());
  EXPECT_TRUE(Eventually([&] { return StorageEntries().empty(); }));
  EXPECT_THAT(LogText(), HasSubstr("no progress within"));
}

// A client that trickles a byte now and then never trips the idle time-out; the limit
// on the whole connection ends it.
TEST_F(ServerTest, TricklingClientIsClosedAtTheConnectionTimeLimit) {
  StartServer([](ServerConfig& c) {
    c.timeout = std::chrono::milliseconds(500);
    c.session_limit = std::chrono::seconds(1);
  });
  RawClient c(port());
  c.Send("SEND <trickled> SIZE 1000\n");
  ASSERT_EQ(c.ReadLine(), "SEND OK");
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {  // 10 s of trickling at the most
    c.Send("t");
    closed = c.ClosedWithin(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(Eventually([&] { return StorageEntries().empty(); }));
  EXPECT_THAT(LogText(), HasSubstr("connection time limit of 1s reached"));
}

TEST_F(ServerTest, ProtocolViolationsEndTheSession) {
  StartServer();
  struct Case {
    std::string label, input, reply;
  };
  const Case cases[] = {
      {"unknown command", "HELLO\n", "ERR unknown command \"HELLO\""},
      {"negative size", "SEND <x> SIZE -1\n", "ERR invalid size \"-1\""},
      {"overlong line", std::string(10000, 'A'), "ERR command line too long"},
      {"no RECV OK", "SEND <f> SIZE 1\nZ", ""},
  };
  for (const Case& k : cases) {
    RawClient c(port());
    c.Send(k.input);
    if (!k.reply.empty()) {
      EXPECT_EQ(c.ReadLine(), k.reply) << k.label;
    } else {
      ASSERT_EQ(c.ReadLine(), "SEND OK");
      ASSERT_EQ(c.ReadLine(), "SEND OK");
      c.Send("RECV <f>\nRECV NO\n");
      EXPECT_EQ(c.ReadLine(), "RECV SIZE 1");
      EXPECT_EQ(c.ReadLine(), "ERR expected RECV OK");
    }
    EXPECT_TRUE(c.WaitClosed()) << k.label;
  }
}

TEST_F(ServerTest, StopEndsOpenConnections) {
  StartServer();
  RawClient idle(port());
  RawClient uploading(port());
  uploading.Send("SEND <unfinished> SIZE 100\n");
  ASSERT_EQ(uploading.ReadLine(), "SEND OK");
  uploading.Send("12345");
  ASSERT_TRUE(Eventually([&] { return !StorageEntries().empty(); }));
  StopServer();
  EXPECT_TRUE(receiver_.serve_result.ok());
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(uploading.WaitClosed());
  EXPECT_TRUE(StorageEntries().empty());
}

// A forwarding server in front of the fixture's receiving server.
class ForwardingTest : public ServerTest {
 protected:
  void StartForwarder(const std::function<void(ServerConfig&)>& adjust = nullptr) {
    ServerConfig config = LoopbackConfig();
    config.forward = ForwardTarget{"127.0.0.1", port()};
    if (adjust) adjust(config);
    forwarder_.Start(config);
  }
  void StopForwarder() { forwarder_.Stop(); }
  void TearDown() override {
    StopForwarder();
    ServerTest::TearDown();
  }
  int forwarder_port() const { return forwarder_.port(); }
  std::string ForwarderLog() { return forwarder_.LogText(); }

  RunningServer forwarder_;
};

TEST_F(ForwardingTest, SessionsThroughTheForwarderReachTheServer) {
  StartServer();
  StartForwarder();
  RawClient c(forwarder_port());
  std::string binary;
  for (int i = 0; i < 300000; ++i) binary.push_back(static_cast<char>(i * 131 % 256));
  EXPECT_THAT(SendFile(c, "relayed.bin", binary), ::testing::ElementsAre("SEND OK", "SEND OK"));
  EXPECT_EQ(ReadFileOrEmpty(Stored("relayed.bin")), binary);
  c.Send("RECV <relayed.bin>\n");
  EXPECT_EQ(c.ReadLine(), "RECV SIZE " + std::to_string(binary.size()));
  c.Send("RECV OK\n");
  EXPECT_TRUE(c.ReadBytes(binary.size()) == binary);
  // The server ends its side after a line it does not understand; the client's side
  // of the pair closes with it.
  c.Send("HELLO\n");
  EXPECT_EQ(c.ReadLine(), "ERR unknown command \"HELLO\"");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(Eventually([&] { return ForwarderLog().find("connection closed") != std::string::npos; }));
  EXPECT_THAT(ForwarderLog(), HasSubstr("forwarding to 127.0.0.1 port " + std::to_string(port())));
}

TEST_F(ForwardingTest, ConnectionLimitCountsRelayedPairs) {
  StartServer();
  StartForwarder([](ServerConfig& c) { c.max_connections = 1; });
  ExpectOneSessionAtATime(forwarder_port());
}

TEST_F(ForwardingTest, UnreachableServerOrStopClosesTheClient) {
  StartServer();
  const int nothing_there = kestrin::testing::FreeLoopbackPort();
  StartForwarder([&](ServerConfig& c) { c.forward->port = nothing_there; });
  RawClient refused(forwarder_port());
  refused.Send("SEND <x> SIZE 1\n");
  EXPECT_TRUE(refused.WaitClosed());
  EXPECT_TRUE(Eventually([&] {
    return ForwarderLog().find("connect to 127.0.0.1 port " + std::to_string(nothing_there)) != std::string::npos;
  }));
  StopForwarder();

  StartForwarder();
  RawClient relayed(forwarder_port());
  relayed.Send("SEND <unfinished> SIZE 100\n");
  ASSERT_EQ(relayed.ReadLine(), "SEND OK");
  StopForwarder();
  EXPECT_TRUE(relayed.WaitClosed());
  EXPECT_TRUE(Eventually([&] { return StorageEntries().empty(); }));
}

// Storage whose uploads run `hook` before every write; an error from it is the write's.
class WriteHookStorage : public Storage {
 public:
  using Hook = std::function<Status(std::string_view)>;
  WriteHookStorage(Storage& real, Hook hook) : real_(real), hook_(std::move(hook)) {}
  Result<StoredFile> Open(const std::string& name) override { return real_.Open(name); }
  Result<std::unique_ptr<Upload>> BeginUpload(const std::string& name) override {
    auto upload = real_.BeginUpload(name);
    if (!upload.ok()) return upload.error();
    return std::unique_ptr<Upload>(new HookedUpload(std::move(*upload), hook_));
  }
  Result<UniqueFd> CreateScratch() override { return real_.CreateScratch(); }

 private:
  class HookedUpload : public Upload {
   public:
    HookedUpload(std::unique_ptr<Upload> real, const Hook& hook) : real_(std::move(real)), hook_(hook) {}
    Status Write(std::string_view data) override {
      if (auto s = hook_(data); !s.ok()) return s;
      return real_->Write(data);
    }
    Status Commit() override { return real_->Commit(); }

   private:
    std::unique_ptr<Upload> real_;
    const Hook& hook_;
  };
  Storage& real_;
  Hook hook_;
};

// Runs one session over a socket pair: `input` is the whole conversation of the
// client, written at once; returns the session's result and everything it answered.
struct SessionRun {
  Status result;
  std::string replies;
};
SessionRun RunSession(Storage& storage, const SessionSettings& settings, const std::string& input) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {Error("socketpair"), ""};
  UniqueFd server_end(fds[0]), client_end(fds[1]);
  SessionRun run;
  std::thread serving([&] {
    SocketStream stream(server_end.get(), WaitLimits{std::chrono::seconds(10), {}, AwakeClock::now(), -1});
    Log log(false, true);
    Session session(stream, storage, settings, log, "test peer");
    run.result = session.Run();
    server_end.Reset();
  });
  // The feeder's writes fail once the session has ended and closed its end.
  std::thread feeding([&] {
    for (std::string_view rest = input; !rest.empty();) {
      ssize_t n = ::send(client_end.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  });
  char buf[4096];
  for (ssize_t n; (n = ::read(client_end.get(), buf, sizeof buf)) > 0;) run.replies.append(buf, static_cast<size_t>(n));
  serving.join();
  feeding.join();
  return run;
}

TEST(SessionTest, FailedWriteIsReportedAndTheSessionStaysInStep) {
  TempDir dir;
  auto real = DirectoryStorage::OpenDirectory(dir.Path("store"));
  ASSERT_TRUE(real.ok());
  WriteHookStorage full_disk(**real, [](std::string_view) { return Error("write: no space left on device"); });
  dir.WriteFile("store/kept", "kept content");
  // The replies show the server read the 2000 data bytes as data, not as commands,
  // although it could not store them.
  SessionRun run = RunSession(full_disk, SessionSettings{},
                              "SEND <doomed> SIZE 2000\n" + std::string(2000, 'd') + "RECV <kept>\nRECV OK\nQUIT\n");
  EXPECT_TRUE(run.result.ok());
  EXPECT_EQ(run.replies, "SEND OK\nERR write: no space left on device\nRECV SIZE 12\nkept content");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("store/doomed")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path("store")),
                          std::filesystem::directory_iterator()),
            1);
}

// A stop asked for while a large archive is being unpacked ends the unpack at the next
// piece, not after the whole content.
TEST(SessionTest, UnpackSeesTheStop) {
  TempDir dir;
  auto real = DirectoryStorage::OpenDirectory(dir.Path("store"));
  ASSERT_TRUE(real.ok());
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  UniqueFd stop_read(stop[0]), stop_write(stop[1]);
  int writes = 0;
  WriteHookStorage stopping(**real, [&](std::string_view) {
    if (++writes == 1) {
      EXPECT_EQ(::write(stop_write.get(), "x", 1), 1);
    }
    return OkStatus();
  });
  std::string input_path = dir.WriteFile("zeros", std::string(16 << 20, '\0'));
  UniqueFd in(::open(input_path.c_str(), O_RDONLY));
  UniqueFd out(::open(dir.Path("zeros.zip").c_str(), O_RDWR | O_CREAT, 0600));
  ASSERT_TRUE(WriteSingleEntryZip(in.get(), ZipEntryInfo{"zeros", 0, 0644}, out.get()).ok());
  const std::string archive = ReadFileOrEmpty(dir.Path("zeros.zip"));

  SessionSettings settings;
  settings.stop_fd = stop_read.get();
  SessionRun run = RunSession(stopping, settings,
                              "ZSEND <big> SIZE " + std::to_string(archive.size()) + "\n" + archive + "QUIT\n");
  ASSERT_FALSE(run.result.ok());
  EXPECT_TRUE(run.result.error().Is(ErrorKind::kCanceled)) << run.result.error().message();
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(run.replies, "ZSEND OK\nERR decompression error: server is stopping\n");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("store/big")));
}

// Storage whose file, opened once, is the socket `fd`: its content is written while it
// is read.
class FedFileStorage : public Storage {
 public:
  FedFileStorage(Storage& real, UniqueFd fd) : real_(real), fd_(std::move(fd)) {}
  Result<StoredFile> Open(const std::string&) override {
    StoredFile file;
    file.fd = std::move(fd_);
    file.size = 0;  // the size is not used for packing: the archive is read to its end
    return file;
  }
  Result<std::unique_ptr<Upload>> BeginUpload(const std::string& name) override { return real_.BeginUpload(name); }
  Result<UniqueFd> CreateScratch() override { return real_.CreateScratch(); }

 private:
  Storage& real_;
  UniqueFd fd_;
};

// The same for packing a download: a stop asked for while a large file is being
// compressed ends the compression at the next piece read, and the connection with it.
TEST(SessionTest, PackingSeesTheStop) {
  TempDir dir;
  auto real = DirectoryStorage::OpenDirectory(dir.Path("store"));
  ASSERT_TRUE(real.ok());
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  UniqueFd stop_read(stop[0]), stop_write(stop[1]);
  int file[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, file), 0);
  UniqueFd file_write(file[1]);
  FedFileStorage fed(**real, UniqueFd(file[0]));

  constexpr size_t kBefore = 1 << 20, kCap = 512u << 20;
  size_t fed_bytes = 0;
  std::thread feeding([&] {
    const std::string block(64 * 1024, 'z');
    bool stopped = false;
    while (fed_bytes < kCap) {
      if (fed_bytes >= kBefore && !stopped) {
        EXPECT_EQ(::write(stop_write.get(), "x", 1), 1);
        stopped = true;
      }
      ssize_t n = ::send(file_write.get(), block.data(), block.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // the reading end is closed: the packing has ended
      fed_bytes += static_cast<size_t>(n);
    }
    file_write.Reset();
  });
  SessionSettings settings;
  settings.stop_fd = stop_read.get();
  SessionRun run = RunSession(fed, settings, "ZRECV <big>\nZRECV OK\nQUIT\n");
  (void)fed.Open("big");  // a session that never opened the file still ends the feeding
  feeding.join();
  ASSERT_FALSE(run.result.ok());
  EXPECT_TRUE(run.result.error().Is(ErrorKind::kCanceled)) << run.result.error().message();
  EXPECT_EQ(run.replies, "ERR write file to zip: server is stopping\n");
  EXPECT_LT(fed_bytes, kCap / 2);
}

// The built program ends cleanly, with status 0, on SIGTERM.
TEST(ServerProgramTest, StopsOnSigterm) {
  std::string program = kestrin::testing::BuiltProgram("corvelle_server");
  ASSERT_FALSE(program.empty()) << "corvelle_server not built";
  TempDir dir;
  int port = 0;
  pid_t pid = -1;
  // Whatever happens below, no server process outlives the test.
  struct Reaper {
    pid_t* pid;
    ~Reaper() {
      if (*pid > 0) {
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
      }
    }
  } reaper{&pid};
  std::unique_ptr<RawClient> idle;
  // A free port can be taken by someone else before the server binds it: retry.
  for (int attempt = 0; attempt < 5 && !idle; ++attempt) {
    port = kestrin::testing::FreeLoopbackPort();
    // Everything the child needs is prepared before fork: it only calls exec.
    const std::string port_text = std::to_string(port);
    const std::string store = dir.Path("store");
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(program.c_str(), program.c_str(), "-a", "127.0.0.1", "-p", port_text.c_str(), "-s", store.c_str(),
              "-q", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = Clock::now() + kDeadline;
    while (Clock::now() < deadline) {
      auto c = std::make_unique<RawClient>(port);
      if (c->connected()) {
        idle = std::move(c);
        break;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {  // could not bind; try another port
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!idle && pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ASSERT_TRUE(idle) << "server did not start";
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = -1;
  const auto deadline = Clock::now() + kDeadline;
  bool reaped = false;
  while (!(reaped = ::waitpid(pid, &status, WNOHANG) == pid) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(reaped) << "server did not stop on SIGTERM";  // the reaper kills it
  pid = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(idle->WaitClosed());
}

}  // namespace
}  // namespace kestrin::corvelle::server
