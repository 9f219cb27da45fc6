#include "agent/delivery/work_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/testing/test_util.h"

namespace kestrin::agent {
namespace {

using kestrin::testing::ReadFileOrEmpty;
using kestrin::testing::TempDir;

void age(const std::string& path, time_t seconds) {
  struct timeval then[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), then), 0) << path;
}

std::vector<std::string> names(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> got = entryNamesAt(fd.get(), dir).value_or({});
  std::sort(got.begin(), got.end());
  return got;
}

TEST(WorkDirTest, RemovedWithItsContentWhenItGoesWithoutFollowingLinks) {
  TempDir dir;
  const std::string outside = dir.WriteFile("outside/keep", "keep");
  std::string path;
  {
    auto work = WorkDir::Create(dir.path(), ".w-");
    ASSERT_TRUE(work.ok()) << work.error().message();
    path = work->path();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(::flock(UniqueFd(::open(path.c_str(), O_RDONLY)).get(), LOCK_EX | LOCK_NB), 0) << "held while it lives";
    dir.WriteFile(path.substr(dir.path().size() + 1) + "/sub/file", "x");
    ASSERT_EQ(::symlink(dir.Path("outside").c_str(), (path + "/sub/link").c_str()), 0);
  }
  EXPECT_FALSE(PathExists(path));
  EXPECT_EQ(ReadFileOrEmpty(outside), "keep");
}

TEST(WorkDirTest, TheSweepRemovesOnlyOldUnheldDirectoriesOfThePrefix) {
  TempDir dir;
  auto held = WorkDir::Create(dir.path(), ".w-");
  ASSERT_TRUE(held.ok());
  age(held->path(), 600);
  const std::string victim = dir.WriteFile("victim/keep", "keep");
  for (const char* name : {".w-dead", ".w-young", "other-dead"}) ASSERT_TRUE(MakeDirs(dir.Path(name)).ok());
  dir.WriteFile(".w-dead/inner/file", "x");
  ASSERT_EQ(::symlink(dir.Path("victim").c_str(), dir.Path(".w-link").c_str()), 0);
  for (const char* name : {".w-dead", "other-dead", ".w-link"}) age(dir.Path(name), 600);
  age(dir.Path(".w-young"), 30);

  removeAbandonedWorkDirs(dir.path(), ".w-", std::chrono::seconds(60));
  const std::string heldName = held->path().substr(dir.path().size() + 1);
  std::vector<std::string> want = {heldName, ".w-link", ".w-young", "other-dead", "victim"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(dir.path()), want);
  EXPECT_EQ(ReadFileOrEmpty(victim), "keep");

  // With a shorter age the young one is abandoned too.
  removeAbandonedWorkDirs(dir.path(), ".w-", std::chrono::seconds(5));
  EXPECT_FALSE(PathExists(dir.Path(".w-young")));
  EXPECT_TRUE(PathExists(held->path()));
}

TEST(RemoveAllTest, RefusesPathsThatNameNoEntry) {
  for (const char* path : {"", "/", ".", "..", "a/.."}) {
    Status st = removeAll(path);
    ASSERT_FALSE(st.ok()) << path;
    EXPECT_TRUE(st.error().Is(ErrorKind::kInvalidArgument)) << path;
  }
  EXPECT_TRUE(removeAll("/nonexistent-dir/none").ok());
}

}  // namespace
}  // namespace kestrin::agent
