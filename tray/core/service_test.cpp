#include "tray/core/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/digest.h"
#include "common/files.h"
#include "common/process.h"
#include "common/strings.h"
#include "common/testing/test_util.h"
#include "desktop/testing/fakes.h"

namespace kestrin::tray {
namespace {

using desktop::ToolOutcome;
using desktop::testing::FakeToolRunner;
using kestrin::testing::ReadFileOrEmpty;
using ::testing::ElementsAre;

// What the shell makes of a word.
std::string ShellEcho(const std::string& word) {
  auto run = RunProcess(ShellCommand("printf '%s' " + word));
  EXPECT_TRUE(run.ok());
  return run->output;
}

TEST(ShellQuotedTest, TheShellReadsBackTheTextAsOneWord) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"/etc/kestrin/kestrin_agent.conf", "'/etc/kestrin/kestrin_agent.conf'"},
      {"", "''"},
      {"it's", "'it'\\''s'"},
      {"/Users/o'brien/T/KestrinVQS/kestrin_agent.conf", "'/Users/o'\\''brien/T/KestrinVQS/kestrin_agent.conf'"},
      {"a b  $HOME `id` $(id) \"q\" \\ ; & | > *", "'a b  $HOME `id` $(id) \"q\" \\ ; & | > *'"},
      {"''", "''\\'''\\'''"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shellQuoted(c.text), c.quoted);
    EXPECT_EQ(ShellEcho(shellQuoted(c.text)), c.text);
  }
}

TEST(AdministratorScriptTest, TheCommandIsEscapedForAnAppleScriptString) {
  EXPECT_EQ(AdministratorScript("/bin/launchctl bootout system/com.kestrinvqs.kestrinvqs",
                                "Kestrin VQS needs your password to stop the agent service."),
            "do shell script \"/bin/launchctl bootout system/com.kestrinvqs.kestrinvqs\" with prompt "
            "\"Kestrin VQS needs your password to stop the agent service.\" with administrator privileges");
  // Backslashes first, then quotes: a \" in the command stays a backslash and a quote.
  EXPECT_EQ(AdministratorScript(R"(echo "a\b" \" 'c')", "P"),
            R"(do shell script "echo \"a\\b\" \\\" 'c'" with prompt "P" with administrator privileges)");
}

TEST(AdminCommandsTest, CommandLinesQuoteEveryPath) {
  AdminTools mac{.chown = "/usr/sbin/chown", .sha256 = "/usr/bin/shasum -a 256"};
  EXPECT_EQ(CopyOutCommand(mac, "/etc/kestrin/kestrin_agent.conf", "/tmp/kestrin-tray.0123", 501),
            "/bin/mkdir -m 700 '/tmp/kestrin-tray.0123' && { /bin/cp '/etc/kestrin/kestrin_agent.conf' "
            "'/tmp/kestrin-tray.0123/kestrin_agent.conf' && /bin/chmod 600 '/tmp/kestrin-tray.0123/kestrin_agent.conf' "
            "&& /usr/sbin/chown 501 '/tmp/kestrin-tray.0123/kestrin_agent.conf' '/tmp/kestrin-tray.0123' || "
            "{ /bin/rm -rf '/tmp/kestrin-tray.0123'; false; }; }");
  EXPECT_EQ(ApplyCommand(mac, "/etc/kestrin/kestrin_agent.conf", "/tmp/o'k/kestrin_agent.conf", "ab12",
                         "/tmp/kestrin-tray.4567", "start"),
            "/bin/mkdir -m 700 '/tmp/kestrin-tray.4567' && { /bin/cat '/tmp/o'\\''k/kestrin_agent.conf' > "
            "'/tmp/kestrin-tray.4567/kestrin_agent.conf' && [ \"$(/usr/bin/shasum -a 256 < "
            "'/tmp/kestrin-tray.4567/kestrin_agent.conf')\" = 'ab12  -' ] && /bin/cp -p "
            "'/etc/kestrin/kestrin_agent.conf' '/etc/kestrin/kestrin_agent.conf.bak' && /bin/cat "
            "'/tmp/kestrin-tray.4567/kestrin_agent.conf' > '/etc/kestrin/kestrin_agent.conf'; applied=$?; /bin/rm -rf "
            "'/tmp/kestrin-tray.4567'; [ $applied -eq 0 ]; } && { start; }");
}

