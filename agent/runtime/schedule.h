// Start times of the looped collection cycles: a fixed grid of `period` seconds
// anchored at the start of the first cycle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "common/clocks.h"

namespace kestrin::agent {

// The clock of the run loop: it goes on while the machine sleeps, so the cycles keep to
// their grid after a laptop wakes up.
using loopClock = kestrin::ElapsedClock;

// intensive_interval when it is at least 1, else interval; never below one second.
std::chrono::seconds cyclePeriod(int64_t intensiveInterval, int64_t interval);

struct cycleStart {
  // The grid point the following computation starts from.
  loopClock::time_point mark;
  // How long to pause before the next cycle; zero after an overrun.
  loopClock::duration wait;
};

// The next start after a cycle ends at `now`. An on-time cycle waits for the next
// grid point. A cycle that overran starts the next one at once and moves the mark
// to the first grid point after `now`, so no backlog of missed cycles builds up.
cycleStart nextCycleStart(loopClock::time_point previousMark, std::chrono::seconds period,
                          loopClock::time_point now);

// The longest single sleep of a pause.
inline constexpr std::chrono::seconds kSleepSlice{5};

// Pauses for `d` by `now`, in sleeps of at most kSleepSlice with the clock read again
// after each. A sleeping call does not count the time the machine itself slept, so one
// long sleep that spans a laptop's sleep would end up to a whole pause late; this one
// ends within a slice of the wake-up.
void pauseInSlices(loopClock::duration d, const std::function<loopClock::time_point()>& now,
                   const std::function<void(loopClock::duration)>& sleep);

}  // namespace kestrin::agent
