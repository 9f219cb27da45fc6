#include "agent/managed/command_spec.h"

#include <gtest/gtest.h>

namespace kestrin::agent::managed {
namespace {

using Lines = std::vector<std::string>;

TEST(ParseCommandSpecTest, ReadsTheLineOrientedSubset) {
  struct Case {
    const char* what;
    const char* text;
    CommandSpec want;
  };
  const std::vector<Case> cases = {
      {"every key, lists under their keys",
       "---\n# a comment\nname: \"Restart it\"\ntimeout: 5\nRETRY: '3'\n"
       "preconditions:\n  - test -d /tmp\nscript:\n  - echo one\n  - \"echo two\"\npostconditions: echo done\n",
       {"Restart it", 5, 3, {"test -d /tmp"}, {"echo one", "echo two"}, {"echo done"}}},
      {"a value on the key line in single quotes", "script: 'echo a: b'\n", {"", 0, 1, {}, {"echo a: b"}, {}}},
      {"an empty item closes the list", "script:\n- one\n-\n- two\n", {"", 0, 1, {}, {"one"}, {}}},
      {"any other line closes the list", "script:\n- one\nother: x\n- two\n", {"", 0, 1, {}, {"one"}, {}}},
      {"a line without a usable colon closes it", "script:\n- one\n:x\n- two\n", {"", 0, 1, {}, {"one"}, {}}},
      {"items without an open list are ignored", "- stray\nname: n\n- stray too\n", {"n", 0, 1, {}, {}, {}}},
      {"empty numbers change nothing", "timeout:\nretry: \n", {"", 0, 1, {}, {}, {}}},
      {"a scalar key line adds to the list", "script: a\nscript:\n- b\nscript: c\n", {"", 0, 1, {}, {"a", "b", "c"}, {}}},
      {"carriage returns and indentation mean nothing", "\tscript:\r\n    - x  \r\n", {"", 0, 1, {}, {"x"}, {}}},
      {"negative numbers are numbers", "timeout: -2\nretry: 0\n", {"", -2, 0, {}, {}, {}}},
      {"quotes are dropped once, nothing unescaped", "name: '\"q\"'\nscript:\n- \"a\\n\"\n",
       {"\"q\"", 0, 1, {}, {"a\\n"}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto spec = parseCommandSpec(c.text);
    ASSERT_TRUE(spec.ok()) << spec.error().message();
    EXPECT_EQ(spec->Name, c.want.Name);
    EXPECT_EQ(spec->Timeout, c.want.Timeout);
    EXPECT_EQ(spec->Retry, c.want.Retry);
    EXPECT_EQ(spec->Preconditions, c.want.Preconditions);
    EXPECT_EQ(spec->Script, c.want.Script);
    EXPECT_EQ(spec->Postconditions, c.want.Postconditions);
  }
}

TEST(ParseCommandSpecTest, BadNumbersNameTheirLine) {
  EXPECT_EQ(parseCommandSpec("name: x\n\n# c\nretry: many\n").error().message(), "invalid retry at line 4");
  EXPECT_EQ(parseCommandSpec("timeout: 1.5").error().message(), "invalid timeout at line 1");
  EXPECT_EQ(parseCommandSpec("timeout: 99999999999999999999").error().message(), "invalid timeout at line 1");
}

TEST(UnquoteYAMLScalarTest, DropsOnePairOfMatchingQuotes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \"a b\" ", "a b"}, {"'a'", "a"}, {"\"a'", "\"a'"}, {"\"", "\""}, {"''", ""}, {"\"\"x\"\"", "\"x\""}, {"x", "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unquoteYAMLScalar(in), want) << in;
}

}  // namespace
}  // namespace kestrin::agent::managed
