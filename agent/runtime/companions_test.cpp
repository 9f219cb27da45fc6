#include "agent/runtime/companions.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/runtime/agent.h"
#include "common/strings.h"
#include "common/testing/test_util.h"

namespace kestrin::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using kestrin::testing::FakeTools;
using kestrin::testing::ReadFileOrEmpty;
using kestrin::testing::TempDir;

ProcessResult exited(int code, std::string output = "") {
  ProcessResult r;
  r.exit_code = code;
  r.output = std::move(output);
  return r;
}

ProcessResult timedOut() {
  ProcessResult r;
  r.outcome = ProcessResult::Outcome::kTimedOut;
  return r;
}

// Plays pgrep and the companion programs; notes every start as one line:
// "run <program> <args> (<limit>s)" or "start <program> <args>".
class companionRunner : public CommandRunner {
 public:
  Result<ProcessResult> Run(const ProcessSpec& spec) override {
    note("run", spec, " (" + std::to_string(spec.timeout.count() / 1000) + "s)");
    if (beforeRun) beforeRun(spec);
    std::lock_guard<std::mutex> lock(mu);
    if (spec.program == "pgrep") {
      if (pgrep) return *pgrep;
      return rmmRunning ? exited(0, "4711\n") : exited(1);
    }
    return stopResult;
  }
  Result<pid_t> StartDetached(const ProcessSpec& spec) override {
    note("start", spec, "");
    std::lock_guard<std::mutex> lock(mu);
    if (startError) return Error(*startError);
    if (spec.program == "kestrin_rmm_agent") rmmRunning = true;
    return 4711;
  }
  void RunChildrenAs(const ProcessCredentials&) override {}

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  void setRunning(bool running) {
    std::lock_guard<std::mutex> lock(mu);
    rmmRunning = running;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  bool rmmRunning = false;
  std::optional<Result<ProcessResult>> pgrep;
  std::optional<std::string> startError;
  Result<ProcessResult> stopResult = exited(0);
  std::function<void(const ProcessSpec&)> beforeRun;

 private:
  void note(const std::string& how, const ProcessSpec& spec, const std::string& suffix) {
    std::string line = how + " " + spec.program;
    for (const std::string& a : spec.args) line += " " + a;
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(line + suffix);
  }
};

const std::string kPgrep = "run pgrep -f (^|/)kestrin_rmm_agent( |$) (3s)";
const std::string kStartRMM = "start kestrin_rmm_agent -c /etc/kestrin/kestrin_agent.conf";
const std::string kStopRMM = "run kestrin_rmm_agent -k (10s)";

struct companionFixture {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<companionRunner> runner = std::make_shared<companionRunner>();
  Agent agent{std::make_shared<Logger>(sink), runner, nullptr, nullptr, nullptr};
  config::Config cfg;

  companionFixture() {
    cfg.ConfPath = "/etc/kestrin/kestrin_agent.conf";
    cfg.RMMEnabled = 1;
    cfg.ServerIP = "10.1.2.3";
    cfg.ServerPort = 41999;
  }
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    // Without the date and time in front.
    for (const std::string& l : sink->Lines()) out.push_back(l.substr(20));
    return out;
  }
};

TEST(CompanionRMM, OnlyWithRMMEnabledExactlyOne) {
  for (int64_t enabled : {0, 2}) {
    companionFixture f;
    f.cfg.RMMEnabled = enabled;
    f.agent.ensureRMMStarted(f.cfg);
    f.agent.stopRMM();
    EXPECT_THAT(f.runner->lines(), IsEmpty());
  }
}

TEST(CompanionRMM, StartIsWatchedRestartedAndStoppedWithK) {
  companionFixture f;
  f.agent.ensureRMMStarted(f.cfg);
  EXPECT_TRUE(f.agent.rmmStarted());
  f.agent.ensureRMMStarted(f.cfg);  // still running: nothing to do
  f.runner->setRunning(false);       // killed between cycles
  f.agent.ensureRMMStarted(f.cfg);
  f.agent.stopRMM();
  f.agent.markRMMStopped();
  EXPECT_FALSE(f.agent.rmmStarted());

  EXPECT_THAT(f.runner->lines(),
              ElementsAre(kPgrep, kStartRMM, kPgrep, kPgrep, kPgrep, kStartRMM, kStopRMM));
  EXPECT_THAT(f.logLines(),
              ElementsAre("rmm_enabled=1: started kestrin_rmm_agent -c \"/etc/kestrin/kestrin_agent.conf\"",
                          "warning: rmm_enabled=1 and tracked RMM process is not running; attempting restart",
                          "rmm_enabled=1: started kestrin_rmm_agent -c \"/etc/kestrin/kestrin_agent.conf\"",
                          "rmm_enabled=1: stopped kestrin_rmm_agent (-k)"));
}

