// macOS: CLOCK_UPTIME_RAW stops while the machine sleeps, CLOCK_MONOTONIC goes on.
#include <time.h>

#include "common/clocks.h"

namespace kestrin {

template <>
AwakeClock::time_point AwakeClock::now() noexcept {
  return time_point(duration(static_cast<rep>(::clock_gettime_nsec_np(CLOCK_UPTIME_RAW))));
}

template <>
ElapsedClock::time_point ElapsedClock::now() noexcept {
  return time_point(duration(static_cast<rep>(::clock_gettime_nsec_np(CLOCK_MONOTONIC))));
}

}  // namespace kestrin
