#include "agent/runtime/agent.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/logging/logger.h"
#include "common/digest.h"
#include "common/format.h"
#include "common/strings.h"
#include "common/testing/test_util.h"

namespace kestrin::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using kestrin::testing::ReadFileOrEmpty;
using kestrin::testing::TempDir;
using std::chrono::seconds;

// The date and time that begin every log line.
const std::string kStamp = "[0-9]{4}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] ";

class fakeEnv : public envManager {
 public:
  Status Setenv(const std::string& name, const std::string& value) override {
    if (name == failName) return Error("setenv: invalid argument");
    vars[name] = value;
    ::setenv(name.c_str(), value.c_str(), 1);
    return OkStatus();
  }
  std::map<std::string, std::string> vars;
  std::string failName;
};

class fakeUsers : public userSwitcher {
 public:
  uid_t CurrentEUID() override { return euid; }
  uid_t RealUID() override { return ruid; }
  std::string CurrentUsername() override { return "tester"; }
  Result<userLookupResult> Lookup(const std::string& name) override {
    lookups.push_back(name);
    auto it = known.find(name);
    if (it == known.end()) return Error("user: unknown user " + name);
    return userLookupResult{it->second, name, 20, {20, 80}};
  }
  Status SetEUID(uid_t uid) override {
    if (setError) return Error(*setError);
    if (switchTakesEffect) euid = uid;
    return OkStatus();
  }
  uid_t euid = 0;
  uid_t ruid = 0;
  std::map<std::string, uid_t> known{{"kestrin", 501}};
  std::optional<std::string> setError;
  bool switchTakesEffect = true;
  std::vector<std::string> lookups;
};

// Virtual time: sleeping advances the clock; the loop ends at the sleep numbered stopAtSleep.
class fakeTimer : public loopTimer {
 public:
  loopClock::time_point Now() override { return now; }
  bool SleepFor(loopClock::duration d) override {
    sleeps.push_back(std::chrono::duration_cast<seconds>(d).count());
    now += d;
    return static_cast<int>(sleeps.size()) < stopAtSleep;
  }
  void advance(int64_t s) { now += seconds(s); }
  int64_t elapsed() const { return std::chrono::duration_cast<seconds>(now - start).count(); }

  loopClock::time_point start = loopClock::time_point{} + seconds(1000);
  loopClock::time_point now = start;
  std::vector<int64_t> sleeps;
  int stopAtSleep = 1000;
};

// A home directory whose configuration logs into the directory itself.
struct agentFixture {
  TempDir home;
  std::shared_ptr<MemorySink> stderrLines = std::make_shared<MemorySink>();
  std::shared_ptr<fakeEnv> env = std::make_shared<fakeEnv>();
  std::shared_ptr<fakeUsers> users = std::make_shared<fakeUsers>();
  std::shared_ptr<fakeTimer> timer = std::make_shared<fakeTimer>();
  Agent agent{std::make_shared<Logger>(stderrLines), nullptr, env, users, nullptr};
  std::vector<int64_t> cycles;        // numbers of the cycles run
  std::vector<int64_t> cycleStarts;   // their start, seconds after the loop began
  std::vector<int64_t> cycleLengths;  // how long each cycle takes (last entry repeats)
  std::optional<std::string> cycleError;

  agentFixture() {
    agent.setLoopTimer(timer);
    agent.setDiagnosticsSink(stderrLines);
    agent.setCycleFunc([this](int64_t n, const config::Config&) -> Result<int> {
      cycles.push_back(n);
      cycleStarts.push_back(timer->elapsed());
      agent.logger().Printf("cycle %d ran", n);
      if (!cycleLengths.empty()) {
        size_t i = std::min(cycles.size() - 1, cycleLengths.size() - 1);
        timer->advance(cycleLengths[i]);
      }
      if (cycleError) return Error(*cycleError);
      return 0;
    });
  }
  std::string logPath() const { return home.Path("log/kestrin_agent.log"); }
  std::string confPath() const { return home.Path("kestrin_agent.conf"); }
  void writeConfig(const std::string& extra) {
    home.WriteFile("kestrin_agent.conf", "logfile " + logPath() + "\nkestrin_nice 0\ntemporal " +
                                             home.path() + "\nagent_name test_agent\n" + extra);
  }
  std::string log() const { return ReadFileOrEmpty(logPath()); }
};