TEST(CompanionRMM, OneAlreadyRunningIsAdoptedAndAlsoAskedToStop) {
  companionFixture f;
  f.runner->setRunning(true);
  f.agent.ensureRMMStarted(f.cfg);
  f.agent.Stop();
  EXPECT_THAT(f.runner->lines(), ElementsAre(kPgrep, kStopRMM));
  EXPECT_THAT(f.logLines(), ElementsAre("rmm_enabled=1: kestrin_rmm_agent already running",
                                        "rmm_enabled=1: stopped kestrin_rmm_agent (-k)"));
  f.agent.ensureRMMStarted(f.cfg);
  EXPECT_EQ(f.runner->lines().size(), 2u) << "after Stop the process ends: nothing starts again";
}

TEST(CompanionRMM, MissingProgramIsTriedAgainEveryCycleWithoutRestartWarning) {
  companionFixture f;
  f.runner->startError = "exec: \"kestrin_rmm_agent\": executable file not found in $PATH";
  for (int cycle = 0; cycle < 3; ++cycle) f.agent.ensureRMMStarted(f.cfg);
  f.agent.stopRMM();
  EXPECT_THAT(f.runner->lines(), ElementsAre(kPgrep, kStartRMM, kPgrep, kStartRMM, kPgrep, kStartRMM));
  const std::string failed =
      "warning: rmm_enabled=1 failed to start kestrin_rmm_agent -c \"/etc/kestrin/kestrin_agent.conf\": "
      "exec: \"kestrin_rmm_agent\": executable file not found in $PATH";
  EXPECT_THAT(f.logLines(), ElementsAre(failed, failed, failed));
}

TEST(CompanionRMM, RunningCheckThatFailsCountsAsNotRunning) {
  struct {
    Result<ProcessResult> pgrep;
    std::string warning;  // empty: none
  } cases[] = {
      {timedOut(), "warning: rmm running check timed out"},
      {Error("exec: \"pgrep\": executable file not found in $PATH"),
       "warning: rmm running check failed: exec: \"pgrep\": executable file not found in $PATH"},
      {exited(0, " \n"), ""},
      {exited(2, "4711"), ""},
  };
  for (const auto& c : cases) {
    companionFixture f;
    f.runner->pgrep = c.pgrep;
    EXPECT_FALSE(f.agent.rmmLikelyRunning());
    if (c.warning.empty()) {
      EXPECT_THAT(f.logLines(), IsEmpty());
    } else {
      EXPECT_THAT(f.logLines(), ElementsAre(c.warning));
    }
  }
}

TEST(CompanionRMM, StopOutcomesAreLogged) {
  struct {
    Result<ProcessResult> result;
    std::string line;
  } cases[] = {
      {exited(0, "bye"), "rmm_enabled=1: stopped kestrin_rmm_agent (-k)"},
      {exited(3, "  not running\n"), "warning: kestrin_rmm_agent -k failed: exit status 3 output=not running"},
      {timedOut(), "warning: kestrin_rmm_agent -k timed out"},
      {Error("exec: \"kestrin_rmm_agent\": permission denied"),
       "warning: kestrin_rmm_agent -k failed: exec: \"kestrin_rmm_agent\": permission denied output="},
  };
  for (const auto& c : cases) {
    companionFixture f;
    f.agent.ensureRMMStarted(f.cfg);
    f.runner->stopResult = c.result;
    f.agent.stopRMM();
    f.agent.markRMMStopped();
    EXPECT_EQ(f.logLines().back(), c.line);
    f.agent.stopRMM();  // the flag is clear: no second request
    EXPECT_EQ(f.runner->lines().back(), kStopRMM);
    EXPECT_EQ(f.runner->lines().size(), 3u);
  }
}

