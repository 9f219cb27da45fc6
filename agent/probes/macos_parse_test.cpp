#include "agent/probes/macos_parse.h"

#include <gtest/gtest.h>

#include "agent/probes/sysmetrics.h"
#include "common/format.h"
#include "agent/probes/probes_test_util.h"

namespace kestrin::agent::probes {
namespace {

using testing::fixture;

TEST(PsAuxTest, AggregatesMatchingProcesses) {
  const std::string ps = fixture("ps_aux_macos.txt");
  struct Case {
    std::string pattern;
    int64_t count;
    uint64_t rssKB;
    double cpu;
  };
  const Case cases[] = {
      // Two sshd processes with one command line count once; the later line wins.
      {"sshd", 1, 10240, 0.7},
      {"  sshd\t", 1, 10240, 0.7},
      // An exact command line beats the same text read as an expression, which
      // would also match "-foreground".
      {"/usr/sbin/cron -f", 1, 2048, 0.0},
      {"cron", 2, 6144, 1.0},
      {"^/usr/sbin/cron -fo", 1, 4096, 1.0},
      {"WindowServer", 1, 198416, 12.3},  // comma as decimal point
      {"kestrin_agent", 1, 51200, 2.5},
      {"COMMAND", 0, 0, 0},  // the header is no process
      {"broken", 0, 0, 0},   // lines whose numbers do not parse
      {"short", 0, 0, 0},    // fewer than 11 fields
      {"[", 0, 0, 0},        // invalid expression selects nothing
      {"SSHD", 0, 0, 0},     // case-sensitive
      {"nothing-like-this", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto got = aggregateProcessStatsFromPSAuxOutput(c.pattern, ps);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->count, c.count);
    EXPECT_EQ(got->rssKB, c.rssKB);
    EXPECT_NEAR(got->cpu, c.cpu, 1e-9);
  }
}

TEST(PsAuxTest, BlankPatternIsAnError) {
  auto got = aggregateProcessStatsFromPSAuxOutput(" \t", fixture("ps_aux_macos.txt"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "empty process pattern");
}

TEST(PsAuxTest, FirstLineIsAlwaysTheHeader) {
  const std::string ps =
      "root 1 1.0 0.0 1 100 ?? Ss 0 0:00 /first\n"
      "\n"
      "root 2 2.0 0.0 1 200 ?? Ss 0 0:00 /second\n";
  auto first = aggregateProcessStatsFromPSAuxOutput("/first", ps);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->count, 0);
  auto second = aggregateProcessStatsFromPSAuxOutput("/second", ps);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->count, 1);
}

TEST(PsAuxTest, LineFields) {
  auto line = parseLinuxPSAuxLine("root 1 0,5 0.0 96360 18808 ? Ss 05:48 0:06 /sbin/launchd  -x   y");
  ASSERT_TRUE(line.has_value());
  EXPECT_DOUBLE_EQ(line->cpu, 0.5);
  EXPECT_EQ(line->rssKB, 18808u);
  EXPECT_EQ(line->command, "/sbin/launchd -x y");
  EXPECT_FALSE(parseLinuxPSAuxLine("root 1 0.5 0.0 96360 +18808 ? Ss 05:48 0:06 x").has_value());
  EXPECT_FALSE(parseLinuxPSAuxLine("root 1 0.5 0.0 96360 18808 ? Ss 05:48 0:06").has_value());
}

TEST(TopTest, IdleOfLastSample) {
  struct Case {
    std::string name;
    std::string output;
    double usage;
  };
  const Case cases[] = {
      {"two samples", fixture("top_macos.txt"), 5.15},
      {"comma decimals", fixture("top_macos_comma.txt"), 5.15},
      {"integer idle", "CPU usage: 10% user, 5% sys, 85% idle\n", 15},
      {"idle above 100 clamps", "CPU usage: 0.00% user, 0.00% sys, 100.50% idle\n", 0},
      {"later line without idle is ignored",
       "CPU usage: 1.00% user, 1.00% sys, 98.00% idle\nCPU usage: n/a\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseTopCPUUsage(c.output);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_NEAR(*got, c.usage, 1e-9);
  }
  EXPECT_EQ(kestrin::Sprintf("%.1f", *parseTopCPUUsage(fixture("top_macos_comma.txt"))), "5.2");
}

TEST(TopTest, NoIdleIsAnError) {
  for (std::string output : {"", "top: invalid option -- 'l'\n", "94.85% idle without the label\n",
                             "CPU usage: 3.10% user, 2.05% sys\n"}) {
    SCOPED_TRACE(output);
    auto got = parseTopCPUUsage(output);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "CPU idle not found in top output");
  }
}

TEST(TopTest, NormalizeCPULabel) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "cpu"}, {"  ", "cpu"}, {"all", "cpu"}, {"ALL", "cpu"}, {"cpu", "cpu"},
      {" cpu3 ", "cpu3"}, {"0", "cpu0"}, {"core1", "cpucore1"},
  };
  for (const auto& [label, want] : cases) EXPECT_EQ(normalizeCPULabel(label), want) << label;
}

