// Start times of the looped collection cycles: a fixed grid of `period` seconds
// anchored at the start of the first cycle.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestrin::agent {

// intensive_interval when it is at least 1, else interval; never below one second.
std::chrono::seconds cyclePeriod(int64_t intensiveInterval, int64_t interval);

struct cycleStart {
  // The grid point the following computation starts from.
  std::chrono::steady_clock::time_point mark;
  // How long to pause before the next cycle; zero after an overrun.
  std::chrono::steady_clock::duration wait;
};

// The next start after a cycle ends at `now`. An on-time cycle waits for the next
// grid point. A cycle that overran starts the next one at once and moves the mark
// to the first grid point after `now`, so no backlog of missed cycles builds up.
cycleStart nextCycleStart(std::chrono::steady_clock::time_point previousMark,
                          std::chrono::seconds period, std::chrono::steady_clock::time_point now);

}  // namespace kestrin::agent
