#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/fifo_trap.h"
#include "common/testing/test_util.h"

namespace kestrin {
namespace {

using testing::TempDir;

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ReadFileTest, ReadsWholeFileAndReportsErrors) {
  TempDir tmp;
  std::string big(300000, 'x');
  big[123456] = '\0';
  std::string path = tmp.WriteFile("f.bin", big);
  auto r = ReadFile(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, big);

  auto missing = ReadFile(tmp.Path("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + tmp.Path("nope") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));

  auto dir = ReadFile(tmp.path());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "read " + tmp.path() + ": is a directory");
}

TEST(ReadRegularFileTest, BoundLinksAndSpecialFiles) {
  TempDir tmp;
  const std::string four = tmp.WriteFile("four", "1234");
  EXPECT_EQ(ReadRegularFile(four, 4).value_or("?"), "1234");
  EXPECT_EQ(ReadRegularFile(four, std::numeric_limits<size_t>::max()).value_or("?"), "1234");
  EXPECT_EQ(ReadRegularFile(tmp.WriteFile("empty", ""), 0).value_or("?"), "");
  auto longer = ReadRegularFile(four, 3);
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error().message(), "read " + four + ": longer than 3 bytes");
  EXPECT_TRUE(longer.error().Is(FileTooLarge()));

  ASSERT_EQ(::symlink(four.c_str(), tmp.Path("link").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", tmp.Path("zero").c_str()), 0);
  for (const char* name : {"link", "zero"}) {
    auto linked = ReadRegularFile(tmp.Path(name), 4096);
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().message(), "open " + tmp.Path(name) + ": is a symbolic link");
  }
  for (const std::string& special : {tmp.path(), std::string("/dev/null")}) {
    auto refused = ReadRegularFile(special, 4096);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "open " + special + ": not a regular file");
    EXPECT_TRUE(refused.error().Is(NotARegularFile()));
  }
  EXPECT_TRUE(ReadRegularFile(tmp.Path("none"), 1).error().Is(ErrorKind::kNotFound));
}

TEST(OpenRegularFileTest, WritersNeverWaitOnAFifo) {
  TempDir tmp;
  for (bool reader : {false, true}) {
    const std::string path = tmp.Path(reader ? "with-reader" : "no-reader");
    testing::FifoTrap trap(path, testing::FifoTrap::Victim::kWriter, "", std::chrono::seconds(5));
    // A FIFO that has a reader opens at once; the check after the open refuses it.
    UniqueFd peer(reader ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1);
    auto opened = OpenRegularFile(path, O_WRONLY | O_APPEND | O_CREAT);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), "open " + path + ": not a regular file");
    EXPECT_FALSE(trap.sprung());
  }
}

TEST(AtomicWriteFileTest, CreatesAndReplacesWithModeAndNoLeftovers) {
  TempDir tmp;
  std::string path = tmp.Path("state.dat");
  ASSERT_TRUE(AtomicWriteFile(path, "first").ok());
  EXPECT_EQ(testing::ReadFileOrEmpty(path), "first");
  EXPECT_EQ(ModeOf(path), 0644u);

  AtomicWriteOptions opts;
  opts.mode = 0600;
  ASSERT_TRUE(AtomicWriteFile(path, "second, longer", opts).ok());
  EXPECT_EQ(testing::ReadFileOrEmpty(path), "second, longer");
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_TRUE(AtomicWriteFile(path, "").ok());
  EXPECT_EQ(testing::ReadFileOrEmpty(path), "");
  EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{"state.dat"});
}

TEST(AtomicWriteFileTest, FailureKeepsTargetAndRemovesTemporary) {
  TempDir tmp;
  // The target is a non-empty directory: the final rename fails.
  tmp.WriteFile("target/inside", "keep");
  auto st = AtomicWriteFile(tmp.Path("target"), "data");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(testing::ReadFileOrEmpty(tmp.Path("target/inside")), "keep");
  EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{"target"});

  auto missing_dir = AtomicWriteFile(tmp.Path("no/such/file"), "x");
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_TRUE(missing_dir.error().Is(ErrorKind::kNotFound));
  EXPECT_FALSE(AtomicWriteFile(tmp.path() + "/", "x").ok());
}

