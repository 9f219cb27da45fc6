#include "agent/probes/probes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>

#include "agent/probes/probes_test_util.h"
#include "common/process.h"
#include "common/strings.h"

namespace kestrin::agent::probes {
namespace {

using testing::fixturePath;
using testing::shellQuote;

// Runs the tools as real processes, found on PATH (where the tests put fakes).
class ProcessTools : public ProbeTools {
 public:
  explicit ProcessTools(std::shared_ptr<MetricsFallback> fallback = nullptr) : fallback_(std::move(fallback)) {}
  kestrin::Result<std::string> RunTool(const std::string& program, const std::vector<std::string>& args) override {
    kestrin::ProcessSpec spec;
    spec.program = program;
    spec.args = args;
    spec.timeout = std::chrono::seconds(20);
    auto run = kestrin::RunProcess(spec);
    if (!run.ok()) return run.error();
    if (!run->Success()) return kestrin::Error(run->Describe());
    return std::move(run->output);
  }
  MetricsFallback* Fallback() override { return fallback_.get(); }

 private:
  std::shared_ptr<MetricsFallback> fallback_;
};

// The value of the probe named `builtin` for module "m", as the executor asks for it.
kestrin::Result<std::string> measure(ProbeTools& tools, const std::string& builtin, const std::string& arg) {
  return measureProbe(findProbeByName(builtin), tools, "m", builtin, arg);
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
    ProcessTools tools;  // the tools alone, as on a Mac
    return measure(tools, builtin, arg);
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
    ProcessTools tools(std::make_shared<FixedFallback>());
    auto got = measure(tools, c.builtin, "");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.value);
  }
}


// Every probe is found by its name and by each of its directives, and none shares
// either with another.
TEST(ProbeTableTest, NamesAndDirectivesAreUnique) {
  std::set<std::string_view> names, directives;
  for (const BuiltinProbe& probe : builtinProbes()) {
    EXPECT_TRUE(names.insert(probe.name).second) << probe.name;
    EXPECT_EQ(findProbeByName(probe.name), &probe);
    EXPECT_FALSE(probe.directives.empty()) << probe.name;
    for (std::string_view d : probe.directives) {
      EXPECT_TRUE(directives.insert(d).second) << d;
      EXPECT_EQ(findProbeByDirective(d), &probe) << d;
    }
    EXPECT_NE(probe.measure, nullptr) << probe.name;
  }
  EXPECT_EQ(findProbeByName("logger"), nullptr);  // the log module is no probe
  EXPECT_EQ(findProbeByDirective("module_regexp"), nullptr);
}

}  // namespace
}  // namespace kestrin::agent::probes
