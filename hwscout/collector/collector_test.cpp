#include "hwscout/collector/collector.h"

#include <gtest/gtest.h>

#include <memory>

#include "hwscout/testing/fake_source.h"

namespace kestrin::hwscout {
namespace {

using testing::FakeSource;
using Clock = std::chrono::steady_clock;

std::vector<std::string> moduleNames(const Inventory& inv) {
  std::vector<std::string> names;
  for (const Module& m : inv.Modules) names.push_back(m.Name);
  return names;
}

Collection collect(FakeSource source, Clock::time_point deadline) {
  DarwinCollector collector(std::make_unique<FakeSource>(std::move(source)), "arm64");
  return collector.Collect(deadline);
}

const Event kCancelled{"collector", "collect", "cancelled", "context_cancelled", ""};

TEST(HwscoutCollect, AllSixModulesInOrder) {
  Collection c = collect(FakeSource::MacBook(), Clock::now() + std::chrono::hours(1));
  EXPECT_EQ(moduleNames(c.inventory),
            (std::vector<std::string>{"Device", "CPU", "RAM", "Storage", "Chassis", "Network"}));
  EXPECT_TRUE(c.events.empty());
}

TEST(HwscoutCollect, FailedBuildersCostOnlyTheirModule) {
  FakeSource s = FakeSource::MacBook();
  s.sysctl.erase("hw.model");
  s.sysctl.erase("hw.memsize");
  s.interfaces_fail = true;
  Collection c = collect(s, Clock::now() + std::chrono::hours(1));
  EXPECT_EQ(moduleNames(c.inventory), (std::vector<std::string>{"CPU", "Storage", "Chassis"}));
  const std::vector<Event> want = {
      {"collector", "Device", "unavailable", "capability_unavailable", ""},
      {"collector", "RAM", "unavailable", "capability_unavailable", ""},
      {"collector", "Network", "unavailable", "capability_unavailable", ""},
  };
  EXPECT_EQ(c.events, want);
}

TEST(HwscoutCollect, PassedDeadlineYieldsNothingAndOneEvent) {
  Collection c = collect(FakeSource::MacBook(), Clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(c.inventory.Modules.empty());
  EXPECT_EQ(c.events, std::vector<Event>{kCancelled});
}

TEST(HwscoutCollect, DeadlinePassingInsideABuilderStopsBeforeTheNext) {
  const Clock::time_point start{};
  const Clock::time_point deadline = start + std::chrono::seconds(10);
  auto now = std::make_shared<Clock::time_point>(start);
  FakeSource s = FakeSource::MacBook();
  // Time runs out while the storage builder works; it still finishes.
  s.on_mounts = [now, deadline] { *now = deadline; };
  auto source = std::make_unique<FakeSource>(std::move(s));
  const FakeSource* seen = source.get();
  DarwinCollector collector(std::move(source), "arm64");
  collector.SetClock([now] { return *now; });
  Collection c = collector.Collect(deadline);
  EXPECT_EQ(moduleNames(c.inventory), (std::vector<std::string>{"Device", "CPU", "RAM", "Storage"}));
  EXPECT_EQ(c.events, std::vector<Event>{kCancelled});
  // The source had the deadline too, for the tools it runs inside a builder.
  EXPECT_EQ(seen->deadline, deadline);
}

TEST(HwscoutCollect, NewUsesTheBuildArchitecture) {
  EXPECT_EQ(DarwinCollector::New().architecture(), buildArchitecture());
#if defined(__aarch64__) || defined(__arm64__)
  EXPECT_EQ(buildArchitecture(), "arm64");
#elif defined(__x86_64__)
  EXPECT_EQ(buildArchitecture(), "amd64");
#endif
}

}  // namespace
}  // namespace kestrin::hwscout