TEST(AtomicWriteFileTest, SymlinkHandling) {
  TempDir tmp;
  std::string victim = tmp.WriteFile("victim", "original");
  std::string link = tmp.Path("link");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  tmp.WriteFile("realdir/x", "");
  std::string dirlink = tmp.Path("dirlink");
  ASSERT_EQ(::symlink(tmp.Path("realdir").c_str(), dirlink.c_str()), 0);

  AtomicWriteOptions guarded;
  guarded.refuse_symlinks = true;
  auto refused = AtomicWriteFile(link, "evil", guarded);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "refusing to write through symlink \"" + link + "\"");
  EXPECT_TRUE(refused.error().Is(ErrorKind::kPermissionDenied));
  EXPECT_EQ(testing::ReadFileOrEmpty(victim), "original");

  auto refused_dir = AtomicWriteFile(dirlink + "/f", "evil", guarded);
  ASSERT_FALSE(refused_dir.ok());
  EXPECT_TRUE(refused_dir.error().Is(ErrorKind::kPermissionDenied)) << refused_dir.error().message();
  EXPECT_FALSE(PathExists(tmp.Path("realdir/f")));

  auto not_dir = AtomicWriteFile(victim + "/f", "x", guarded);
  EXPECT_FALSE(not_dir.ok());

  // Without the guard the link itself is replaced; its target is never written.
  ASSERT_TRUE(AtomicWriteFile(link, "new").ok());
  EXPECT_EQ(testing::ReadFileOrEmpty(victim), "original");
  EXPECT_EQ(testing::ReadFileOrEmpty(link), "new");
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// On macOS /tmp, /var and /etc are links into /private: a configured directory is
// followed as it stands, and only what lies below it may hold no link.
TEST(TrustedDirectoryTest, ResolvesTheConfiguredPartOnly) {
  TempDir tmp;
  char real[PATH_MAX];
  ASSERT_NE(::realpath(tmp.path().c_str(), real), nullptr);
  const std::string base = real;
  ASSERT_EQ(::mkdir(tmp.Path("private").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(tmp.Path("private").c_str(), tmp.Path("tmp").c_str()), 0);
  const std::pair<std::string, std::string> cases[] = {
      {tmp.Path("tmp"), base + "/private"},
      {tmp.Path("tmp") + "/", base + "/private"},
      {tmp.Path("tmp/spool/new"), base + "/private/spool/new"},  // not made yet
      {tmp.Path("tmp/./x/../y"), base + "/private/y"},
      {tmp.Path("private"), base + "/private"},
      {"", ""},
  };
  for (const auto& [configured, want] : cases) EXPECT_EQ(TrustedDirectory(configured), want) << configured;
  // A file where a directory should be cannot be resolved: the path stays as configured.
  const std::string file = tmp.WriteFile("file", "x");
  EXPECT_EQ(TrustedDirectory(file + "/below"), file + "/below");
}

TEST(OpenDirectoryBelowTest, FollowsTheTrustedLinksAndNoOtherOne) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Path("private").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.Path("private/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.Path("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(tmp.Path("private").c_str(), tmp.Path("tmp").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Path("elsewhere").c_str(), tmp.Path("private/a/planted").c_str()), 0);
  const std::string trusted = tmp.Path("tmp");

  for (const std::string& dir : {trusted, trusted + "/a", trusted + "/./a/"}) {
    auto opened = OpenDirectoryBelow(trusted, dir);
    ASSERT_TRUE(opened.ok()) << dir << ": " << opened.error().message();
  }
  auto planted = OpenDirectoryBelow(trusted, trusted + "/a/planted");
  ASSERT_FALSE(planted.ok());
  EXPECT_EQ(planted.error().message(), "directory \"" + trusted + "/a/planted\" is a symlink");
  EXPECT_TRUE(planted.error().Is(ErrorKind::kPermissionDenied));
  auto missing = OpenDirectoryBelow(trusted, trusted + "/a/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  auto outside = OpenDirectoryBelow(trusted, tmp.Path("elsewhere"));
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(), "\"" + tmp.Path("elsewhere") + "\" is not below \"" + trusted + "\"");
  EXPECT_FALSE(OpenDirectoryBelow(trusted, tmp.Path("tmpfoo")).ok());

  // The guarded write takes the same rule.
  AtomicWriteOptions guarded;
  guarded.refuse_symlinks = true;
  guarded.trusted_directory = trusted;
  ASSERT_TRUE(AtomicWriteFile(trusted + "/a/state", "kept", guarded).ok());
  EXPECT_EQ(testing::ReadFileOrEmpty(tmp.Path("private/a/state")), "kept");
  EXPECT_FALSE(AtomicWriteFile(trusted + "/a/planted/state", "evil", guarded).ok());
  EXPECT_TRUE(Entries(tmp.Path("elsewhere")).empty());
}

