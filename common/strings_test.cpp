#include "common/strings.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kestrin {
namespace {

using Strings = std::vector<std::string>;

TEST(StringsTest, TrimAndFields) {
  EXPECT_EQ(TrimSpace(" \t\n a b \r\v\f"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xc2\x85"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xc3\xa0"), "\xc3\xa0");  // 'à' ends in 0xa0 but is no space
  EXPECT_EQ(Trim("--a-b--", "-"), "a-b");
  EXPECT_EQ(TrimLeft("xxa", "x"), "a");
  EXPECT_EQ(TrimRight("axx", "x"), "a");
  EXPECT_EQ(Fields("  a  b\tc\n"), (Strings{"a", "b", "c"}));
  EXPECT_EQ(Fields(" \t "), Strings{});
  EXPECT_EQ(Fields("a\xc2\xa0" "b\xe3\x80\x80" "c\xe2\x80\xa8"), (Strings{"a", "b", "c"}));
  EXPECT_EQ(TrimSpace("\xe2\x80\x83x\xe3\x80\x80"), "x");  // em space, ideographic space
  EXPECT_EQ(Trim("\xc3\xa9xa\xc3\xa9", "\xc3\xa9"), "xa");     // cutset of runes, not bytes
  EXPECT_EQ(TrimRight("x\xc3\xa0", "\xc3\xa9"), "x\xc3\xa0");
}

TEST(StringsTest, SplitJoinReplace) {
  EXPECT_EQ(Split("a,,b", ","), (Strings{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), Strings{""});
  EXPECT_EQ(Split(",a,", ","), (Strings{"", "a", ""}));
  EXPECT_EQ(Split("a::b", "::"), (Strings{"a", "b"}));
  EXPECT_EQ(Split("a\xc3\xa9", ""), (Strings{"a", "\xc3\xa9"}));
  EXPECT_EQ(Join({"a", "", "b"}, "/"), "a//b");
  EXPECT_EQ(ReplaceAll("aaa", "a", "bb"), "bbbbbb");
  EXPECT_EQ(ReplaceAll("a.b.c", ".", ""), "abc");
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("ab", "abc"));
  EXPECT_EQ(ToLower("AbC1"), "abc1");
  EXPECT_EQ(ToUpper("AbC1"), "ABC1");
  EXPECT_TRUE(HasPrefix("abc", "ab"));
  EXPECT_FALSE(HasSuffix("abc", "abcd"));
}

TEST(ParseIntTest, GoSemantics) {
  struct Case {
    std::string in;
    int base;
    int64_t want;
    std::string err;  // empty: success
  };
  const Case cases[] = {
      {"42", 10, 42, ""},
      {"-42", 10, -42, ""},
      {"+7", 10, 7, ""},
      {"0x1F", 0, 31, ""},
      {"0o17", 0, 15, ""},
      {"017", 0, 15, ""},
      {"0b101", 0, 5, ""},
      {"-0x10", 0, -16, ""},
      {"1_000_000", 0, 1000000, ""},
      {"0x_1f", 0, 31, ""},
      {"0", 0, 0, ""},
      {"ff", 16, 255, ""},
      {"9223372036854775807", 10, std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", 10, std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", 10, 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"99999999999999999999999", 10, 0, "strconv.ParseInt: parsing \"99999999999999999999999\": value out of range"},
      {"", 10, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", 10, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {" 1", 10, 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"1_000", 10, 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"1__0", 0, 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"_1", 0, 0, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"1_", 0, 0, "strconv.ParseInt: parsing \"1_\": invalid syntax"},
      {"08", 0, 0, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"0x", 0, 0, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"12a", 10, 0, "strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {"1", 1, 0, "strconv.ParseInt: parsing \"1\": invalid base 1"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in, c.base);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
      EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidArgument);
    }
  }
  EXPECT_EQ(Atoi("-12").value_or(0), -12);
  ASSERT_FALSE(Atoi("0x10").ok());
  EXPECT_EQ(Atoi("x").error().message(), "strconv.Atoi: parsing \"x\": invalid syntax");
}

TEST(ParseFloatTest, GoSemantics) {
  struct Case {
    std::string in;
    double want;
    std::string err;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"1.5", 1.5, ""},
      {"-0.25", -0.25, ""},
      {"+3", 3, ""},
      {".5", 0.5, ""},
      {"5.", 5, ""},
      {"1e3", 1000, ""},
      {"1E-2", 0.01, ""},
      {"0x1.8p1", 3, ""},
      {"0x10p0", 16, ""},
      {"1_000.5", 1000.5, ""},
      {"inf", inf, ""},
      {"-Infinity", -inf, ""},
      {"+INF", inf, ""},
      {"1e-400", 0, ""},
      {"1e400", 0, "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"", 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"abc", 0, "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"1.2.3", 0, "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {"1e", 0, "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {".", 0, "strconv.ParseFloat: parsing \".\": invalid syntax"},
      {" 1", 0, "strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {"1,5", 0, "strconv.ParseFloat: parsing \"1,5\": invalid syntax"},
      {"0x15", 0, "strconv.ParseFloat: parsing \"0x15\": invalid syntax"},
      {"1__0", 0, "strconv.ParseFloat: parsing \"1__0\": invalid syntax"},
      {"+nan", 0, "strconv.ParseFloat: parsing \"+nan\": invalid syntax"},
      {"infx", 0, "strconv.ParseFloat: parsing \"infx\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseFloat(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  auto nan = ParseFloat("NaN");
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace kestrin
