#include "agent/runtime/command_line.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/format.h"
#include "common/process.h"
#include "common/strings.h"
#include "common/testing/test_util.h"

namespace kestrin::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using kestrin::testing::ReadFileOrEmpty;
using kestrin::testing::TempDir;

const char kVersionLine[] = "kestrin_agent version: 8.0.2611 (Build 261215)\n";
const char kUsage[] =
    "kestrin_agent version: 8.0.2611 (Build 261215)\n"
    "Usage: kestrin_agent [--once] [--broker <name> [--cycle <n>]] <kestrin_home>\n"
    "  -broker string\n"
    "    \tRun one collection cycle of the named broker agent and exit (used internally for broker_agent)\n"
    "  -check-config\n"
    "    \tRead the configuration as a run would, print what it drops or ignores, and exit (status 1 when "
    "anything was)\n"
    "  -cycle int\n"
    "    \tCollection cycle number reported to the broker agent (only with --broker) (default 1)\n"
    "  -dry-run\n"
    "    \tRun a single collection cycle, print its data document on standard output and exit; nothing is "
    "sent or stored\n"
    "  -once\n"
    "    \tRun a single collection cycle and exit\n"
    "  -version\n"
    "    \tPrint agent version and exit\n";

// A date and time prefix, then the message.
std::string logged(const std::string& message) {
  return "[0-9]{4}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] " + message;
}

struct runOutcome {
  int status;
  std::string out, err;
};

runOutcome runAgent(const std::vector<std::string>& args, bool errIsTerminal = false) {
  std::ostringstream out, err;
  int status = run("kestrin_agent", args, out, err, errIsTerminal);
  return {status, out.str(), err.str()};
}

// A home directory with a configuration that logs into it and runs no modules.
struct agentHome {
  TempDir dir;
  explicit agentHome(const std::string& extra = "") {
    dir.WriteFile("kestrin_agent.conf", "logfile " + dir.Path("kestrin_agent.log") +
                                            "\nkestrin_nice 0\ntemporal " + dir.path() + "\n" + extra);
  }
  std::string log() const { return ReadFileOrEmpty(dir.Path("kestrin_agent.log")); }
};

TEST(CommandLine, TextsAndExitStatuses) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--version"}, 0, kVersionLine, ""},
      {{"-version", "one", "two"}, 0, kVersionLine, ""},
      {{"--version=true"}, 0, kVersionLine, ""},
      {{"-h"}, 0, "", kUsage},
      {{"--help"}, 0, "", kUsage},
      {{}, 2, "", kUsage},
      {{"one", "two"}, 2, "", kUsage},
      {{"--once"}, 2, "", kUsage},
      {{"--", "--once", "home"}, 2, "", kUsage},
      {{"--bogus", "home"}, 2, "", std::string("flag provided but not defined: -bogus\n") + kUsage},
      {{"--cycle", "abc", "--broker", "b", "home"},
       2,
       "",
       std::string("invalid value \"abc\" for flag -cycle: parse error\n") + kUsage},
      {{"home", "--once"}, 2, "", kUsage},
      {{"--check-config", "--dry-run", "home"},
       2,
       "",
       std::string("flags -check-config, -dry-run and -broker cannot be combined\n") + kUsage},
      {{"--dry-run", "--broker", "b", "home"},
       2,
       "",
       std::string("flags -check-config, -dry-run and -broker cannot be combined\n") + kUsage},
  };
  for (const auto& c : cases) {
    auto got = runAgent(c.args);
    std::string label = kestrin::Join(c.args, " ");
    EXPECT_EQ(got.status, c.status) << label;
    EXPECT_EQ(got.out, c.out) << label;
    EXPECT_EQ(got.err, c.err) << label;
  }
}

