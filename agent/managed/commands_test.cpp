#include "agent/managed/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agent/delivery/delivery_test_util.h"
#include "agent/delivery/remote_fetch.h"
#include "agent/managed/testing/managed_fixture.h"
#include "common/digest.h"
#include "common/files.h"
#include "common/format.h"
#include "common/testing/test_util.h"

namespace kestrin::agent::managed {
namespace {

using kestrin::testing::ReadFileOrEmpty;

class CommandsTest : public ::testing::Test, protected testing::ManagedFixture {
 protected:
  void Publish(const std::string& ref, const std::string& text) {
    Serve(ref + ".rcmd", text);
    Serve(ref + ".md5", Md5Hex(text) + "\n");
  }
  std::vector<commandReport> Cycle(int64_t n = 1) { return processCommands(env, n, cfg); }
  std::string commands(const std::string& rel) const { return home("commands/" + rel); }
};

TEST_F(CommandsTest, RunsEachCommandOnceAndReportsItsOutputs) {
  cfg.CmdFiles = {"greet", " greet "};
  Publish("greet",
          "name: Greeting\nscript:\n  - echo one; echo err1 >&2\n  - echo two\npostconditions: echo after\n");
  auto reports = Cycle();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Name, "Greeting");
  EXPECT_EQ(reports[0].Key, "greet");
  EXPECT_EQ(reports[0].ErrorLevel, 0);
  EXPECT_EQ(reports[0].Stdout, "one\ntwo\nafter\n");
  EXPECT_EQ(reports[0].Stderr, "err1\n");
  EXPECT_EQ(ReadFileOrEmpty(commands("greet.rcmd.done")), "0");
  EXPECT_FALSE(PathExists(cfg.Temporal + "/greet.stdout"));
  EXPECT_FALSE(PathExists(cfg.Temporal + "/greet.stderr"));

  // Run once: a changed command file is fetched, but not run while the marker stands.
  Publish("greet", "script: echo changed\n");
  EXPECT_TRUE(Cycle(2).empty());
  EXPECT_EQ(ReadFileOrEmpty(commands("greet.rcmd")), "script: echo changed\n");
  EXPECT_EQ(sink->Text(), "");
}

TEST_F(CommandsTest, FailuresStopTheBlocksAndAreRemembered) {
  const std::string counter = dir.Path("attempts");
  cfg.CmdFiles = {"retry", "precondition", "nameless"};
  Publish("retry", Sprintf("retry: 3\nscript:\n- echo x >> %s; exit 7\npostconditions:\n- echo never\n", counter));
  Publish("precondition", "preconditions: exit 4\nscript: echo never\n");
  Publish("nameless", "retry: 0\nscript: echo ok\n");
  auto reports = Cycle();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].ErrorLevel, 7);
  EXPECT_EQ(ReadFileOrEmpty(counter), "x\nx\nx\n");
  EXPECT_EQ(reports[0].Stdout, "");
  EXPECT_EQ(reports[1].ErrorLevel, 4);
  EXPECT_EQ(reports[1].Stdout, "");
  EXPECT_EQ(ReadFileOrEmpty(commands("precondition.rcmd.done")), "4");
  EXPECT_EQ(reports[2].Name, "nameless");
  EXPECT_EQ(reports[2].Stdout, "ok\n");
  EXPECT_TRUE(Cycle(2).empty());
  EXPECT_EQ(ReadFileOrEmpty(counter), "x\nx\nx\n");
}

TEST_F(CommandsTest, ATimeOutKillsTheShellAndItsChildren) {
  const std::string late = dir.Path("late");
  cfg.CmdFiles = {"slow"};
  Publish("slow", Sprintf("timeout: 1\nscript: (sleep 2; touch %s) & echo started; sleep 30\n", late));
  const auto start = std::chrono::steady_clock::now();
  auto reports = Cycle();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].ErrorLevel, 124);
  EXPECT_EQ(reports[0].Stdout, "");  // not captured with a time limit
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(PathExists(late)) << "a child of the killed shell lived on";
}

