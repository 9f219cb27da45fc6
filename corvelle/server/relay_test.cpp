#include "corvelle/server/relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "common/sigpipe.h"
#include "common/testing/test_util.h"

namespace kestrin::corvelle::server {
namespace {

using ::testing::HasSubstr;

// Every wait below ends at this limit, so a broken relay fails a test instead of hanging it.
constexpr auto kDeadline = std::chrono::seconds(15);

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), 0);  // SIGPIPE is ignored by the rig
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything readable from `fd` until its end of stream (or the deadline).
std::string ReadToEnd(int fd) {
  std::string out;
  const auto deadline = AwakeClock::now() + kDeadline;
  char buf[65536];
  while (AwakeClock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A client and a server, each connected to the relay by a socket pair; the relay runs
// on a thread of its own between the two inner ends.
struct Rig {
  Rig() {
    IgnoreSigpipe();  // as the server's program does
    int a[2], b[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    client = UniqueFd(a[0]);
    relay_client_side = UniqueFd(a[1]);
    relay_server_side = UniqueFd(b[0]);
    server = UniqueFd(b[1]);
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    stop_read = UniqueFd(p[0]);
    stop_write = UniqueFd(p[1]);
  }
  ~Rig() {
    if (relaying.joinable()) relaying.join();
  }
  void Start(WaitLimits limits, size_t buffer_bytes = kRelayBufferBytes) {
    limits.cancel_fd = stop_read.get();
    limits.started = AwakeClock::now();
    relaying = std::thread([this, limits, buffer_bytes] {
      result = RelayPair(relay_client_side.get(), relay_server_side.get(), limits, &counts, buffer_bytes);
      // What the server does on return: both sides are closed together.
      relay_client_side.Reset();
      relay_server_side.Reset();
      std::lock_guard<std::mutex> lock(mu);
      returned = true;
      cv.notify_all();
    });
  }
  // The relay's result; a relay that has not returned within the deadline fails the
  // test and is stopped.
  Status Finished() {
    {
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, kDeadline, [&] { return returned; })) {
        ADD_FAILURE() << "relay did not return";
        EXPECT_EQ(::write(stop_write.get(), "x", 1), 1);
      }
    }
    relaying.join();
    return result;
  }

  UniqueFd client, relay_client_side, relay_server_side, server, stop_read, stop_write;
  std::thread relaying;
  Status result;
  RelayCounts counts;
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
};

// Both directions at once through small buffers: neither side may stall the other.
TEST(RelayTest, RelaysBothWaysAtOnceByteForByte) {
  Rig rig;
  rig.Start(WaitLimits{std::chrono::seconds(10)}, 4096);
  const std::string up = RandomBytes(3 << 20, 1), down = RandomBytes(2 << 20, 2);
  std::string got_up, got_down;
  std::thread client_writer([&] {
    SendAll(rig.client.get(), up);
    ::shutdown(rig.client.get(), SHUT_WR);
  });
  std::thread server_writer([&] {
    SendAll(rig.server.get(), down);
    ::shutdown(rig.server.get(), SHUT_WR);
  });
  std::thread server_reader([&] { got_up = ReadToEnd(rig.server.get()); });
  got_down = ReadToEnd(rig.client.get());
  client_writer.join();
  server_writer.join();
  server_reader.join();
  Status s = rig.Finished();
  EXPECT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(got_up == up) << got_up.size() << " of " << up.size() << " bytes up";
  EXPECT_TRUE(got_down == down) << got_down.size() << " of " << down.size() << " bytes down";
  EXPECT_EQ(rig.counts.to_server, up.size());
  EXPECT_EQ(rig.counts.to_client, down.size());
}

// A client that shuts its write side still gets the answer sent after that.
TEST(RelayTest, HalfCloseIsPassedOnAndTheLateReplyArrives) {
  Rig rig;
  rig.Start(WaitLimits{std::chrono::seconds(10)});
  SendAll(rig.client.get(), "QUIT\n");
  ::shutdown(rig.client.get(), SHUT_WR);
  EXPECT_EQ(ReadToEnd(rig.server.get()), "QUIT\n");  // ends: the end of stream came through
  SendAll(rig.server.get(), "bye\n");
  rig.server.Reset();
  EXPECT_EQ(ReadToEnd(rig.client.get()), "bye\n");
  Status s = rig.Finished();
  EXPECT_TRUE(s.ok()) << s.error().message();
}

// A server that has ended its side does not leave the pair waiting for a client that
// keeps its connection open: after the grace both are closed, long before the idle
// time-out.
TEST(RelayTest, PairClosesSoonAfterOneSideEnds) {
  Rig rig;
  rig.Start(WaitLimits{std::chrono::minutes(5)});
  SendAll(rig.server.get(), "ERR unknown command\n");
  rig.server.Reset();
  EXPECT_EQ(ReadToEnd(rig.client.get()), "ERR unknown command\n");
  Status s = rig.Finished();  // the client never closes
  EXPECT_TRUE(s.ok()) << s.error().message();
}

// A download to a client that reads slowly, after the client has ended its side: the
// reply waiting in the relay is not cut off by the grace, it all arrives.
TEST(RelayTest, SlowReaderAfterHalfCloseGetsTheWholeReply) {
  Rig rig;
  rig.Start(WaitLimits{std::chrono::seconds(10)}, 4096);
  SendAll(rig.client.get(), "RETR\n");
  ::shutdown(rig.client.get(), SHUT_WR);
  EXPECT_EQ(ReadToEnd(rig.server.get()), "RETR\n");
  const std::string reply = RandomBytes(4 << 20, 3);  // far more than the socket buffers hold
  std::thread server_writer([&] {
    SendAll(rig.server.get(), reply);
    rig.server.Reset();
  });
  std::this_thread::sleep_for(kHalfCloseGrace + std::chrono::milliseconds(800));  // the client is busy
  const std::string got = ReadToEnd(rig.client.get());
  server_writer.join();
  Status s = rig.Finished();
  EXPECT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(got == reply) << got.size() << " of " << reply.size() << " bytes";
  EXPECT_EQ(rig.counts.to_client, reply.size());
}

// However the pair ends early, the relay returns and both sides see their connection end.
TEST(RelayTest, PairEndsTogetherOnTimeOutsStopAndFailure) {
  struct Case {
    std::string label;
    WaitLimits limits;
    std::function<void(Rig&)> act;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"idle", WaitLimits{std::chrono::milliseconds(200)}, [](Rig&) {}, ErrorKind::kTimeout,
       "no progress within 200ms"},
      {"trickling past the connection time",
       WaitLimits{std::chrono::milliseconds(300), std::chrono::seconds(1)},
       [](Rig& t) {
         for (int i = 0; i < 100; ++i) {  // 10 s at the most
           SendAll(t.client.get(), "t");
           pollfd p{t.client.get(), POLLIN, 0};
           if (::poll(&p, 1, 100) > 0) return;  // the relay closed its side
         }
       },
       ErrorKind::kTimeout, "connection time limit of 1s reached"},
      {"server stopping", WaitLimits{std::chrono::seconds(10)},
       [](Rig& t) { ASSERT_EQ(::write(t.stop_write.get(), "x", 1), 1); }, ErrorKind::kCanceled, "server is stopping"},
      {"server gone while the client sends", WaitLimits{std::chrono::seconds(10)},
       [](Rig& t) {
         t.server.Reset();
         for (int i = 0; i < 100; ++i) {
           SendAll(t.client.get(), std::string(4096, 'x'));
           pollfd p{t.client.get(), POLLIN, 0};
           if (::poll(&p, 1, 50) > 0) return;
         }
       },
       ErrorKind::kUnknown, "write to the server"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.Start(c.limits);
    c.act(rig);
    Status s = rig.Finished();
    ASSERT_FALSE(s.ok()) << c.label;
    EXPECT_THAT(s.error().message(), HasSubstr(c.message)) << c.label;
    if (c.kind != ErrorKind::kUnknown) {
      EXPECT_TRUE(s.error().Is(c.kind)) << c.label;
    }
    EXPECT_EQ(ReadToEnd(rig.client.get()), "") << c.label;  // ends at once: closed
    if (rig.server.valid()) {
      EXPECT_EQ(ReadToEnd(rig.server.get()).find_first_not_of("t"), std::string::npos) << c.label;
    }
  }
}

TEST(ConnectToTest, ConnectsOrSaysWhy) {
  // A listening socket that is never accepted still completes the connection.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  UniqueFd listening(listener);
  const WaitLimits limits{std::chrono::seconds(5)};

  auto connected = ConnectTo(ForwardTarget{"127.0.0.1", ntohs(addr.sin_port)}, limits);
  EXPECT_TRUE(connected.ok()) << connected.error().message();
  auto by_name = ConnectTo(ForwardTarget{"localhost", ntohs(addr.sin_port)}, limits);  // from the hosts file
  EXPECT_TRUE(by_name.ok()) << by_name.error().message();

  const int closed_port = kestrin::testing::FreeLoopbackPort();
  auto refused = ConnectTo(ForwardTarget{"127.0.0.1", closed_port}, limits);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("connect to 127.0.0.1 port " + std::to_string(closed_port)));
}

}  // namespace
}  // namespace kestrin::corvelle::server
