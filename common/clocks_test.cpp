#include "common/clocks.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrin {
namespace {

// Awake, both clocks run alike (they part only while the machine sleeps).
TEST(ClocksTest, BothAdvanceWithTheTimeAwake) {
  const auto awake = AwakeClock::now();
  const auto elapsed = ElapsedClock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto awakeStep = AwakeClock::now() - awake;
  const auto elapsedStep = ElapsedClock::now() - elapsed;
  EXPECT_GE(awakeStep, std::chrono::milliseconds(20));
  EXPECT_GE(elapsedStep, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace kestrin