TEST(AgentUser, ApplyKestrinUser) {
  struct {
    const char* name;
    std::string config;
    std::optional<std::string> setError;
    bool switchTakesEffect;
    std::string wantError;  // empty: success
  } cases[] = {
      {"no key", "interval 300\n", std::nullopt, true, ""},
      {"key without value", "kestrin_user\n", std::nullopt, true, ""},
      {"known user", "kestrin_user kestrin\n", std::nullopt, true, ""},
      {"unknown user", "kestrin_user nobody_here\n", std::nullopt, true,
       "cannot get uid for user nobody_here. Does the user exist and can we read /etc/passwd?: user: "
       "unknown user nobody_here"},
      {"switch refused", "kestrin_user kestrin\n", "operation not permitted", true,
       "cannot run as kestrin: insufficient permissions: operation not permitted"},
      {"switch without effect", "kestrin_user kestrin\n", std::nullopt, false,
       "cannot run as kestrin: insufficient permissions"},
  };
  for (const auto& c : cases) {
    agentFixture f;
    f.home.WriteFile("kestrin_agent.conf", c.config);
    f.users->setError = c.setError;
    f.users->switchTakesEffect = c.switchTakesEffect;
    Status st = f.agent.applyKestrinUser(f.confPath());
    if (c.wantError.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.wantError) << c.name;
    }
  }
}

TEST(AgentUser, MissingConfigurationFileFailsBeforeAnythingElse) {
  agentFixture f;
  Status st = f.agent.RunOnce(f.home.path());
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("open config " + Quote(f.confPath()) + ": "));
  EXPECT_THAT(f.cycles, IsEmpty());
}

TEST(AgentUser, SwitchHappensBeforeTheConfigurationIsParsed) {
  agentFixture f;
  f.writeConfig("kestrin_user kestrin\n");
  ASSERT_TRUE(f.agent.RunOnce(f.home.path()).ok());
  EXPECT_EQ(f.users->euid, 501u);
  EXPECT_THAT(f.users->lookups, ElementsAre("kestrin"));
}

// Notes the user its children are to run as; starts nothing.
class userNotingRunner : public CommandRunner {
 public:
  Result<ProcessResult> Run(const ProcessSpec&) override { return Error("no programs here"); }
  Result<pid_t> StartDetached(const ProcessSpec&) override { return Error("no programs here"); }
  void RunChildrenAs(const ProcessCredentials& user) override { children = user; }
  std::optional<ProcessCredentials> children;
};

// A shell would drop an effective-only switch, so the children get the user's ids
// and groups from the runner; not needed when the agent already runs as the user.
TEST(AgentUser, ChildrenRunAsTheConfiguredUser) {
  for (uid_t real : {0u, 501u}) {
    SCOPED_TRACE(real);
    agentFixture f;
    auto runner = std::make_shared<userNotingRunner>();
    Agent agent(std::make_shared<Logger>(f.stderrLines), runner, f.env, f.users, nullptr);
    f.users->ruid = real;
    f.home.WriteFile("kestrin_agent.conf", "kestrin_user kestrin\n");
    ASSERT_TRUE(agent.applyKestrinUser(f.confPath()).ok());
    if (real == 0) {
      EXPECT_EQ(runner->children, (ProcessCredentials{501, 20, {20, 80}}));
    } else {
      EXPECT_FALSE(runner->children.has_value());
    }
  }
}

TEST(AgentEnvironment, ExportsHomeAgentAndPluginPath) {
  agentFixture f;
  f.writeConfig("");
  ::setenv("PATH", "/usr/bin:/bin", 1);
  ASSERT_TRUE(f.agent.RunOnce(f.home.path()).ok());
  EXPECT_EQ(f.env->vars["KESTRIN_HOME"], f.home.path());
  EXPECT_EQ(f.env->vars["KESTRIN_AGENT"], "test_agent");
  EXPECT_EQ(f.env->vars["PATH"], "/usr/bin:/bin:" + f.home.Path("plugins"));
}