TEST(CommandLine, RunModeFailuresExitWithOne) {
  TempDir empty;
  agentHome strangeUser("kestrin_user no_such_kestrin_user\n");
  struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--once", empty.path()},
       "agent run failed: open config " + Quote(empty.Path("kestrin_agent.conf")) + ": .*"},
      {{"--once", strangeUser.dir.path()},
       "agent run failed: cannot get uid for user no_such_kestrin_user. Does the user exist and can we "
       "read /etc/passwd\\?: user: unknown user no_such_kestrin_user\n"},
      {{"--broker", "db01", "--cycle=3", "--once", empty.path()},
       "agent run failed: open config " + Quote(empty.Path("db01.conf")) + ": .*"},
      {{"--broker", "../db01", empty.path()},
       "agent run failed: broker \"\\.\\./db01\": unsafe broker name \\(it holds a path separator\\)\n"},
  };
  for (const auto& c : cases) {
    auto got = runAgent(c.args);
    std::string label = kestrin::Join(c.args, " ");
    EXPECT_EQ(got.status, 1) << label;
    EXPECT_EQ(got.out, "") << label;
    EXPECT_THAT(got.err, MatchesRegex(logged(c.message))) << label;
  }
}

TEST(CommandLine, OnceRunsOneCycleAndExitsZero) {
  agentHome home;
  auto got = runAgent({"-once", home.dir.path()});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_THAT(home.log(), HasSubstr(" starting collection cycle 1\n"));
  EXPECT_EQ(kestrin::Split(home.log(), "starting collection cycle").size(), 2u);
}

TEST(CommandLine, CronModeLoopEndsAfterOneCycle) {
  agentHome home("cron_mode 1\ninterval 1\n");
  auto got = runAgent({home.dir.path()});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_THAT(home.log(), HasSubstr(" starting collection cycle 1\n"));
  EXPECT_THAT(home.log(), ::testing::Not(HasSubstr("cycle 2")));
}

// The check prints every finding with its file and line, then the summary, and
// exits 1 when anything was dropped, ignored or missing; it never changes the file.
TEST(CheckConfig, SummariesAndExitStatuses) {
  const std::string module =
      "module_begin\nmodule_name load\nmodule_exec echo 1\nmodule_end\n";  // lines 2-5 below
  struct {
    std::string name, conf;
    int status;
    std::vector<std::string> lines;  // %s stands for the configuration path
    std::string summary;             // kept, dropped, ignored, missing
  } cases[] = {
      {"clean", "interval 60\n" + module, 0, {}, "1, 0, 0, 0"},
      {"misspelt key",
       "intreval 60\n" + module,
       1,
       {"%s:1: unknown key \"intreval\", ignored; did you mean \"interval\"?"},
       "1, 0, 1, 0"},
      {"module with a bad interval",
       "interval 60\n" + module +
           "module_begin\nmodule_name slow\nmodule_exec echo 2\nmodule_interval 5x\nmodule_end\n",
       1,
       {"%s:10: warning: dropping module \"slow\": line 9: invalid module_interval \"5x\": "
        "strconv.Atoi: parsing \"5x\": invalid syntax"},
       "1, 1, 0, 0"},
      {"missing include",
       "include /nonexistent/kestrin/extra.conf\n" + module,
       1,
       {"%s:1: include \"/nonexistent/kestrin/extra.conf\" names no file"},
       "1, 0, 0, 1"},
      {"notes alone keep it clean",
       "agent_name_cmd __rand__\n" + module + "include /nonexistent/kestrin/*.conf\n",
       0,
       {"%s:1: note: agent_name_cmd \"__rand__\": a run writes a new random agent_name into this file; this "
        "read did not",
        "%s:6: note: include \"/nonexistent/kestrin/*.conf\" matches no file"},
       "1, 0, 0, 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string conf = home.WriteFile("kestrin_agent.conf", c.conf);
    auto got = runAgent({"--check-config", home.path()});
    EXPECT_EQ(got.status, c.status);
    std::string want;
    for (const std::string& line : c.lines) want += ReplaceAll(line, "%s", conf) + "\n";
    auto n = Split(c.summary, ", ");
    want += Sprintf("%s: modules kept: %s, modules dropped: %s, keys ignored: %s, includes missing: %s\n", conf,
                    n[0], n[1], n[2], n[3]);
    EXPECT_EQ(got.out, want);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(ReadFileOrEmpty(conf), c.conf);
    EXPECT_EQ(kestrin::testing::ListDir(home.path()), std::vector<std::string>{"kestrin_agent.conf"});
  }

  TempDir empty;
  auto missing = runAgent({"--check-config", empty.path()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_THAT(missing.err, MatchesRegex(logged("agent run failed: open config .*")));
}

// The dry run prints the document alone; its log goes to the configured file,
// or to standard error when that is a terminal. A random agent name serves the
// run without being stored.
TEST(DryRun, DocumentOnStandardOutputLogWhereItBelongs) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "standard error is a terminal" : "standard error is no terminal");
    agentHome home("agent_name_cmd __rand__\nmodule_begin\nmodule_name answer\nmodule_exec echo 42\nmodule_end\n");
    const std::string conf = ReadFileOrEmpty(home.dir.Path("kestrin_agent.conf"));
    auto got = runAgent({"--dry-run", home.dir.path()}, terminal);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(ReadFileOrEmpty(home.dir.Path("kestrin_agent.conf")), conf);
    EXPECT_THAT(got.out, MatchesRegex("<\\?xml version='1.0' encoding='UTF-8'\\?>\n<agent_data [^\n]* "
                                      "agent_name='[0-9a-f]{64}' .*"));
    EXPECT_THAT(got.out, HasSubstr("<name><![CDATA[answer]]></name>"));
    EXPECT_THAT(got.out, HasSubstr("<data><![CDATA[42]]></data>"));
    EXPECT_THAT(got.out, ::testing::EndsWith("</agent_data>"));
    const std::string log = terminal ? got.err : home.log();
    EXPECT_THAT(log, HasSubstr(" dry run: one collection cycle, its data document on standard output"));
    EXPECT_THAT(log, HasSubstr(" cycle 1 data document written to standard output\n"));
    EXPECT_EQ(terminal ? home.log() : got.err, "");
    const std::vector<std::string> left =
        terminal ? std::vector<std::string>{"kestrin_agent.conf"}
                 : std::vector<std::string>{"kestrin_agent.conf", "kestrin_agent.log"};
    EXPECT_EQ(kestrin::testing::ListDir(home.dir.path()), left);
  }
}

