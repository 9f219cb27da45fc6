#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "agent/config/config.h"
#include "agent/config/config_test_util.h"
#include "common/digest.h"

namespace kestrin::agent::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ConfigFixture;

TEST(ConfigModuleBlocks, EveryDirectiveSetsItsField) {
  ConfigFixture f;
  auto cfg = f.ParseText(
      "interval 60\n"
      "temporal /spool\n"
      "module_begin\n"
      "MODULE_NAME  CPU   Load\n"
      "module_description Load of the box\n"
      "module_type generic_data_string\n"
      "module_type\n"
      "module_exec uptime | awk '{print $1}'\n"
      "module_crontab * * * * *\n"
      "module_precondition test -f /etc/hosts\n"
      "module_precondition\n"
      "module_condition > 10 echo hi\n"
      "module_intensive_condition = 1\n"
      "module_interval 3\n"
      "module_timeout 7\n"
      "module_timeout 0\n"
      "module_timeout abc\n"
      "module_min 1\nmodule_max 2\n"
      "module_min_warning 3\nmodule_max_warning 4\n"
      "module_min_critical 5\nmodule_max_critical 6\n"
      "module_unit %\nmodule_group System\nmodule_custom_id cid\n"
      "module_warning_instructions w i\nmodule_critical_instructions c i\nmodule_unknown_instructions u i\n"
      "module_tags t1,t2\nmodule_postprocess *1.5\nmodule_disabled 2\nmodule_disabled x\n"
      "module_save LOAD\nmodule_min_ff_event 1\nmodule_str_warning sw\nmodule_str_critical sc\n"
      "module_critical_inverse 1\nmodule_warning_inverse 0\nmodule_quiet 1\nmodule_ff_interval 9\n"
      "module_alert_template tpl\nmodule_min_ff_event_normal 11\nmodule_min_ff_event_warning 12\n"
      "module_min_ff_event_critical 13\nmodule_ff_timeout 14\nmodule_each_ff 1\nmodule_ff_type 1\n"
      "module_dynamic_interval 15\nmodule_dynamic_min 16\nmodule_dynamic_max 17\nmodule_dynamic_two_tailed 1\n"
      "module_pattern ERROR\nmodule_pattern_exclude debug\nmodule_pattern_exclude\n"
      "module_log_charset latin1\nmodule_log_charset_fallback cp1252\nmodule_source_type log\n"
      "interval 5\n"
      "module_end\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  ASSERT_EQ(cfg->Modules.size(), 1u);
  const ModuleConfig& m = cfg->Modules[0];
  EXPECT_EQ(m.Name, "CPU Load");
  EXPECT_EQ(m.ConfDir, f.dir.path());
  EXPECT_EQ(m.Description, "Load of the box");
  EXPECT_EQ(m.Type, "generic_data_string");
  EXPECT_EQ(m.Exec, "uptime | awk '{print $1}'");
  EXPECT_EQ(m.CronSpec, "* * * * *");
  EXPECT_THAT(m.Preconds, ElementsAre("test -f /etc/hosts"));
  EXPECT_THAT(m.Conditions, ElementsAre("> 10 echo hi"));
  EXPECT_THAT(m.IntensiveConditions, ElementsAre("= 1"));
  EXPECT_EQ(m.Interval, 3);
  EXPECT_EQ(m.IntensiveIntervalCycles, 3);  // counted in loop cycles: has an intensive condition
  EXPECT_EQ(m.GlobalIntervalSec, 60);  // "interval 5" inside the block is not a global key
  EXPECT_EQ(cfg->Interval, 60);
  EXPECT_EQ(m.TimeoutSec, 7);
  EXPECT_EQ(m.Min, "1");
  EXPECT_EQ(m.Max, "2");
  EXPECT_EQ(m.MinWarning, "3");
  EXPECT_EQ(m.MaxWarning, "4");
  EXPECT_EQ(m.MinCritical, "5");
  EXPECT_EQ(m.MaxCritical, "6");
  EXPECT_EQ(m.Unit, "%");
  EXPECT_EQ(m.ModuleGroup, "System");
  EXPECT_EQ(m.ModuleCustomID, "cid");
  EXPECT_EQ(m.WarningInstructions, "w i");
  EXPECT_EQ(m.CriticalInstructions, "c i");
  EXPECT_EQ(m.UnknownInstructions, "u i");
  EXPECT_EQ(m.Tags, "t1,t2");
  EXPECT_EQ(m.PostProcess, "*1.5");
  EXPECT_EQ(m.Disabled, 2);
  EXPECT_EQ(m.Save, "LOAD");
  EXPECT_EQ(m.MinFFEvent, "1");
  EXPECT_EQ(m.StrWarning, "sw");
  EXPECT_EQ(m.StrCritical, "sc");
  EXPECT_EQ(m.CriticalInverse, "1");
  EXPECT_EQ(m.WarningInverse, "0");
  EXPECT_EQ(m.Quiet, "1");
  EXPECT_EQ(m.FFInterval, "9");
  EXPECT_EQ(m.AlertTemplate, "tpl");
  EXPECT_EQ(m.MinFFNormal, "11");
  EXPECT_EQ(m.MinFFWarning, "12");
  EXPECT_EQ(m.MinFFCritical, "13");
  EXPECT_EQ(m.FFTimeout, "14");
  EXPECT_EQ(m.EachFF, "1");
  EXPECT_EQ(m.FFType, "1");
  EXPECT_EQ(m.DynamicInterval, "15");
  EXPECT_EQ(m.DynamicMin, "16");
  EXPECT_EQ(m.DynamicMax, "17");
  EXPECT_EQ(m.DynamicTwoTailed, "1");
  EXPECT_EQ(m.LogFilter, "ERROR");
  EXPECT_THAT(m.LogExcludeFilters, ElementsAre("debug", ""));
  EXPECT_EQ(m.LogCharset, "latin1");
  EXPECT_EQ(m.LogCharsetFallback, "cp1252");
  EXPECT_EQ(m.SourceType, "log");
  EXPECT_EQ(m.Temporal, "/spool");
  EXPECT_EQ(m.Builtin, "");
  EXPECT_EQ(m.TimestampFile, "");
  EXPECT_THAT(f.Messages(), IsEmpty());
}

TEST(ConfigModuleBlocks, BuiltinDirectives) {
  struct Case {
    std::string lines;
    std::string builtin;
    std::string arg;
  };
  const std::vector<Case> cases = {
      {"module_proc sshd", "proc", "sshd"},
      {"module_service  launchd", "proc", "launchd"},
      {"module_cpuproc Safari", "cpuproc", "Safari"},
      {"module_memproc mds", "memproc", "mds"},
      {"module_cpuusage 2", "cpuusage", "2"},
      {"module_cpuusage", "cpuusage", ""},
      {"module_freedisk", "freedisk", "/"},
      {"module_freepercentdisk /Volumes/Data", "freepercentdisk", "/Volumes/Data"},
      {"module_occupiedpercentdisk", "occupiedpercentdisk", "/"},
      {"module_freememory whatever", "freememory", ""},
      {"module_freepercentmemory", "freepercentmemory", ""},
      {"module_regexp /var/log/system.log", "logger", ""},
      // The last built-in directive wins, and the argument follows it.
      {"module_proc sshd\nmodule_freedisk /data", "freedisk", "/data"},
      {"module_cpuusage 3\nmodule_proc cron", "proc", "cron"},
  };
  for (const Case& c : cases) {
    ConfigFixture f;
    auto cfg = f.ParseText("module_begin\nmodule_name b\n" + c.lines + "\nmodule_end\n");
    ASSERT_TRUE(cfg.ok());
    ASSERT_EQ(cfg->Modules.size(), 1u) << c.lines;
    EXPECT_EQ(cfg->Modules[0].Builtin, c.builtin) << c.lines;
    EXPECT_EQ(cfg->Modules[0].BuiltinArg, c.arg) << c.lines;
    // The typed form: the probe's table entry (none for the log module).
    EXPECT_EQ(cfg->Modules[0].Probe(), probes::findProbeByName(c.builtin)) << c.lines;
  }
  ConfigFixture f;
  auto cfg = f.ParseText("module_begin\nmodule_name l\nmodule_regexp /var/log/x.log\nmodule_end\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Modules.at(0).LogFile, "/var/log/x.log");
}

// One block per case; `check` sees the parsed record.
struct BlockCase {
  const char* name;
  std::string text;
  std::vector<std::string> warnings;
  std::function<void(const Config&)> check;
};

void runBlockCases(const std::vector<BlockCase>& cases) {
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigFixture f;
    auto cfg = f.ParseText(c.text);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(f.Messages(), c.warnings);
    if (c.check) c.check(*cfg);
  }
}

size_t moduleCount(const Config& c) { return c.Modules.size(); }

TEST(ConfigModuleBlocks, CompletionRulesAndDropWarnings) {
  runBlockCases({
      {"plugin only",
       "module_begin\nmodule_plugin  /opt/p/inv  -x\nmodule_end\n",
       {},
       [](const Config& c) {
         ASSERT_EQ(moduleCount(c), 1u);
         EXPECT_EQ(c.Modules[0].Name, "plugin:/opt/p/inv -x");
         EXPECT_EQ(c.Modules[0].Plugin, "/opt/p/inv -x");
       }},
      {"missing command",
       "\nmodule_begin\nmodule_name lonely\nmodule_end\n",
       {"warning: dropping module \"lonely\" at line 4: missing module_exec or built-in directive"},
       [](const Config& c) { EXPECT_EQ(moduleCount(c), 0u); }},
      {"no name",
       "module_begin\nmodule_exec date\nmodule_end\n",
       {"warning: line 3: module without module_name, dropping"},
       [](const Config& c) { EXPECT_EQ(moduleCount(c), 0u); }},
      {"invalid module_interval",
       "module_begin\nmodule_name m\nmodule_exec date\nmodule_interval -1\nmodule_end\n",
       {"warning: dropping module \"m\": line 4: invalid module_interval \"-1\": must be >= 0"},
       [](const Config& c) { EXPECT_EQ(moduleCount(c), 0u); }},
      {"last of several errors is reported",
       "module_begin\nmodule_name m\nmodule_exec date\nmodule_interval x\nmodule_absoluteinterval 0s\n"
       "module_interval 4\nmodule_end\n",
       {"warning: dropping module \"m\": line 5: invalid module_absoluteinterval \"0s\": must be >= 1"},
       [](const Config& c) { EXPECT_EQ(moduleCount(c), 0u); }},
      {"nested begin replaces",
       "module_begin\nmodule_name first\nmodule_exec a\nmodule_begin\nmodule_name second\nmodule_exec b\n"
       "module_end\n",
       {"warning: line 4: nested module_begin while module \"first\" is still open, replacing it"},
       [](const Config& c) {
         ASSERT_EQ(moduleCount(c), 1u);
         EXPECT_EQ(c.Modules[0].Name, "second");
       }},
      {"drop reason cleared by the next begin",
       "module_begin\nmodule_name bad\nmodule_interval z\nmodule_begin\nmodule_name good\nmodule_exec b\n"
       "module_end\n",
       {"warning: line 4: nested module_begin while module \"bad\" is still open, replacing it"},
       [](const Config& c) { EXPECT_EQ(moduleCount(c), 1u); }},
      {"end without begin",
       "group g\nMODULE_END\n",
       {"warning: line 2: module_end without module_begin, ignoring"},
       nullptr},
      {"unterminated block",
       "module_begin\nmodule_name  open  one \nmodule_exec a\n",
       {"warning: config ended while module \"open one\" was still open, dropping it"},
       [](const Config& c) { EXPECT_EQ(moduleCount(c), 0u); }},
      {"markers with trailing text are not markers",
       "module_begin now\nmodule_begin\nmodule_name m\nmodule_exec a\nmodule_end here\nmodule_end\n",
       {},
       [](const Config& c) { EXPECT_EQ(moduleCount(c), 1u); }},
      {"disabled",
       "module_begin\nmodule_name off\nmodule_exec a\nmodule_disabled 1\nmodule_end\n"
       "module_begin\nmodule_name on\nmodule_exec a\nmodule_disabled 2\nmodule_end\n",
       {},
       [](const Config& c) {
         ASSERT_EQ(moduleCount(c), 1u);
         EXPECT_EQ(c.Modules[0].Name, "on");
       }},
      {"global keys inside a block are ignored",
       "module_begin\nmodule_name m\nmodule_exec a\ngroup inside\nmodule_end\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.Group, ""); }},
      {"stand-alone plugin keeps file order",
       "module_begin\nmodule_name a\nmodule_exec a\nmodule_end\nmodule_plugin  hwscout -timeout 5s\n"
       "module_plugin\nmodule_exec stray\nmodule_begin\nmodule_name b\nmodule_exec b\nmodule_end\n",
       {},
       [](const Config& c) {
         ASSERT_EQ(moduleCount(c), 3u);
         EXPECT_EQ(c.Modules[1].Name, "plugin:hwscout -timeout 5s");
         EXPECT_EQ(c.Modules[1].Plugin, "hwscout -timeout 5s");
         EXPECT_EQ(c.Modules[1].Type, "generic_data");
         EXPECT_EQ(c.Modules[1].Interval, 1);
         EXPECT_EQ(c.Modules[1].IntensiveIntervalCycles, 1);
         EXPECT_EQ(c.Modules[1].GlobalIntervalSec, 300);
         EXPECT_EQ(c.Modules[2].Name, "b");
       }},
      {"temporal in effect at module_end",
       "temporal /first\nmodule_begin\nmodule_name a\nmodule_exec a\nmodule_end\ntemporal /second\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.Modules.at(0).Temporal, "/first");
         EXPECT_EQ(c.Temporal, "/second");
       }},
  });
}

TEST(ConfigModuleBlocks, IntervalArithmetic) {
  struct Case {
    std::string globals_before;
    std::string directives;
    int64_t interval;
    int64_t cycles;
    int64_t global_sec;
    int64_t absolute_sec;
  };
  const std::vector<Case> cases = {
      {"interval 300\nintensive_interval 60\n", "module_interval 2", 2, 10, 300, 0},
      {"interval 300\nintensive_interval 60\n", "module_interval 2\nmodule_intensive_condition > 1", 2, 2, 300, 0},
      {"interval 300\nintensive_interval 600\n", "module_interval 1", 1, 1, 300, 0},
      {"", "module_interval 4", 4, 4, 300, 0},
      {"", "module_interval 0", 0, 1, 300, 0},
      {"interval 300\n", "module_absoluteinterval 2h", 24, 24, 300, 7200},
      {"interval 300\n", "module_absoluteinterval 7H", 84, 84, 300, 25200},
      {"interval 300\n", "module_absoluteinterval 10", 10, 10, 300, 3000},
      {"interval 300\n", "module_absoluteinterval 301s", 2, 2, 300, 301},
      {"interval 300\n", "module_absoluteinterval 1s", 1, 1, 300, 1},
      {"interval 60\nintensive_interval 30\n", "module_absoluteinterval 1d", 1440, 2880, 60, 86400},
  };
  for (const Case& c : cases) {
    ConfigFixture f;
    std::string text = c.globals_before + "module_begin\nmodule_name m\nmodule_exec a\n" + c.directives +
                       "\nmodule_end\ninterval 17\nintensive_interval 1\n";
    auto cfg = f.ParseText(text);
    ASSERT_TRUE(cfg.ok());
    ASSERT_EQ(cfg->Modules.size(), 1u) << text;
    const ModuleConfig& m = cfg->Modules[0];
    EXPECT_EQ(m.Interval, c.interval) << text;
    EXPECT_EQ(m.IntensiveIntervalCycles, c.cycles) << text;
    EXPECT_EQ(m.GlobalIntervalSec, c.global_sec) << text;
    EXPECT_EQ(m.AbsoluteIntervalSec, c.absolute_sec) << text;
    EXPECT_EQ(m.TimestampFile.empty(), c.absolute_sec == 0) << text;
  }
}

TEST(ConfigModuleBlocks, AbsoluteOnceGetsATimestampFile) {
  ConfigFixture f;
  auto cfg = f.ParseText("module_begin\nmodule_name Inventory\nmodule_exec a\nmodule_absoluteinterval ONCE\nmodule_end\n");
  ASSERT_TRUE(cfg.ok());
  ASSERT_EQ(cfg->Modules.size(), 1u);
  const ModuleConfig& m = cfg->Modules[0];
  EXPECT_TRUE(m.AbsoluteOnce);
  EXPECT_EQ(m.Interval, 0);
  EXPECT_EQ(m.AbsoluteIntervalSec, 0);
  EXPECT_EQ(m.TimestampFile, f.dir.path() + "/ref/" + Md5Hex("Inventory") + ".ref");
}

TEST(ConfigAbsoluteInterval, UnitsAndErrors) {
  struct Case {
    const char* text;
    int64_t global;
    int64_t want;  // -1: error
    const char* error;
  };
  const std::vector<Case> cases = {
      {"30s", 300, 30, ""},
      {"5m", 300, 300, ""},
      {"2h", 300, 7200, ""},
      {"1D", 300, 86400, ""},
      {" 3 ", 300, 900, ""},
      {"3", 0, 3, ""},
      {"3", -5, 3, ""},
      {"", 300, -1, "empty absolute interval"},
      {"   ", 300, -1, "empty absolute interval"},
      {"1w", 300, -1, "invalid absolute interval format"},
      {"-1h", 300, -1, "invalid absolute interval format"},
      {"1 h", 300, -1, "invalid absolute interval format"},
      {"0s", 300, -1, "must be >= 1"},
      {"99999999999999999999s", 300, -1,
       "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {"9223372036854775807d", 300, -1, "absolute interval \"9223372036854775807d\" is out of range"},
  };
  for (const Case& c : cases) {
    auto got = parseAbsoluteInterval(c.text, c.global);
    if (c.want < 0) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    } else {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(ConfigTimestampPath, DirectoryOfTheFile) {
  EXPECT_EQ(moduleTimestampPath("/etc/kestrin/kestrin_agent.conf", "Inventory"),
            "/etc/kestrin/ref/" + Md5Hex("Inventory") + ".ref");
  EXPECT_EQ(moduleTimestampPath("agent.conf", ""), "ref/d41d8cd98f00b204e9800998ecf8427e.ref");
}

TEST(ConfigSplitDirective, LowerCasedDirective) {
  ModuleDirective d = splitModuleDirective("Module_Exec  ls   -l  /Tmp");
  EXPECT_EQ(d.directive, "module_exec");
  EXPECT_EQ(d.value, "ls -l /Tmp");
  d = splitModuleDirective("module_type");
  EXPECT_EQ(d.directive, "module_type");
  EXPECT_EQ(d.value, "");
}

TEST(ConfigMacros, ModuleAndGlobalMacros) {
  ConfigFixture f;
  auto cfg = f.ParseText(
      "macro_base_ /opt/base\n"
      "module_begin\n"
      "module_name _dir_ stays in the name\n"
      "module_macro_DIR_ /opt/app\n"
      "module_macro_lvl_ error\n"
      "module_macro\n"
      "module_exec ls _dir_ _DIR_ macro_base_\n"
      "module_regexp _dir_/log\n"
      "module_pattern _lvl_\n"
      "module_pattern_exclude not_lvl_\n"
      "module_log_charset _lvl_\n"
      "module_log_charset_fallback _lvl_\n"
      "module_condition > 1 echo _dir_\n"
      "module_end\n"
      "module_begin\nmodule_name late\nmodule_exec run macro_late_ macro_base_\nmodule_end\n"
      "macro_late_ LATE\n"
      "module_plugin run macro_base_\n");
  ASSERT_TRUE(cfg.ok());
  ASSERT_EQ(cfg->Modules.size(), 3u);
  const ModuleConfig& m = cfg->Modules[0];
  EXPECT_EQ(m.Name, "_dir_ stays in the name");
  EXPECT_EQ(m.ModuleMacros, (MacroMap{{"_dir_", "/opt/app"}, {"_lvl_", "error"}}));
  EXPECT_EQ(m.Exec, "ls /opt/app _DIR_ /opt/base");
  EXPECT_EQ(m.LogFile, "/opt/app/log");
  EXPECT_EQ(m.LogFilter, "error");
  EXPECT_THAT(m.LogExcludeFilters, ElementsAre("noterror"));
  EXPECT_EQ(m.LogCharset, "error");
  EXPECT_EQ(m.LogCharsetFallback, "error");
  EXPECT_THAT(m.Conditions, ElementsAre("> 1 echo _dir_"));
  // Only global macros defined above module_end apply in the main file.
  EXPECT_EQ(cfg->Modules[1].Exec, "run macro_late_ /opt/base");
  // Stand-alone plugin lines get no macros.
  EXPECT_EQ(cfg->Modules[2].Plugin, "run macro_base_");
  EXPECT_EQ(cfg->GlobalMacros, (MacroMap{{"macro_base_", "/opt/base"}, {"macro_late_", "LATE"}}));
}

TEST(ConfigMacros, OverlappingNamesAndRunawayExpansion) {
  ModuleConfig m;
  m.Exec = "_a_ _ab_";
  m.ModuleMacros = {{"_a_", "A"}, {"_ab_", "AB"}};
  applyMacros(m, {});
  EXPECT_EQ(m.Exec, "A AB");

  // Macros whose texts hold other macro names must not multiply a field without bound.
  ConfigFixture f;
  std::string big(60000, 'y');
  std::string bigger(60000, 'z');
  auto cfg = f.ParseText("module_begin\nmodule_name boom\nmodule_exec xx\nmodule_macrox " + big +
                         "\nmodule_macroy " + bigger + "\nmodule_end\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_TRUE(cfg->Modules.empty());
  EXPECT_EQ(f.Messages(),
            std::vector<std::string>{"warning: dropping module \"boom\": macro expansion is longer than 1048576 bytes"});
}

}  // namespace
}  // namespace kestrin::agent::config
