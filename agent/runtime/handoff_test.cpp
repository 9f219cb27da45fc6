#include "agent/runtime/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kestrin::agent {
namespace {

// Many senders and receivers: every value arrives exactly once.
TEST(HandOff, EveryValueArrivesOnce) {
  constexpr int kSenders = 4, kReceivers = 3, kPerSender = 500;
  HandOff<int> channel;
  std::vector<std::atomic<int>> seen(kSenders * kPerSender);
  std::vector<std::thread> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.emplace_back([&] {
      while (auto v = channel.Receive()) {
        seen[static_cast<size_t>(*v)]++;
      }
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        ASSERT_TRUE(channel.Send(s * kPerSender + i));
      }
    });
  }
  for (auto& t : senders) t.join();
  channel.Close();
  for (auto& t : receivers) t.join();
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  EXPECT_FALSE(channel.Send(1));
  EXPECT_FALSE(channel.Receive().has_value());
}

// Nothing is buffered: a sender stays blocked until a receiver has taken its value.
TEST(HandOff, SendWaitsForAReceiver) {
  HandOff<int> channel;
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    channel.Send(7);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(channel.Receive(), std::optional<int>(7));
  sender.join();
  EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace kestrin::agent
