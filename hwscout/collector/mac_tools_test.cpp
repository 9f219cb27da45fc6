#include "hwscout/collector/mac_tools.h"

#include <gtest/gtest.h>

#include "common/testing/test_util.h"

namespace kestrin::hwscout {
namespace {

// `ioreg -r -c AppleSmartBattery -d 1` on an Apple-silicon MacBook Air (Mac14,2).
constexpr const char* kIoregLaptop = R"(+-o AppleSmartBattery  <class AppleSmartBattery, id 0x100000256, registered, matched, active, busy 0 (0 ms), retain 7>
    {
      "PostChargeWaitSeconds" = 120
      "built-in" = Yes
      "AppleRawAdapterDetails" = ({"AdapterVoltage"=20000,"Watts"=67,"Model"="0x7019","Manufacturer"="Apple Inc.","IsWireless"=No,"Name"="67W USB-C Power Adapter"})
      "CurrentCapacity" = 87
      "BatteryInstalled" = Yes
      "CycleCount" = 112
      "ExternalConnected" = Yes
      "DeviceName" = "bq40z651"
    }
    
)";

TEST(HwscoutMacTools, SmartBatteryListing) {
  EXPECT_TRUE(listsSmartBattery(kIoregLaptop));
  EXPECT_TRUE(listsSmartBattery("+-o AppleSmartBattery  <class AppleSmartBattery>\n"));
  EXPECT_FALSE(listsSmartBattery(""));  // a desktop: nothing matches
  EXPECT_FALSE(listsSmartBattery(
      "+-o AppleSmartBatteryManager  <class AppleSmartBatteryManager, id 0x100000250, registered>\n"));
  EXPECT_FALSE(listsSmartBattery("      \"Note\" = \"AppleSmartBattery\"\n"));
}

// `networksetup -listallhardwareports` on a MacBook Pro with a USB Ethernet adapter.
constexpr const char* kHardwarePorts = R"(
Hardware Port: Ethernet Adapter (en4)
Device: en4
Ethernet Address: 9A:1B:2C:3D:4E:1

Hardware Port: Wi-Fi
Device: en0
Ethernet Address: f0:2f:4b:11:22:33

Hardware Port: Thunderbolt Bridge
Device: bridge0
Ethernet Address: 36:c1:8e:aa:bb:c0

Hardware Port: iPhone USB
Device: en5
Ethernet Address: N/A

Hardware Port: Thunderbolt 1
Device: en1
Ethernet Address: 36:c1:8e:aa:bb:c0

Hardware Port: Broken
Device: en7
Ethernet Address: 00:00:00:00:00:00

Hardware Port: Odd
Device: en8
Ethernet Address: 36:c1:8e:aa:bb

Hardware Port: Not hexadecimal
Device: en9
Ethernet Address: 36:c1:8e:aa:bb:g0

Hardware Port: Three digits
Device: en10
Ethernet Address: 36:c1:8e:aa:bb:c00

Hardware Port: Empty byte
Device: en11
Ethernet Address: 36:c1::aa:bb:c0

Hardware Port: No device line
Ethernet Address: 11:22:33:44:55:66

VLAN Configurations
===================
)";

TEST(HwscoutMacTools, HardwarePortsListing) {
  EXPECT_EQ(parseHardwarePorts(kHardwarePorts), (std::map<std::string, std::string>{
                                                    {"bridge0", "36:c1:8e:aa:bb:c0"},
                                                    {"en0", "f0:2f:4b:11:22:33"},
                                                    {"en1", "36:c1:8e:aa:bb:c0"},
                                                    {"en4", "9a:1b:2c:3d:4e:01"},
                                                }));
  EXPECT_TRUE(parseHardwarePorts("").empty());
}

TEST(HwscoutMacTools, RunSystemToolOutcomes) {
  kestrin::testing::FakeTools tools;
  std::string ok = tools.Add("tool-ok", "printf 'LC_ALL=%s args=%s\\n' \"$LC_ALL\" \"$*\"\n");
  std::string failing = tools.Add("tool-fails", "echo partial; exit 1\n");
  std::string hanging = tools.Add("tool-hangs", "exec sleep 30\n");
  EXPECT_EQ(runSystemTool(ok, {"-r", "-c"}), "LC_ALL=C args=-r -c\n");
  EXPECT_EQ(runSystemTool(failing, {}), std::nullopt);
  EXPECT_EQ(runSystemTool(tools.dir() + "/absent", {}), std::nullopt);
  EXPECT_EQ(runSystemTool(hanging, {}, std::chrono::milliseconds(200)), std::nullopt);
}

