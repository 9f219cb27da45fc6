#include "hwscout/collector/linux_facts.h"

#include <gtest/gtest.h>

namespace kestrin::hwscout {
namespace {

TEST(HwscoutLinuxFacts, MemTotal) {
  EXPECT_EQ(parseMemTotal("MemFree:  1000 kB\nMemTotal:       16318464 kB\n"), 16318464ULL * 1024);
  EXPECT_EQ(parseMemTotal("MemFree:  1000 kB\n"), std::nullopt);
  EXPECT_EQ(parseMemTotal("MemTotal: lots kB\n"), std::nullopt);
}

TEST(HwscoutLinuxFacts, CpuInfoCountsCoresOnce) {
  // Two sockets with two cores each and two threads per core (8 processors).
  std::string text;
  int n = 0;
  for (int socket = 0; socket < 2; ++socket) {
    for (int thread = 0; thread < 2; ++thread) {
      for (int core = 0; core < 2; ++core) {
        text += "processor\t: " + std::to_string(n++) +
                "\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz\n"
                "physical id\t: " + std::to_string(socket) + "\ncore id\t\t: " + std::to_string(core) +
                "\nflags\t\t: fpu vme sse2 hypervisor lahf_lm\n\n";
      }
    }
  }
  CpuInfo info = parseCpuInfo(text);
  EXPECT_EQ(info.physical_cores, 4);
  EXPECT_EQ(info.vendor_id, "GenuineIntel");
  EXPECT_EQ(info.model_name, "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz");
  EXPECT_TRUE(info.hypervisor);

  // An Arm board lists neither cores nor a model name.
  CpuInfo arm = parseCpuInfo("processor\t: 0\nBogoMIPS\t: 108.00\nFeatures\t: fp asimd\n\nprocessor\t: 1\n");
  EXPECT_EQ(arm.physical_cores, 0);
  EXPECT_EQ(arm.model_name, "");
  EXPECT_FALSE(arm.hypervisor);
}

TEST(HwscoutLinuxFacts, MountInfoLines) {
  const char* text =
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
      "36 35 98:0 /mnt1 /mnt/my\\040disk rw,noatime master:1 shared:2 - ext3 /dev/sdb1 rw,errors=continue\n"
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "broken line\n"
      "40 28 0:50 / /mnt/x rw - \n";
  std::vector<MountInfoEntry> got = parseMountInfo(text);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].mount_point, "/");
  EXPECT_EQ(got[0].source, "/dev/vda");
  EXPECT_EQ(got[0].fs_type, "ext4");
  EXPECT_EQ(got[0].major, 254u);
  EXPECT_EQ(got[1].mount_point, "/mnt/my disk");
  EXPECT_EQ(got[1].source, "/dev/sdb1");
  EXPECT_EQ(got[1].minor, 0u);
  EXPECT_EQ(got[2].fs_type, "proc");
}

TEST(HwscoutLinuxFacts, ChassisCodes) {
  const std::pair<int, const char*> cases[] = {
      {3, "Desktop"}, {10, "Laptop"}, {9, "Laptop"}, {23, "Server"}, {30, "Tablet"}, {1, "Other"}, {2, "Unknown"},
      {99, "Unknown"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(chassisTypeName(code), want) << code;
}

}  // namespace
}  // namespace kestrin::hwscout
