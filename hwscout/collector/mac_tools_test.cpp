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

}  // namespace
}  // namespace kestrin::hwscout
