#include "tray/core/single_instance.h"

#include <gtest/gtest.h>

#include "common/testing/test_util.h"

namespace kestrin::tray {
namespace {

TEST(SingleInstanceTest, OnlyTheFirstHolderRuns) {
  kestrin::testing::TempDir dir;
  std::string lock = dir.Path("KestrinVQS/KestrinTray.lock");
  {
    SingleInstance first(lock);
    EXPECT_FALSE(first.AnotherIsRunning());
    SingleInstance second(lock);
    EXPECT_TRUE(second.AnotherIsRunning());
  }
  SingleInstance after(lock);  // the lock ends with its holder
  EXPECT_FALSE(after.AnotherIsRunning());
}

TEST(SingleInstanceTest, AnUnusableLockFileDoesNotStopTheProgram) {
  kestrin::testing::TempDir dir;
  dir.WriteFile("file", "x");
  EXPECT_FALSE(SingleInstance(dir.Path("file/KestrinTray.lock")).AnotherIsRunning());
}

}  // namespace
}  // namespace kestrin::tray
