#include "agent/runtime/schedule.h"

#include <algorithm>

namespace kestrin::agent {
namespace {
constexpr int64_t kMaxPeriodSeconds = 1'000'000'000;
}  // namespace

std::chrono::seconds cyclePeriod(int64_t intensiveInterval, int64_t interval) {
  int64_t period = intensiveInterval >= 1 ? intensiveInterval : interval;
  if (period < 1) period = 1;
  // Keeps the time arithmetic far from overflow; no one waits 30 years for a cycle.
  if (period > kMaxPeriodSeconds) period = kMaxPeriodSeconds;
  return std::chrono::seconds(period);
}

cycleStart nextCycleStart(loopClock::time_point previousMark, std::chrono::seconds period,
                          loopClock::time_point now) {
  if (period <= std::chrono::seconds::zero()) period = std::chrono::seconds(1);
  auto next = previousMark + period;
  if (next >= now) return {next, next - now};
  auto lateness = now - next;
  next += period * (lateness / period + 1);
  return {next, loopClock::duration::zero()};
}

void pauseInSlices(loopClock::duration d, const std::function<loopClock::time_point()>& now,
                   const std::function<void(loopClock::duration)>& sleep) {
  const loopClock::time_point end = now() + d;
  for (loopClock::time_point t = now(); t < end; t = now()) {
    sleep(std::min<loopClock::duration>(end - t, kSleepSlice));
  }
}

}  // namespace kestrin::agent