TEST(DfTest, FindsMountPoint) {
  const std::string df = fixture("df_macos.txt");
  struct Case {
    std::string mount;
    uint64_t available, total;
  };
  const Case cases[] = {
      {"/", 253145564, 482797652},
      {"/System/Volumes/Data", 253145564, 482797652},
      {"/Volumes/My Disk", 1912461, 1953481},  // blank inside the mount point
      {"/Volumes/Empty", 0, 0},
      // A blank in the file system's name: the mount point comes after the capacity.
      {"/System/Volumes/Data/home", 0, 0},
      {"/net", 0, 0},
      {"/Volumes/Two  Blanks", 900, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mount);
    auto got = parseDFOutput(df, c.mount);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->mountPoint, c.mount);
    EXPECT_EQ(got->availableKB, c.available);
    EXPECT_EQ(got->totalKB, c.total);
  }
}

TEST(DfTest, Errors) {
  const std::string df = fixture("df_macos.txt");
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent", "mountpoint \"/nonexistent\" not found in df -P output"},
      {"/Volumes/My", "mountpoint \"/Volumes/My\" not found in df -P output"},
      {"Mounted on", "mountpoint \"Mounted on\" not found in df -P output"},  // header skipped
      {"/Volumes/Garbled", "strconv.ParseUint: parsing \"12x\": invalid syntax"},
  };
  for (const auto& [mount, message] : cases) {
    auto got = parseDFOutput(df, mount);
    ASSERT_FALSE(got.ok()) << mount;
    EXPECT_EQ(got.error().message(), message);
  }
}

TEST(VmStatTest, FreeKB) {
  struct Case {
    std::string name;
    std::string output;
    uint64_t freeKB;
  };
  const Case cases[] = {
      // 16384 * (1000 + 500 + 100) / 1024
      {"arm64 pages", fixture("vm_stat_arm64.txt"), 25600},
      {"x86 pages", fixture("vm_stat_x86.txt"), 4ull * (26243 + 1020153 + 13171)},
      {"default page size, free only", "Pages free:   10.\n", 40},
      {"no trailing dot", "Mach Virtual Memory Statistics: (page size of 8192 bytes)\nPages free: 3\n", 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseVMStatFreeKB(c.output);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.freeKB);
  }
}

TEST(VmStatTest, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"(page size of 0 bytes)\nPages free: 1.\n", "invalid vm_stat page size \"0\""},
      {"(page size of 99999999999999999999 bytes)\nPages free: 1.\n",
       "invalid vm_stat page size \"99999999999999999999\""},
      {"Mach Virtual Memory Statistics: (page size of 4096 bytes)\nPages active: 5.\n",
       "Pages free not found in vm_stat output"},
      {"Pages Free: 5.\n", "Pages free not found in vm_stat output"},
  };
  for (const auto& [output, message] : cases) {
    auto got = parseVMStatFreeKB(output);
    ASSERT_FALSE(got.ok()) << output;
    EXPECT_EQ(got.error().message(), message);
  }
}

TEST(SysctlTest, MemSize) {
  auto good = parseMemSizeBytes("17179869184\n");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 17179869184ull);
  auto bad = parseMemSizeBytes("sysctl: unknown oid 'hw.memsize'\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "parse hw.memsize: strconv.ParseUint: parsing \"sysctl: unknown oid 'hw.memsize'\": invalid syntax");
}

TEST(ProcFallbackTest, ParsesProcText) {
  auto times = parseProcStatCPU(fixture("proc_stat.txt"));
  ASSERT_TRUE(times.ok()) << times.error().message();
  EXPECT_EQ(times->idle, 22625563u + 6290u);
  EXPECT_EQ(times->total, 2255u + 34 + 2290 + 22625563 + 6290 + 127 + 456);
  EXPECT_DOUBLE_EQ(cpuUsageBetween(cpuTimes{100, 1000}, cpuTimes{175, 1100}), 25.0);
  EXPECT_DOUBLE_EQ(cpuUsageBetween(cpuTimes{100, 1000}, cpuTimes{100, 1000}), 0.0);
  EXPECT_FALSE(parseProcStatCPU("cpu0 1 2 3 4\n").ok());

  auto mem = parseProcMeminfo(fixture("proc_meminfo.txt"));
  ASSERT_TRUE(mem.ok()) << mem.error().message();
  EXPECT_EQ(mem->freeKB, 44623180u);
  EXPECT_EQ(mem->totalKB, 49361400u);
  auto old_kernel = parseProcMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 30 kB\n");
  ASSERT_TRUE(old_kernel.ok());
  EXPECT_EQ(old_kernel->freeKB, 150u);
  EXPECT_FALSE(parseProcMeminfo("MemFree: 100 kB\n").ok());
}

}  // namespace
}  // namespace kestrin::agent::probes
