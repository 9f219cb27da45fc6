#include "desktop/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/test_util.h"

namespace kestrin::desktop {
namespace {

using ::testing::HasSubstr;

TEST(OsToolRunnerTest, ReportsStatusAndCombinedOutput) {
  kestrin::testing::TempDir dir;
  std::string tool = dir.WriteFile("tool", "#!/bin/sh\necho out\necho err >&2\necho \"$1|$2\"\nexit 3\n", 0755);
  ToolOutcome outcome = OsToolRunner().Run(tool, {"a b", "it's"});
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.output, "out\nerr\na b|it's\n");
  EXPECT_FALSE(outcome.ok());
}

TEST(OsToolRunnerTest, FailuresToRunAreMinusOneWithAReason) {
  kestrin::testing::TempDir dir;
  ToolOutcome missing = OsToolRunner().Run(dir.Path("no-such-tool"), {});
  EXPECT_EQ(missing.status, -1);
  EXPECT_THAT(missing.output, HasSubstr("no-such-tool"));

  std::string slow = dir.WriteFile("slow", "#!/bin/sh\nexec sleep 30\n", 0755);
  ToolOutcome timed_out = OsToolRunner().Run(slow, {}, std::chrono::milliseconds(200));
  EXPECT_EQ(timed_out.status, -1);
  EXPECT_THAT(timed_out.output, HasSubstr("timed out"));
}

TEST(OsToolRunnerTest, OutputIsValidUtf8) {
  kestrin::testing::TempDir dir;
  std::string tool = dir.WriteFile("tool", "#!/bin/sh\nprintf 'caf\\303\\251 \\377!'\n", 0755);
  EXPECT_EQ(OsToolRunner().Run(tool, {}).output, "café \xEF\xBF\xBD!");
}

TEST(ToValidUtf8Test, ReplacesEachInvalidByte) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"},  // Cyrillic stays
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                                // cut sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                        // a real U+FFFD stays one
  };
  for (const Case& c : cases) EXPECT_EQ(ToValidUtf8(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kestrin::desktop
