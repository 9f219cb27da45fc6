#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/config/config.h"
#include "agent/config/config_test_util.h"
#include "common/digest.h"

namespace kestrin::agent::config {
namespace {

using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::ConfigFixture;
using testing::kHost;
using kestrin::testing::ReadFileOrEmpty;

TEST(ConfigIdentity, NameAndAliasCommands) {
  struct Case {
    const char* name;
    std::string text;
    std::string want_name;
    std::string want_alias;
  };
  const std::vector<Case> cases = {
      {"first line of the output", "agent_name_cmd printf '  web01 \\nextra\\n'\n", "web01", kHost},
      {"leading blank lines are trimmed", "agent_name_cmd printf '\\n\\n db2\\n'\n", "db2", kHost},
      {"failing command", "agent_name_cmd echo nope; exit 3\n", kHost, kHost},
      {"empty output", "agent_name_cmd true\n", kHost, kHost},
      {"unknown program", "agent_name_cmd /nonexistent/prog\n", kHost, kHost},
      {"configured name wins", "agent_name fixed\nagent_name_cmd echo other\n", "fixed", kHost},
      {"name equal to the host name still runs the command",
       std::string("agent_name ") + kHost + "\nagent_name_cmd echo cmdname\n", "cmdname", kHost},
      {"alias command", "agent_alias_cmd echo  my alias \n", kHost, "my alias"},
      {"configured alias wins", "agent_alias shown\nagent_alias_cmd echo other\n", kHost, "shown"},
      {"alias command failure", "agent_alias_cmd false\n", kHost, kHost},
      {"standard error is not output", "agent_name_cmd echo err 1>&2; echo out\n", "out", kHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigFixture f;
    auto cfg = f.ParseText(c.text);
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->AgentName, c.want_name);
    EXPECT_EQ(cfg->AgentAlias, c.want_alias);
    EXPECT_THAT(f.Messages(), IsEmpty());
  }
}

TEST(ConfigIdentity, CommandSeesPluginDirectoryAndIsNotRunWhenNameIsSet) {
  ConfigFixture f;
  f.dir.WriteFile("plugins/whoami_plugin", "#!/bin/sh\necho from-plugin\n", 0755);
  auto cfg = f.ParseText("agent_name_cmd whoami_plugin\nagent_alias_cmd echo \"$PATH\"\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->AgentName, "from-plugin");
  EXPECT_THAT(cfg->AgentAlias, MatchesRegex(".*:" + f.dir.path() + "/plugins"));

  const std::string marker = f.dir.Path("ran");
  ConfigFixture g;
  cfg = g.ParseText("agent_name set\nagent_name_cmd touch " + marker + "\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->AgentName, "set");
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST(ConfigIdentity, HangingCommandIsKilledAtTheLimit) {
  ConfigFixture f;
  f.options.name_command_timeout = std::chrono::milliseconds(300);
  // The background child keeps the output pipe open; killing the group ends it too.
  auto cfg = f.ParseText("agent_name_cmd echo partial; sleep 60 & sleep 60\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->AgentName, kHost);
}

TEST(ConfigIdentity, CommandsCanBeDisabled) {
  ConfigFixture f;
  f.options.run_name_commands = false;
  const std::string marker = f.dir.Path("ran");
  auto cfg = f.ParseText("agent_name_cmd touch " + marker + "; echo x\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->AgentName, kHost);
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST(ConfigIdentity, RandomNameIsStoredAndKept) {
  ConfigFixture f;
  const std::string original =
      "# agent settings\n"
      "#  agent_name old-commented\n"
      "agent_name_cmd __rand__\n"
      "server_ip 192.0.2.9\n";
  const std::string path = f.dir.WriteFile("kestrin_agent.conf", original, 0600);
  auto first = Parse(path, f.options);
  ASSERT_TRUE(first.ok());
  EXPECT_THAT(first->AgentName, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(ReadFileOrEmpty(path), "# agent settings\nagent_name " + first->AgentName +
                                       "\nagent_name_cmd __rand__\nserver_ip 192.0.2.9\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = Parse(path, f.options);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->AgentName, first->AgentName);
  EXPECT_EQ(second->AgentAlias, kHost);
}

TEST(ConfigIdentity, RandomNameWithoutWritableFileIsStillUsed) {
  ConfigFixture f;
  const std::string path = f.dir.WriteFile("ro/kestrin_agent.conf", "agent_name_cmd __rand__\n");
  ASSERT_EQ(::chmod(f.dir.Path("ro").c_str(), 0555), 0);
  auto cfg = Parse(path, f.options);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->AgentName.size(), 64u);
  if (::geteuid() != 0) {
    EXPECT_EQ(ReadFileOrEmpty(path), "agent_name_cmd __rand__\n");
  }
}

TEST(ConfigRandName, HexDigestOfAliasServerTimeAndNumber) {
  Config c;
  c.AgentAlias = "alias";
  c.ServerIP = "10.1.1.1";
  const int64_t before = ::time(nullptr);
  std::string name = generateRandAgentName(c);
  const int64_t after = ::time(nullptr);
  ASSERT_THAT(name, MatchesRegex("[0-9a-f]{64}"));
  bool matched = false;
  for (int64_t t = before; t <= after && !matched; ++t) {
    for (int n = 0; n < 10000 && !matched; ++n) {
      char num[8];
      std::snprintf(num, sizeof num, "%04d", n);
      matched = Sha256Hex("alias|10.1.1.1|" + std::to_string(t) + "|" + num) == name;
    }
  }
  EXPECT_TRUE(matched);
}

TEST(ConfigUpdate, ReplacesOrAppends) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"active line", "a 1\nAGENT_NAME old\nagent_name second\n", "a 1\nagent_name NEW\nagent_name second\n"},
      {"commented line", "# x\n # # agent_name old\n", "# x\nagent_name NEW\n"},
      {"longer key is another key", "agent_name_cmd __rand__\n", "agent_name_cmd __rand__\n\nagent_name NEW"},
      {"no final newline", "interval 5", "interval 5\nagent_name NEW"},
      {"crlf line keeps its ending", "x 1\r\nagent_name old\r\n", "x 1\r\nagent_name NEW\r\n"},
      {"empty file", "", "\nagent_name NEW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrin::testing::TempDir d;
    const std::string path = d.WriteFile("k.conf", c.before);
    ASSERT_TRUE(configUpdate(path, "agent_name", "NEW").ok());
    EXPECT_EQ(ReadFileOrEmpty(path), c.after);
  }
}

TEST(ConfigUpdate, KeepsSymlinkAndReportsMissingFile) {
  kestrin::testing::TempDir d;
  const std::string target = d.WriteFile("real.conf", "agent_name a\n");
  const std::string link = d.Path("link.conf");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(configUpdate(link, "agent_name", "b").ok());
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFileOrEmpty(target), "agent_name b\n");

  auto missing = configUpdate(d.Path("none.conf"), "agent_name", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace kestrin::agent::config
