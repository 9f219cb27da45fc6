#include "desktop/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/testing/test_util.h"

namespace kestrin::desktop {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(OsFilesTest, CreatePrivateWritesANewFileReadableOnlyByTheUser) {
  kestrin::testing::TempDir dir;
  OsFiles files;
  mode_t old_umask = ::umask(0);
  bool created = files.CreatePrivate(dir.Path("copy.conf"), "server_ip a\n");
  ::umask(old_umask);
  ASSERT_TRUE(created);
  EXPECT_EQ(ModeOf(dir.Path("copy.conf")), 0600u);
  EXPECT_EQ(files.Read(dir.Path("copy.conf")), "server_ip a\n");
}

TEST(OsFilesTest, CreatePrivateNeverReplacesOrFollowsWhatIsThere) {
  kestrin::testing::TempDir dir;
  OsFiles files;
  std::string target = dir.WriteFile("target", "keep");
  ASSERT_EQ(::symlink(target.c_str(), dir.Path("link").c_str()), 0);
  EXPECT_FALSE(files.CreatePrivate(dir.Path("link"), "planted"));
  EXPECT_FALSE(files.CreatePrivate(target, "again"));
  EXPECT_EQ(kestrin::testing::ReadFileOrEmpty(target), "keep");
}

TEST(OsFilesTest, DirectoriesExistenceReadAndRemove) {
  kestrin::testing::TempDir dir;
  OsFiles files;
  std::string nested = dir.Path("a/b/KestrinVQS");
  files.MakePrivateDirs(nested);
  EXPECT_EQ(ModeOf(nested), 0700u);

  std::string file = dir.WriteFile("a/file", "x");
  ASSERT_EQ(::symlink(file.c_str(), dir.Path("to-file").c_str()), 0);
  EXPECT_TRUE(files.Exists(dir.Path("to-file")));
  EXPECT_FALSE(files.Exists(dir.Path("missing")));
  EXPECT_EQ(files.Read(dir.Path("missing")), std::nullopt);
  EXPECT_EQ(files.Read(nested), std::nullopt);  // a directory is not a readable file

  files.Remove(file);
  files.Remove(file);  // a second removal is silent
  EXPECT_FALSE(files.Exists(file));
}

}  // namespace
}  // namespace kestrin::desktop
