#include "agent/runtime/broker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/runtime/agent.h"
#include "common/digest.h"
#include "common/files.h"
#include "common/format.h"
#include "common/self_path.h"
#include "common/strings.h"
#include "common/testing/test_util.h"

namespace kestrin::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using kestrin::testing::ReadFileOrEmpty;
using kestrin::testing::TempDir;

TEST(BrokerNames, ListIsTrimmedAndDeduplicatedAndUnsafeNamesAreRefused) {
  EXPECT_THAT(normalizedBrokerAgents({"db01", " db01 ", "", "  ", "web", "db01"}), ElementsAre("db01", "web"));

  for (std::string safe : {"db01", "web.example.com", "-starts-with-dash", ".hidden", "Grüße", "a b"}) {
    EXPECT_EQ(brokerNameProblem(safe), std::nullopt) << safe;
  }
  const std::pair<std::string, std::string> unsafe[] = {
      {"", "not a file name"},
      {".", "not a file name"},
      {"..", "not a file name"},
      {"../etc/x", "it holds a path separator"},
      {"a/b", "it holds a path separator"},
      {"a\\b", "it holds a path separator"},
      {"a..b", "it holds \"..\""},
      {std::string("a\0b", 3), "it holds a control character"},
      {"a\nagent_name x", "it holds a control character"},
      {"tab\there", "it holds a control character"},
      {"del\x7f", "it holds a control character"},
      {"kestrin_agent", "its configuration file would be the agent's own"},
  };
  for (const auto& [name, why] : unsafe) EXPECT_EQ(brokerNameProblem(name), why) << name;
}

TEST(BrokerConf, LegacyFilesAreTheOldReducedOnes) {
  const std::pair<const char*, bool> cases[] = {
      {"transfer_mode corvelle\ninterval 300\nagent_threads 1\nagent_name db01\n", true},
      {"  transfer_mode corvelle\n\tinterval 300 \nagent_threads 1\nagent_name db01", true},  // four lines, no end
      {"transfer_mode corvelle\ninterval 300\nagent_threads 1\nagent_name db01\nserver_ip x\nmore\n", true},
      {"transfer_mode corvelle\ninterval 300\nagent_threads 1\nagent_name db01\n#broker active\n", false},
      {"transfer_mode corvelle\ninterval 300\nagent_threads 1\n", false},  // the fourth line is empty
      {"transfer_mode corvelle\ninterval 300\nagent_threads 1", false},
      {"interval 300\ntransfer_mode corvelle\nagent_threads 1\nagent_name db01\n", false},
      {"transfer_mode corvelle\ninterval 300\nagent_threads 1\nagent_name\tdb01\n", false},
      {"", false},
  };
  for (const auto& [text, legacy] : cases) EXPECT_EQ(isLegacyBrokerConf(text), legacy) << text;
}

