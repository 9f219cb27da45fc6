#include "agent/module/builtin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "agent/module/module_test_util.h"
#include "common/strings.h"

namespace kestrin::agent::module {
namespace {

config::ModuleConfig builtinModule(const std::string& builtin, const std::string& arg) {
  config::ModuleConfig mod;
  mod.Name = "m";
  mod.Builtin = builtin;
  mod.Probe = probes::findProbeByName(builtin);
  mod.BuiltinArg = arg;
  return mod;
}

// The tools of a probe start under the module's context: its deadline kills them.
TEST(BuiltinProbesTest, TimeLimitOfTheContextKillsTheTool) {
  kestrin::testing::FakeTools tools;
  tools.Add("ps", "exec sleep 30");
  BuiltinProbes probes(nullptr);
  auto got = probes.executeBuiltin(WithTimeout(Context(), std::chrono::milliseconds(200)),
                                   builtinModule("proc", "sshd"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(kestrin::ErrorKind::kTimeout)) << got.error().message();
}

// The probes of this very machine give real values (the Linux host through
// its fallback readings).
TEST(HostProbesTest, RealValues) {
  struct Case {
    std::string builtin, arg;
  };
  const Case cases[] = {{"freememory", ""}, {"freepercentmemory", ""}, {"cpuusage", ""},
                        {"freedisk", "/"},  {"occupiedpercentdisk", "/"}, {"proc", "agent_module_test"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.builtin);
    auto got = executeBuiltin(Context(), builtinModule(c.builtin, c.arg));
    ASSERT_TRUE(got.ok()) << got.error().message();
    auto number = kestrin::ParseFloat(*got);
    ASSERT_TRUE(number.ok()) << *got;
    EXPECT_GE(*number, 0);
    if (c.builtin == "freememory" || c.builtin == "freedisk" || c.builtin == "proc") {
      EXPECT_GT(*number, 0);
    }
    if (c.builtin == "cpuusage" || c.builtin == "occupiedpercentdisk") {
      EXPECT_LE(*number, 100);
    }
  }
}

}  // namespace
}  // namespace kestrin::agent::module
