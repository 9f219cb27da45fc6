#include "hwscout/app/run.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/process.h"
#include "common/testing/test_util.h"
#include "hwscout/app/options.h"
#include "hwscout/testing/fake_source.h"

namespace kestrin::hwscout {
namespace {

using kestrin::testing::ReadFileOrEmpty;
using kestrin::testing::TempDir;
using testing::FakeSource;

struct Outcome {
  int status;
  std::string out, err;
};

Outcome run(const std::vector<std::string>& args, FakeSource source = FakeSource::MacBook()) {
  std::ostringstream out, err;
  int status = Run(args, out, err, [&] {
    return DarwinCollector(std::make_unique<FakeSource>(source), "arm64");
  });
  return {status, out.str(), err.str()};
}

TEST(HwscoutRun, OutcomesTable) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::string usage = kUsageText;
  const Case cases[] = {
      {{"-h"}, 0, usage, ""},
      {{"-version"}, 0, "hwscout 1.1.0\n", ""},
      {{"-timeout", "0", "-version"}, 1, "", "hwscout: invalid arguments: timeout must be greater than zero\n" + usage},
      {{"-timeout=-5m"}, 1, "", "hwscout: invalid arguments: timeout must be greater than zero\n" + usage},
  };
  for (const Case& c : cases) {
    Outcome got = run(c.args);
    EXPECT_EQ(got.status, c.status) << c.args[0];
    EXPECT_EQ(got.out, c.out) << c.args[0];
    EXPECT_EQ(got.err, c.err) << c.args[0];
  }
  Outcome bad = run({"-nope"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("hwscout: invalid arguments: ", 0), 0u) << bad.err;
  EXPECT_NE(bad.err.find("-nope\n" + usage), std::string::npos) << bad.err;
}

TEST(HwscoutRun, HugeLimitMeansNoLimit) {
  TempDir dir;
  Outcome got = run({"-timeout", "2562047h", "-log-path", dir.Path("log")});
  EXPECT_EQ(got.status, 0);
  EXPECT_NE(got.out.find("<name><![CDATA[Network]]></name>"), std::string::npos);
  EXPECT_EQ(ReadFileOrEmpty(dir.Path("log")), "");
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(deadlineAfter(now, std::chrono::nanoseconds::max()), DarwinCollector::Deadline::max());
  EXPECT_EQ(deadlineAfter(now, std::chrono::seconds(5)), now + std::chrono::seconds(5));
}

TEST(HwscoutRun, NormalRunPrintsDocumentAndLogsEvents) {
  TempDir dir;
  FakeSource s = FakeSource::MacBook();
  s.sysctl.erase("hw.memsize");
  std::string log = dir.Path("logs/hwscout.log");
  Outcome got = run({"-log-path", log}, s);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out.rfind("<extended_data>\n\t<extended_data_module>\n\t\t<name><![CDATA[Device]]></name>\n", 0), 0u)
      << got.out;
  EXPECT_EQ(got.out.find("[RAM]"), std::string::npos);
  EXPECT_NE(got.out.find("<name><![CDATA[Network]]></name>"), std::string::npos);
  std::string lines = ReadFileOrEmpty(log);
  EXPECT_NE(lines.find(R"("subsystem":"collector","operation":"RAM","outcome":"unavailable")"), std::string::npos)
      << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

TEST(HwscoutRun, UnwritableLogStillPrintsTheDocument) {
  TempDir dir;
  dir.WriteFile("file", "x");
  FakeSource s = FakeSource::MacBook();
  s.interfaces_fail = true;
  Outcome got = run({"-log-path", dir.Path("file/sub/hwscout.log")}, s);
  EXPECT_EQ(got.status, 0);
  EXPECT_NE(got.out.find("<name><![CDATA[Chassis]]></name>"), std::string::npos);
  EXPECT_NE(got.err.find(R"("operation":"Network")"), std::string::npos) << got.err;
}

// The built program on this machine.
ProcessResult runBuilt(const std::vector<std::string>& args) {
  std::string program = kestrin::testing::BuiltProgram("hwscout");
  EXPECT_FALSE(program.empty()) << "hwscout not built";
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.capture = ProcessSpec::Capture::kSeparate;
  spec.timeout = std::chrono::seconds(30);
  Result<ProcessResult> r = RunProcess(spec);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : ProcessResult{};
}

TEST(HwscoutProgram, OneNanosecondLimitStillExitsZero) {
  TempDir dir;
  std::string log = dir.Path("hwscout.log");
  ProcessResult r = runBuilt({"-timeout", "1ns", "-log-path", log});
  ASSERT_EQ(r.outcome, ProcessResult::Outcome::kExited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output.rfind("<extended_data>\n", 0), 0u) << r.output;
  EXPECT_TRUE(r.output.size() >= 17 && r.output.substr(r.output.size() - 17) == "</extended_data>\n") << r.output;
  std::string lines = ReadFileOrEmpty(log);
  EXPECT_TRUE(lines.find(R"("outcome":"cancelled","error_class":"context_cancelled")") != std::string::npos ||
              lines.find(R"("outcome":"timeout","error_class":"deadline_exceeded")") != std::string::npos)
      << lines;
  EXPECT_EQ(r.error_output, "");
}

TEST(HwscoutProgram, RealInventoryOfThisMachine) {
  TempDir dir;
  ProcessResult r = runBuilt({"-log-path", dir.Path("hwscout.log")});
  ASSERT_EQ(r.outcome, ProcessResult::Outcome::kExited);
  EXPECT_EQ(r.exit_code, 0);
  // These never depend on what the machine's firmware or disks expose.
  for (const char* name : {"CPU", "RAM", "Chassis", "Network"}) {
    EXPECT_NE(r.output.find(std::string("<name><![CDATA[") + name + "]]></name>"), std::string::npos)
        << name << "\n" << r.output;
  }
  EXPECT_NE(r.output.find("<field name=\"logical_cores\">"), std::string::npos);
}

TEST(HwscoutProgram, UsageAndBadArguments) {
  ProcessResult help = runBuilt({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.output, kUsageText);
  ProcessResult bad = runBuilt({"-timeout", "0"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.output, "");
  EXPECT_EQ(bad.error_output, std::string("hwscout: invalid arguments: timeout must be greater than zero\n") + kUsageText);
}

}  // namespace
}  // namespace kestrin::hwscout
