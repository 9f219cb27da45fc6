#include "agent/module/module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "agent/module/module_test_util.h"
#include "common/testing/fifo_trap.h"
#include "common/format.h"
#include "common/strings.h"

namespace kestrin::agent::module {
namespace {

using std::chrono::seconds;
using probes::testing::fixturePath;
using testing::shellQuote;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Clock = std::chrono::system_clock;

// Module names that tell which test (and which case) a message is about.
std::string uniqueName(const std::string& suffix = "") {
  static std::atomic<int> serial{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name() + "#" + std::to_string(serial++) + suffix;
}

config::ModuleConfig commandModule(const std::string& exec) {
  config::ModuleConfig mod;
  mod.Name = uniqueName();
  mod.Exec = exec;
  mod.GlobalIntervalSec = 300;
  return mod;
}

Clock::time_point at(int64_t unix_seconds) { return Clock::time_point(seconds(unix_seconds)); }

constexpr int64_t kT0 = 1766131200;  // a fixed cycle time; cycles step by 300 s

// One character per cycle: 'X' executed, 'E' failed, '.' not executed.
// The agent's run state lives in the context's store: one context stands for one
// run of the agent.
std::string runCycles(const Context& ctx, const config::ModuleConfig& mod, int cycles, int64_t start = kT0) {
  std::string trace;
  for (int i = 0; i < cycles; ++i) {
    Execution ex = Execute(ctx, mod, i + 1, at(start + 300 * i));
    trace += !ex.ok() ? 'E' : (ex.result.Executed ? 'X' : '.');
  }
  return trace;
}

bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A killed process whose parent died waits as a zombie until it is reaped.
  std::string stat = kestrin::testing::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(ScheduleTest, RunPeriods) {
  struct Case {
    std::string name;
    std::string exec;
    int64_t interval;
    int64_t intensive_cycles;
    std::string trace;
  };
  const Case cases[] = {
      {"interval 1 runs every cycle", "echo 1", 1, 0, "XXXX"},
      {"interval 4: first cycle, then every fourth", "echo 1", 4, 0, "X...X...X"},
      {"interval 0 runs once per process", "echo 1", 0, 0, "X...."},
      {"intensive cycles beat the interval", "echo 1", 4, 2, "X.X.X"},
      {"a failed run waits a full period", "echo 1; exit 1", 3, 0, "E..E..E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::ModuleConfig mod = commandModule(c.exec);
    mod.Interval = c.interval;
    mod.IntensiveIntervalCycles = c.intensive_cycles;
    EXPECT_EQ(runCycles(Context(), mod, static_cast<int>(c.trace.size())), c.trace);
  }
}

TEST(ScheduleTest, CounterLifeOfPeriodThree) {
  config::ModuleConfig mod = commandModule("echo 1");
  mod.Interval = 3;
  const std::string key = moduleStateKey(mod);
  Context ctx;
  std::vector<int64_t> counters;
  for (int i = 0; i < 4; ++i) {
    (void)Execute(ctx, mod, i, at(kT0 + 300 * i));
    counters.push_back(loadOrInitModuleState(ctx.State().modules, key, at(kT0), mod).Counter);
  }
  EXPECT_THAT(counters, ElementsAre(0, 1, 2, 0));
}

TEST(TimestampFileTest, ReadAndWrite) {
  kestrin::testing::TempDir dir;
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"1766131200", 1766131200}, {" 1766131200\n", 1766131200}, {"-5", -5},
      {"", std::nullopt},         {"12abc", std::nullopt},        {"0x10", std::nullopt},
  };
  for (const auto& [content, want] : cases) {
    EXPECT_EQ(readModuleTimestamp(dir.WriteFile("ts.ref", content)), want) << content;
  }
  EXPECT_EQ(readModuleTimestamp(dir.Path("missing.ref")), std::nullopt);

  const std::string path = dir.Path("conf/ref/abc.ref");
  ASSERT_TRUE(saveModuleTimestamp(path, 1766131200).ok());
  EXPECT_EQ(kestrin::testing::ReadFileOrEmpty(path), "1766131200");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(TimestampFileTest, AbsoluteIntervals) {
  struct Case {
    std::string name;
    int64_t interval;                // in cycles of 300 s
    std::optional<std::string> file;  // content before the first cycle
    std::string trace;
  };
  const Case cases[] = {
      {"once without file runs first", 0, std::nullopt, "X..."},
      {"once with file never runs", 0, std::to_string(kT0 - 86400), "...."},
      // 1 h = 12 cycles; 30 minutes ago counts 6, so the sixth cycle runs.
      {"hourly, last run 30 min ago", 12, std::to_string(kT0 - 1800), ".....X"},
      {"hourly, last run long ago", 12, std::to_string(kT0 - 86400), "X..."},
      {"garbled file counts as no run", 12, "yesterday", "X..."},
      {"file in the future waits a full period", 3, std::to_string(kT0 + 86400), "..X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrin::testing::TempDir dir;
    config::ModuleConfig mod = commandModule("echo 1");
    mod.Interval = c.interval;
    mod.AbsoluteOnce = c.interval == 0;
    mod.TimestampFile = dir.Path("ref/m.ref");
    if (c.file) dir.WriteFile("ref/m.ref", *c.file);
    const std::string trace = runCycles(Context(), mod, static_cast<int>(c.trace.size()));
    EXPECT_EQ(trace, c.trace);
    size_t last_run = trace.rfind('X');
    std::string want_file = last_run == std::string::npos ? c.file.value_or("")
                                                          : std::to_string(kT0 + 300 * static_cast<int64_t>(last_run));
    EXPECT_EQ(kestrin::testing::ReadFileOrEmpty(mod.TimestampFile), want_file);
  }
}

// A dry run obeys the timestamp file but never writes it, nor its directory.
TEST(TimestampFileTest, DryRunReadsButNeverWrites) {
  const Context dry = WithoutStateFiles(Context());
  kestrin::testing::TempDir dir;
  config::ModuleConfig once = commandModule("echo 1");
  once.Interval = 0;
  once.TimestampFile = dir.Path("ref/once.ref");
  EXPECT_EQ(runCycles(dry, once, 2), "X.");
  struct stat st {};
  EXPECT_NE(::stat(dir.Path("ref").c_str(), &st), 0) << "ref/ was created";

  dir.WriteFile("ref/once.ref", std::to_string(kT0 - 60));
  EXPECT_EQ(runCycles(WithoutStateFiles(Context()), once, 2), "..");
  config::ModuleConfig hourly = once;
  hourly.Interval = 12;
  hourly.TimestampFile = dir.WriteFile("ref/hourly.ref", std::to_string(kT0 - 86400));
  EXPECT_EQ(runCycles(WithoutStateFiles(Context()), hourly, 1), "X");
  EXPECT_EQ(kestrin::testing::ReadFileOrEmpty(hourly.TimestampFile), std::to_string(kT0 - 86400));
}

TEST(TimestampFileTest, OnceSurvivesRestart) {
  kestrin::testing::TempDir dir;
  config::ModuleConfig first = commandModule("echo 1");
  first.Interval = 0;
  first.TimestampFile = dir.Path("ref/once.ref");
  EXPECT_EQ(runCycles(Context(), first, 3), "X..");
  // A restarted agent starts with an empty state table: a new context.
  EXPECT_EQ(runCycles(Context(), first, 3, kT0 + 86400), "...");
}

// What an intruder or a careless administrator may leave at a timestamp file: each
// would say the module ran a minute ago if it were read (the FIFO once it is released).
TEST(TimestampFileTest, LinksFifosAndHugeFilesCountAsNoEarlierRunWithAWarning) {
  const std::string recent = std::to_string(kT0 - 60);
  const std::string kinds[] = {"link to a timestamp", "fifo", "huge file"};
  for (const std::string& kind : kinds) {
    SCOPED_TRACE(kind);
    kestrin::testing::TempDir dir;
    config::ModuleConfig mod = commandModule("echo 1");
    mod.Interval = 12;
    mod.TimestampFile = dir.Path("ref/m.ref");
    ::mkdir(dir.Path("ref").c_str(), 0755);
    std::optional<kestrin::testing::FifoTrap> trap;
    if (kind == "link to a timestamp") {
      ASSERT_EQ(::symlink(dir.WriteFile("elsewhere.ref", recent).c_str(), mod.TimestampFile.c_str()), 0);
    } else if (kind == "fifo") {
      trap.emplace(mod.TimestampFile, kestrin::testing::FifoTrap::Victim::kReader, recent);
    } else {
      dir.WriteFile("ref/m.ref", recent + std::string(1 << 20, ' '));
    }
    Execution ex = Execute(Context(), mod, 1, at(kT0));
    EXPECT_TRUE(ex.result.Executed);
    EXPECT_THAT(ex.result.Warnings,
                ElementsAre(AllOf(StartsWith(kestrin::Sprintf("module %q timestamp file not used", mod.Name)),
                                  HasSubstr(mod.TimestampFile))));
    if (trap) {
      EXPECT_FALSE(trap->sprung()) << "the read waited on the FIFO";
    }
  }
}

TEST(PluginModuleTest, ControlByteIsCopiedAsPrintedWithAWarning) {
  config::ModuleConfig mod = commandModule("");
  mod.Plugin = "printf '<x>a\\001b</x>'";
  Execution ex = Execute(Context(), mod, 1, at(kT0));
  ASSERT_TRUE(ex.result.Executed);
  EXPECT_EQ(ex.result.RawXML, "<x>a\001b</x>");
  EXPECT_THAT(ex.result.Warnings,
              ElementsAre(kestrin::Sprintf("module %q plugin output holds the control byte 0x01 at offset 4, "
                                           "which XML forbids; it is copied as printed, so the data file "
                                           "will not be well-formed",
                                           mod.Name)));
}

TEST(CommandModuleTest, FirstLineAndErrors) {
  struct Case {
    std::string name;
    std::string exec;
    bool executed;
    std::string data;
    std::string error_prefix;  // empty: no error
  };
  const Case cases[] = {
      {"first line trimmed", "printf '  42 \\t\\nsecond\\n'", true, "42", ""},
      {"carriage return dropped", "printf '7\\r\\nx'", true, "7", ""},
      {"last line without line feed", "printf 8", true, "8", ""},
      {"standard error ignored", "echo noise >&2; echo 4", true, "4", ""},
      {"much output after the first line is drained", "echo 3; head -c 3000000 /dev/zero", true, "3", ""},
      {"blank first line", "printf '\\n5\\n'", false, "", ""},
      {"no output", "true", false, "", ""},
      {"value then exit 1", "echo 5; exit 1", false, "", "module \"NAME\" wait: exit status 1"},
      {"first line over 64 KiB", "head -c 70000 /dev/zero | tr '\\0' a; echo; echo 1", false, "",
       "module \"NAME\" read output: "},
      {"a 64 KiB line with its line feed fits", "head -c 65535 /dev/zero | tr '\\0' b; echo", true,
       std::string(65535, 'b'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::ModuleConfig mod = commandModule(c.exec);
    mod.Conditions = {"=~ . echo matched"};
    Execution ex = Execute(Context(), mod, 1, at(kT0));
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(ex.ok()) << ex.status.error().message();
    } else {
      ASSERT_FALSE(ex.ok());
      EXPECT_THAT(ex.status.error().message(),
                  StartsWith(kestrin::ReplaceAll(c.error_prefix, "NAME", mod.Name)));
    }
    EXPECT_EQ(ex.result.Executed, c.executed);
    EXPECT_EQ(ex.result.Data, c.data);
    EXPECT_FALSE(ex.result.RawPluginOutput);
    // Conditions see only a value that is reported.
    EXPECT_EQ(ex.result.PostActions.size(), c.executed ? 1u : 0u);
  }
}

TEST(PluginModuleTest, WholeOutputUnchanged) {
  struct Case {
    std::string name;
    std::string plugin;
    bool executed;
    std::string raw;
    std::string error;
  };
  const Case cases[] = {
      {"document kept as printed", "printf '  <extended_data>\\n\\t<x/>\\n</extended_data>\\n\\n'", true,
       "  <extended_data>\n\t<x/>\n</extended_data>\n\n", ""},
      {"only white space", "printf ' \\n\\t\\n'", false, "", ""},
      {"failure", "echo '<x/>'; exit 2", false, "", "module \"NAME\" wait: exit status 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::ModuleConfig mod;
    mod.Name = uniqueName();
    mod.Plugin = c.plugin;
    Execution ex = Execute(Context(), mod, 1, at(kT0));
    if (c.error.empty()) {
      ASSERT_TRUE(ex.ok()) << ex.status.error().message();
    } else {
      ASSERT_FALSE(ex.ok());
      EXPECT_EQ(ex.status.error().message(), kestrin::ReplaceAll(c.error, "NAME", mod.Name));
    }
    EXPECT_EQ(ex.result.Executed, c.executed);
    EXPECT_EQ(ex.result.RawPluginOutput, c.executed);
    EXPECT_EQ(ex.result.RawXML, c.raw);
    EXPECT_EQ(ex.result.Data, "");
  }
}

// The time-out kills the module's whole process group: a grandchild that
// sleeps must not outlive the limit.
TEST(TimeoutTest, KillsGrandchildren) {
  for (bool plugin : {false, true}) {
    SCOPED_TRACE(plugin ? "plugin" : "command");
    kestrin::testing::TempDir dir;
    const std::string pid_file = dir.Path("grandchild.pid");
    const std::string command =
        "sh -c 'echo $$ > " + pid_file + ".tmp; mv " + pid_file + ".tmp " + pid_file + "; exec sleep 60' & wait";
    config::ModuleConfig mod;
    mod.Name = uniqueName();
    (plugin ? mod.Plugin : mod.Exec) = command;
    mod.TimeoutSec = 1;
    Execution ex = Execute(Context(), mod, 1, at(kT0));
    ASSERT_FALSE(ex.ok());
    EXPECT_THAT(ex.status.error().message(), StartsWith("module \"" + mod.Name + "\" wait: "));
    EXPECT_TRUE(ex.status.error().Is(kestrin::ErrorKind::kTimeout)) << ex.status.error().message();
    EXPECT_FALSE(ex.result.Executed);

    auto pid = kestrin::ParseInt(kestrin::TrimSpace(kestrin::testing::ReadFileOrEmpty(pid_file)));
    ASSERT_TRUE(pid.ok()) << "grandchild never started";
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (!processGone(static_cast<pid_t>(*pid)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(processGone(static_cast<pid_t>(*pid))) << "grandchild " << *pid << " outlived the time-out";
  }
}

TEST(EnvironmentTest, PluginDirectoryIsSearched) {
  kestrin::testing::TempDir conf;
  conf.WriteFile("plugins/kestrin_probe_answer", "#!/bin/sh\necho 9\n", 0755);
  config::ModuleConfig mod = commandModule("kestrin_probe_answer");
  mod.ConfDir = conf.path();
  Execution ex = Execute(Context(), mod, 1, at(kT0));
  ASSERT_TRUE(ex.ok()) << ex.status.error().message();
  EXPECT_EQ(ex.result.Data, "9");
}

TEST(EnvironmentTest, ModuleSaveReachesLaterCommands) {
  const std::string var = "KESTRIN_SAVE_TEST_VALUE";
  config::ModuleConfig saver = commandModule("echo 42");
  saver.Save = var;
  ASSERT_TRUE(Execute(Context(), saver, 1, at(kT0)).result.Executed);
  ASSERT_NE(std::getenv(var.c_str()), nullptr);
  EXPECT_STREQ(std::getenv(var.c_str()), "42");

  Execution reader = Execute(Context(), commandModule("echo \"saw $" + var + "\""), 1, at(kT0));
  EXPECT_EQ(reader.result.Data, "saw 42");
}

TEST(StateKeyTest, Precedence) {
  struct Case {
    std::string name, exec, plugin, builtin, arg, key;
  };
  const Case cases[] = {
      {"cpu", "echo 1", "p", "proc", "x", "cpu"},
      {" ", "echo 1", "p", "proc", "x", "exec:echo 1"},
      {"", " ", "hwscout", "", "", "plugin:hwscout"},
      {"", "", "", "freedisk", "/", "builtin:freedisk:/"},
      {"", "", "", "", "", "builtin::"},
  };
  for (const Case& c : cases) {
    config::ModuleConfig mod;
    mod.Name = c.name;
    mod.Exec = c.exec;
    mod.Plugin = c.plugin;
    mod.Builtin = c.builtin;
    mod.BuiltinArg = c.arg;
    EXPECT_EQ(moduleStateKey(mod), c.key);
  }
}

TEST(ResultTest, CopiesDefinitionFields) {
  config::ModuleConfig mod = commandModule("echo 1");
  mod.Description = "d";
  mod.Type = "generic_data_string";
  mod.ModuleCustomID = "cid";
  mod.CronSpec = "* * * * *";
  mod.Unit = "MB";
  mod.DynamicTwoTailed = "1";
  mod.Interval = 1;
  Context ctx;
  Execution ex = Execute(ctx, mod, 1, at(kT0));
  ASSERT_TRUE(ex.result.Executed);
  // The result refers to the definition it ran from.
  const config::ModuleConfig& ran = ex.result.module();
  EXPECT_EQ(ran.Name, mod.Name);
  EXPECT_EQ(ran.Description, "d");
  EXPECT_EQ(ran.Type, "generic_data_string");
  EXPECT_EQ(ran.ModuleCustomID, "cid");
  EXPECT_EQ(ran.CronSpec, "* * * * *");
  EXPECT_EQ(ran.Unit, "MB");
  EXPECT_EQ(ran.DynamicTwoTailed, "1");
  EXPECT_EQ(ran.Interval, 1);
  EXPECT_EQ(ex.result.Timestamp, at(kT0));

  // A module that is not due still carries its cycle time.
  mod.Interval = 5;
  mod.Name = uniqueName();
  (void)Execute(ctx, mod, 1, at(kT0));
  Execution idle = Execute(ctx, mod, 2, at(kT0 + 300));
  EXPECT_FALSE(idle.result.Executed);
  EXPECT_EQ(idle.result.Timestamp, at(kT0 + 300));
}

TEST(DebugLogTest, FollowsTheDebugSetting) {
  struct Case {
    std::string name;
    bool enabled;
    bool plugin;
    int64_t timeout;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"command", true, false, 0, {"Executing module NAME (echo 1)"}},
      {"command with time-out", true, false, 5, {"Executing module NAME (echo 1) with timeout: 5s"}},
      {"plugin", true, true, 0, {"Executing plugin: echo 1"}},
      {"plugin with time-out", true, true, 7, {"Executing plugin: (echo 1) with timeout: 7s"}},
      {"debug off", false, false, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    Context ctx = WithDebugLogger(Context(), c.enabled, [&](std::string_view line) { lines.emplace_back(line); });
    config::ModuleConfig mod = commandModule("echo 1");
    if (c.plugin) std::swap(mod.Exec, mod.Plugin);
    mod.TimeoutSec = c.timeout;
    ASSERT_TRUE(Execute(ctx, mod, 1, at(kT0)).result.Executed);
    std::vector<std::string> want;
    for (const auto& line : c.lines) want.push_back(kestrin::ReplaceAll(line, "NAME", mod.Name));
    EXPECT_EQ(lines, want);
  }
}

TEST(ExecuteCronTest, HoldsBackWithoutResettingTheCounter) {
  config::ModuleConfig mod = commandModule("echo 1");
  mod.CronSpec = "0 0 31 2 *";  // never
  Context ctx;
  EXPECT_EQ(runCycles(ctx, mod, 3), "...");
  EXPECT_EQ(loadOrInitModuleState(ctx.State().modules, moduleStateKey(mod), at(kT0), mod).Counter, 4);
}

TEST(ExecuteCronTest, InvalidSpecificationWarnsAndRuns) {
  config::ModuleConfig mod = commandModule("echo 1");
  mod.CronSpec = "*/5 * * * *";
  Context ctx;
  for (int cycle = 0; cycle < 2; ++cycle) {
    Execution ex = Execute(ctx, mod, cycle, at(kT0 + 300 * cycle));
    ASSERT_TRUE(ex.ok());
    EXPECT_TRUE(ex.result.Executed);
    EXPECT_THAT(ex.result.Warnings,
                ElementsAre("module \"" + mod.Name +
                            "\" invalid module_crontab \"*/5 * * * *\": invalid minute value \"*/5\" "
                            "(fallback: always runnable)"));
  }
}

TEST(ExecutePreconditionTest, GateTheRunAndAreRetried) {
  kestrin::testing::TempDir dir;
  const std::string flag = dir.Path("flag");
  config::ModuleConfig mod = commandModule("echo 1");
  mod.Interval = 3;
  mod.Preconds = {"= 1 test -f " + flag + " && echo 1 || echo 0"};
  Context ctx;
  EXPECT_EQ(runCycles(ctx, mod, 2), "..");
  dir.WriteFile("flag", "");
  // Held back, the counter kept growing, so the very next cycle runs.
  EXPECT_EQ(runCycles(ctx, mod, 4, kT0 + 600), "X..X");

  config::ModuleConfig failing = commandModule("echo 1");
  failing.Preconds = {"= 1 exit 3"};
  Execution ex = Execute(Context(), failing, 1, at(kT0));
  ASSERT_TRUE(ex.ok());
  EXPECT_FALSE(ex.result.Executed);
  EXPECT_THAT(ex.result.Warnings, ElementsAre("module \"" + failing.Name +
                                              "\" precondition command failed (\"exit 3\"): exit status 3"));
}

TEST(ExecuteConditionTest, MatchedCommandsBecomePostActions) {
  config::ModuleConfig mod = commandModule("echo 95");
  mod.Conditions = {"> 90 echo  high", "< 10 echo low", "(100,90) echo band", "bogus"};
  Execution ex = Execute(Context(), mod, 1, at(kT0));
  ASSERT_TRUE(ex.result.Executed);
  EXPECT_THAT(ex.result.PostActions, ElementsAre("echo high", "echo band"));
  ASSERT_EQ(ex.result.Warnings.size(), 1u);
  EXPECT_THAT(ex.result.Warnings[0], StartsWith("module \"" + mod.Name + "\" invalid module_condition \"bogus\""));
}

// An intensive module reports when its intensive state flips, and otherwise
// once per normal interval (here 300 s).
TEST(ExecuteIntensiveTest, ReportsOnFlipAndOncePerInterval) {
  kestrin::testing::TempDir dir;
  const std::string value = dir.WriteFile("value", "80");
  config::ModuleConfig mod = commandModule("cat " + value);
  mod.IntensiveConditions = {"> 50"};
  mod.GlobalIntervalSec = 300;
  mod.Interval = 1;
  struct Step {
    int64_t offset;
    std::string value;
    bool reported;
  };
  const Step steps[] = {
      {0, "80", true},     // first evaluation: outside any interval
      {60, "80", false},   // unchanged within the interval
      {120, "10", true},   // flipped
      {180, "10", false},  // unchanged
      {300, "10", true},   // the normal interval has passed since the first report
      {360, "10", false},
      {420, "90", true},  // flipped again
  };
  Context ctx;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.offset);
    dir.WriteFile("value", s.value);
    Execution ex = Execute(ctx, mod, 1, at(kT0 + s.offset));
    ASSERT_TRUE(ex.ok());
    EXPECT_EQ(ex.result.Executed, s.reported);
    if (s.reported) {
      EXPECT_EQ(ex.result.Data, s.value);
    }
  }
}

TEST(BuiltinDispatchTest, BuiltinAndLogModules) {
  kestrin::testing::FakeTools tools;
  tools.Add("ps", "cat " + shellQuote(fixturePath("ps_aux_macos.txt")));
  config::ModuleConfig proc;
  proc.Name = uniqueName();
  proc.Builtin = "proc";
  proc.BuiltinArg = "sshd";
  Execution ex = Execute(Context(), proc, 1, at(kT0));
  ASSERT_TRUE(ex.ok()) << ex.status.error().message();
  EXPECT_EQ(ex.result.Data, "1");

  // A log module goes to the log scan, and conditions do not apply to it.
  kestrin::testing::TempDir dir;
  config::ModuleConfig log;
  log.Name = uniqueName();
  log.Builtin = "logger";
  log.LogFile = dir.Path("missing.log");
  log.Temporal = dir.path();
  log.Type = "generic_data";
  log.Conditions = {"=~ . echo matched"};
  Execution scanned = Execute(Context(), log, 1, at(kT0));
  ASSERT_TRUE(scanned.ok()) << scanned.status.error().message();
  EXPECT_TRUE(scanned.result.Executed);
  EXPECT_EQ(scanned.result.Data, "0");
  EXPECT_THAT(scanned.result.PostActions, IsEmpty());
}

// Many workers on shared and own keys, with module_save changing the
// environment while other commands start.
TEST(ConcurrencyTest, ParallelExecute) {
  const std::string shared = uniqueName("-shared");
  std::atomic<int> failures{0};
  std::atomic<int> executed{0};
  const Context ctx;  // one agent: one store shared by every worker
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 8; ++i) {
        config::ModuleConfig mod = commandModule("echo " + std::to_string(w));
        if (i % 2 == 0) mod.Name = shared;
        mod.Save = "KESTRIN_PARALLEL_SAVE";
        mod.Conditions = {"> -1 true"};
        Execution ex = Execute(ctx, mod, i, at(kT0 + 300 * i));
        if (!ex.ok()) failures++;
        if (ex.result.Executed) executed++;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(executed.load(), 6 * 8);  // interval 1: every call is due
}

}  // namespace
}  // namespace kestrin::agent::module
