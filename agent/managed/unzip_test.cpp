#include "agent/managed/unzip.h"

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/managed/testing/tree.h"
#include "agent/managed/testing/zip_builder.h"
#include "common/paths.h"
#include "common/testing/test_util.h"

namespace kestrin::agent::managed {
namespace {

using testing::BuildZip;
using testing::Directory;
using testing::File;
using testing::Symlink;
using testing::Tree;
using testing::ZipEntry;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class UnzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask_ = ::umask(022);
    ::mkdir(target().c_str(), 0700);
  }
  void TearDown() override { ::umask(oldMask_); }
  std::string target() const { return sandbox_.Path("target"); }

  kestrin::testing::TempDir sandbox_;
  mode_t oldMask_ = 0;
};

TEST_F(UnzipTest, UnpacksFilesAndDirectoriesWithTheirModes) {
  const std::string zip = BuildZip({
      Directory("etc/"),
      File("bin/run.sh", "#!/bin/sh\necho hi\n", 0755),
      File("etc/plain.conf", "key value\n", 0),
      File("etc/secret", "s", 0600),
      File("./top.txt", "top"),
      Directory("./"),
  });
  ASSERT_TRUE(unzipCollectionBytes(zip, target()).ok());
  EXPECT_EQ(Tree(target()), (std::vector<std::string>{"bin/", "bin/run.sh", "etc/", "etc/plain.conf",
                                                       "etc/secret", "top.txt"}));
  EXPECT_EQ(kestrin::testing::ReadFileOrEmpty(target() + "/bin/run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(modeOf(target() + "/bin/run.sh"), 0755u);
  EXPECT_EQ(modeOf(target() + "/etc/plain.conf"), 0644u);  // no bits in the archive
  EXPECT_EQ(modeOf(target() + "/etc/secret"), 0600u);
  EXPECT_EQ(modeOf(target() + "/etc"), 0755u);
}

TEST_F(UnzipTest, RefusesHostileArchivesWithoutWritingOutsideTheTarget) {
  UnzipLimits small;
  small.maxEntries = 5;
  small.maxExpandedBytes = 1 << 20;
  struct Case {
    const char* what;
    std::string zip;
    std::string error;
    UnzipLimits limits = {};
  };
  std::vector<ZipEntry> six;
  for (int i = 0; i < 6; ++i) six.push_back(File("f" + std::to_string(i), "x"));
  std::string random(2 << 20, '\0');
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string deep;
  for (int i = 0; i < 150; ++i) deep += "a/";
  const std::vector<Case> cases = {
      {"absolute name", BuildZip({File("ok", "1"), File("/tmp/evil", "x")}), "unsafe zip entry \"/tmp/evil\""},
      {"climbing out", BuildZip({File("../evil", "x")}), "unsafe zip entry \"../evil\""},
      {"climbing out after a detour", BuildZip({File("a/../../evil", "x")}), "unsafe zip entry \"a/../../evil\""},
      {"backslashes", BuildZip({File("..\\evil", "x")}), "unsafe zip entry"},
      {"backslashes inside", BuildZip({File("a\\..\\..\\evil", "x")}), "unsafe zip entry"},
      {"symbolic link", BuildZip({Symlink("link", "/etc/passwd")}), "unsupported symlink zip entry \"link\""},
      {"link, then a file through it", BuildZip({Symlink("d", ".."), File("d/evil", "x")}),
       "unsupported symlink zip entry \"d\""},
      {"duplicate name", BuildZip({File("a", "1"), File("a", "2")}), "zip entry \"a\" collides"},
      {"file, then a directory of its name", BuildZip({File("a", "1"), Directory("a/")}), "collides"},
      {"file, then an entry below it", BuildZip({File("a", "1"), File("a/b", "2")}), "zip entry \"a/b\" collides"},
      {"directory, then a file of its name", BuildZip({File("a/b", "1"), File("a", "2")}), "zip entry \"a\" collides"},
      {"names equal but for case", BuildZip({File("Run.sh", "1"), File("run.sh", "2")}), "collides"},
      {"too many entries", BuildZip(six), "zip archive has 6 entries; at most 5 are accepted", small},
      {"zip bomb", BuildZip({ZipEntry{"bomb", "", AE_IFREG, 0644, "", uint64_t{64} << 20}}),
       "expands to more than 100 times its size"},
      {"more than the total", BuildZip({File("big", random)}, "zip:compression=store"),
       "zip archive expands to more than 1048576 bytes", small},
      {"not an archive", std::string("PK\x03\x04 this is no archive"), "read zip archive"},
      {"too deep", BuildZip({File(deep + "f", "x")}), "is too long"},
      {"too long", BuildZip({File(std::string(1100, 'n'), "x")}), "is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kestrin::testing::TempDir sandbox;
    const std::string dir = sandbox.Path("target");
    ::mkdir(dir.c_str(), 0700);
    Status st = unzipCollectionBytes(c.zip, dir, c.limits);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    EXPECT_EQ(Tree(sandbox.path()).front(), "target/");
    for (const std::string& path : Tree(sandbox.path())) {
      EXPECT_EQ(path.rfind("target/", 0), 0u) << path;
      EXPECT_NE(path.back(), '@') << path;
    }
  }
  EXPECT_FALSE(kestrin::testing::ReadFileOrEmpty("/tmp/evil") == "x");
}

TEST_F(UnzipTest, EntriesBeyondWhatTheEndRecordClaimsStillCount) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 6; ++i) entries.push_back(File("f" + std::to_string(i), "x"));
  std::string zip = BuildZip(entries);
  // The end record claims one entry; the directory holds six.
  const size_t end = zip.rfind("PK\x05\x06");
  ASSERT_NE(end, std::string::npos);
  zip[end + 8] = 1;
  zip[end + 10] = 1;
  UnzipLimits limits;
  limits.maxEntries = 5;
  Status st = unzipCollectionBytes(zip, target(), limits);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "zip archive has more than 5 entries");
}

TEST_F(UnzipTest, ReadsTheCountsOfZip64EndRecords) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 3; ++i) entries.push_back(File("f" + std::to_string(i), "x"));
  const std::string zip = BuildZip(entries);
  ASSERT_TRUE(unzipCollectionBytes(testing::WithZip64EndRecord(zip), target()).ok());
  EXPECT_EQ(Tree(target()), (std::vector<std::string>{"f0", "f1", "f2"}));

  UnzipLimits limits;
  limits.maxEntries = 5;
  Status crowded = unzipCollectionBytes(testing::WithZip64EndRecord(zip, 1u << 20), sandbox_.path(), limits);
  ASSERT_FALSE(crowded.ok());
  EXPECT_EQ(crowded.error().message(), "zip archive has 1048576 entries; at most 5 are accepted");

  std::string damaged = testing::WithZip64EndRecord(zip);
  damaged[damaged.size() - 22 - 20 + 8] = 0x7f;  // the locator points past itself
  Status refused = unzipCollectionBytes(damaged, sandbox_.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "read zip archive: damaged ZIP64 end record");
}

TEST_F(UnzipTest, RefusesACentralDirectoryPastItsBound) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 50; ++i) entries.push_back(File(std::string(100, 'n') + std::to_string(i), ""));
  UnzipLimits limits;
  limits.maxDirectoryBytes = 4096;
  Status st = unzipCollectionBytes(BuildZip(entries), target(), limits);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("exceeds the limit of 4096 bytes"), std::string::npos) << st.error().message();
  EXPECT_TRUE(Tree(target()).empty());
}

}  // namespace
}  // namespace kestrin::agent::managed
