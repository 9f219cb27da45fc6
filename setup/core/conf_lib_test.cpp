// The shell library the installer and the setup window use to set keys, checked
// with the agent's own configuration reader.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/config/config.h"
#include "agent/logging/logger.h"
#include "common/paths.h"
#include "common/testing/test_util.h"
#include "desktop/testing/fakes.h"
#include "setup/core/session.h"

namespace kestrin::setup {
namespace {

using kestrin::testing::ReadFileOrEmpty;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string LibraryPath() { return paths::Join({kestrin::testing::SourceDir(), "packaging/setup/kestrin_conf_lib.sh"}); }
std::string TemplatePath() { return paths::Join({kestrin::testing::SourceDir(), "packaging/setup/kestrin_agent.conf"}); }

// kvqs_set_conf FILE KEY VALUE, called the way the setup window calls it.
desktop::ToolOutcome SetConf(const std::string& file, const std::string& key, const std::string& value) {
  return desktop::OsToolRunner().Run(
      "/bin/bash", {"-c", ". \"$0\" && kvqs_set_conf \"$1\" \"$2\" \"$3\"", LibraryPath(), file, key, value});
}

std::string ReadBack(const std::string& file, const std::string& key) {
  auto token = agent::config::ReadToken(file, key);
  EXPECT_TRUE(token.ok()) << token.error().message();
  EXPECT_TRUE(token->found) << key;
  return token->value;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(ConfLibTest, ValuesWithShellCharactersAreStoredAsTheyAre) {
  const std::string values[] = {
      "plain",
      "two words here",
      "it's",
      "say \"hi\"",
      "$HOME and ${PATH}",
      "back\\slash \\n \\\\",
      "; rm -rf / & | < > * ? [ ] { } ~ !",
      "-n",
      "-e \\t",
      "%s %d",
      "#not a comment",
      "Grupo Ñandú",
      "группа",
      std::string(65000, 'x'),
  };
  kestrin::testing::TempDir dir;
  std::string file = dir.WriteFile("kestrin_agent.conf", "server_ip localhost\n");
  agent::Logger logger(std::make_shared<agent::MemorySink>());
  std::vector<std::string> all(std::begin(values), std::end(values));
  all.push_back("$(touch " + dir.Path("owned") + ") `touch " + dir.Path("owned") + "`");
  for (const std::string& value : all) {
    desktop::ToolOutcome set = SetConf(file, "group", value);
    ASSERT_EQ(set.status, 0) << value << ": " << set.output;
    EXPECT_EQ(ReadBack(file, "group"), value);
    auto config = agent::config::Parse(file, logger);
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->Group, value);
  }
  EXPECT_EQ(::access(dir.Path("owned").c_str(), F_OK), -1);
}

TEST(ConfLibTest, ValuesTheAgentWouldReadChangedAreRefused) {
  struct Case {
    std::string value;
    std::string reason;
  };
  const Case cases[] = {
      {"", "empty"},
      {" leading", "starts or ends with a blank"},
      {"trailing ", "starts or ends with a blank"},
      {"two  blanks", "repeated blanks"},
      {"tab\there", "tab"},
      {"line\nfeed", "line break"},
      {"carriage\rreturn", "line break"},
      {"no\u00A0break", "Unicode space"},
      {"ideographic\u3000space", "Unicode space"},
      {std::string(65536, 'x'), "too long"},
  };
  kestrin::testing::TempDir dir;
  const std::string original = "server_ip localhost\ngroup Servers\n";
  std::string file = dir.WriteFile("kestrin_agent.conf", original);
  for (const Case& c : cases) {
    desktop::ToolOutcome set = SetConf(file, "group", c.value);
    EXPECT_EQ(set.status, 1) << c.value;
    EXPECT_THAT(set.output, HasSubstr("kvqs_set_conf: ")) << c.value;
    EXPECT_THAT(set.output, HasSubstr(c.reason)) << c.value;
    EXPECT_EQ(ReadFileOrEmpty(file), original) << c.value;
  }
}

TEST(ConfLibTest, BadKeysFilesAndCallsAreRefused) {
  kestrin::testing::TempDir dir;
  std::string file = dir.WriteFile("kestrin_agent.conf", "server_ip localhost\n");
  for (const std::string key : {"", "two words", "key;id", "$(id)", "server_ip\n"}) {
    desktop::ToolOutcome set = SetConf(file, key, "x");
    EXPECT_EQ(set.status, 1) << key;
    EXPECT_THAT(set.output, HasSubstr("invalid key")) << key;
  }
  EXPECT_EQ(ReadFileOrEmpty(file), "server_ip localhost\n");

  desktop::ToolOutcome missing = SetConf(dir.Path("missing.conf"), "group", "x");
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.output, HasSubstr("no configuration file"));