// The signal thread runs Stop while the loop is inside ensureRMMStarted: it waits for
// the start in progress and asks that very process to stop; nothing starts afterwards.
TEST(CompanionConcurrency, StopFromTheSignalThreadWaitsForAStartInProgress) {
  companionFixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool inPgrep = false;
  bool release = false;
  f.runner->beforeRun = [&](const ProcessSpec& spec) {
    if (spec.program != "pgrep") return;
    std::unique_lock<std::mutex> lock(mu);
    inPgrep = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  std::thread loop([&] { f.agent.ensureRMMStarted(f.cfg); });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return inPgrep; });
  }
  std::thread signal([&] { f.agent.Stop(); });
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  loop.join();
  signal.join();
  f.agent.ensureRMMStarted(f.cfg);
  EXPECT_THAT(f.runner->lines(), ElementsAre(kPgrep, kStartRMM, kStopRMM));
  EXPECT_FALSE(f.agent.rmmStarted());
}

TEST(CompanionProxy, StartedOnceWithTheTwelveArguments) {
  companionFixture f;
  f.cfg.ProxyMode = 1;
  f.cfg.ProxyAddress = "127.0.0.1";
  f.cfg.ProxyPort = 5000;
  f.cfg.ProxyMaxConn = 7;
  f.cfg.ProxyTimeout = 4;
  f.agent.ensureProxyStarted(f.cfg);
  f.cfg.ProxyPort = 6000;  // later changes do not touch a running proxy
  f.agent.ensureProxyStarted(f.cfg);
  EXPECT_TRUE(f.agent.proxyStarted());
  EXPECT_THAT(f.runner->lines(),
              ElementsAre("start corvelle_server -a 127.0.0.1 -p 5000 -b 10.1.2.3 -g 41999 -c 7 -t 4"));
  EXPECT_THAT(f.logLines(),
              ElementsAre("proxy_mode=1: started corvelle_server -a 127.0.0.1 -p 5000 -b 10.1.2.3 -g 41999"));
}

