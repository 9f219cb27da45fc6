#include "agent/runtime/cycle.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/logging/logger.h"
#include "agent/runtime/agent.h"
#include "common/files.h"
#include "common/strings.h"
#include "common/testing/test_util.h"

namespace kestrin::agent {
namespace {

using testing::TempDir;

struct CycleFixture {
  TempDir home;
  std::shared_ptr<MemorySink> log = std::make_shared<MemorySink>();
  Agent agent;
  config::Config cfg;

  CycleFixture() : agent(std::make_shared<Logger>(log), nullptr, nullptr, nullptr, nullptr) {
    cfg.ConfPath = home.Path("kestrin_agent.conf");
    cfg.AgentName = "cycle-test";
    cfg.Temporal = home.Path("temporal");
    cfg.TransferMode = "local";
    cfg.ServerPath = home.Path("server");
    cfg = config::normalizeConfigCompat(cfg);
  }

  config::ModuleConfig commandModule(const std::string& name, const std::string& exec) {
    config::ModuleConfig m;
    m.Name = name;
    m.Exec = exec;
    m.ConfDir = home.path();
    m.Interval = 1;
    return m;
  }

  // Paths of the data files (".data" or the ".datasent" of debug mode) in `dir`.
  std::vector<std::string> dataFiles(const std::string& dir) {
    std::vector<std::string> found;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (HasSuffix(e->d_name, ".data") || HasSuffix(e->d_name, ".datasent")) {
          found.push_back(dir + "/" + e->d_name);
        }
      }
      ::closedir(d);
    }
    return found;
  }

  // Every data file the cycles left, delivered or still in the temporal directory.
  std::vector<std::string> allDataFiles() {
    std::vector<std::string> found = dataFiles(cfg.ServerPath);
    for (std::string& p : dataFiles(cfg.Temporal)) found.push_back(std::move(p));
    return found;
  }
};

TEST(Cycle, StandbyAndNoDataWriteNothing) {
  CycleFixture f;
  f.cfg.Standby = 1;
  f.cfg.Modules.push_back(f.commandModule("m", "echo 1"));
  auto standby = runCycle(f.agent, 3, f.cfg);
  ASSERT_TRUE(standby.ok());
  EXPECT_EQ(*standby, 0);
  EXPECT_TRUE(f.log->Contains("starting collection cycle 3"));
  EXPECT_TRUE(f.log->Contains("cycle 3: standby mode active, skipping module execution"));

  f.cfg.Standby = 0;
  f.cfg.Modules.clear();
  auto empty = runCycle(f.agent, 4, f.cfg);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(f.log->Contains("cycle 4 produced no data, skipping XML/data file"));
  EXPECT_TRUE(f.allDataFiles().empty());
}

TEST(Cycle, ParallelWorkersKeepConfigurationOrder) {
  CycleFixture f;
  f.cfg.AgentThreads = 4;
  for (int i = 0; i < 10; ++i) {
    // Later modules finish first.
    f.cfg.Modules.push_back(
        f.commandModule("mod" + std::to_string(i), "sleep 0." + std::to_string(9 - i) + "; echo " + std::to_string(i)));
  }
  f.cfg.Modules.push_back(f.commandModule("broken", "exit 3"));
  auto included = runCycle(f.agent, 1, f.cfg);
  ASSERT_TRUE(included.ok()) << included.error().message();
  EXPECT_EQ(*included, 10);
  EXPECT_TRUE(f.log->Contains("warning: module \"broken\" failed: ")) << f.log->Text();

  auto written = f.dataFiles(f.cfg.Temporal);
  auto delivered = f.dataFiles(f.cfg.ServerPath);
  ASSERT_EQ(written.size() + delivered.size(), 1u) << f.log->Text();
  std::string doc = testing::ReadFileOrEmpty(delivered.empty() ? written[0] : delivered[0]);
  size_t last = 0;
  for (int i = 0; i < 10; ++i) {
    size_t at = doc.find("<name><![CDATA[mod" + std::to_string(i) + "]]></name>");
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_GT(at, last) << "module " << i << " out of order";
    last = at;
  }
}

// Sanitizers that reserve shadow memory cannot run under an address-space limit.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define KESTRIN_TEST_SHADOW_MEMORY 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRIN_TEST_SHADOW_MEMORY 1
#endif

// A system that refuses threads long before agent_threads is reached: the cycle
// still runs every module instead of ending the agent.
TEST(CycleDeathTest, RefusedThreadsDoNotEndTheAgent) {
#ifdef KESTRIN_TEST_SHADOW_MEMORY
  GTEST_SKIP() << "an address-space limit leaves no room for the sanitizer's shadow memory";
#endif
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) GTEST_SKIP() << "no /proc/self/statm to size the limit from";
  unsigned long pages = 0;
  const bool sized = std::fscanf(statm, "%lu", &pages) == 1;
  std::fclose(statm);
  if (!sized) GTEST_SKIP() << "unreadable /proc/self/statm";

  CycleFixture f;
  f.cfg.AgentThreads = 1000000;
  for (int i = 0; i < 3; ++i) {
    f.cfg.Modules.push_back(f.commandModule("mod" + std::to_string(i), "echo " + std::to_string(i)));
  }
  EXPECT_EXIT(
      {
        // Room for a few dozen thread stacks, not for a million.
        struct rlimit limit {};
        ::getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                         (rlim_t{256} << 20);
        ::setrlimit(RLIMIT_AS, &limit);
        auto included = runCycle(f.agent, 1, f.cfg);
        std::fprintf(stderr, "included=%d\n", included.ok() ? *included : -1);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "included=3");
}

