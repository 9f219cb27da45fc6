#include "agent/runtime/schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrin::agent {
namespace {

using std::chrono::seconds;
using timePoint = loopClock::time_point;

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

// Sleeping calls do not count the time a laptop slept, the loop clock does: a pause of
// 300 s that spans an hour's sleep ends with the first slice after the wake-up.
TEST(PauseInSlices, EndsSoonAfterTheMachineWakes) {
  struct Case {
    const char* name;
    int64_t pause;
    int64_t sleepsAfter;  // the machine sleeps an hour during this sleeping call (-1: never)
    std::vector<int64_t> wantSleeps;
  } cases[] = {
      {"no sleep of the machine: slices up to the end", 12, -1, {5, 5, 2}},
      {"the machine sleeps during the second slice", 300, 1, {5, 5}},
      {"a pause of nothing sleeps not at all", 0, -1, {}},
  };
  for (const Case& c : cases) {
    timePoint clock = at(1000);
    std::vector<int64_t> sleeps;
    pauseInSlices(
        seconds(c.pause), [&] { return clock; },
        [&](loopClock::duration d) {
          if (static_cast<int64_t>(sleeps.size()) == c.sleepsAfter) clock += seconds(3600);
          sleeps.push_back(std::chrono::duration_cast<seconds>(d).count());
          clock += d;
        });
    EXPECT_EQ(sleeps, c.wantSleeps) << c.name;
  }
}

}  // namespace
}  // namespace kestrin::agent