std::string agentBinary() {
  std::string path = kestrin::testing::BuiltProgram("kestrin_agent");
  EXPECT_FALSE(path.empty()) << "kestrin_agent is not built";
  return path;
}

ProcessResult runBinary(const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = agentBinary();
  spec.args = args;
  spec.capture = ProcessSpec::Capture::kSeparate;
  spec.timeout = std::chrono::seconds(20);
  auto r = RunProcess(spec);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : ProcessResult{};
}

TEST(AgentBinary, VersionUsageAndFailures) {
  TempDir empty;
  std::string program = agentBinary();
  if (program.empty()) return;
  auto version = runBinary({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.output, program + " version: 8.0.2611 (Build 261215)\n");

  auto usage = runBinary({});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_THAT(usage.error_output, HasSubstr("Usage: " + program + " [--once]"));

  auto missing = runBinary({"--once", empty.path()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.error_output, MatchesRegex(logged("agent run failed: open config .*")));
}

TEST(AgentBinary, TerminationSignalsEndTheLoopWithStatusZero) {
  std::string program = agentBinary();
  if (program.empty()) return;
  // SIGINT also covers a shell's background job, which starts with SIGINT ignored.
  for (const char* signal : {"TERM", "INT"}) {
    agentHome home("interval 1\n");
    // Starts the loop, waits (bounded) until a second cycle shows it is looping,
    // then asks it to stop and reports how it ended.
    std::string script = Sprintf(
        "%q %q & pid=$!\n"
        "i=0\n"
        "while [ $i -lt 200 ] && ! grep -q 'starting collection cycle 2' %q 2>/dev/null; do\n"
        "  sleep 0.1; i=$((i+1))\n"
        "done\n"
        "kill -%s $pid\n"
        "wait $pid\n"
        "echo \"status=$?\"\n",
        program, home.dir.path(), home.dir.Path("kestrin_agent.log"), signal);
    ProcessSpec spec = ShellCommand(script);
    spec.capture = ProcessSpec::Capture::kCombined;
    spec.timeout = std::chrono::seconds(40);
    auto r = RunProcess(spec);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->Success()) << signal << ": " << r->Describe() << "\n" << r->output;
    EXPECT_EQ(r->output, "status=0\n") << signal;
    EXPECT_THAT(home.log(), HasSubstr("starting collection cycle 2")) << signal;
  }
}

}  // namespace
}  // namespace kestrin::agent
