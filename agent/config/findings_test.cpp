#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/config/block_reader.h"
#include "agent/config/config.h"
#include "agent/config/config_test_util.h"
#include "common/strings.h"

namespace kestrin::agent::config {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::ConfigFixture;
using Kind = ConfigFinding::Kind;

// A fixture whose reads go into a report.
struct ReportFixture : ConfigFixture {
  ParseReport report;
  ReportFixture() { options.report = &report; }
};

TEST(ConfigReport, FindingsCarryFileAndLineAndTheTextsARunLogs) {
  ReportFixture f;
  const std::string inc = f.dir.WriteFile("inc/mods.conf",
                                          "interval 10\n"                   // 1
                                          "module_begin\n"                  // 2
                                          "module_name in_include\n"        // 3
                                          "module_end\n"                    // 4
                                          "module_end\n"                    // 5
                                          "module_begin\n"                  // 6
                                          "module_name never_closed\n");    // 7
  f.dir.WriteFile("other/dir.conf/keep", "");
  const std::string main_text =
      "intreval 60\n"                                                   // 1
      "interval 0\n"                                                    // 2
      "server_ip\n"                                                     // 3
      "module_exec echo outside\n"                                      // 4
      "module_begin\n"                                                  // 5
      "module_name ok\n"                                                // 6
      "module_exec echo 1\n"                                            // 7
      "module_nmae typo\n"                                              // 8
      "group inside\n"                                                  // 9
      "module_end\n"                                                    // 10
      "module_begin\n"                                                  // 11
      "module_name bad interval\n"                                      // 12
      "module_exec echo 2\n"                                            // 13
      "module_interval -1\n"                                            // 14
      "module_end\n"                                                    // 15
      "include " + inc + " " + f.dir.path() + "/missing.conf\n"         // 16
      "include " + f.dir.path() + "/other/*.conf\n";                    // 17
  auto cfg = f.ParseText(main_text);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  const std::string conf = f.dir.Path("kestrin_agent.conf");
  const std::string dir_conf = f.dir.path() + "/other/dir.conf";
  const std::vector<ConfigFinding> want = {
      {Kind::kLineIgnored, conf, 1, "unknown key \"intreval\", ignored; did you mean \"interval\"?"},
      {Kind::kLineIgnored, conf, 2, "warning: line 2: invalid interval \"0\": must be >= 1; keeping default 300"},
      {Kind::kLineIgnored, conf, 3, "key \"server_ip\" has no value, ignored"},
      {Kind::kLineIgnored, conf, 4, "module directive \"module_exec\" outside a module block, ignored"},
      {Kind::kLineIgnored, conf, 8, "unknown module directive \"module_nmae\", ignored; did you mean \"module_name\"?"},
      {Kind::kLineIgnored, conf, 9, "global key \"group\" has no effect inside a module block, ignored"},
      {Kind::kModuleDropped, conf, 15,
       "warning: dropping module \"bad interval\": line 14: invalid module_interval \"-1\": must be >= 0"},
      {Kind::kLineIgnored, inc, 1, "\"interval\" outside a module block has no effect in an include file, ignored"},
      {Kind::kModuleDropped, inc, 4,
       "warning: dropping module \"in_include\" in " + inc + ": missing module_exec or built-in directive"},
      {Kind::kLineIgnored, inc, 5, "warning: " + inc + ": module_end without module_begin, ignoring"},
      {Kind::kModuleDropped, inc, 6,
       "warning: " + inc + " ended while module \"never_closed\" was still open, dropping it"},
      {Kind::kIncludeMissing, conf, 16, "include \"" + f.dir.path() + "/missing.conf\" names no file"},
      {Kind::kIncludeMissing, conf, 17, "include \"" + dir_conf + "\" is not a regular file"},
  };
  EXPECT_THAT(f.report.findings, ElementsAreArray(want));
  EXPECT_EQ(cfg->Modules.size(), 1u);
  EXPECT_THAT(f.Messages(), IsEmpty()) << "with a report, nothing goes to the log";

  // Without a report a run logs exactly the warnings, texts unchanged, and nothing else.
  ConfigFixture run;
  auto again = Parse(conf, run.options);
  ASSERT_TRUE(again.ok());
  std::vector<std::string> warnings;
  for (const ConfigFinding& finding : f.report.findings) {
    if (HasPrefix(finding.message, "warning: ")) warnings.push_back(finding.message);
  }
  EXPECT_EQ(run.Messages(), warnings);
}

TEST(ConfigReport, NearestKnownName) {
  const std::vector<std::string_view> keys = {"interval", "server_ip", "server_port", "group", "debug"};
  struct {
    std::string word, want;
  } cases[] = {
      {"intreval", "interval"},   // a swap counts once
      {"intervall", "interval"},
      {"servr_ip", "server_ip"},
      {"server_prot", "server_port"},
      {"grup", "group"},
      {"ip", ""},                 // too short to guess
      {"xyzzy", ""},
      {"intrvl", ""},             // three edits
  };
  for (const auto& c : cases) EXPECT_EQ(nearestName(c.word, keys), c.want) << c.word;
}

// The hint lists and the reader agree: nothing it knows is reported as unknown.
TEST(ConfigReport, EveryKnownNameIsKnownWhereItBelongs) {
  ReportFixture f;
  std::string text;
  for (std::string_view key : globalKeyNames()) {
    if (key != "include") text += std::string(key) + " 1\n";
  }
  text += "module_begin\nmodule_name all\n";
  // "2": module_disabled 1 would drop the module.
  for (std::string_view directive : moduleDirectiveNames()) {
    if (directive != "module_begin" && directive != "module_end") text += std::string(directive) + " 2\n";
  }
  text += "module_end\n";
  auto cfg = f.ParseText(text);
  ASSERT_TRUE(cfg.ok());
  EXPECT_THAT(f.report.findings, IsEmpty());
  EXPECT_EQ(cfg->Modules.size(), 1u);
}

TEST(ConfigReport, RandomNameIsNotStoredAndNameCommandsAreNoted) {
  ReportFixture f;
  f.options.store_random_name = false;
  const std::string text = "# agent_name old\nagent_name_cmd __rand__\nagent_alias_cmd exit 3\n";
  auto cfg = f.ParseText(text);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->AgentName.size(), 64u);
  EXPECT_EQ(kestrin::testing::ReadFileOrEmpty(f.dir.Path("kestrin_agent.conf")), text);
  const std::string conf = f.dir.Path("kestrin_agent.conf");
  ASSERT_EQ(f.report.findings.size(), 2u);
  EXPECT_EQ(f.report.findings[0],
            (ConfigFinding{Kind::kNote, conf, 2,
                           "note: agent_name_cmd \"__rand__\": a run writes a new random agent_name into this "
                           "file; this read did not"}));
  EXPECT_EQ(f.report.findings[1].line, 3);
  EXPECT_THAT(f.report.findings[1].message,
              ::testing::StartsWith("note: agent_alias_cmd \"exit 3\" failed: "));
  EXPECT_THAT(f.report.findings[1].message, ::testing::EndsWith("; the host name \"testhost\" stays"));
  EXPECT_EQ(f.report.Count(Kind::kNote), 2);
}

}  // namespace
}  // namespace kestrin::agent::config