TEST(AgentEnvironment, RuntimeEnvFallsBackToTheConfigurationDirectory) {
  agentFixture f;
  config::Config c;
  c.ConfPath = "/opt/kestrin/etc/kestrin_agent.conf";
  c.AgentName = " mac-01 ";
  f.agent.exportRuntimeEnv("  ", c);
  EXPECT_EQ(f.env->vars["KESTRIN_HOME"], "/opt/kestrin/etc");
  EXPECT_EQ(f.env->vars["KESTRIN_AGENT"], "mac-01");
}

TEST(AgentEnvironment, FailedExportIsAWarningOnly) {
  agentFixture f;
  f.env->failName = "KESTRIN_HOME";
  f.agent.exportKestrinHome("/tmp/home");
  EXPECT_EQ(f.stderrLines->Lines().size(), 1u);
  EXPECT_THAT(f.stderrLines->Text(),
              HasSubstr(" warning: could not export KESTRIN_HOME=\"/tmp/home\": setenv: invalid argument\n"));
}

TEST(AgentEnvironment, PluginPathIsAppendedOnce) {
  const std::string plugins = "/opt/kestrin/plugins";
  struct {
    std::optional<std::string> path;
    std::string want;
  } cases[] = {
      {std::nullopt, plugins},
      {"", plugins},
      {"/usr/bin", "/usr/bin:" + plugins},
      {"/usr/bin:" + plugins + ":/bin", "/usr/bin:" + plugins + ":/bin"},
      {plugins, plugins},
      {"/usr/bin:" + plugins + "/", "/usr/bin:" + plugins + "/:" + plugins},
  };
  for (const auto& c : cases) {
    Agent agent(std::make_shared<Logger>(std::make_shared<MemorySink>()), nullptr, nullptr, nullptr,
                nullptr);
    if (c.path) {
      ::setenv("PATH", c.path->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    agent.exportPluginPath("/opt/kestrin/kestrin_agent.conf");
    const char* got = ::getenv("PATH");
    EXPECT_EQ(got ? got : "<unset>", c.want) << (c.path ? *c.path : "<unset>");
  }
}

TEST(AgentStartUp, LogsToTheConfiguredFileInOrder) {
  agentFixture f;
  f.writeConfig("debug 1\n");
  ASSERT_TRUE(f.agent.RunOnce(f.home.path()).ok());
  auto lines = kestrin::Split(f.log(), "\n");
  ASSERT_EQ(lines.size(), 4u) << f.log();
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(kStamp + "Running as user tester"));
  EXPECT_THAT(lines[1], HasSubstr(" debug mode enabled: remote configuration updates (remote_config) are "
                                  "disabled and sent XML files are kept in the temporal folder with a "
                                  "'sent' suffix instead of being deleted"));
  EXPECT_THAT(lines[2], HasSubstr(" cycle 1 ran"));
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(f.stderrLines->Text(), "");
}

TEST(AgentStartUp, UnopenableLogfileKeepsLoggingOnStandardError) {
  agentFixture f;
  f.writeConfig("logfile " + f.home.path() + "\n");
  ASSERT_TRUE(f.agent.RunOnce(f.home.path()).ok());
  auto lines = f.stderrLines->Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr(" warning: could not open logfile: open logfile " + Quote(f.home.path())));
  EXPECT_THAT(lines[1], HasSubstr(" Running as user tester"));
  EXPECT_THAT(lines[2], HasSubstr(" cycle 1 ran"));
}

TEST(AgentStartUp, LogfileDevNullSilencesTheLog) {
  agentFixture f;
  f.writeConfig("logfile /dev/null\n");
  ASSERT_TRUE(f.agent.RunOnce(f.home.path()).ok());
  EXPECT_EQ(f.stderrLines->Text(), "");
}

