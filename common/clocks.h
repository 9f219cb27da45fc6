// Two monotonic clocks that part ways only when the machine sleeps (a laptop with its
// lid shut). A steady clock and a sleeping call may disagree after a sleep (on macOS
// std::chrono::steady_clock goes on while the machine sleeps, nanosleep does not), so
// the code says which of the two it means.
#pragma once

#include <chrono>

namespace kestrin {

// A clock in nanoseconds; `Kind` tells the clocks apart (their time points do not mix).
template <typename Kind>
struct MonotonicClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<MonotonicClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// Time the machine was awake. Deadlines and time limits of work run on it: a program
// that was running when the machine went to sleep keeps the rest of its time after it
// wakes, instead of being killed as timed out at once.
struct AwakeTime;
using AwakeClock = MonotonicClock<AwakeTime>;

// Time that also goes on while the machine sleeps. Schedules run on it: what is due at
// a time of the day is due after a sleep too.
struct ElapsedTime;
using ElapsedClock = MonotonicClock<ElapsedTime>;

template <>
AwakeClock::time_point AwakeClock::now() noexcept;
template <>
ElapsedClock::time_point ElapsedClock::now() noexcept;

}  // namespace kestrin