TEST_F(CommandsTest, BadCommandFilesAndNamesAreSkipped) {
  cfg.CmdFiles = {"badretry", "../escape", "absent"};
  Publish("badretry", "name: x\nretry: many\n");
  Serve("../escape.rcmd", "script: touch /tmp/never\n");
  EXPECT_TRUE(Cycle().empty());
  EXPECT_TRUE(Logged("warning: cycle 1 command \"badretry\" skipped: invalid retry at line 2"));
  EXPECT_TRUE(Logged("warning: cycle 1 command \"../escape\" skipped: unsafe command name"));
  EXPECT_TRUE(Logged("warning: cycle 1 command \"absent\" skipped: remote command file \"absent.rcmd\" not found"));
  EXPECT_FALSE(PathExists(home("escape.rcmd")));

  // A fetched command whose checksum then disappears from the server is skipped.
  Publish("gone", "script: echo hi\n");
  cfg.CmdFiles = {"gone"};
  ASSERT_EQ(Cycle(2).size(), 1u);
  ::unlink((cfg.ServerPath + "/gone.md5").c_str());
  EXPECT_TRUE(Cycle(3).empty());
  EXPECT_TRUE(Logged("warning: cycle 3 command \"gone\" skipped: remote command md5 \"gone.md5\" not found"));
}

TEST_F(CommandsTest, OversizedServerFilesAreRefusedUnread) {
  // A command file past the bound: nothing is written, nothing runs.
  cfg.CmdFiles = {"huge"};
  Serve("huge.rcmd", "script: echo hi\n" + std::string(kMaxRemoteConfigBytes, '#'));
  EXPECT_TRUE(Cycle().empty());
  const std::string rcmd = cfg.ServerPath + "/huge.rcmd";
  EXPECT_TRUE(Logged(Sprintf("warning: cycle 1 command \"huge\" skipped: read remote command file \"huge.rcmd\": "
                             "commands read local candidate %q: file too large: %q holds more than %d bytes\n",
                             rcmd, rcmd, kMaxRemoteConfigBytes)))
      << sink->Text();
  EXPECT_FALSE(PathExists(commands("huge.rcmd")));

  // A checksum past the bound: the local copy is kept and not run again.
  Publish("huge", "script: echo hi\n");
  ASSERT_EQ(Cycle(2).size(), 1u);
  ASSERT_EQ(::unlink(commands("huge.rcmd.done").c_str()), 0);
  Serve("huge.md5", std::string(kMaxRemoteChecksumBytes + 1, 'a'));
  EXPECT_TRUE(Cycle(3).empty());
  const std::string md5 = cfg.ServerPath + "/huge.md5";
  EXPECT_TRUE(Logged(Sprintf("warning: cycle 3 command \"huge\" skipped: read remote command md5 \"huge.md5\": "
                             "commands read local candidate %q: file too large: %q holds more than %d bytes\n",
                             md5, md5, kMaxRemoteChecksumBytes)))
      << sink->Text();
  EXPECT_FALSE(PathExists(commands("huge.rcmd.done")));
}

TEST_F(CommandsTest, CleanupRemovesUnlistedCommandsButSparesOtherAgentsOfTheHome) {
  for (const char* ref : {"old", "mine", "brokers"}) {
    dir.WriteFile(std::string("home/commands/") + ref + ".rcmd", "script: echo\n");
    dir.WriteFile(std::string("home/commands/") + ref + ".rcmd.done", "0");
  }
  dir.WriteFile("home/kestrin_agent.conf", "broker_agent b1\ncmd_file mine\n");
  dir.WriteFile("home/b1.conf", "agent_name b1\ncmd_file brokers\n");
  cfg.BrokerAgents = {"b1"};
  cfg.CmdFiles = {"mine"};
  Publish("mine", "script: echo\n");
  dir.WriteFile("home/commands/mine.rcmd", "script: echo\n");
  EXPECT_TRUE(Cycle().empty());  // done before
  EXPECT_FALSE(PathExists(commands("old.rcmd")));
  EXPECT_FALSE(PathExists(commands("old.rcmd.done")));
  EXPECT_TRUE(PathExists(commands("brokers.rcmd.done")));
  EXPECT_TRUE(PathExists(commands("mine.rcmd.done")));

  // With nothing listed the directory is left alone.
  cfg.CmdFiles.clear();
  EXPECT_TRUE(Cycle(2).empty());
  EXPECT_TRUE(PathExists(commands("mine.rcmd")));
}

