#include "agent/module/builtin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "agent/module/module_test_util.h"
#include "common/strings.h"

namespace kestrin::agent::module {
namespace {

config::ModuleConfig builtinModule(const std::string& builtin, const std::string& arg) {
  config::ModuleConfig mod;
  mod.Name = "m";
  mod.Builtin = builtin;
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

// The tools speak the C locale whatever the agent's environment says.
TEST(BuiltinProbesTest, ToolsRunInTheCLocale) {
  kestrin::testing::FakeTools tools;
  tools.Add("df", "[ \"$LC_ALL\" = C ] || { echo \"LC_ALL=$LC_ALL\" >&2; exit 3; }\n"
                  "echo 'Filesystem 1024-blocks Used Available Capacity Mounted on'\n"
                  "echo '/dev/disk1 100 40 60 40% /'\n");
  const char* before = std::getenv("LC_ALL");
  const std::string saved = before != nullptr ? before : "";
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  auto got = executeBuiltin(Context(), builtinModule("occupiedpercentdisk", "/"));
  if (before != nullptr) ::setenv("LC_ALL", saved.c_str(), 1); else ::unsetenv("LC_ALL");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "40");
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
