#include "agent/delivery/free_space.h"

#include <gtest/gtest.h>

#include "common/testing/test_util.h"

namespace kestrin::agent {
namespace {

TEST(FreeSpaceTest, ReadsTheFileSystemOfADirectory) {
  kestrin::testing::TempDir dir;
  auto available = availableBytesOf(dir.path());
  ASSERT_TRUE(available.ok()) << available.error().message();
  EXPECT_GT(*available, 0u);
  auto missing = availableBytesOf(dir.Path("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("statfs " + dir.Path("none") + ": ", 0), 0u) << missing.error().message();
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace kestrin::agent
