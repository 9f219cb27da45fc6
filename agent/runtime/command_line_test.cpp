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
    "  -cycle int\n"
    "    \tCollection cycle number reported to the broker agent (only with --broker) (default 1)\n"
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

runOutcome runAgent(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int status = run("kestrin_agent", args, out, err);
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
       "agent run failed: broker \"db01\" cycle 3: broker agents are not supported yet\n"},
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
