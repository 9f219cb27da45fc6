#include "corvelle/server/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrin::corvelle::server {
namespace {

TEST(LogTest, VerboseAndQuietDecideWhatIsWritten) {
  struct Case {
    bool verbose, quiet;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {false, false, {"problem 2"}},
      {true, false, {"event 1", "problem 2"}},
      {false, true, {}},
      {true, true, {"event 1"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    Log log(c.verbose, c.quiet, [&](std::string_view line) { lines.emplace_back(line); });
    log.Infof("event %d", 1);
    log.Warnf("problem %d", 2);
    ASSERT_EQ(lines.size(), c.expected.size()) << c.verbose << c.quiet;
    for (size_t i = 0; i < lines.size(); ++i) {
      // "YYYY/MM/DD HH:MM:SS message", one whole line per call.
      EXPECT_THAT(lines[i], ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*\n"));
      EXPECT_EQ(lines[i].substr(20), c.expected[i] + "\n");
    }
  }
}

}  // namespace
}  // namespace kestrin::corvelle::server