TEST(HwscoutMacTools, ToolTimeLimitKeepsToTheDeadline) {
  using std::chrono::milliseconds;
  using std::chrono::microseconds;
  const ToolClock::time_point now = ToolClock::time_point{} + std::chrono::hours(1);
  const milliseconds limit = kToolTimeLimit;
  struct Case {
    ToolClock::time_point deadline;
    std::optional<milliseconds> want;
  };
  const Case cases[] = {
      {ToolClock::time_point::max(), limit},                    // no deadline
      {now + std::chrono::minutes(1), limit},                  // far off: the tool's own limit
      {now + limit, limit},                                    // exactly the limit
      {now + milliseconds(1200), milliseconds(1200)},          // cut to the time left
      {now + microseconds(1200500), milliseconds(1201)},       // rounded up, never below what is left
      {now + microseconds(1), milliseconds(1)},                // not zero, which would mean no limit
      {now, std::nullopt},                                     // passed: not started
      {now - std::chrono::seconds(3), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toolTimeLimit(limit, c.deadline, now), c.want) << (c.deadline - now).count() << "ns left";
  }
}

// A runner that records what it was asked and answers with canned output.
struct RecordingRunner {
  struct Call {
    std::string program;
    std::chrono::milliseconds limit;
  };
  std::vector<Call> calls;
  std::map<std::string, std::string> output;  // by program

  ToolRunner runner() {
    return [this](const std::string& program, const std::vector<std::string>&, std::chrono::milliseconds limit)
               -> std::optional<std::string> {
      calls.push_back({program, limit});
      auto it = output.find(program);
      if (it == output.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(HwscoutMacTools, ToolsRunWithinTheDeadline) {
  const ToolClock::time_point start = ToolClock::time_point{} + std::chrono::hours(1);
  ToolClock::time_point now = start;
  RecordingRunner rec;
  rec.output = {{"/usr/sbin/ioreg", kIoregLaptop}, {"/usr/sbin/networksetup", kHardwarePorts}};
  MacTools tools(rec.runner(), [&now] { return now; });

  // Without a deadline each tool gets its own limit.
  EXPECT_EQ(tools.InternalBattery(), true);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].program, "/usr/sbin/ioreg");
  EXPECT_EQ(rec.calls[0].limit, kToolTimeLimit);

  // With 800 ms left, the tool gets 800 ms, not 5 s.
  tools.SetDeadline(start + std::chrono::seconds(2));
  now = start + std::chrono::milliseconds(1200);
  EXPECT_EQ(tools.BurnedInAddresses().at("en0"), "f0:2f:4b:11:22:33");
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[1].program, "/usr/sbin/networksetup");
  EXPECT_EQ(rec.calls[1].limit, std::chrono::milliseconds(800));
  // The burned-in addresses are asked once per run.
  EXPECT_EQ(tools.BurnedInAddresses().size(), 4u);
  EXPECT_EQ(rec.calls.size(), 2u);

  // Past the deadline nothing more is started.
  now = start + std::chrono::seconds(2);
  EXPECT_EQ(tools.InternalBattery(), std::nullopt);
  EXPECT_EQ(rec.calls.size(), 2u);
}

TEST(HwscoutMacTools, NoToolStartsAfterTheDeadline) {
  const ToolClock::time_point now = ToolClock::time_point{} + std::chrono::hours(1);
  RecordingRunner rec;
  rec.output = {{"/usr/sbin/ioreg", kIoregLaptop}, {"/usr/sbin/networksetup", kHardwarePorts}};
  MacTools tools(rec.runner(), [now] { return now; });
  tools.SetDeadline(now - std::chrono::milliseconds(1));
  EXPECT_EQ(tools.InternalBattery(), std::nullopt);
  EXPECT_TRUE(tools.BurnedInAddresses().empty());
  EXPECT_TRUE(rec.calls.empty());
}

// The real runner under a deadline: a stalled tool is killed when the collection's
// time is up, not when its own limit of 5 s would end.
TEST(HwscoutMacTools, StalledToolEndsAtTheDeadline) {
  kestrin::testing::FakeTools fake;
  std::string hanging = fake.Add("tool-hangs", "exec sleep 30\n");
  std::vector<std::chrono::milliseconds> limits;
  MacTools tools([&](const std::string&, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    limits.push_back(limit);
    return runSystemTool(hanging, args, limit);
  });
  tools.SetDeadline(ToolClock::now() + std::chrono::milliseconds(300));
  const ToolClock::time_point start = ToolClock::now();
  EXPECT_EQ(tools.InternalBattery(), std::nullopt);
  EXPECT_LT(ToolClock::now() - start, std::chrono::seconds(3));
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_LE(limits[0], std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace kestrin::hwscout
