#include "common/testing/test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kestrin::testing {
namespace {

// macOS's TMPDIR ends in "/" (/var/folders/xx/yyy/T/): the directories made below it
// still have clean paths, as the paths the code under test builds.
TEST(TempDirTest, CleanPathWhateverTmpdirEndsIn) {
  TempDir base;
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  for (const std::string& tmpdir : {base.path() + "/", base.path() + "//", base.path()}) {
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    TempDir dir;
    EXPECT_EQ(dir.path().rfind(base.path() + "/kestrin-test-", 0), 0u) << dir.path();
    EXPECT_EQ(dir.path().find("//"), std::string::npos) << dir.path();
  }
  if (old != nullptr) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace kestrin::testing
