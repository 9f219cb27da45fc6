#include "hwscout/diagnostics/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "common/files.h"
#include "common/testing/test_util.h"

namespace kestrin::hwscout {
namespace {

using kestrin::testing::ReadFileOrEmpty;
using kestrin::testing::TempDir;

const std::string kTime = "2026-03-01T09:30:00Z";

TEST(HwscoutSanitize, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain text", "plain text"},
      {"a\r\nb\nc", "a  b c"},
      {"x <b>bold</b> y", "x [REDACTED] y"},
      {"<A href='u'>\nline\n</a>", "[REDACTED]"},
      {"<br> and <p>one</p><p>two</p>", "[REDACTED][REDACTED]"},  // shortest closing tag after the first
      {"a < b > c", "a [REDACTED] c"},
      {"serial_number=C02XL0G4JGH5, ok", "[REDACTED], ok"},
      {"UUID : 1234-abcd;next", "[REDACTED];next"},
      {"token=abc def", "[REDACTED] def"},
      {"device-id:42 agent_id=7", "[REDACTED] [REDACTED]"},
      {"api_key=k Password= hunter2", "[REDACTED] [REDACTED]"},
      {"userid=5", "userid=5"},  // not one of the words
      {"valid = no", "valid = no"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize(in), want) << in;
}

TEST(HwscoutEncodeEvent, MembersOrderAndRedaction) {
  EXPECT_EQ(encodeEvent(Event{"collector", "Storage", "unavailable", "capability_unavailable", ""}, kTime),
            R"({"time":"2026-03-01T09:30:00Z","subsystem":"collector","operation":"Storage",)"
            R"("outcome":"unavailable","error_class":"capability_unavailable"})"
            "\n");
  // No error class: member left out; any detail: only "[REDACTED]".
  EXPECT_EQ(encodeEvent(Event{"app", "op\nx", "ok", "", "serial C02 at <path>"}, kTime),
            R"({"time":"2026-03-01T09:30:00Z","subsystem":"app","operation":"op x","outcome":"ok",)"
            R"("detail":"[REDACTED]"})"
            "\n");
  EXPECT_EQ(encodeEvent(Event{"app", "bad \xff", "ok", "", ""}, kTime),
            R"({"time":"2026-03-01T09:30:00Z","outcome":"error","error_class":"encoding_failed"})"
            "\n");
}

TEST(HwscoutRfc3339, OffsetsInLocalTime) {
  const std::pair<const char*, const char*> zones[] = {
      {"UTC0", "2026-03-01T09:30:00Z"},
      {"XYZ-05:30", "2026-03-01T15:00:00+05:30"},
      {"ABC8", "2026-03-01T01:30:00-08:00"},
  };
  for (const auto& [tz, want] : zones) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    EXPECT_EQ(rfc3339Local(1772357400), want) << tz;  // 2026-03-01 09:30:00 UTC
  }
}

TEST(HwscoutLogger, CreatesPrivateDirectoryAndFile) {
  TempDir dir;
  std::ostringstream fallback;
  std::string path = dir.Path("a/b/hwscout.log");
  Logger logger(path, &fallback);
  logger.SetClock([] { return std::time_t{1772357400}; });
  logger.Write(Event{"app", "collect", "timeout", "deadline_exceeded", ""});
  logger.Write(Event{"collector", "line\nfeed", "unavailable", "", ""});
  std::string text = ReadFileOrEmpty(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find(R"("operation":"line feed")"), std::string::npos);
  EXPECT_EQ(fallback.str(), "");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Path("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing file with wider rights is narrowed on the next write.
  ::chmod(path.c_str(), 0644);
  logger.Write(Event{"app", "collect", "timeout", "", ""});
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HwscoutLogger, UnwritableLogFallsBack) {
  TempDir dir;
  dir.WriteFile("file", "not a directory");
  std::ostringstream fallback;
  Logger logger(dir.Path("file/sub/hwscout.log"), &fallback);
  logger.Write(Event{"app", "collect", "timeout", "deadline_exceeded", "secret"});
  logger.Write(Event{"collector", "RAM", "unavailable", "capability_unavailable", ""});
  std::string text = fallback.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find(R"("error_class":"deadline_exceeded","detail":"[REDACTED]"})"), std::string::npos) << text;
}

TEST(HwscoutRotation, ShiftsOldFilesWhenTheLineWouldPassTheLimit) {
  TempDir dir;
  std::string path = dir.Path("hwscout.log");
  dir.WriteFile("hwscout.log", std::string(kLogRotateBytes - 900, 'x'));
  dir.WriteFile("hwscout.log.1", "one");
  dir.WriteFile("hwscout.log.3", "three");
  std::ostringstream fallback;
  Logger logger(path, &fallback);
  Event big{"collector", std::string(1000, 'o'), "unavailable", "", ""};
  logger.Write(big);
  EXPECT_EQ(ReadFileOrEmpty(path + ".1").size(), kLogRotateBytes - 900);
  EXPECT_EQ(ReadFileOrEmpty(path + ".2"), "one");
  EXPECT_EQ(ReadFileOrEmpty(path + ".3"), "");  // the old .3 is gone, no .2 moved up
  EXPECT_FALSE(PathExists(path + ".3"));
  std::string fresh = ReadFileOrEmpty(path);
  EXPECT_EQ(fresh.front(), '{');
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
  EXPECT_EQ(fallback.str(), "");
}

TEST(HwscoutRotation, LimitIsInclusive) {
  TempDir dir;
  std::string path = dir.WriteFile("log", std::string(100, 'x'));
  ASSERT_TRUE(rotateIfNeeded(path, 50, 150).ok());
  EXPECT_EQ(ReadFileOrEmpty(path).size(), 100u);  // exactly at the limit: kept
  ASSERT_TRUE(rotateIfNeeded(path, 51, 150).ok());
  EXPECT_EQ(ReadFileOrEmpty(path + ".1").size(), 100u);
  ASSERT_TRUE(rotateIfNeeded(dir.Path("missing"), 1000, 10).ok());
}

}  // namespace
}  // namespace kestrin::hwscout
