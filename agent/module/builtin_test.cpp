#include "agent/module/builtin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "agent/module/module_test_util.h"
#include "common/strings.h"

namespace kestrin::agent::module {
namespace {

using testing::fixture;
using testing::fixturePath;
using testing::shellQuote;

config::ModuleConfig builtinModule(const std::string& builtin, const std::string& arg) {
  config::ModuleConfig mod;
  mod.Name = "m";
  mod.Builtin = builtin;
  mod.BuiltinArg = arg;
  return mod;
}

// Fake macOS tools that print the captured fixtures and note their arguments.
class MacToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { installDefaultTools(); }

  void installDefaultTools() {
    args_log_ = scratch_.Path("args.log");
    addTool("ps", "cat " + shellQuote(fixturePath("ps_aux_macos.txt")));
    addTool("top", "cat " + shellQuote(fixturePath("top_macos_comma.txt")));
    addTool("df", "cat " + shellQuote(fixturePath("df_macos.txt")));
    addTool("vm_stat", "cat " + shellQuote(fixturePath("vm_stat_arm64.txt")));
    addTool("sysctl", "echo 52428800");  // 50 MiB
  }

  void addTool(const std::string& name, const std::string& body) {
    tools_.Add(name, "echo \"" + name + " $*\" >> " + shellQuote(args_log_) + "\n" + body + "\n");
  }

  kestrin::Result<std::string> run(const std::string& builtin, const std::string& arg) {
    BuiltinProbes probes(nullptr);  // the tools alone, as on a Mac
    return probes.executeBuiltin(Context(), builtinModule(builtin, arg));
  }

