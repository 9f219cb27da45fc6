#include "agent/module/condition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "common/testing/test_util.h"

namespace kestrin::agent::module {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct parseCase {
  const char* text;
  conditionKind kind;
  const char* command;  // expected command; null when parsing must fail
  const char* error;    // start of the expected error
};

TEST(ConditionParse, Grammar) {
  const parseCase cases[] = {
      {"> 90 echo  high", conditionKind::kGreater, "echo high", nullptr},
      {"  < 1.5e2   a   b  ", conditionKind::kLess, "a b", nullptr},
      {"= -3 cmd", conditionKind::kEqual, "cmd", nullptr},
      {"!= 0x1p4 cmd", conditionKind::kNotEqual, "cmd", nullptr},
      {"(10,5) alert.sh", conditionKind::kRange, "alert.sh", nullptr},
      {"( 1 , 2 )  run  it", conditionKind::kRange, "run  it", nullptr},
      {"=~ ^ERR notify.sh  now", conditionKind::kRegex, "notify.sh now", nullptr},
      {"", conditionKind::kEqual, nullptr, "empty condition"},
      {"   ", conditionKind::kEqual, nullptr, "empty condition"},
      {"=~ ^ERR", conditionKind::kEqual, nullptr, "regexp condition requires pattern and command"},
      {"=~ [ cmd", conditionKind::kEqual, nullptr, "invalid regexp \"[\": "},
      {"=~ (?P<x cmd", conditionKind::kEqual, nullptr, "invalid regexp \"(?P<x\": "},
      {"(1,2", conditionKind::kEqual, nullptr, "invalid range condition"},
      {"() cmd", conditionKind::kEqual, nullptr, "invalid range condition"},
      {"(1,2)", conditionKind::kEqual, nullptr, "range condition missing command"},
      {"(1,2)   ", conditionKind::kEqual, nullptr, "range condition missing command"},
      {"(1,2,3) cmd", conditionKind::kEqual, nullptr, "invalid range \"1,2,3\""},
      {"(12) cmd", conditionKind::kEqual, nullptr, "invalid range \"12\""},
      {"(a,2) cmd", conditionKind::kEqual, nullptr, "invalid range lower bound: "},
      {"(1,) cmd", conditionKind::kEqual, nullptr, "invalid range upper bound: "},
      {"!=5 echo x", conditionKind::kEqual, nullptr, "unsupported operator \"!=5\""},
      {"!=5 cmd", conditionKind::kEqual, nullptr, "condition requires operator, value, and command"},
      {">= 5 cmd", conditionKind::kEqual, nullptr, "unsupported operator \">=\""},
      {"=~\t^a cmd", conditionKind::kEqual, nullptr, "unsupported operator \"=~\""},
      {"> abc cmd", conditionKind::kEqual, nullptr, "invalid numeric value: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto spec = parseConditionSpec(c.text);
    if (c.command == nullptr) {
      ASSERT_FALSE(spec.ok());
      EXPECT_THAT(spec.error().message(), ::testing::StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(spec.ok()) << spec.error().message();
    EXPECT_EQ(spec->kind, c.kind);
    EXPECT_EQ(spec->command, c.command);
  }
}

TEST(ConditionParse, IntensiveGrammar) {
  const parseCase cases[] = {
      {"=~ disk full", conditionKind::kRegex, "", nullptr},
      {"> 5", conditionKind::kGreater, "", nullptr},
      {"(3,1) ignored words", conditionKind::kRange, "", nullptr},
      {"(3,1)", conditionKind::kRange, "", nullptr},
      {"", conditionKind::kEqual, nullptr, "empty condition"},
      {"> 5 cmd", conditionKind::kEqual, nullptr, "condition requires operator and value"},
      {">5", conditionKind::kEqual, nullptr, "condition requires operator and value"},
      {"~ 5", conditionKind::kEqual, nullptr, "unsupported operator \"~\""},
      {"< x", conditionKind::kEqual, nullptr, "invalid numeric value: "},
      {"=~ a(b", conditionKind::kEqual, nullptr, "invalid regexp \"a(b\": "},
      {"(3;1)", conditionKind::kEqual, nullptr, "invalid range \"3;1\""},
      {")(", conditionKind::kEqual, nullptr, "condition requires operator and value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto spec = parseIntensiveConditionSpec(c.text);
    if (c.command == nullptr) {
      ASSERT_FALSE(spec.ok());
      EXPECT_THAT(spec.error().message(), ::testing::StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(spec.ok()) << spec.error().message();
    EXPECT_EQ(spec->kind, c.kind);
  }
}

TEST(ConditionParse, WrapsTheNumberError) {
  auto spec = parseConditionSpec("> 1,5 cmd");
  ASSERT_FALSE(spec.ok());
  ASSERT_NE(spec.error().cause(), nullptr);
  EXPECT_EQ(spec.error().message(), "invalid numeric value: " + spec.error().cause()->message());
}

struct matchCase {
  const char* entry;
  const char* output;
  int expected;  // 1 match, 0 no match, -1 error
};

TEST(ConditionMatch, AllKinds) {
  const matchCase cases[] = {
      {"> 90 c", "95", 1},
      {"> 90 c", "90", 0},
      {"> 90 c", " 91.5 ", 1},  // the output is trimmed before parsing
      {"< 10 c", "n/a", -1},
      {"< 10 c", "", -1},
      {"< 10 c", "9.99", 1},
      {"= 1 c", "1.0", 1},
      {"= 1 c", "1e0", 1},
      {"= 0.3 c", "0.30000000000000004", 0},  // exact equality
      {"!= 5 c", "5", 0},
      {"!= 5 c", "6", 1},
      {"(10,5) c", "7", 1},
      {"(10,5) c", "10", 1},
      {"(10,5) c", "5", 1},
      {"(10,5) c", "4.999", 0},
      {"(5,10) c", "10.001", 0},
      {"(-1,1) c", "-0", 1},
      {"=~ ^ERR c", "ERR: disk\nok", 1},
      {"=~ ^ERR c", "ok\nERR: disk", 0},  // ^ anchors at the start of the whole text
      {"=~ err c", "ERR", 0},             // case-sensitive unless asked
      {"=~ (?i)err c", "ERR", 1},
      {"=~ [0-9]+ c", "abc 42 def", 1},  // found anywhere
      {"=~ ^$ c", "", 1},
      {"=~ x c", "not a number either", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " on " + c.output);
    auto spec = parseConditionSpec(c.entry);
    ASSERT_TRUE(spec.ok()) << spec.error().message();
    auto matched = spec->Match(c.output);
    if (c.expected < 0) {
      EXPECT_FALSE(matched.ok());
      continue;
    }
    ASSERT_TRUE(matched.ok()) << matched.error().message();
    EXPECT_EQ(*matched, c.expected == 1);
  }
}

TEST(ConditionMatch, IntensivePatternKeepsSpaces) {
  auto spec = parseIntensiveConditionSpec("=~ disk full");
  ASSERT_TRUE(spec.ok());
  EXPECT_TRUE(*spec->Match("disk full on /"));
  EXPECT_FALSE(*spec->Match("disk is full"));
}

config::ModuleConfig moduleWith(std::vector<std::string> conditions) {
  config::ModuleConfig mod;
  mod.Name = "cpu";
  mod.Conditions = conditions;
  mod.IntensiveConditions = conditions;
  return mod;
}

TEST(EvaluateConditions, EveryEntryInOrder) {
  auto mod = moduleWith({"> 90 echo  high", "< 10 low", "bogus", "=~ ^9 nine", "(0,100) any"});
  auto out = evaluateConditions("95", mod);
  EXPECT_THAT(out.actions, ElementsAre("echo high", "nine", "any"));
  EXPECT_THAT(out.warnings,
              ElementsAre("module \"cpu\" invalid module_condition \"bogus\": condition requires "
                          "operator, value, and command"));

  out = evaluateConditions("n/a", mod);
  EXPECT_THAT(out.actions, IsEmpty());
  ASSERT_EQ(out.warnings.size(), 4u);
  EXPECT_EQ(out.warnings[0],
            "module \"cpu\" condition evaluation failed (\"> 90 echo  high\"): "
            "strconv.ParseFloat: parsing \"n/a\": invalid syntax");
}

TEST(EvaluateIntensiveConditions, FirstFailingEntryDecides) {
  struct {
    std::vector<std::string> entries;
    const char* output;
    bool match;
    size_t warnings;
  } cases[] = {
      {{}, "1", true, 0},
      {{"> 5", "< 10"}, "7", true, 0},
      {{"> 5", "< 10"}, "12", false, 0},
      {{"bad entry here", "=~ x"}, "1", false, 1},
      {{"> 5", "(1,2)"}, "abc", true, 2},  // every entry skipped: still a match
      {{"(1,2)", "> x"}, "9", false, 0},  // stops before the invalid entry
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto out = evaluateIntensiveConditions(c.output, moduleWith(c.entries));
    EXPECT_EQ(out.match, c.match);
    EXPECT_EQ(out.warnings.size(), c.warnings);
  }
  auto out = evaluateIntensiveConditions("abc", moduleWith({"> 5"}));
  EXPECT_THAT(out.warnings, ElementsAre(HasSubstr(
                                "module \"cpu\" intensive condition evaluation failed (\"> 5\"): ")));
  out = evaluateIntensiveConditions("1", moduleWith({"=="}));
  EXPECT_THAT(out.warnings, ElementsAre("module \"cpu\" invalid module_intensive_condition \"==\": "
                                        "condition requires operator and value"));
}

TEST(EvaluatePreconditions, RunsCommandsUntilOneFails) {
  kestrin::testing::TempDir dir;
  std::string flag = dir.Path("flag");
  config::ModuleConfig mod;
  mod.Name = "m";
  mod.Preconds = {"nonsense", "= 1 test -f " + flag + " && echo 1 || echo 0"};

  auto out = evaluatePreconditions(Context(), mod);
  EXPECT_FALSE(out.ok);
  EXPECT_THAT(out.warnings, ElementsAre("module \"m\" invalid module_precondition \"nonsense\": "
                                        "condition requires operator, value, and command"));

  dir.WriteFile("flag", "");
  out = evaluatePreconditions(Context(), mod);
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.warnings.size(), 1u);

  mod.Preconds = {"> 1 exit 3", "= 1 echo 1"};
  out = evaluatePreconditions(Context(), mod);
  EXPECT_FALSE(out.ok);
  EXPECT_THAT(out.warnings,
              ElementsAre(HasSubstr("module \"m\" precondition command failed (\"exit 3\"): ")));

  mod.Preconds = {"> 1 echo high", "= 1 touch " + dir.Path("ran") + "; echo 1"};
  out = evaluatePreconditions(Context(), mod);
  EXPECT_FALSE(out.ok);
  EXPECT_THAT(out.warnings, ElementsAre(HasSubstr(
                                "module \"m\" precondition evaluation failed (\"> 1 echo high\"): ")));
  EXPECT_FALSE(PathExists(dir.Path("ran"))) << "later preconditions must not run";
}

}  // namespace
}  // namespace kestrin::agent::module