TEST(AgentStartUp, DelayedStartup) {
  struct {
    std::string value;
    std::vector<int64_t> wantSleeps;
  } cases[] = {{"5", {5}}, {"0", {}}, {"-5", {}}, {"soon", {}}};
  for (const auto& c : cases) {
    agentFixture f;
    f.writeConfig("delayed_startup " + c.value + "\n");
    ASSERT_TRUE(f.agent.RunOnce(f.home.path()).ok());
    EXPECT_EQ(f.timer->sleeps, c.wantSleeps) << c.value;
    EXPECT_EQ(kestrin::Contains(f.log(), "delayed_startup: sleeping 5 seconds\n"), !c.wantSleeps.empty())
        << c.value;
  }
}

TEST(AgentStartUp, NiceValueLowersThePriority) {
  errno = 0;
  int before = ::getpriority(PRIO_PROCESS, 0);
  agentFixture f;
  f.writeConfig("");  // kestrin_nice 0: left alone
  ASSERT_TRUE(f.agent.RunOnce(f.home.path()).ok());
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), before);

  if (before > 7) GTEST_SKIP() << "already running at nice " << before;
  f.writeConfig("kestrin_nice 7\n");
  ASSERT_TRUE(f.agent.RunOnce(f.home.path()).ok());
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), 7);
}

class fakeSyslog : public syslogDialer, public syslogWriter {
 public:
  Result<std::shared_ptr<syslogWriter>> Dial() override {
    return std::shared_ptr<syslogWriter>(std::shared_ptr<syslogWriter>{}, this);
  }
  Status Info(std::string_view message) override {
    messages.emplace_back(message);
    return OkStatus();
  }
  Status Close() override {
    closed = true;
    return OkStatus();
  }
  std::vector<std::string> messages;
  bool closed = false;
};

TEST(AgentStartUp, SyslogLogfileGoesThroughTheDialer) {
  auto sys = std::make_shared<fakeSyslog>();
  auto stderrLines = std::make_shared<MemorySink>();
  Agent agent(std::make_shared<Logger>(stderrLines), nullptr, std::make_shared<fakeEnv>(),
              std::make_shared<fakeUsers>(), sys);
  agent.setCycleFunc([&agent](int64_t n, const config::Config&) -> Result<int> {
    agent.logger().Printf("cycle %d ran", n);
    return 0;
  });
  TempDir home;
  home.WriteFile("kestrin_agent.conf", "logfile SysLog\nkestrin_nice 0\n");
  ASSERT_TRUE(agent.RunOnce(home.path()).ok());
  ASSERT_EQ(sys->messages.size(), 2u);
  EXPECT_THAT(sys->messages[0], ::testing::MatchesRegex(kStamp + "Running as user tester"));
  EXPECT_THAT(sys->messages[1], ::testing::EndsWith(" cycle 1 ran"));
  EXPECT_TRUE(sys->closed) << "the log is closed when the run mode returns";
  EXPECT_EQ(stderrLines->Text(), "");
}

TEST(AgentRunOnce, CycleErrorIsTheResult) {
  agentFixture f;
  f.writeConfig("");
  f.cycleError = "build xml: broken";
  Status st = f.agent.RunOnce(f.home.path());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "build xml: broken");
  EXPECT_THAT(f.cycles, ElementsAre(1));
}

TEST(AgentRunLoop, CronModeRunsExactlyOneCycleEvenWhenItFails) {
  for (bool fail : {false, true}) {
    agentFixture f;
    f.writeConfig("cron_mode 1\n");
    if (fail) f.cycleError = "write data file \"x\": disk full";
    ASSERT_TRUE(f.agent.RunLoop(f.home.path()).ok());
    EXPECT_THAT(f.cycles, ElementsAre(1));
    EXPECT_THAT(f.timer->sleeps, IsEmpty());
    EXPECT_EQ(kestrin::Contains(f.log(), " cycle 1 failed: write data file \"x\": disk full\n"), fail);
  }
}

TEST(AgentRunLoop, OverrunCycleIsFollowedAtOnceThenTheGridResumes) {
  agentFixture f;
  f.writeConfig("interval 300\n");
  f.cycleLengths = {700, 1};
  f.timer->stopAtSleep = 2;
  ASSERT_TRUE(f.agent.RunLoop(f.home.path()).ok());
  EXPECT_THAT(f.cycles, ElementsAre(1, 2, 3));
  EXPECT_THAT(f.cycleStarts, ElementsAre(0, 700, 1200));
  EXPECT_THAT(f.timer->sleeps, ElementsAre(499, 299));
}

