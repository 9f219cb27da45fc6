#include "common/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using Outcome = FlagSet::ParseOutcome;

struct Options {
  bool verbose = false;
  bool x = false;
  std::string host;
  int64_t count = 0;
  int port = 0;
  std::chrono::nanoseconds wait{0};
};

void Define(FlagSet& fs, Options& o) {
  fs.Bool(&o.verbose, "verbose", false, "talk more");
  fs.Bool(&o.x, "x", false, "one letter");
  fs.String(&o.host, "host", "localhost", "server `address`");
  fs.Int(&o.count, "count", 0, "how many");
  fs.Int(&o.port, "port", 41121, "port number");
  fs.Duration(&o.wait, "wait", 5s, "time to wait");
}

TEST(FlagSetTest, ParsesCommandLines) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string error;  // ErrorText()
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, Outcome::kOk, "", {}},
      {{"-verbose", "--host", "h1", "-count=0x10", "file"}, Outcome::kOk, "", {"file"}},
      {{"--host=a=b", "-port", "017", "--", "-x"}, Outcome::kOk, "", {"-x"}},
      {{"-x", "-", "-verbose"}, Outcome::kOk, "", {"-", "-verbose"}},
      {{"-verbose=false", "-x=T", "arg", "-count", "1"}, Outcome::kOk, "", {"arg", "-count", "1"}},
      {{"-wait", "1h30m"}, Outcome::kOk, "", {}},
      {{"-nope"}, Outcome::kError, "flag provided but not defined: -nope", {}},
      {{"--host"}, Outcome::kError, "flag needs an argument: -host", {}},
      {{"-count", "abc"}, Outcome::kError, "invalid value \"abc\" for flag -count: parse error", {}},
      {{"-port", "4294967296"}, Outcome::kError, "invalid value \"4294967296\" for flag -port: value out of range", {}},
      {{"-count=99999999999999999999"}, Outcome::kError,
       "invalid value \"99999999999999999999\" for flag -count: value out of range", {}},
      {{"-wait=5"}, Outcome::kError, "invalid value \"5\" for flag -wait: parse error", {}},
      {{"-verbose=yes"}, Outcome::kError, "invalid boolean value \"yes\" for -verbose: parse error", {}},
      {{"---x"}, Outcome::kError, "bad flag syntax: ---x", {}},
      {{"-=x"}, Outcome::kError, "bad flag syntax: -=x", {}},
      {{"-h"}, Outcome::kHelp, "", {}},
      {{"--help", "-nope"}, Outcome::kHelp, "", {"-nope"}},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    FlagSet fs("prog", &out);
    Options o;
    Define(fs, o);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(fs.Parse(c.args), c.outcome) << line;
    EXPECT_EQ(fs.ErrorText(), c.error) << line;
    switch (c.outcome) {
      case Outcome::kOk:
        EXPECT_EQ(fs.Args(), c.rest) << line;
        EXPECT_EQ(out.str(), "");
        break;
      case Outcome::kError:
        EXPECT_EQ(out.str().rfind(c.error + "\nUsage of prog:\n", 0), 0u) << out.str();
        break;
      case Outcome::kHelp:
        EXPECT_EQ(out.str().rfind("Usage of prog:\n", 0), 0u);
        break;
    }
  }
}

TEST(FlagSetTest, StoresValuesAndTracksWhatWasSet) {
  std::ostringstream out;
  FlagSet fs("prog", &out);
  Options o;
  Define(fs, o);
  EXPECT_EQ(o.host, "localhost");
  EXPECT_EQ(o.port, 41121);
  EXPECT_EQ(o.wait, 5s);
  ASSERT_EQ(fs.Parse({"-verbose", "--host", "h1", "-count=-0b11", "-port=0o17", "-wait", "1.5s"}), Outcome::kOk);
  EXPECT_TRUE(o.verbose);
  EXPECT_EQ(o.host, "h1");
  EXPECT_EQ(o.count, -3);
  EXPECT_EQ(o.port, 15);
  EXPECT_EQ(o.wait, 1500ms);
  EXPECT_TRUE(fs.IsSet("host"));
  EXPECT_FALSE(fs.IsSet("x"));

  // A defined "h" is an ordinary option, not a help request.
  bool h = false;
  FlagSet own("prog", &out);
  own.Bool(&h, "h", false, "hosts");
  EXPECT_EQ(own.Parse({"-h"}), Outcome::kOk);
  EXPECT_TRUE(h);
}

TEST(FlagSetTest, PrintDefaultsLikeGo) {
  std::ostringstream out;
  FlagSet fs("prog", &out);
  Options o;
  Define(fs, o);
  std::string name;
  fs.String(&name, "name", "", "multi\nline");
  fs.PrintDefaults();
  EXPECT_EQ(out.str(),
            "  -count int\n"
            "    \thow many\n"
            "  -host address\n"
            "    \tserver address (default \"localhost\")\n"
            "  -name string\n"
            "    \tmulti\n"
            "    \tline\n"
            "  -port int\n"
            "    \tport number (default 41121)\n"
            "  -verbose\n"
            "    \ttalk more\n"
            "  -wait duration\n"
            "    \ttime to wait (default 5s)\n"
            "  -x\tone letter\n");
}

TEST(FlagSetTest, CustomUsageReplacesTheDefault) {
  std::ostringstream out;
  FlagSet fs("prog", &out);
  fs.SetUsage([&] { out << "custom usage\n"; });
  EXPECT_EQ(fs.Parse({"-zzz"}), Outcome::kError);
  EXPECT_EQ(out.str(), "flag provided but not defined: -zzz\ncustom usage\n");
}

TEST(DurationTest, ParseLikeGo) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds want;
    std::string err;
  };
  const Case cases[] = {
      {"0", 0ns, ""},
      {"-0", 0ns, ""},
      {"1h30m", 90min, ""},
      {"1.5s", 1500ms, ""},
      {"-2m", -2min, ""},
      {"+5s", 5s, ""},
      {"300ms", 300ms, ""},
      {"1\xc2\xb5s", 1us, ""},
      {"1\xce\xbcs", 1us, ""},
      {"2us", 2us, ""},
      {"7ns", 7ns, ""},
      {".5h", 30min, ""},
      {"1.h", 1h, ""},
      {"2h45m0.5s", 2h + 45min + 500ms, ""},
      {"1.0000000001s", 1000000000ns, ""},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX), ""},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN), ""},
      {"", 0ns, "time: invalid duration \"\""},
      {"x", 0ns, "time: invalid duration \"x\""},
      {"-", 0ns, "time: invalid duration \"-\""},
      {".s", 0ns, "time: invalid duration \".s\""},
      {"5", 0ns, "time: missing unit in duration \"5\""},
      {"1h5", 0ns, "time: missing unit in duration \"1h5\""},
      {"5y", 0ns, "time: unknown unit \"y\" in duration \"5y\""},
      {"3\xc3\xa9", 0ns, "time: unknown unit \"\\xc3\\xa9\" in duration \"3\\xc3\\xa9\""},
      {"9223372036854775808ns", 0ns, "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", 0ns, "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto r = FlagSet::ParseDuration(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->count(), c.want.count()) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(DurationTest, FormatLikeGo) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {2200us, "2.2ms"},
      {3300ms, "3.3s"},
      {-1500ms, "-1.5s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {1h, "1h0m0s"},
      {8min + 1ns, "8m0.000000001s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FlagSet::FormatDuration(d), want);
}

}  // namespace
}  // namespace kestrin