  kestrin::testing::TempDir scratch_;
  kestrin::testing::FakeTools tools_;
  std::string args_log_;
};

TEST_F(MacToolsTest, Values) {
  struct Case {
    std::string builtin, arg, value;
  };
  const Case cases[] = {
      {"proc", "sshd", "1"},
      {"proc", "[", "0"},  // an invalid expression is no error
      {"proc", "nothing-like-this", "0"},
      {"cpuproc", "WindowServer", "12.3"},
      {"cpuproc", "cron", "1.0"},
      {"cpuproc", "nothing-like-this", ""},  // no result, no error
      {"memproc", "sshd", "10"},              // one of the two identical sshd lines
      {"memproc", "WindowServer", "193"},     // 198416 KiB
      {"memproc", "nothing-like-this", ""},
      {"cpuusage", "", "5.2"},
      {"cpuusage", "all", "5.2"},
      {"cpuusage", "cpu", "5.2"},
      {"freedisk", "/", "247212"},
      {"freedisk", "", "247212"},
      {"freedisk", "/Volumes/My Disk", "1867"},
      {"freepercentdisk", "/", "52"},
      {"occupiedpercentdisk", "/", "47"},
      {"freepercentdisk", "/Volumes/Empty", ""},
      {"occupiedpercentdisk", "/Volumes/Empty", ""},
      {"freememory", "", "25"},
      {"freepercentmemory", "", "50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.builtin + "(" + c.arg + ")");
    auto got = run(c.builtin, c.arg);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.value);
  }
}

TEST_F(MacToolsTest, ToolsRunDirectlyWithTheirArguments) {
  ASSERT_TRUE(run("proc", "sshd").ok());
  ASSERT_TRUE(run("cpuusage", "").ok());
  ASSERT_TRUE(run("freedisk", "/").ok());
  ASSERT_TRUE(run("freememory", "").ok());
  EXPECT_EQ(kestrin::testing::ReadFileOrEmpty(args_log_),
            "ps aux\ntop -l 2 -n 0 -s 1\ndf -Pk\nvm_stat \nsysctl -n hw.memsize\n");
}

TEST_F(MacToolsTest, Errors) {
  struct Case {
    std::string builtin, arg, message;
  };
  const Case cases[] = {
      {"proc", " ", "module \"m\" proc( ): empty process pattern"},
      {"cpuusage", "1", "module \"m\" cpuusage: per-core CPU usage (\"1\") is not supported on macOS"},
      {"cpuusage", "cpu2", "module \"m\" cpuusage: per-core CPU usage (\"cpu2\") is not supported on macOS"},
      {"freedisk", "/nonexistent",
       "module \"m\" freedisk(/nonexistent): mountpoint \"/nonexistent\" not found in df -P output"},
      {"occupiedpercentdisk", "/nonexistent",
       "module \"m\" occupiedpercentdisk(/nonexistent): mountpoint \"/nonexistent\" not found in df -P output"},
      {"logger", "", "module \"m\" unsupported built-in directive \"logger\""},
      {"bogus", "", "module \"m\" unsupported built-in directive \"bogus\""},
  };
  for (const Case& c : cases) {
    auto got = run(c.builtin, c.arg);
    ASSERT_FALSE(got.ok()) << c.builtin;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST_F(MacToolsTest, ToolFailuresAreErrors) {
  struct Case {
    std::string tool, body, builtin, message;
  };
  const Case cases[] = {
      {"ps", "exit 1", "proc", "module \"m\" proc(x): ps: exit status 1"},
      {"df", "exit 2", "freedisk", "module \"m\" freedisk(x): df: exit status 2"},
      {"top", "exit 1", "cpuusage", "module \"m\" cpuusage: top: exit status 1"},
      {"top", "echo 'Processes: 5 total'", "cpuusage", "module \"m\" cpuusage: CPU idle not found in top output"},
      {"vm_stat", "exit 1", "freememory", "module \"m\" freememory: vm_stat: exit status 1"},
      {"sysctl", "exit 1", "freepercentmemory", "module \"m\" freepercentmemory: sysctl hw.memsize: exit status 1"},
      {"sysctl", "echo 16G", "freememory",
       "module \"m\" freememory: parse hw.memsize: strconv.ParseUint: parsing \"16G\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + ": " + c.body);
    installDefaultTools();
    addTool(c.tool, c.body);
    auto got = run(c.builtin, c.builtin == "cpuusage" ? "" : "x");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST_F(MacToolsTest, TinyTotalMemoryGivesNoPercentage) {
  addTool("sysctl", "echo 1048575");  // just under 1 MiB
  auto got = run("freepercentmemory", "");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "");
}

TEST_F(MacToolsTest, TimeLimitOfTheContextKillsTheTool) {
  addTool("ps", "exec sleep 30");
  BuiltinProbes probes(nullptr);
  auto got = probes.executeBuiltin(WithTimeout(Context(), std::chrono::milliseconds(200)),
                                   builtinModule("proc", "sshd"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(kestrin::ErrorKind::kTimeout)) << got.error().message();
}

class FixedFallback : public MetricsFallback {
 public:
  kestrin::Result<double> CPUUsagePercent() override { return 42.04; }
  kestrin::Result<memoryTotals> Memory() override { return memoryTotals{3 * 1024 * 1024, 8 * 1024 * 1024}; }
};

// Where the macOS tools cannot answer, the system's own counters do; where
// they answer, they win.
TEST_F(MacToolsTest, FallbackStandsInOnlyForMissingTools) {
  struct Case {
    std::string name;
    std::string tool, body;  // replaces the fake tool; empty keeps the fixture
    std::string builtin, value;
  };
  const Case cases[] = {
      {"tools answer", "", "", "cpuusage", "5.2"},
      {"tools answer", "", "", "freememory", "25"},
      {"procps top rejects -l yet exits 0", "top", "echo \"top: invalid option -- 'l'\" >&2", "cpuusage", "42.0"},
      {"top fails", "top", "exit 1", "cpuusage", "42.0"},
      {"no vm_stat", "vm_stat", "exit 127", "freememory", "3072"},
      {"no vm_stat", "vm_stat", "exit 127", "freepercentmemory", "37"},
      {"sysctl without hw.memsize", "sysctl", "exit 255", "freepercentmemory", "0"},  // 25 MiB of 8 GiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.builtin);
    installDefaultTools();
    if (!c.tool.empty()) addTool(c.tool, c.body);
    BuiltinProbes probes(std::make_shared<FixedFallback>());
    auto got = probes.executeBuiltin(Context(), builtinModule(c.builtin, ""));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.value);
  }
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