TEST(CompanionProxy, NotStartedWhenOffForLocalhostOrUntilItStarts) {
  struct {
    std::string name;
    int64_t mode;
    std::string serverIP;
    std::optional<std::string> startError;
    std::vector<std::string> log;  // each of the two calls
    size_t starts;
  } cases[] = {
      {"off", 2, "10.1.2.3", std::nullopt, {}, 0},
      {"localhost", 1, " LocalHost ", std::nullopt,
       {"warning: proxy_mode=1 but server_ip is localhost; skipping proxy launch",
        "warning: proxy_mode=1 but server_ip is localhost; skipping proxy launch"},
       0},
      {"cannot start", 1, "10.1.2.3", "exec: \"corvelle_server\": executable file not found in $PATH",
       {"warning: proxy_mode=1 failed to start corvelle_server (exec: \"corvelle_server\": executable file not "
        "found in $PATH)",
        "warning: proxy_mode=1 failed to start corvelle_server (exec: \"corvelle_server\": executable file not "
        "found in $PATH)"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    companionFixture f;
    f.cfg.ProxyMode = c.mode;
    f.cfg.ServerIP = c.serverIP;
    f.runner->startError = c.startError;
    f.agent.ensureProxyStarted(f.cfg);
    f.agent.ensureProxyStarted(f.cfg);
    EXPECT_EQ(f.logLines(), c.log);
    EXPECT_EQ(f.runner->lines().size(), c.starts);
    EXPECT_FALSE(f.agent.proxyStarted());
  }
}

// Real processes: small fake programs on PATH. The fake pgrep answers for the fake
// agent of this test only (other test runs on the machine have their own).
struct fakeRMMPrograms {
  TempDir state;
  FakeTools tools;
  fakeRMMPrograms() {
    const std::string dir = state.path();
    tools.Add("kestrin_rmm_agent",
              "echo \"$*\" >> " + dir + "/calls\n"
              "case \"$1\" in\n"
              "  -c) echo $$ > " + dir + "/pid; exec sleep 60 ;;\n"
              "  -k) kill $(cat " + dir + "/pid) && rm " + dir + "/pid ;;\n"
              "esac\n");
    tools.Add("pgrep",
              "echo \"$*\" >> " + dir + "/pgrep\n"
              "pid=$(cat " + dir + "/pid 2>/dev/null) || exit 1\n"
              "kill -0 \"$pid\" 2>/dev/null || exit 1\n"
              "echo \"$pid\"\n");
  }
  pid_t pid() const { return static_cast<pid_t>(std::atoi(ReadFileOrEmpty(state.Path("pid")).c_str())); }
  // Waits until the fake agent wrote its pid (it starts in the background).
  pid_t waitForPid() const {
    for (int i = 0; i < 500 && pid() == 0; ++i) ::usleep(10000);
    return pid();
  }
};

// True once the process is gone and reaped: a zombie still answers kill 0.
bool goneAndReaped(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    ::usleep(10000);
  }
  return false;
}

TEST(CompanionProcesses, RealChildrenAreStartedRestartedReapedAndStopped) {
  fakeRMMPrograms fake;
  auto sink = std::make_shared<MemorySink>();
  Agent agent(std::make_shared<Logger>(sink), nullptr, nullptr, nullptr, nullptr);
  config::Config cfg;
  cfg.ConfPath = fake.state.Path("kestrin_agent.conf");
  cfg.RMMEnabled = 1;

  agent.ensureRMMStarted(cfg);
  const pid_t first = fake.waitForPid();
  ASSERT_GT(first, 0) << sink->Text();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(goneAndReaped(first)) << "the killed child is reaped, not left a zombie";
  ::unlink(fake.state.Path("pid").c_str());

  agent.ensureRMMStarted(cfg);
  const pid_t second = fake.waitForPid();
  ASSERT_GT(second, 0) << sink->Text();
  EXPECT_NE(second, first);
  agent.Stop();
  EXPECT_TRUE(goneAndReaped(second)) << "-k stopped it and it was reaped";

  EXPECT_EQ(ReadFileOrEmpty(fake.state.Path("calls")), "-c " + cfg.ConfPath + "\n-c " + cfg.ConfPath + "\n-k\n");
  EXPECT_THAT(ReadFileOrEmpty(fake.state.Path("pgrep")), HasSubstr("-f (^|/)kestrin_rmm_agent( |$)\n"));
  EXPECT_THAT(sink->Text(), HasSubstr("attempting restart"));
  EXPECT_THAT(sink->Text(), HasSubstr("rmm_enabled=1: stopped kestrin_rmm_agent (-k)"));
}

// The pattern against real command lines, with the system's pgrep: a script run by
// its path matches, one whose name only begins the same does not. Other processes of
// the machine may match too, so only the two children of this test are looked at.
TEST(CompanionProcesses, SystemPgrepFindsTheAgentByItsCommandLine) {
  TempDir dir;
  const std::string agentScript = dir.WriteFile("kestrin_rmm_agent", "#!/bin/sh\nsleep 30\n", 0755);
  const std::string decoyScript = dir.WriteFile("kestrin_rmm_agent_old", "#!/bin/sh\nsleep 30\n", 0755);
  auto startChild = [](const std::string& path) {
    ProcessSpec spec;
    spec.program = path;
    spec.args = {"-c", "/etc/kestrin/kestrin_agent.conf"};
    spec.capture = ProcessSpec::Capture::kNone;
    auto pid = kestrin::StartDetached(spec);
    EXPECT_TRUE(pid.ok());
    return pid.ok() ? *pid : 0;
  };
  const pid_t agentPid = startChild(agentScript);
  const pid_t decoyPid = startChild(decoyScript);
  ASSERT_GT(agentPid, 0);
  ASSERT_GT(decoyPid, 0);

  osCommandRunner runner;
  std::vector<std::string> pids;
  for (int i = 0; i < 100; ++i) {
    auto run = runner.CombinedOutput(kRMMCheckTimeout, "pgrep", {"-f", std::string(kRMMProcessPattern)});
    ASSERT_TRUE(run.ok()) << run.error().message();
    pids = Fields(run->output);
    if (std::find(pids.begin(), pids.end(), std::to_string(agentPid)) != pids.end()) break;
    ::usleep(10000);  // the shell may not have taken its command line yet
  }
  // Each runs in a process group of its own: this ends the shell and its sleep.
  ::kill(-agentPid, SIGKILL);
  ::kill(-decoyPid, SIGKILL);
  EXPECT_THAT(pids, ::testing::Contains(std::to_string(agentPid)));
  EXPECT_THAT(pids, Not(::testing::Contains(std::to_string(decoyPid))));
}

}  // namespace
}  // namespace kestrin::agent
