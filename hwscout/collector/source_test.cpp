// The real source of the machine the tests run on.
#include "hwscout/collector/source.h"

#include <gtest/gtest.h>

#include "hwscout/collector/sysctl_values.h"

namespace kestrin::hwscout {
namespace {

TEST(HwscoutSystemSource, AnswersTheBasicFacts) {
  std::unique_ptr<SystemSource> source = NewSystemSource();
  EXPECT_GT(sysctlNumber(*source, "hw.memsize").value_or(0), 0u);
  EXPECT_GT(sysctlNumber(*source, "hw.logicalcpu").value_or(0), 0u);
  EXPECT_NE(sysctlText(*source, "kern.hostname"), "");
  EXPECT_FALSE(source->Sysctl("no.such.entry").has_value());

  Result<std::vector<InterfaceEntry>> interfaces = source->Interfaces();
  ASSERT_TRUE(interfaces.ok());
  bool loopback_v4 = false;
  for (const InterfaceEntry& e : *interfaces) {
    for (const std::string& a : e.Addrs) loopback_v4 |= a == "127.0.0.1/8";
  }
  EXPECT_TRUE(loopback_v4);

  Result<std::vector<MountEntry>> mounts = source->Mounts();
  ASSERT_TRUE(mounts.ok());
  bool root = false;
  for (const MountEntry& m : *mounts) root |= m.On == "/";
  EXPECT_TRUE(root);
}

}  // namespace
}  // namespace kestrin::hwscout