TEST(Cycle, PostActionsRunWithPluginPathAndLeaveNoZombies) {
  CycleFixture f;
  std::string marker = f.home.Path("post-action-ran");
  config::ModuleConfig m = f.commandModule("cpu", "echo 95");
  m.Conditions.push_back("> 90 echo \"$PATH\" > " + marker);
  f.cfg.Modules.push_back(m);
  auto included = runCycle(f.agent, 1, f.cfg);
  ASSERT_TRUE(included.ok()) << included.error().message();
  for (int i = 0; i < 100 && !PathExists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string path_seen = testing::ReadFileOrEmpty(marker);
  EXPECT_TRUE(HasSuffix(TrimSpace(path_seen), ":" + f.home.Path("plugins"))) << path_seen;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // No child of this process, whichever thread started it, may be left unreaped: one
  // that has ended and waits to be reaped is reported without being reaped itself.
  siginfo_t ended{};
  const int rc = ::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT);
  EXPECT_TRUE(rc != 0 || ended.si_pid == 0) << "unreaped child " << ended.si_pid;
}

// Answers every program itself and notes what was asked for; nothing real runs.
class ScriptedRunner : public CommandRunner {
 public:
  Result<ProcessResult> Run(const ProcessSpec& spec) override {
    ProcessResult r;
    r.exit_code = 0;
    const std::string line = note(spec, "run");
    if (line == "run /bin/sh -c echo 95") r.output = "95\n";
    if (line == "run df -Pk") r.output = "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/disk1 100 40 60 40% /\n";
    return r;
  }
  Result<pid_t> StartDetached(const ProcessSpec& spec) override {
    note(spec, "start");
    return 4242;
  }
  void RunChildrenAs(const ProcessCredentials&) override {}
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::string note(const ProcessSpec& spec, const std::string& how) {
    std::string line = how + " " + spec.program;
    for (const std::string& a : spec.args) line += " " + a;
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
    return line;
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Counts the module commands inside Run at the same time. Each stays a little while,
// and the first ones wait until `expected` of them are inside together (or 10 s
// passed), so a pool of that size is seen full and a larger one would show.
class ConcurrencyRunner : public CommandRunner {
 public:
  explicit ConcurrencyRunner(int expected) : expected_(expected) {}
  Result<ProcessResult> Run(const ProcessSpec& spec) override {
    ProcessResult r;
    r.exit_code = 0;
    if (spec.args.size() != 2 || !HasPrefix(spec.args[1], "module-")) return r;  // host facts
    r.output = "1\n";
    std::unique_lock<std::mutex> lock(mu_);
    ++inside_;
    most_ = std::max(most_, inside_);
    if (inside_ >= expected_) full_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return full_; });
    changed_.wait_for(lock, std::chrono::milliseconds(30), [] { return false; });
    --inside_;
    return r;
  }
  Result<pid_t> StartDetached(const ProcessSpec&) override { return 1; }
  void RunChildrenAs(const ProcessCredentials&) override {}
  int most() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_;
  }

 private:
  const int expected_;
  std::mutex mu_;
  std::condition_variable changed_;
  int inside_ = 0;
  int most_ = 0;
  bool full_ = false;
};

TEST(Cycle, AgentThreadsBoundHowManyModulesRunAtOnce) {
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    CycleFixture f;
    auto runner = std::make_shared<ConcurrencyRunner>(threads);
    Agent agent(std::make_shared<Logger>(f.log), runner, nullptr, nullptr, nullptr);
    f.cfg.AgentThreads = threads;
    for (int i = 0; i < 12; ++i) {
      f.cfg.Modules.push_back(f.commandModule("m" + std::to_string(i), "module-" + std::to_string(i)));
    }
    auto included = runCycle(agent, 1, f.cfg);
    ASSERT_TRUE(included.ok()) << included.error().message();
    EXPECT_EQ(*included, 12);
    EXPECT_EQ(runner->most(), threads);
  }
}

// Module commands, probes, post actions, host facts and the transfer all start
// through the runner the Agent owns.
TEST(Cycle, EveryProgramGoesThroughTheAgentsRunner) {
  TempDir home;
  auto runner = std::make_shared<ScriptedRunner>();
  Agent agent(std::make_shared<Logger>(std::make_shared<MemorySink>()), runner, nullptr, nullptr, nullptr);
  config::Config cfg;
  cfg.ConfPath = home.Path("kestrin_agent.conf");
  cfg.AgentName = "runner-test";
  cfg.Temporal = home.Path("temporal");
  cfg.Address = "auto";
  cfg.GISExec = "where-am-i";
  cfg.ServerIP = "127.0.0.1";
  config::ModuleConfig command;
  command.Name = "cpu";
  command.Exec = "echo 95";
  command.Conditions = {"> 90 notify-admin"};
  config::ModuleConfig probe;
  probe.Name = "disk";
  probe.Builtin = "freedisk";
  probe.BuiltinArg = "/";
  cfg.Modules = {command, probe};

  auto included = runCycle(agent, 1, cfg);
  ASSERT_TRUE(included.ok()) << included.error().message();
  EXPECT_EQ(*included, 2);
  std::vector<std::string> lines = runner->lines();
  for (const char* want :
       {"run /bin/sh -c echo 95", "run df -Pk", "start /bin/sh -c notify-admin", "run sw_vers -productName",
        "run sysctl -n kern.boottime", "run ip -o -4 addr show", "run /bin/sh -c where-am-i"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
  const bool sent = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return HasPrefix(l, "run corvelle_client -v -a 127.0.0.1 -p 41121 ");
  });
  EXPECT_TRUE(sent) << Join(lines, "\n");
}

}  // namespace
}  // namespace kestrin::agent