TEST(BrokerConf, ChildIsTheParentWithItsOwnNameAndLog) {
  TempDir home;
  const std::string parent = home.WriteFile("kestrin_agent.conf",
                                            "# agent_name old-example\n"
                                            "server_ip 10.0.0.1\n"
                                            "agent_name parent\n"
                                            "Agent_Name_Cmd hostname\n"
                                            "broker_agent db01\n"
                                            "BROKER_AGENT db02\n"
                                            "#broker_agent kept-as-comment\n"
                                            "udp_server 1\n"
                                            "cron_mode 1\n"
                                            "  logfile   /var/log/kestrin/kestrin_agent.log  \n"
                                            "module_begin\n"
                                            "module_name agent_name\n"
                                            "module_exec echo 1\n"
                                            "module_end\n"
                                            "server_pwd secret",
                                            0600);
  const std::string child = home.Path("db01.conf");
  ASSERT_TRUE(writeBrokerConf(parent, "db01", child).ok());
  EXPECT_EQ(ReadFileOrEmpty(child),
            "agent_name db01\n#broker active\n"
            "server_ip 10.0.0.1\n"
            "agent_name db01\n#broker active\n"
            "#broker_agent kept-as-comment\n"
            "logfile /var/log/kestrin/db01.log\n"
            "module_begin\n"
            "module_name agent_name\n"
            "module_exec echo 1\n"
            "module_end\n"
            "server_pwd secret");
  struct stat st {};
  ASSERT_EQ(::stat(child.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the copy of a private file with passwords stays private";

  // syslog stays, and so does a logfile line without a value; the broker then logs
  // into the home directory.
  home.WriteFile("kestrin_agent.conf", "logfile SysLog\nlogfile \nagent_name parent\n", 0644);
  ASSERT_TRUE(writeBrokerConf(parent, "db02", home.Path("db02.conf")).ok());
  EXPECT_EQ(ReadFileOrEmpty(home.Path("db02.conf")), "logfile SysLog\nlogfile \nagent_name db02\n#broker active\n");
  ASSERT_EQ(::stat(home.Path("db02.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  config::Config parsed;
  for (const char* logfile : {"", "  ", "syslog", " SYSLOG "}) {
    parsed.Logfile = logfile;
    EXPECT_EQ(brokerLogPath("/etc/kestrin", "db02", parsed), "/etc/kestrin/db02.log") << logfile;
  }
  parsed.Logfile = " /var/log/kestrin/db02.log ";
  EXPECT_EQ(brokerLogPath("/etc/kestrin", "db02", parsed), "/var/log/kestrin/db02.log");

  EXPECT_THAT(writeBrokerConf(home.Path("missing.conf"), "db03", home.Path("db03.conf")).error().message(),
              ::testing::StartsWith("read parent config: "));
}

// On macOS /etc is a link into /private: a home that is a link is written through,
// the file of a broker that is a link is refused and left alone.
TEST(BrokerConf, HomeMayBeALinkButTheFileMayNot) {
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.Path("real"), 0755).ok());
  ASSERT_EQ(::symlink(dir.Path("real").c_str(), dir.Path("home").c_str()), 0);
  const std::string parent = dir.WriteFile("real/kestrin_agent.conf", "agent_name parent\n");
  const std::string viaLink = dir.Path("home/kestrin_agent.conf");
  ASSERT_TRUE(writeBrokerConf(viaLink, "db01", dir.Path("home/db01.conf")).ok());
  EXPECT_EQ(ReadFileOrEmpty(dir.Path("real/db01.conf")), "agent_name db01\n#broker active\n");

  const std::string victim = dir.WriteFile("victim", "keep");
  ASSERT_EQ(::symlink(victim.c_str(), dir.Path("real/db02.conf").c_str()), 0);
  Status refused = writeBrokerConf(viaLink, "db02", dir.Path("home/db02.conf"));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("is a symlink"));
  EXPECT_EQ(ReadFileOrEmpty(victim), "keep");
  struct stat st {};
  EXPECT_TRUE(::lstat(dir.Path("real/db02.conf").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
}

TEST(BrokerConf, OnlyLegacyFilesAreReplacedAndTheyAreBackedUpFirst) {
  TempDir home;
  const std::string parent = home.WriteFile("kestrin_agent.conf", "agent_name parent\ninterval 60\n");
  const std::string legacy = "transfer_mode corvelle\ninterval 300\nagent_threads 1\nagent_name db01\n";
  auto log = std::make_shared<MemorySink>();
  Logger logger(log);
  const std::string child = home.Path("db01.conf");
  const std::string regenerated = "agent_name db01\n#broker active\ninterval 60\n";

  // Missing: written. Edited since (no longer legacy): left alone.
  ASSERT_TRUE(ensureBrokerConf(logger, parent, "db01", child).ok());
  EXPECT_EQ(ReadFileOrEmpty(child), regenerated);
  home.WriteFile("db01.conf", "agent_name db01\ninterval 5\n");
  ASSERT_TRUE(ensureBrokerConf(logger, parent, "db01", child).ok());
  EXPECT_EQ(ReadFileOrEmpty(child), "agent_name db01\ninterval 5\n");

  // Legacy: backed up as .bak, then as .bak.<seconds> while .bak exists.
  home.WriteFile("db01.conf", legacy);
  ASSERT_TRUE(ensureBrokerConf(logger, parent, "db01", child).ok());
  EXPECT_EQ(ReadFileOrEmpty(child + ".bak"), legacy);
  EXPECT_EQ(ReadFileOrEmpty(child), regenerated);
  EXPECT_TRUE(log->Contains("broker \"db01\": reduced legacy configuration backed up as " + child + ".bak"));
  home.WriteFile("db01.conf", legacy + "server_ip second\n");
  const int64_t before = ::time(nullptr);
  ASSERT_TRUE(ensureBrokerConf(logger, parent, "db01", child).ok());
  const int64_t after = ::time(nullptr);
  std::string second;
  for (int64_t t = before; t <= after && second.empty(); ++t) second = ReadFileOrEmpty(Sprintf("%s.bak.%d", child, t));
  EXPECT_EQ(second, legacy + "server_ip second\n");
  EXPECT_EQ(ReadFileOrEmpty(child + ".bak"), legacy) << "the first backup is kept";

  // A backup that cannot be written leaves the old file as it was.
  home.WriteFile("db02.conf", legacy);
  home.WriteFile("db02.conf.bak", "older");
  const int64_t now = ::time(nullptr);
  for (int64_t t = now; t <= now + 2; ++t) {
    ASSERT_EQ(::symlink("/nowhere", Sprintf("%s.bak.%d", home.Path("db02.conf"), t).c_str()), 0);
  }
  Status failed = ensureBrokerConf(logger, parent, "db02", home.Path("db02.conf"));
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("back up legacy broker config: "));
  EXPECT_EQ(ReadFileOrEmpty(home.Path("db02.conf")), legacy);

  // Something that is no file cannot be read: the broker is not prepared.
  ASSERT_EQ(::mkdir(home.Path("db03.conf").c_str(), 0755), 0);
  EXPECT_FALSE(ensureBrokerConf(logger, parent, "db03", home.Path("db03.conf")).ok());
}

TEST(BrokerCommand, StartsThisProgramAgainForOneBrokerCycle) {
  auto spec = selfBrokerCommand("/etc/kestrin", "-db 01", 12);
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(spec->program, ExecutablePath());
  EXPECT_THAT(spec->args, ElementsAre("--broker", "-db 01", "--cycle", "12", "/etc/kestrin"));
}

// A daemon home whose configuration delivers locally; brokers' child configurations
// are made from it.
struct brokerFixture {
  TempDir home;
  std::shared_ptr<MemorySink> log = std::make_shared<MemorySink>();
  Agent agent{std::make_shared<Logger>(log), nullptr, nullptr, nullptr, nullptr};
  config::Config cfg;

  explicit brokerFixture(const std::string& extra = "") {
    home.WriteFile("kestrin_agent.conf", "agent_name parent\ntemporal " + home.Path("temporal") +
                                             "\nlogfile " + home.Path("log/kestrin_agent.log") +
                                             "\ntransfer_mode local\nserver_path " + home.Path("server") +
                                             "\nkestrin_nice 0\n" + extra);
    cfg.ConfPath = home.Path("kestrin_agent.conf");
    cfg.AgentName = "parent";
  }
  std::string brokerLog(const std::string& name) { return ReadFileOrEmpty(home.Path("log/" + name + ".log")); }
};

// The order in which the children of a run started and ended ("+name", "-name").
std::vector<std::string> events(const std::string& path) { return Fields(ReadFileOrEmpty(path)); }

TEST(BrokerParallel, AtMostTheLimitRunAtOnceAndTheCycleWaitsForAll) {
  brokerFixture f;
  const std::string journal = f.home.Path("journal");
  f.cfg.BrokerAgents = {"b1", "b2", "b3", "b4", "b5"};
  f.cfg.BrokerMaxParallel = 2;
  f.agent.brokerCommand = [&](const std::string& home, const std::string& name, int64_t cycle) -> Result<ProcessSpec> {
    EXPECT_EQ(home, f.home.path());
    EXPECT_EQ(cycle, 9);
    return ShellCommand("echo +" + name + " >>" + journal + "; sleep 0.2; echo -" + name + " >>" + journal);
  };
  std::function<void()> finish = startParallelBrokerCycles(f.agent, 9, f.cfg);
  EXPECT_LT(events(journal).size(), 10u) << "starting the children does not wait for them";
  finish();

  const std::vector<std::string> seen = events(journal);
  ASSERT_EQ(seen.size(), 10u) << "every child ended before the cycle did";
  int running = 0, most = 0;
  for (const std::string& e : seen) {
    running += e[0] == '+' ? 1 : -1;
    most = std::max(most, running);
  }
  EXPECT_EQ(most, 2);
  EXPECT_FALSE(f.log->Contains("warning")) << f.log->Text();
  for (const char* name : {"b1", "b5"}) EXPECT_TRUE(PathExists(f.home.Path(std::string(name) + ".conf")));

  // Below 2 the cycle's later call runs them; this one does nothing.
  f.cfg.BrokerMaxParallel = 1;
  startParallelBrokerCycles(f.agent, 10, f.cfg)();
  EXPECT_EQ(events(journal).size(), 10u);
}

TEST(BrokerParallel, FailuresAreLoggedAndChildrenThatCannotStartRunInProcessAfterwards) {
  brokerFixture f("module_begin\nmodule_name m\nmodule_type generic_data_string\nmodule_exec echo $KESTRIN_AGENT\n"
                  "module_end\n");
  f.cfg.BrokerAgents = {"fails", "nofactory", "noprogram", "../outside", "two\nlines"};
  f.cfg.BrokerMaxParallel = 3;
  f.agent.brokerCommand = [&](const std::string&, const std::string& name, int64_t) -> Result<ProcessSpec> {
    if (name == "nofactory") return Error("no command today");
    if (name == "noprogram") {
      ProcessSpec missing;
      missing.program = f.home.Path("no-such-program");
      return missing;
    }
    return ShellCommand("head -c 2000 /dev/zero | tr '\\0' x; printf '\\n  the last words \\n'; exit 3");
  };
  startParallelBrokerCycles(f.agent, 4, f.cfg)();

  const std::string text = f.log->Text();
  const std::string failed = "warning: cycle 4 broker \"fails\" child run failed: exit status 3: ";
  const size_t at = text.find(failed);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string tail = text.substr(at + failed.size(), text.find('\n', text.find("the last words")) - at - failed.size());
  EXPECT_TRUE(HasSuffix(tail, "the last words")) << tail;
  EXPECT_LE(tail.size(), 512u);
  EXPECT_TRUE(f.log->Contains("warning: cycle 4 broker \"nofactory\" could not start a child process (no command "
                              "today); it will run in-process after the cycle"))
      << text;
  EXPECT_TRUE(f.log->Contains("warning: cycle 4 broker \"noprogram\" could not start a child process (exec: "));
  EXPECT_TRUE(f.log->Contains("warning: cycle 4 broker \"../outside\" skipped: unsafe broker name"));
  EXPECT_FALSE(PathExists(f.home.Path("../outside.conf")));
  EXPECT_TRUE(f.log->Contains("warning: cycle 4 broker \"two\\nlines\" skipped: unsafe broker name (it holds a "
                              "control character)"))
      << "the name is quoted, so it cannot forge a log line";

  // The two ran in this process, each with its own log and data file.
  for (const std::string name : {"nofactory", "noprogram"}) {
    EXPECT_THAT(f.brokerLog(name), HasSubstr("broker_agent child completed: " + name));
    auto delivered = testing::ListDir(f.home.Path("server"));
    ASSERT_EQ(std::count_if(delivered.begin(), delivered.end(),
                            [&](const std::string& file) { return HasPrefix(file, Md5Hex(name) + "."); }),
              1)
        << name;
  }
  EXPECT_EQ(f.brokerLog("fails"), "") << "the failing child was started, not run here";
}

TEST(BrokerPrepare, NamesOfOneFileRunOnce) {
  brokerFixture f;
  // On a case-insensitive file system "DB01.conf" is "db01.conf"; a hard link shows
  // the same here.
  f.home.WriteFile("db01.conf", "agent_name db01\n#broker active\n");
  ASSERT_EQ(::link(f.home.Path("db01.conf").c_str(), f.home.Path("DB01.conf").c_str()), 0);
  ASSERT_EQ(::link(f.cfg.ConfPath.c_str(), f.home.Path("Kestrin_Agent.conf").c_str()), 0);
  f.cfg.BrokerAgents = {"db01", "DB01", "Kestrin_Agent"};
  f.cfg.BrokerMaxParallel = 2;
  std::vector<std::string> started;
  Mutex mu;
  f.agent.brokerCommand = [&](const std::string&, const std::string& name, int64_t) -> Result<ProcessSpec> {
    MutexLock lock(mu);
    started.push_back(name);
    return ShellCommand("true");
  };
  startParallelBrokerCycles(f.agent, 1, f.cfg)();
  EXPECT_THAT(started, ElementsAre("db01"));
  EXPECT_TRUE(f.log->Contains("warning: cycle 1 broker \"DB01\" skipped: its configuration file " +
                              f.home.Path("DB01.conf") + " is the one of broker \"db01\""))
      << f.log->Text();
  EXPECT_TRUE(f.log->Contains("warning: cycle 1 broker \"Kestrin_Agent\" skipped: its configuration file " +
                              f.home.Path("Kestrin_Agent.conf") + " is the agent's own"));
}

TEST(BrokerRun, OneCycleWithItsOwnLogNameAndAlias) {
  brokerFixture f;
  f.home.WriteFile("db01.conf", "agent_name db01\n#broker active\nagent_alias something-else\ntemporal " +
                                    f.home.Path("temporal") + "\ntransfer_mode local\nserver_path " +
                                    f.home.Path("server") + "\nlogfile syslog\nbroker_agent nested\n" +
                                    "broker_max_parallel 0\nmodule_begin\nmodule_name m\n"
                                    "module_type generic_data_string\nmodule_exec echo $KESTRIN_AGENT\nmodule_end\n");
  ASSERT_TRUE(f.agent.RunBroker(f.home.path(), "db01", 6).ok()) << f.log->Text();
  const std::string log = ReadFileOrEmpty(f.home.Path("db01.log"));
  EXPECT_THAT(log, HasSubstr("broker_agent child starting: db01\n"));
  EXPECT_THAT(log, HasSubstr("starting collection cycle 6\n"));
  EXPECT_THAT(log, HasSubstr("broker_agent child completed: db01\n"));
  EXPECT_FALSE(PathExists(f.home.Path("nested.conf"))) << "a broker starts no brokers";
  auto delivered = testing::ListDir(f.home.Path("server"));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(HasPrefix(delivered[0], Md5Hex("db01") + "."));
  const std::string doc = ReadFileOrEmpty(f.home.Path("server/" + delivered[0]));
  EXPECT_THAT(doc, HasSubstr("agent_alias='db01'"));
  EXPECT_THAT(doc, HasSubstr("<![CDATA[db01]]>")) << "KESTRIN_AGENT is the broker's name";

  // Failures are the run's error, and its log says so.
  f.home.WriteFile("db02.conf", "agent_name db02\nlogfile " + f.home.Path("db02.log") +
                                    "\ntemporal " + f.home.WriteFile("plain", "x") + "/sub\n"
                                    "module_begin\nmodule_name m\nmodule_exec echo 1\nmodule_end\n");
  Status failed = f.agent.RunBroker(f.home.path(), "db02", 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(ReadFileOrEmpty(f.home.Path("db02.log")),
              HasSubstr("warning: broker_agent child cycle failed: " + failed.error().message()));
}

// The log settings are found without the name commands, and the configuration's
// warnings go to the broker's log, not to the daemon's.
TEST(BrokerRun, NameCommandsRunOnceAndWarningsGoToTheBrokersLog) {
  brokerFixture f;
  const std::string runs = f.home.Path("name_runs");
  f.home.WriteFile("db03.conf", "agent_name_cmd echo run >>" + runs + "; echo db03\n#broker active\ntemporal " +
                                    f.home.Path("temporal") + "\ntransfer_mode local\nserver_path " +
                                    f.home.Path("server") + "\nlogfile syslog\ninterval often\n"
                                    "module_begin\nmodule_name m\nmodule_exec echo 1\nmodule_end\n");
  ASSERT_TRUE(f.agent.RunBroker(f.home.path(), "db03", 2).ok()) << f.log->Text();
  EXPECT_EQ(Fields(ReadFileOrEmpty(runs)), std::vector<std::string>{"run"});
  EXPECT_THAT(ReadFileOrEmpty(f.home.Path("db03.log")), HasSubstr("invalid interval \"often\""));
  EXPECT_FALSE(f.log->Contains("invalid interval")) << f.log->Text();
}

}  // namespace
}  // namespace kestrin::agent
