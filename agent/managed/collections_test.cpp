#include "agent/managed/collections.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/delivery/guarded_files.h"
#include "agent/delivery/remote_fetch.h"
#include "agent/managed/file_ops.h"
#include "agent/managed/testing/managed_fixture.h"
#include "agent/managed/testing/tree.h"
#include "agent/managed/testing/zip_builder.h"
#include "common/files.h"
#include "common/format.h"
#include "common/testing/test_util.h"

namespace kestrin::agent::managed {
namespace {

using kestrin::testing::ReadFileOrEmpty;
using testing::BuildZip;
using testing::File;
using testing::Tree;

bool isDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class CollectionsTest : public ::testing::Test, protected testing::ManagedFixture {
 protected:
  void Publish(const std::string& name, const std::string& md5, const std::string& zip) {
    Serve("md5/" + name + ".md5", md5);
    Serve("collections/" + name + ".zip", zip);
  }
  void Cycle(int64_t n = 1) { processCollections(env, n, cfg); }
  std::string root(const std::string& rel = "") const { return home(paths::Join({"collections", rel})); }
};

TEST_F(CollectionsTest, InstallsAndReplacesACollectionWhenItsChecksumChanges) {
  cfg.FileCollections = {" tools ", "tools", ""};
  Publish("tools", "aaa\n", BuildZip({File("run.sh", "v1", 0755), File("old.txt", "gone later")}));
  Cycle();
  EXPECT_EQ(ReadFileOrEmpty(root("tools/run.sh")), "v1");
  EXPECT_EQ(ReadFileOrEmpty(root("tools.md5")), "aaa");

  // Same checksum: the archive is not looked at again.
  Serve("collections/tools.zip", BuildZip({File("run.sh", "v2")}));
  Cycle(2);
  EXPECT_EQ(ReadFileOrEmpty(root("tools/run.sh")), "v1");

  Publish("tools", "bbb", BuildZip({File("run.sh", "v2")}));
  Cycle(3);
  EXPECT_EQ(ReadFileOrEmpty(root("tools/run.sh")), "v2");
  EXPECT_FALSE(PathExists(root("tools/old.txt")));
  EXPECT_EQ(ReadFileOrEmpty(root("tools.md5")), "bbb");
  struct stat st {};
  ASSERT_EQ(::stat(root("tools").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(Tree(root()), (std::vector<std::string>{"tools/", "tools/run.sh", "tools.md5"}));  // no staging left
  EXPECT_EQ(sink->Text(), "");
}

TEST_F(CollectionsTest, ChecksumCases) {
  cfg.FileCollections = {"tools"};
  Publish("tools", "aaa", BuildZip({File("run.sh", "v1")}));
  Cycle();

  // A local checksum that differs only in a line end is current.
  ASSERT_TRUE(atomicWriteFileNoSymlink(root("tools.md5"), "aaa\n", 0644).ok());
  Serve("collections/tools.zip", BuildZip({File("run.sh", "v2")}));
  Cycle(2);
  EXPECT_EQ(ReadFileOrEmpty(root("tools/run.sh")), "v1");

  // The directory removed by hand: installed again.
  ASSERT_TRUE(removeAll(root("tools")).ok());
  Cycle(3);
  EXPECT_EQ(ReadFileOrEmpty(root("tools/run.sh")), "v2");

  // A checksum of white space only: refused, the local copy stays.
  Serve("md5/tools.md5", " \n\t");
  Cycle(4);
  EXPECT_TRUE(Logged("warning: cycle 4 collection \"tools\" sync failed: remote collection md5 \"tools\" is empty"));
  EXPECT_EQ(ReadFileOrEmpty(root("tools/run.sh")), "v2");

  // Gone from the server: not found, the local copy stays.
  ::unlink((cfg.ServerPath + "/md5/tools.md5").c_str());
  Cycle(5);
  EXPECT_TRUE(Logged("warning: cycle 5 collection \"tools\" sync failed: remote collection md5 \"tools.md5\" not found"));
  EXPECT_EQ(ReadFileOrEmpty(root("tools/run.sh")), "v2");
}

TEST_F(CollectionsTest, ARefusedArchiveLeavesTheInstalledCollection) {
  cfg.FileCollections = {"tools"};
  Publish("tools", "aaa", BuildZip({File("run.sh", "v1")}));
  Cycle();
  Publish("tools", "bbb", BuildZip({File("run.sh", "v2"), File("../../escaped", "x")}));
  Cycle(2);
  EXPECT_TRUE(Logged("warning: cycle 2 collection \"tools\" sync failed: unpack zip: unsafe zip entry \"../../escaped\""));
  EXPECT_EQ(ReadFileOrEmpty(root("tools/run.sh")), "v1");
  EXPECT_EQ(ReadFileOrEmpty(root("tools.md5")), "aaa");
  EXPECT_FALSE(PathExists(home("escaped")));
  EXPECT_EQ(Tree(root()), (std::vector<std::string>{"tools/", "tools/run.sh", "tools.md5"}));
}

TEST_F(CollectionsTest, OversizedServerFilesAreRefusedUnread) {
  UnzipLimits limits;
  limits.maxExpandedBytes = 8000;
  limits.maxDirectoryBytes = 1000;
  // Stored, so the archive is as large as its content: beyond maxArchiveBytes(limits).
  const std::string bigZip = BuildZip({File("big.bin", std::string(16000, 'x'))}, "zip:compression=store");
  ASSERT_GT(bigZip.size(), maxArchiveBytes(limits));
  const struct {
    std::string name, md5, zip, what, served;
    size_t bound;
  } cases[] = {
      {"huge_md5", std::string(kMaxRemoteChecksumBytes + 1, 'a'), BuildZip({File("run.sh", "v1")}), "md5",
       "md5/huge_md5.md5", kMaxRemoteChecksumBytes},
      {"huge_zip", "aaa", bigZip, "zip", "collections/huge_zip.zip", maxArchiveBytes(limits)},
  };
  int64_t cycle = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.FileCollections = {c.name};
    Publish(c.name, c.md5, c.zip);
    processCollections(env, ++cycle, cfg, limits);
    const std::string served = paths::Join({cfg.ServerPath, c.served});
    EXPECT_TRUE(Logged(Sprintf("warning: cycle %d collection %q sync failed: read remote collection %s %q: "
                               "collections read local candidate %q: file too large: %q holds more than %d bytes\n",
                               cycle, c.name, c.what, paths::Base(c.served), served, served, c.bound)))
        << sink->Text();
    EXPECT_TRUE(Tree(root()).empty());
  }
}

TEST_F(CollectionsTest, UnsafeNamesBuildNoPath) {
  cfg.FileCollections = {"../up", "a/b", "..", "ok..no"};
  Serve("md5/../up.md5", "x");
  Cycle();
  for (const char* name : {"../up", "a/b", "..", "ok..no"}) {
    EXPECT_TRUE(Logged(Sprintf("warning: cycle 1 collection %q skipped: unsafe collection name", std::string(name))))
        << name;
  }
  EXPECT_TRUE(Tree(root()).empty());
  EXPECT_FALSE(PathExists(home("up")));
}

TEST_F(CollectionsTest, StaleCleanupSparesHiddenEntriesAndWhatOtherAgentsOfTheHomeList) {
  for (const char* name : {"old", "kept", "broker_one", "parent_only", ".hidden"}) {
    ASSERT_TRUE(MakeDirs(root(name)).ok());
    dir.WriteFile(std::string("home/collections/") + name + ".md5", "x");
  }
  dir.WriteFile("home/collections/lone.md5", "x");
  dir.WriteFile("home/collections/notes.txt", "x");
  dir.WriteFile("home/kestrin_agent.conf", "broker_agent b1\nfile_collection kept\nfile_collection parent_only\n");
  dir.WriteFile("home/b1.conf",
                "agent_name b1\nmodule_begin\nmodule_name m\nfile_collection in_a_module\nmodule_end\n"
                "file_collection broker_one\n");
  cfg.BrokerAgents = {"b1"};
  cfg.FileCollections = {"kept", "parent_only", "../unsafe"};
  Cycle();
  EXPECT_EQ(Tree(root()), (std::vector<std::string>{".hidden/", ".hidden.md5", "broker_one/", "broker_one.md5", "kept/",
                                                    "kept.md5", "notes.txt", "parent_only/", "parent_only.md5"}));

  // The broker's view: the parent's list and its own. The parent no longer lists "kept".
  dir.WriteFile("home/kestrin_agent.conf", "broker_agent b1\nfile_collection parent_only\n");
  config::Config broker = cfg;
  broker.ConfPath = home("b1.conf");
  broker.BrokerAgents.clear();
  broker.FileCollections = {"broker_one"};
  processCollections(env, 2, broker);
  EXPECT_TRUE(isDir(root("parent_only")));
  EXPECT_FALSE(isDir(root("kept")));  // listed by nobody now
  EXPECT_FALSE(PathExists(root("kept.md5")));
}

TEST_F(CollectionsTest, LinksPlantedInTheRootAreNeverWrittenThrough) {
  cfg.FileCollections = {"tools", "dir"};
  dir.WriteFile("victim", "keep me");
  dir.WriteFile("victim_dir/inside", "keep me too");
  ASSERT_TRUE(MakeDirs(root()).ok());
  ASSERT_EQ(::symlink(dir.Path("victim").c_str(), root("tools.md5").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Path("victim_dir").c_str(), root("dir").c_str()), 0);
  Publish("tools", "aaa", BuildZip({File("run.sh", "v1")}));
  Publish("dir", "bbb", BuildZip({File("inside", "replaced")}));
  Cycle();
  EXPECT_EQ(ReadFileOrEmpty(dir.Path("victim")), "keep me");
  EXPECT_EQ(Tree(dir.Path("victim_dir")), (std::vector<std::string>{"inside"}));
  EXPECT_EQ(ReadFileOrEmpty(dir.Path("victim_dir/inside")), "keep me too");
  EXPECT_TRUE(isDir(root("dir")));  // the link itself was replaced
  EXPECT_EQ(ReadFileOrEmpty(root("dir/inside")), "replaced");
  EXPECT_TRUE(Logged("collection \"tools\" md5 write diagnostics: target=\"" + root("tools.md5") +
                     "\" (mode=Lrwxrwxrwx,symlink_target=" + dir.Path("victim") + ") dir="));
  EXPECT_TRUE(Logged("sync failed: write local collection md5 \"" + root("tools.md5") + "\": path \"" +
                     root("tools.md5") + "\" is a symlink"));
}

TEST(DescribePathStateTest, NamesWhatStandsAtThePath) {
  kestrin::testing::TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.Path("d"), 0755).ok());
  ::chmod(dir.Path("d").c_str(), 0755);
  dir.WriteFile("f", "x", 0640);
  ::chmod(dir.Path("f").c_str(), 0640);
  ASSERT_EQ(::symlink("nowhere", dir.Path("l").c_str()), 0);
  EXPECT_EQ(describePathState(dir.Path("missing")), "missing");
  EXPECT_EQ(describePathState(dir.Path("d")), "mode=drwxr-xr-x");
  EXPECT_EQ(describePathState(dir.Path("f")), "mode=-rw-r-----");
  EXPECT_EQ(describePathState(dir.Path("l")), "mode=Lrwxrwxrwx,symlink_target=nowhere");
  EXPECT_EQ(describePathState(dir.Path("f/below")).rfind("lstat_error=lstat ", 0), 0u);
}

}  // namespace
}  // namespace kestrin::agent::managed
