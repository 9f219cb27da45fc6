#include "agent/delivery/guarded_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>

#include "common/files.h"
#include "common/testing/fifo_trap.h"
#include "common/testing/test_util.h"

namespace kestrin::agent {
namespace {

using ::testing::HasSubstr;
using kestrin::testing::ReadFileOrEmpty;
using kestrin::testing::TempDir;

size_t EntryCount(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(GuardedFilesTest, AtomicWriteCreatesReplacesAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.Path("a/b/state.conf");
  ASSERT_TRUE(atomicWriteFileNoSymlink(path, "one", 0644).ok());
  ASSERT_TRUE(atomicWriteFileNoSymlink(path, "two", 0600).ok());
  EXPECT_EQ(ReadFileOrEmpty(path), "two");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Path("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(EntryCount(dir.Path("a/b")), 1u);
}

TEST(GuardedFilesTest, SymbolicLinksAreRefused) {
  TempDir dir;
  const std::string victim = dir.WriteFile("victim", "keep");
  ASSERT_EQ(::symlink(victim.c_str(), dir.Path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Path("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir.Path("real").c_str(), dir.Path("dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Path("missing").c_str(), dir.Path("dangling").c_str()), 0);

  EXPECT_TRUE(isSymlinkPath(dir.Path("link")));
  EXPECT_TRUE(isSymlinkPath(dir.Path("dangling")));
  EXPECT_FALSE(isSymlinkPath(victim));
  EXPECT_FALSE(isSymlinkPath(dir.Path("nothing-here")));

  Status overLink = atomicWriteFileNoSymlink(dir.Path("link"), "evil", 0644);
  ASSERT_FALSE(overLink.ok());
  EXPECT_EQ(overLink.error().message(), "path \"" + dir.Path("link") + "\" is a symlink");
  EXPECT_TRUE(isSymlinkPath(dir.Path("link")));
  EXPECT_EQ(ReadFileOrEmpty(victim), "keep");

  Status intoLink = atomicWriteFileNoSymlink(dir.Path("dirlink/f"), "evil", 0644);
  ASSERT_FALSE(intoLink.ok());
  EXPECT_EQ(intoLink.error().message(), "directory \"" + dir.Path("dirlink") + "\" is a symlink");
  EXPECT_EQ(EntryCount(dir.Path("real")), 0u);

  auto read = readFileNoSymlink(dir.Path("link"));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "path \"" + dir.Path("link") + "\" is a symlink");
}

TEST(GuardedFilesTest, ReadRefusesAFifoWithoutWaiting) {
  TempDir dir;
  kestrin::testing::FifoTrap trap(dir.Path("fifo"), kestrin::testing::FifoTrap::Victim::kReader, "bytes");
  auto read = readFileNoSymlink(dir.Path("fifo"));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "open " + dir.Path("fifo") + ": not a regular file");
  EXPECT_FALSE(trap.sprung());
}

TEST(GuardedFilesTest, ReadKeepsNotFoundKind) {
  TempDir dir;
  auto missing = readFileNoSymlink(dir.Path("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  auto present = readFileNoSymlink(dir.WriteFile("f", "bytes"));
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(*present, "bytes");
}

TEST(GuardedFilesTest, BoundedReadRefusesLargeFilesLinksAndFifos) {
  TempDir dir;
  const std::string file = dir.WriteFile("f", "12345");
  auto exact = readFileNoSymlink(file, 5);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, "12345");

  auto large = readFileNoSymlink(file, 4);
  ASSERT_FALSE(large.ok());
  EXPECT_TRUE(large.error().Is(FileTooLarge()));
  EXPECT_EQ(large.error().message(), "file too large: \"" + file + "\" holds more than 4 bytes");

  ASSERT_EQ(::symlink(file.c_str(), dir.Path("link").c_str()), 0);
  auto linked = readFileNoSymlink(dir.Path("link"), 100);
  ASSERT_FALSE(linked.ok());
  EXPECT_THAT(linked.error().message(), HasSubstr("is a symlink"));

  // A FIFO with no writer would block an ordinary open for ever.
  kestrin::testing::FifoTrap trap(dir.Path("fifo"), kestrin::testing::FifoTrap::Victim::kReader, "bytes");
  auto fifo = readFileNoSymlink(dir.Path("fifo"), 100);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().message(), "path \"" + dir.Path("fifo") + "\" is not a regular file");
  EXPECT_TRUE(fifo.error().Is(NotARegularFile()));
  EXPECT_FALSE(trap.sprung());

  auto missing = readFileNoSymlink(dir.Path("none"), 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
}

TEST(GuardedFilesTest, CopyReplacesTargetAndSweepsOnlyAbandonedTemporaries) {
  TempDir dir;
  const std::string source = dir.WriteFile("src/a.1.data", "payload");
  const std::string abandoned = dir.WriteFile("dst/.tmp-copy-dead", "part");
  const std::string young = dir.WriteFile("dst/.tmp-copy-young", "part");
  const std::string held = dir.WriteFile("dst/.tmp-copy-live", "part");
  struct timeval old[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  ASSERT_EQ(::utimes(abandoned.c_str(), old), 0);
  ASSERT_EQ(::utimes(held.c_str(), old), 0);
  const int lockFd = ::open(held.c_str(), O_RDONLY);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);  // as a copy in progress holds it

  const CopyTexts texts{"create destination data file", "copy data file to", "sync destination data file"};
  ASSERT_TRUE(copyFileDurably(source, dir.Path("dst/a.1.data"), texts).ok());
  EXPECT_EQ(ReadFileOrEmpty(dir.Path("dst/a.1.data")), "payload");
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  EXPECT_TRUE(std::filesystem::exists(young));
  EXPECT_TRUE(std::filesystem::exists(held));
  ::close(lockFd);
  // Three entries: the copy, the young temporary and the held one; nothing of its own.
  EXPECT_EQ(EntryCount(dir.Path("dst")), 3u);

  Status missing = copyFileDurably(dir.Path("none"), dir.Path("dst/b.2.data"), texts);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr("open source data file"));
  Status noDir = copyFileDurably(source, dir.Path("nodir/b.2.data"), texts);
  ASSERT_FALSE(noDir.ok());
  EXPECT_THAT(noDir.error().message(), HasSubstr("create destination data file"));
}

}  // namespace
}  // namespace kestrin::agent
