#include "agent/logging/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrin::agent {
namespace {

TEST(Logger, EveryMessageBecomesOneStampedLine) {
  struct {
    std::string message, want;
  } cases[] = {
      {"starting collection cycle 1", "2025/03/07 14:05:09 starting collection cycle 1\n"},
      {"already ends in a newline\n", "2025/03/07 14:05:09 already ends in a newline\n"},
      {"", "2025/03/07 14:05:09 \n"},
      {"warning: 100% sure", "2025/03/07 14:05:09 warning: 100% sure\n"},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<MemorySink>();
    Logger logger(sink);
    logger.SetTimestampSource([] { return std::string("2025/03/07 14:05:09"); });
    logger.Print(c.message);
    EXPECT_EQ(sink->Text(), c.want) << c.message;
  }
}

TEST(Logger, LocalTimestampHasTheFixedWidthForm) {
  EXPECT_THAT(Logger::LocalTimestamp(),
              ::testing::MatchesRegex("[0-9]{4}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]"));
}

}  // namespace
}  // namespace kestrin::agent