TEST(AtomicWriteFileTest, ConcurrentWritersNeverLeaveAMixedFile) {
  TempDir tmp;
  const std::string path = tmp.Path("shared");
  constexpr int kWriters = 6;
  std::vector<std::string> contents;
  for (int w = 0; w < kWriters; ++w) contents.push_back(std::string(50000 + w, static_cast<char>('a' + w)));
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      AtomicWriteOptions opts;
      opts.sync = false;
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(AtomicWriteFile(path, contents[w], opts).ok());
    });
  }
  for (int i = 0; i < 200; ++i) {
    std::string seen = testing::ReadFileOrEmpty(path);
    if (seen.empty()) continue;  // not written yet
    EXPECT_NE(std::find(contents.begin(), contents.end(), seen), contents.end()) << "mixed content";
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{"shared"});
}

// A writer killed mid-write leaves its temporary; the next write with the same prefix
// removes it, but never one that a live writer holds or that was only just created.
TEST(AtomicWriteFileTest, SweepsOnlyAbandonedTemporaries) {
  TempDir dir;
  const std::string dead = dir.WriteFile(".tmp-data-dead", "half");
  const std::string live = dir.WriteFile(".tmp-data-live", "half");
  const std::string young = dir.WriteFile(".tmp-data-young", "half");
  const std::string other = dir.WriteFile(".tmp-other-dead", "half");
  struct timeval old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  for (const std::string& p : {dead, live, other}) ASSERT_EQ(::utimes(p.c_str(), old), 0);
  int held = ::open(live.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  AtomicWriteOptions options;
  options.temp_prefix = ".tmp-data-";
  options.sweep_abandoned = true;
  ASSERT_TRUE(AtomicWriteFile(dir.Path("x.data"), "whole", options).ok());
  ::close(held);

  EXPECT_FALSE(PathExists(dead));
  EXPECT_TRUE(PathExists(live));
  EXPECT_TRUE(PathExists(young));
  EXPECT_TRUE(PathExists(other));
  EXPECT_EQ(testing::ReadFileOrEmpty(dir.Path("x.data")), "whole");
}

TEST(MakeDirsTest, CreatesParentsAndRejectsFiles) {
  TempDir tmp;
  std::string deep = tmp.Path("a/b/c/");
  ASSERT_TRUE(MakeDirs(deep, 0750).ok());
  EXPECT_TRUE(PathExists(tmp.Path("a/b/c")));
  EXPECT_TRUE(MakeDirs(deep).ok());  // existing is fine
  std::string file = tmp.WriteFile("plain", "x");
  auto st = MakeDirs(file + "/sub");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "mkdir " + file + ": not a directory");
  EXPECT_FALSE(MakeDirs(file).ok());
}

TEST(PathExistsTest, DoesNotFollowFinalLink) {
  TempDir tmp;
  std::string dangling = tmp.Path("dangling");
  ASSERT_EQ(::symlink("/nonexistent/target", dangling.c_str()), 0);
  EXPECT_TRUE(PathExists(dangling));
  EXPECT_FALSE(PathExists(tmp.Path("missing")));
}

}  // namespace
}  // namespace kestrin