  desktop::ToolOutcome usage = desktop::OsToolRunner().Run(
      "/bin/bash", {"-c", ". \"$0\" && kvqs_set_conf \"$1\" \"$2\"", LibraryPath(), file, "group"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_THAT(usage.output, HasSubstr("usage"));
}

TEST(ConfLibTest, WhichLineIsSet) {
  struct Case {
    const char* what;
    std::string before;
    std::string key;
    std::string after;
  };
  const Case cases[] = {
      {"first setting replaced in place, case of the key ignored",
       "# head\nGROUP old\nserver_ip a\n", "group", "# head\ngroup new value\nserver_ip a\n"},
      {"later settings of the key commented out", "group one\nx 1\n  group two\n", "group",
       "group new value\nx 1\n#   group two\n"},
      {"commented-out setting taken when there is none", "#group\n# group Other\n", "group",
       "group new value\n# group Other\n"},
      {"a setting wins over a commented one", "# group Other\ngroup one\n", "group",
       "# group Other\ngroup new value\n"},
      {"a longer key is another key", "group_password x\n#groups\n", "group",
       "group_password x\n#groups\ngroup new value\n"},
      {"appended otherwise, also without a final line feed", "server_ip a", "group",
       "server_ip a\ngroup new value\n"},
      {"empty file", "", "group", "group new value\n"},
      {"CR LF lines keep their ending", "group one\r\nx 1\r\n", "group", "group new value\r\nx 1\r\n"},
  };
  for (const Case& c : cases) {
    kestrin::testing::TempDir dir;
    std::string file = dir.WriteFile("kestrin_agent.conf", c.before);
    desktop::ToolOutcome set = SetConf(file, c.key, "new value");
    ASSERT_EQ(set.status, 0) << c.what << ": " << set.output;
    EXPECT_EQ(ReadFileOrEmpty(file), c.after) << c.what;
    EXPECT_EQ(ReadBack(file, c.key), "new value") << c.what;
  }
}

TEST(ConfLibTest, TheFileKeepsItsModeAndALinkStaysALink) {
  kestrin::testing::TempDir dir;
  std::string file = dir.WriteFile("conf/kestrin_agent.conf", "group a\n", 0640);
  ASSERT_EQ(SetConf(file, "group", "b").status, 0);
  EXPECT_EQ(ModeOf(file), 0640u);

  ASSERT_EQ(::symlink(file.c_str(), dir.Path("link.conf").c_str()), 0);
  ASSERT_EQ(SetConf(dir.Path("link.conf"), "group", "c").status, 0);
  struct stat st {};
  ASSERT_EQ(::lstat(dir.Path("link.conf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFileOrEmpty(file), "group c\n");
  EXPECT_EQ(ModeOf(file), 0640u);
  // No temporary file is left beside the configuration.
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path("conf"))) {
    EXPECT_EQ(entry.path().filename(), "kestrin_agent.conf");
  }
}

// The setup window's draft: the shipped template with every setting of a full form,
// as the agent reads it.
TEST(ConfLibTest, TheTemplateWithTheFormsSettingsIsWhatTheAgentReads) {
  kestrin::testing::TempDir dir;
  desktop::OsFiles files;
  desktop::testing::RecordingEditorRunner tools;
  SetupPaths paths;
  paths.templatePath = TemplatePath();
  paths.libraryPath = LibraryPath();
  paths.draftPath = dir.Path("KestrinVQS/kestrin_agent.conf");
  FormValues form;
  form.server = "monitor.example.com";
  form.group = "Mac fleet";
  form.name = "mac-01";
  form.alias = "Reception \"front\" Mac";
  form.secondary = "Madrid,Lisbon";
  form.interval = "120";
  form.groupPassword = "p$ss 'word'";
  form.corvellePassword = "c\\rv";
  form.ssl = true;
  form.rmm = true;

  SetupSession session(paths, files, tools);
  Status started = session.StartEditing(form);
  ASSERT_TRUE(started.ok()) << started.error().message();

  auto sink = std::make_shared<agent::MemorySink>();
  agent::Logger logger(sink);
  auto parsed = agent::config::Parse(paths.draftPath, logger);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  agent::config::Config config = agent::config::normalizeConfigCompat(*parsed);
  EXPECT_THAT(sink->Text(), IsEmpty());
  EXPECT_EQ(config.ServerIP, "monitor.example.com");
  EXPECT_EQ(config.RemoteConfig, 1);
  EXPECT_EQ(config.Group, "Mac fleet");
  EXPECT_EQ(config.AgentName, "mac-01");
  EXPECT_EQ(config.AgentAlias, "Reception \"front\" Mac");
  EXPECT_EQ(config.SecondaryGroups, "Madrid,Lisbon");
  EXPECT_EQ(config.Interval, 120);
  EXPECT_EQ(config.GroupPassword, "p$ss 'word'");
  EXPECT_EQ(config.ServerPwd, "c\\rv");
  EXPECT_EQ(config.ServerSSL, "1");
  EXPECT_EQ(config.XMLBuffer, 1);
  EXPECT_EQ(config.RMMEnabled, 1);
  EXPECT_EQ(config.Modules.size(), 5u);
}

}  // namespace
}  // namespace kestrin::setup