// The two command lines run by a real shell on paths with quotes and blanks.
TEST(AdminCommandsTest, CommandLinesWorkOnAwkwardPaths) {
  kestrin::testing::TempDir dir;
  std::string conf = dir.WriteFile("etc dir/it's kestrin_agent.conf", "server_ip old\n", 0640);
  std::string staging = dir.Path("stage \"o'k\"");
  AdminTools linux_tools{.chown = "/bin/chown", .sha256 = "/usr/bin/sha256sum"};

  auto copied = RunProcess(ShellCommand(CopyOutCommand(linux_tools, conf, staging, ::getuid())));
  ASSERT_TRUE(copied.ok() && copied->Success()) << copied->output;
  std::string staged = StagedCopyPath(staging, conf);
  EXPECT_EQ(ReadFileOrEmpty(staged), "server_ip old\n");
  struct stat st {};
  ASSERT_EQ(::stat(staged.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(staging.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::unlink(staged.c_str());
  ::rmdir(staging.c_str());

  std::string copy = dir.WriteFile("o'brien \"T\"/kestrin_agent.conf", "server_ip new\n");
  std::string marker = dir.Path("started");
  auto applied = RunProcess(ShellCommand(ApplyCommand(linux_tools, conf, copy, Sha256Hex("server_ip new\n"), staging,
                                                      "touch " + shellQuoted(marker))));
  ASSERT_TRUE(applied.ok() && applied->Success()) << applied->output;
  EXPECT_EQ(ReadFileOrEmpty(conf), "server_ip new\n");
  EXPECT_EQ(ReadFileOrEmpty(conf + ".bak"), "server_ip old\n");
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // written in place
  ASSERT_EQ(::stat((conf + ".bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(PathExists(marker));
  EXPECT_FALSE(PathExists(staging));
}

// What another process of the user can do while the password dialog is open: plant a
// link at the staging folder, or change the working copy after the user chose to apply
// it. Neither reaches a file outside, and nothing is applied that the user did not see.
TEST(AdminCommandsTest, CommandLinesRefuseWhatChangedBehindTheDialog) {
  kestrin::testing::TempDir dir;
  std::string conf = dir.WriteFile("etc/kestrin_agent.conf", "server_ip old\n", 0640);
  std::string victim = dir.WriteFile("victim/kestrin_agent.conf", "precious\n");
  std::string staging = dir.Path("stage");
  ASSERT_EQ(::symlink(dir.Path("victim").c_str(), staging.c_str()), 0);
  AdminTools tools{.chown = "/bin/chown", .sha256 = "/usr/bin/sha256sum"};

  auto copied = RunProcess(ShellCommand(CopyOutCommand(tools, conf, staging, ::getuid())));
  ASSERT_TRUE(copied.ok());
  EXPECT_FALSE(copied->Success());
  EXPECT_EQ(ReadFileOrEmpty(victim), "precious\n");

  std::string marker = dir.Path("started");
  auto applied = RunProcess(ShellCommand(
      ApplyCommand(tools, conf, victim, Sha256Hex("precious\n"), staging, "touch " + shellQuoted(marker))));
  ASSERT_TRUE(applied.ok());
  EXPECT_FALSE(applied->Success());
  EXPECT_TRUE(::unlink(staging.c_str()) == 0);  // the planted link is left as it was

  std::string copy = dir.WriteFile("copy/kestrin_agent.conf", "server_ip swapped\n");
  applied = RunProcess(ShellCommand(
      ApplyCommand(tools, conf, copy, Sha256Hex("server_ip chosen\n"), staging, "touch " + shellQuoted(marker))));
  ASSERT_TRUE(applied.ok());
  EXPECT_FALSE(applied->Success());
  EXPECT_EQ(ReadFileOrEmpty(conf), "server_ip old\n");
  EXPECT_FALSE(PathExists(conf + ".bak"));
  EXPECT_FALSE(PathExists(marker));
  EXPECT_FALSE(PathExists(staging));
}

struct ServiceEnv {
  kestrin::testing::TempDir dir;
  std::shared_ptr<FakeToolRunner> runner = std::make_shared<FakeToolRunner>();
  // Existence checks answer from this set.
  class Files : public desktop::OsFiles {
   public:
    bool Exists(const std::string& path) override { return present.count(path) != 0; }
    std::set<std::string> present;
  };
  std::shared_ptr<Files> files = std::make_shared<Files>();
};

// One row: whether the service's file exists, what the state query answers, the state.
struct StateCase {
  bool installed;
  ToolOutcome answer;
  ServiceState want;
};

// The query runs only for an installed service, with a time limit, as `program args`.
template <typename Service>
void ExpectStates(const std::string& service_file, const std::string& program,
                  const std::vector<std::string>& args, const std::vector<StateCase>& cases) {
  for (const StateCase& c : cases) {
    ServiceEnv env;
    if (c.installed) env.files->present.insert(service_file);
    env.runner->outcomes[program] = c.answer;
    Service service(env.runner, env.files);
    EXPECT_EQ(service.CurrentState(), c.want) << c.answer.output;
    if (!c.installed) {
      EXPECT_TRUE(env.runner->calls.empty());
      continue;
    }
    ASSERT_EQ(env.runner->calls.size(), 1u);
    EXPECT_EQ(env.runner->calls[0].program, program);
    EXPECT_EQ(env.runner->calls[0].args, args);
    EXPECT_GT(env.runner->calls[0].time_limit.count(), 0);
  }
}

TEST(LaunchdServiceTest, StateFromThePlistAndLaunchctl) {
  ExpectStates<LaunchdService>(
      "/Library/LaunchDaemons/com.kestrinvqs.kestrinvqs.plist", "/bin/launchctl",
      {"print", "system/com.kestrinvqs.kestrinvqs"},
      {
          {false, {0, "state = running"}, ServiceState::kNotInstalled},
          {true, {0, "system/com.kestrinvqs.kestrinvqs = {\n\tactive count = 1\n\tstate = running\n"},
           ServiceState::kRunning},
          {true, {0, "system/com.kestrinvqs.kestrinvqs = {\n\tstate = not running\n"}, ServiceState::kStopped},
          {true, {113, "Could not find service \"com.kestrinvqs.kestrinvqs\" in domain for system"},
           ServiceState::kStopped},
          {true, {-1, "exec: \"/bin/launchctl\": no such file"}, ServiceState::kStopped},
      });
}

TEST(LaunchdServiceTest, CommandsAndAdministratorRights) {
  ServiceEnv env;
  LaunchdService service(env.runner, env.files);
  EXPECT_EQ(service.StartCommand(),
            "/bin/launchctl bootstrap system /Library/LaunchDaemons/com.kestrinvqs.kestrinvqs.plist 2>/dev/null || "
            "/bin/launchctl kickstart -k system/com.kestrinvqs.kestrinvqs");
  EXPECT_EQ(service.StopCommand(), "/bin/launchctl bootout system/com.kestrinvqs.kestrinvqs");
  EXPECT_EQ(service.tools().chown, "/usr/sbin/chown");

  EXPECT_TRUE(service.RunAsAdministrator("echo \"x\"", "Prompt."));
  ASSERT_EQ(env.runner->calls.size(), 1u);
  EXPECT_EQ(env.runner->calls[0].program, "/usr/bin/osascript");
  EXPECT_THAT(env.runner->calls[0].args, ElementsAre("-e", AdministratorScript("echo \"x\"", "Prompt.")));
  EXPECT_EQ(env.runner->calls[0].time_limit.count(), 0);  // the dialog waits for the user

  // osascript exits with 1 when the dialog is cancelled (-128) or the command fails.
  env.runner->outcomes["/usr/bin/osascript"] = ToolOutcome{1, "execution error: User canceled. (-128)"};
  EXPECT_FALSE(service.RunAsAdministrator("true", "Prompt."));
}

// The start command run by the shell against a stand-in launchctl that logs its
// arguments: a service that is not loaded is bootstrapped only (RunAtLoad starts it;
// a kickstart -k would start it a second time), a loaded one is restarted.
TEST(LaunchdServiceTest, StartBootstrapsAnUnloadedServiceOnceAndRestartsALoadedOne) {
  struct Case {
    const char* what;
    int bootstrap_status;
    std::string calls;
  };
  const Case cases[] = {
      {"not loaded", 0, "bootstrap system /Library/LaunchDaemons/com.kestrinvqs.kestrinvqs.plist\n"},
      {"loaded already", 5,
       "bootstrap system /Library/LaunchDaemons/com.kestrinvqs.kestrinvqs.plist\n"
       "kickstart -k system/com.kestrinvqs.kestrinvqs\n"},
  };
  ServiceEnv env;
  LaunchdService service(env.runner, env.files);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kestrin::testing::TempDir dir;
    std::string log = dir.Path("calls");
    std::string launchctl = dir.WriteFile("launchctl",
                                          "#!/bin/sh\necho \"$*\" >>" + log + "\n" +
                                              "[ \"$1\" = bootstrap ] && exit " + std::to_string(c.bootstrap_status) +
                                              "\nexit 0\n",
                                          0755);
    ProcessSpec spec = ShellCommand(ReplaceAll(service.StartCommand(), "/bin/launchctl", launchctl));
    spec.timeout = std::chrono::seconds(10);
    auto run = RunProcess(spec);
    ASSERT_TRUE(run.ok());
    EXPECT_TRUE(run->Success());
    EXPECT_EQ(ReadFileOrEmpty(log), c.calls);
  }
}

TEST(SystemdServiceTest, StateCommandsAndAdministratorRights) {
  ExpectStates<SystemdService>("/etc/systemd/system/kestrin_agent.service", "/bin/systemctl",
                               {"is-active", "kestrin_agent.service"},
                               {
                                   {false, {0, "active\n"}, ServiceState::kNotInstalled},
                                   {true, {0, "active\n"}, ServiceState::kRunning},
                                   {true, {3, "inactive\n"}, ServiceState::kStopped},
                                   {true, {3, "failed\n"}, ServiceState::kStopped},
                                   {true, {-1, "exec: no systemctl"}, ServiceState::kStopped},
                               });

  ServiceEnv env;
  SystemdService service(env.runner, env.files);
  EXPECT_EQ(service.StartCommand(), "/bin/systemctl restart kestrin_agent.service");
  EXPECT_EQ(service.StopCommand(), "/bin/systemctl stop kestrin_agent.service");
  EXPECT_EQ(service.tools().chown, "/bin/chown");
  env.runner->outcomes["/usr/bin/pkexec"] = ToolOutcome{126, "Error executing command as another user: Request dismissed"};
  EXPECT_FALSE(service.RunAsAdministrator("a && b", "Prompt."));
  EXPECT_EQ(env.runner->calls.back().program, "/usr/bin/pkexec");
  EXPECT_THAT(env.runner->calls.back().args, ElementsAre("/bin/sh", "-c", "a && b"));
}

}  // namespace
}  // namespace kestrin::tray
