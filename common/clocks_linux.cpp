// Linux: CLOCK_MONOTONIC stops while the machine is suspended, CLOCK_BOOTTIME goes on.
#include <time.h>

#include "common/clocks.h"

namespace kestrin {
namespace {

std::chrono::nanoseconds read(clockid_t clock) {
  struct timespec ts {};
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

template <>
AwakeClock::time_point AwakeClock::now() noexcept { return time_point(read(CLOCK_MONOTONIC)); }

template <>
ElapsedClock::time_point ElapsedClock::now() noexcept { return time_point(read(CLOCK_BOOTTIME)); }

}  // namespace kestrin
