#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/config/block_reader.h"
#include "agent/config/config.h"
#include "agent/config/config_test_util.h"
#include "common/digest.h"

namespace kestrin::agent::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ConfigFixture;

std::string block(const std::string& name, const std::string& extra = "") {
  return "module_begin\nmodule_name " + name + "\nmodule_exec run " + name + "\n" + extra + "module_end\n";
}

std::vector<std::string> moduleNames(const Config& c) {
  std::vector<std::string> names;
  for (const ModuleConfig& m : c.Modules) names.push_back(m.Name);
  return names;
}

TEST(ConfigIncludes, PatternsInOrderAfterMainModules) {
  ConfigFixture f;
  f.dir.WriteFile("inc/b.conf", block("b"));
  f.dir.WriteFile("inc/a.conf", block("a"));
  f.dir.WriteFile("inc/c.txt", block("c"));
  f.dir.WriteFile("z.conf", block("z"));
  f.dir.WriteFile("sub1/x.conf", block("s1"));
  f.dir.WriteFile("sub2/x.conf", block("s2"));
  const std::string d = f.dir.path();
  auto cfg = f.ParseText("include " + d + "/z.conf " + d + "/inc/*.conf\n" + block("main1") +
                         "include " + d + "/missing.conf " + d + "/sub?/x.conf " + d + "/inc/[c]*\n" +
                         block("main2"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_THAT(moduleNames(*cfg), ElementsAre("main1", "main2", "z", "a", "b", "s1", "s2", "c"));
  EXPECT_EQ(cfg->Modules[3].ConfDir, d + "/inc");
  EXPECT_THAT(f.Messages(), IsEmpty());
}

TEST(ConfigIncludes, GlobalSettingsAreTheFinalOnesOfTheMainFile) {
  ConfigFixture f;
  const std::string inc = f.dir.WriteFile(
      "extra/mods.conf",
      "interval 10\ngroup from_include\nmodule_plugin ignored\ninclude /nonexistent\nmacro_x_ no\n" +
          block("inc", "module_interval 2\nmodule_absoluteinterval 1h\nmodule_exec use macro_x_ _m_\n"
                       "module_macro_m_ mine\n"));
  auto cfg = f.ParseText("include " + inc + "\ninterval 600\ntemporal /tmp/final\nmacro_x_ GLOBAL\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Interval, 600);
  EXPECT_EQ(cfg->Group, "");
  ASSERT_EQ(cfg->Modules.size(), 1u);
  const ModuleConfig& m = cfg->Modules[0];
  EXPECT_EQ(m.Exec, "use GLOBAL mine");
  EXPECT_EQ(m.GlobalIntervalSec, 600);
  EXPECT_EQ(m.AbsoluteIntervalSec, 3600);
  EXPECT_EQ(m.Interval, 6);
  EXPECT_EQ(m.IntensiveIntervalCycles, 6);
  EXPECT_EQ(m.Temporal, "/tmp/final");
  EXPECT_EQ(m.ConfDir, f.dir.path() + "/extra");
  EXPECT_EQ(m.TimestampFile, f.dir.path() + "/extra/ref/" + Md5Hex("inc") + ".ref");
}

TEST(ConfigIncludes, MessagesNameTheFile) {
  ConfigFixture f;
  const std::string inc = f.dir.WriteFile(
      "bad.conf",
      "module_end\n"
      "module_begin\nmodule_name first\nmodule_begin\nmodule_exec a\nmodule_end\n"
      "module_begin\nmodule_name nocmd\nmodule_end\n"
      "module_begin\nmodule_name badint\nmodule_exec a\nmodule_interval q\nmodule_end\n"
      "module_begin\nmodule_name badabs\nmodule_exec a\nmodule_absoluteinterval 5y\nmodule_end\n"
      "module_begin\nmodule_name ok\nmodule_exec a\nmodule_end\n"
      "module_begin\nmodule_name tail\n");
  auto cfg = f.ParseText("include " + inc + "\n");
  ASSERT_TRUE(cfg.ok());
  EXPECT_THAT(moduleNames(*cfg), ElementsAre("ok"));
  EXPECT_EQ(f.Messages(),
            (std::vector<std::string>{
                "warning: " + inc + ": module_end without module_begin, ignoring",
                "warning: " + inc + ": nested module_begin while module \"first\" is still open, replacing it",
                "warning: " + inc + ": module without module_name, dropping",
                "warning: dropping module \"nocmd\" in " + inc + ": missing module_exec or built-in directive",
                "warning: dropping module \"badint\": invalid module_interval \"q\": strconv.Atoi: parsing \"q\": "
                "invalid syntax",
                "warning: dropping module \"badabs\": invalid module_absoluteinterval \"5y\": invalid absolute "
                "interval format",
                "warning: " + inc + " ended while module \"tail\" was still open, dropping it",
            }));
}

TEST(ConfigIncludes, SelfIncludeUnreadableAndSpecialFilesAreHarmless) {
  ConfigFixture f;
  const std::string main_path = f.dir.Path("kestrin_agent.conf");
  const std::string too_long = f.dir.WriteFile("long.conf", block("before_error") + std::string(70000, 'x') + "\n" + block("after_error"));
  auto cfg = f.ParseText("include " + main_path + " " + too_long + " " + f.dir.path() + " /dev/null /dev/zero " +
                         f.dir.path() + "/[unclosed " + f.dir.path() + "/trailing\\\n" + block("m"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // The file itself is read once more as an include file: only its blocks count.
  EXPECT_THAT(moduleNames(*cfg), ElementsAre("m", "m", "before_error"));
}

TEST(ConfigIncludes, RelativePatternsUseTheWorkingDirectory) {
  ConfigFixture f;
  f.dir.WriteFile("conf/agent.conf", "include rel/*.conf\n");
  kestrin::testing::TempDir cwd;
  cwd.WriteFile("rel/one.conf", block("one"));
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  auto cfg = Parse(f.dir.Path("conf/agent.conf"), f.options);
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(cfg.ok());
  EXPECT_THAT(moduleNames(*cfg), ElementsAre("one"));
  EXPECT_EQ(cfg->Modules[0].ConfDir, "rel");
}

TEST(ConfigIncludes, ManyIncludeFiles) {
  ConfigFixture f;
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    std::string name = "inc/m" + std::to_string(1000 + i) + ".conf";
    f.dir.WriteFile(name, block("m" + std::to_string(i)));
    text += "include " + f.dir.Path(name) + "\n";
  }
  text += "include " + f.dir.path() + "/inc/*.conf\n";
  auto cfg = f.ParseText(text);
  ASSERT_TRUE(cfg.ok());
  ASSERT_EQ(cfg->Modules.size(), 2000u);
  EXPECT_EQ(cfg->Modules[999].Name, "m999");
  EXPECT_EQ(cfg->Modules[1000].Name, "m0");
}

TEST(ConfigExpandInclude, WildcardsAndLiterals) {
  kestrin::testing::TempDir d;
  d.WriteFile("a1.conf", "");
  d.WriteFile("a2.conf", "");
  d.WriteFile(".hidden.conf", "");
  d.WriteFile("b/c.conf", "");
  const std::string p = d.path();
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {p + "/a?.conf", {p + "/a1.conf", p + "/a2.conf"}},
      {p + "/a[2-9].conf", {p + "/a2.conf"}},
      {p + "/*/c.conf", {p + "/b/c.conf"}},
      {p + "/a1.conf", {p + "/a1.conf"}},
      {p + "/none.conf", {}},
      {p + "/[a", {}},
      {p + "/a1.con\\", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(expandIncludePattern(c.pattern), c.want) << c.pattern;
}

}  // namespace
}  // namespace kestrin::agent::config