TEST(AgentRunLoop, IntensiveIntervalSetsThePace) {
  agentFixture f;
  f.writeConfig("interval 300\nintensive_interval 10\n");
  f.cycleLengths = {3};
  f.timer->stopAtSleep = 3;
  f.cycleError = "temporary failure";
  ASSERT_TRUE(f.agent.RunLoop(f.home.path()).ok());
  EXPECT_THAT(f.cycleStarts, ElementsAre(0, 10, 20));
  EXPECT_THAT(f.log(), HasSubstr(" cycle 2 failed: temporary failure\n")) << "failures do not end the loop";
}

// The server publishes a configuration with another agent name and interval: the
// cycle of the same iteration runs with it, the pause follows it, and the next check
// asks for the files of the new name.
TEST(AgentRunLoop, RemoteConfigurationReplacesTheRunningOneAtOnce) {
  agentFixture f;
  const std::string server = f.home.Path("server");
  f.writeConfig("remote_config 1\ntransfer_mode local\nserver_path " + server + "\n");
  const std::string published =
      ReplaceAll(ReadFileOrEmpty(f.confPath()), "agent_name test_agent", "agent_name renamed") + "interval 50\n";
  f.home.WriteFile("server/conf/" + Md5Hex("test_agent") + ".conf", published);
  f.home.WriteFile("server/md5/" + Md5Hex("test_agent") + ".md5", Md5Hex(published));
  std::vector<std::string> names;
  f.agent.setCycleFunc([&](int64_t, const config::Config& c) -> Result<int> {
    names.push_back(c.AgentName);
    return 0;
  });
  f.timer->stopAtSleep = 2;

  ASSERT_TRUE(f.agent.RunLoop(f.home.path()).ok());
  EXPECT_THAT(names, ElementsAre("renamed", "renamed"));
  EXPECT_THAT(f.timer->sleeps, ElementsAre(50, 50));
  EXPECT_THAT(f.log(), HasSubstr(" cycle 1 remote config updated and reloaded from " + Md5Hex("test_agent") + ".conf\n"));
  EXPECT_EQ(ReadFileOrEmpty(server + "/md5/" + Md5Hex("renamed") + ".md5"), Md5Hex(published))
      << "cycle 2 bootstrapped the new name";
}

TEST(AgentRunOnce, RemoteConfigurationIsCheckedBeforeTheCycleUnlessInDebugMode) {
  for (bool debug : {false, true}) {
    agentFixture f;
    f.writeConfig(std::string("remote_config 1\ntransfer_mode local\nserver_path ") + f.home.Path("server") +
                  (debug ? "\ndebug 1\n" : "\n"));
    const std::string published =
        ReplaceAll(ReadFileOrEmpty(f.confPath()), "agent_name test_agent", "agent_name renamed");
    f.home.WriteFile("server/conf/" + Md5Hex("test_agent") + ".conf", published);
    f.home.WriteFile("server/md5/" + Md5Hex("test_agent") + ".md5", Md5Hex(published));
    ASSERT_TRUE(f.agent.RunOnce(f.home.path()).ok());
    EXPECT_EQ(f.env->vars["KESTRIN_AGENT"], debug ? "test_agent" : "renamed");
    EXPECT_EQ(ReadFileOrEmpty(f.confPath()) == published, !debug);
  }
}

TEST(AgentDefaults, EmptySeamsGetTheOperatingSystemOnes) {
  Agent agent;
  EXPECT_NE(dynamic_cast<osCommandRunner*>(agent.runner().get()), nullptr);
  EXPECT_NE(dynamic_cast<osEnvManager*>(agent.env().get()), nullptr);
  EXPECT_NE(dynamic_cast<osUserSwitcher*>(agent.users().get()), nullptr);
  EXPECT_NE(dynamic_cast<realSyslogDialer*>(agent.dialer().get()), nullptr);
  EXPECT_EQ(agent.users()->CurrentEUID(), ::geteuid());
}

}  // namespace
}  // namespace kestrin::agent
