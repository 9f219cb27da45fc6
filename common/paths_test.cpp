#include "common/paths.h"

#include <gtest/gtest.h>

namespace kestrin::paths {
namespace {

TEST(PathsTest, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"abc", "abc"},        {"abc/def", "abc/def"},  {"a/b/c", "a/b/c"},
      {".", "."},          {"..", ".."},          {"../..", "../.."},      {"../../abc", "../../abc"},
      {"/abc", "/abc"},    {"/", "/"},            {"abc/", "abc"},         {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},           {"//abc", "/abc"},       {"///abc", "/abc"},
      {"abc/./def", "abc/def"},                   {"/./abc/def", "/abc/def"},
      {"abc/def/..", "abc"},                      {"abc/def/../..", "."},  {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},                 {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},  {"abc/./../def", "def"}, {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(PathsTest, JoinBaseDirExt) {
  EXPECT_EQ(Join({"a", "b", "c"}), "a/b/c");
  EXPECT_EQ(Join({"a", "", "c"}), "a/c");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"", "a"}), "a");
  EXPECT_EQ(Join({"/", "a"}), "/a");
  EXPECT_EQ(Join({"a/", "../b"}), "b");
  EXPECT_EQ(Join(std::vector<std::string>{"/tmp", "x/", "y"}), "/tmp/x/y");

  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      // path, Base, Dir, Ext
      {"", ".", ".", ""},
      {"/", "/", "/", ""},
      {"////", "/", "/", ""},
      {"a", "a", ".", ""},
      {"/a/b.txt", "b.txt", "/a", ".txt"},
      {"a/b/", "b", "a/b", ""},
      {"x.tar.gz", "x.tar.gz", ".", ".gz"},
      {"dir.d/file", "file", "dir.d", ""},
      {".hidden", ".hidden", ".", ".hidden"},
      {"/a//b//", "b", "/a/b", ""},
  };
  for (const auto& [path, base, dir, ext] : cases) {
    EXPECT_EQ(Base(path), base) << path;
    EXPECT_EQ(Dir(path), dir) << path;
    EXPECT_EQ(Ext(path), ext) << path;
  }
  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x/y"));
  EXPECT_FALSE(IsAbs(""));
}

}  // namespace
}  // namespace kestrin::paths
