#include "agent/runtime/schedule.h"

#include <gtest/gtest.h>

namespace kestrin::agent {
namespace {

using std::chrono::seconds;
using timePoint = std::chrono::steady_clock::time_point;

timePoint at(int64_t s) { return timePoint{} + seconds(s); }

TEST(CyclePeriod, PrefersIntensiveIntervalAndNeverDropsBelowOneSecond) {
  struct {
    int64_t intensive, interval, want;
  } cases[] = {
      {10, 300, 10}, {0, 300, 300}, {300, 300, 300}, {1, 300, 1},
      {0, 0, 1},     {-5, -1, 1},   {-1, 60, 60},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cyclePeriod(c.intensive, c.interval), seconds(c.want))
        << c.intensive << "/" << c.interval;
  }
}

TEST(NextCycleStart, StaysOnTheGridAndSkipsMissedPoints) {
  struct {
    const char* name;
    int64_t mark, period, now;
    int64_t wantMark, wantWait;
  } cases[] = {
      {"on time waits for the next grid point", 0, 300, 10, 300, 290},
      {"ends exactly on the grid point", 0, 300, 300, 300, 0},
      {"700 s overrun starts at once, grid point 900 becomes the mark", 0, 300, 700, 900, 0},
      {"the cycle after the overrun waits for 1200", 900, 300, 701, 1200, 499},
      {"several periods late still runs only one catch-up", 0, 300, 1000, 1200, 0},
      {"late by an exact multiple", 0, 300, 900, 1200, 0},
      {"intensive interval of 10", 20, 10, 21, 30, 9},
  };
  for (const auto& c : cases) {
    cycleStart got = nextCycleStart(at(c.mark), seconds(c.period), at(c.now));
    EXPECT_EQ(got.mark, at(c.wantMark)) << c.name;
    EXPECT_EQ(got.wait, seconds(c.wantWait)) << c.name;
  }
}

}  // namespace
}  // namespace kestrin::agent
