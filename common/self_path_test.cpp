#include "common/self_path.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace kestrin {
namespace {

TEST(SelfPathTest, ReportedPathsBecomeAbsolute) {
  struct Case {
    const char* reported;
    const char* start;
    const char* want;
  } cases[] = {
      {"/usr/local/bin/kestrin_agent", "/var", "/usr/local/bin/kestrin_agent"},
      {"/usr/local/bin/../bin/kestrin_agent", "", "/usr/local/bin/kestrin_agent"},
      {"./kestrin_agent", "/opt/kestrin", "/opt/kestrin/kestrin_agent"},
      {"././build/agent/kestrin_agent", "/src", "/src/build/agent/kestrin_agent"},
      {"../bin/kestrin_agent", "/opt/kestrin/sbin", "/opt/kestrin/bin/kestrin_agent"},
      {"kestrin_agent", "/", "/kestrin_agent"},
      {"kestrin_agent", "", ""},  // the start directory is unknown
      {"", "/opt", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AbsoluteExecutablePath(c.reported, c.start), c.want) << c.reported << " in " << c.start;
  }
}

TEST(SelfPathTest, NamesThisTestProgram) {
  const std::string self = ExecutablePath();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self.front(), '/');
  EXPECT_NE(self.find("common_test"), std::string::npos) << self;
  EXPECT_EQ(::access(ResolvedExecutablePath().c_str(), X_OK), 0);
}

}  // namespace
}  // namespace kestrin
