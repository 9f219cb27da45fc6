#include "hwscout/app/options.h"

#include <gtest/gtest.h>

namespace kestrin::hwscout {
namespace {

using namespace std::chrono_literals;
using Kind = ParsedOptions::Kind;

TEST(HwscoutOptions, Table) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::chrono::nanoseconds timeout = 30s;
    std::string log_path = "/var/log/kestrin/hwscout.log";
    bool version = false;
    std::string problem = "";
  };
  const Case cases[] = {
      {{}, Kind::kRun},
      {{"-timeout", "45s"}, Kind::kRun, 45s},
      {{"--timeout=1m30s"}, Kind::kRun, 90s},
      {{"-timeout=1.5h", "-log-path", "/tmp/x.log"}, Kind::kRun, 90min, "/tmp/x.log"},
      {{"-timeout", "1ns"}, Kind::kRun, 1ns},
      {{"-timeout", "250µs"}, Kind::kRun, 250us},
      {{"-version"}, Kind::kRun, 30s, "/var/log/kestrin/hwscout.log", true},
      {{"-version=false"}, Kind::kRun},
      {{"--version=true", "extra"}, Kind::kRun, 30s, "/var/log/kestrin/hwscout.log", true},
      {{"report", "-timeout", "0"}, Kind::kRun},  // parsing stops at the first non-option
      {{"-h"}, Kind::kHelp},
      {{"-help"}, Kind::kHelp},
      {{"--help", "-bogus"}, Kind::kHelp},
      {{"-timeout", "0"}, Kind::kInvalid, 30s, "", false, "timeout must be greater than zero"},
      {{"-timeout=-1s"}, Kind::kInvalid, 30s, "", false, "timeout must be greater than zero"},
      {{"-timeout", "5"}, Kind::kInvalid},
      {{"-timeout", "abc"}, Kind::kInvalid},
      {{"-timeout"}, Kind::kInvalid},
      {{"-bogus"}, Kind::kInvalid},
      {{"-version=maybe"}, Kind::kInvalid},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    ParsedOptions got = ParseOptions(c.args);
    EXPECT_EQ(got.kind, c.kind) << label;
    if (c.kind == Kind::kRun) {
      EXPECT_EQ(got.options.Timeout, c.timeout) << label;
      EXPECT_EQ(got.options.LogPath, c.log_path) << label;
      EXPECT_EQ(got.options.ShowVersion, c.version) << label;
    }
    if (c.kind == Kind::kInvalid) {
      EXPECT_FALSE(got.problem.empty()) << label;
      if (!c.problem.empty()) {
        EXPECT_EQ(got.problem, c.problem) << label;
      }
    }
  }
}

TEST(HwscoutOptions, ParserMessagesAreKept) {
  EXPECT_NE(ParseOptions({"-bogus"}).problem.find("-bogus"), std::string::npos);
  EXPECT_NE(ParseOptions({"-timeout", "abc"}).problem.find("abc"), std::string::npos);
}

}  // namespace
}  // namespace kestrin::hwscout