TEST_F(CommandsTest, LinksPlantedAtTheCommandFilesAreNeverWrittenThrough) {
  dir.WriteFile("victim", "keep me");
  ASSERT_TRUE(MakeDirs(home("commands")).ok());
  ASSERT_TRUE(MakeDirs(cfg.Temporal).ok());
  ASSERT_EQ(::symlink(dir.Path("victim").c_str(), commands("linked.rcmd").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Path("victim").c_str(), (cfg.Temporal + "/out.stdout").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Path("victim").c_str(), commands("done.rcmd.done").c_str()), 0);
  cfg.CmdFiles = {"linked", "out", "done"};
  Publish("linked", "script: echo\n");
  Publish("out", "script: echo written\n");
  Publish("done", "script: echo\n");
  auto reports = Cycle();
  EXPECT_TRUE(Logged("warning: cycle 1 command \"linked\" skipped: write local command file"));
  ASSERT_EQ(reports.size(), 1u);  // "done" counts as run: something stands at its marker
  EXPECT_EQ(reports[0].Key, "out");
  EXPECT_EQ(reports[0].Stdout, "written\n");
  EXPECT_EQ(ReadFileOrEmpty(dir.Path("victim")), "keep me");
}

TEST_F(CommandsTest, AReportCarriesABoundedPartOfEndlessOutput) {
  cfg.CmdFiles = {"chatty"};
  Publish("chatty", "script: head -c 3000000 /dev/zero | tr '\\0' a; printf '\\303\\251' | head -c 1 >&2\n");
  auto reports = Cycle();
  ASSERT_EQ(reports.size(), 1u);
  const std::string marker = "\n[output cut: the first 1048576 of 3000000 bytes are shown]\n";
  EXPECT_EQ(reports[0].Stdout, std::string(kMaxReportStreamBytes, 'a') + marker);
  EXPECT_EQ(reports[0].Stderr, "\xc3");  // not cut: shown as it came
}

TEST(CommandTextsTest, RedirectionQuotesEveryPath) {
  EXPECT_EQ(redirectionText("/t/a.stdout", "/t/a.stderr"), " >> \"/t/a.stdout\"  2>> \"/t/a.stderr\" ");
  EXPECT_EQ(redirectionText("/t/$(x)`y`\"\\.stdout", "e"), " >> \"/t/\\$(x)\\`y\\`\\\"\\\\.stdout\"  2>> \"e\" ");
}

TEST(ExecuteCommandOnceTest, OutcomesBecomeCodes) {
  testing::ManagedFixture f;
  EXPECT_EQ(executeCommandOnce(f.env, "exit 3", 0), 3);
  EXPECT_EQ(executeCommandOnce(f.env, "kill -9 $$", 0), -1);
  EXPECT_EQ(executeCommandOnce(f.env, "true", 5), 0);

  agent::testing::RecordingRunner refusing;
  refusing.respond = [](const ProcessSpec&) -> Result<ProcessResult> { return Error("exec: \"/bin/sh\": denied"); };
  ManagedEnv env(f.logger, refusing, [] { return std::vector<std::string>{"PATH=/bin", "KESTRIN_AGENT=a"}; },
                 "kestrin_agent.conf");
  EXPECT_EQ(executeCommandOnce(env, "true", 0), 1);
  ASSERT_EQ(refusing.calls.size(), 1u);
  EXPECT_EQ(refusing.calls[0].args, (std::vector<std::string>{"-c", "true"}));
  EXPECT_EQ(refusing.calls[0].env, (std::vector<std::string>{"PATH=/bin", "KESTRIN_AGENT=a"}));
}

}  // namespace
}  // namespace kestrin::agent::managed
