#include "corvelle/server/zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/testing/test_util.h"
#include "corvelle/server/storage.h"

namespace kestrin::corvelle::server {
namespace {

using kestrin::testing::TempDir;

uint16_t U16At(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

// Builds an archive of `content` under `name` and returns its bytes.
std::string Pack(const TempDir& dir, const std::string& name, const std::string& content) {
  std::string in_path = dir.WriteFile("input", content);
  UniqueFd in(::open(in_path.c_str(), O_RDONLY));
  UniqueFd out(::open(dir.Path("out.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  auto size = WriteSingleEntryZip(in.get(), ZipEntryInfo{name, 1700000000, 0640}, out.get());
  EXPECT_TRUE(size.ok()) << size.error().message();
  std::string bytes = kestrin::testing::ReadFileOrEmpty(dir.Path("out.zip"));
  if (size.ok()) {
    EXPECT_EQ(*size, static_cast<int64_t>(bytes.size()));
  }
  return bytes;
}

Result<std::string> Unpack(const TempDir& dir, const std::string& archive, int64_t max_bytes = 1 << 30) {
  std::string path = dir.WriteFile("in.zip", archive);
  UniqueFd fd(::open(path.c_str(), O_RDONLY));
  std::string content;
  Status s = ExtractFirstEntry(fd.get(), max_bytes, [&](std::string_view piece) {
    content.append(piece);
    return OkStatus();
  });
  if (!s.ok()) return s.error();
  return content;
}

TEST(ZipTest, RoundTripsContent) {
  TempDir dir;
  std::string big;
  for (int i = 0; i < 200000; ++i) big += std::to_string(i * 7919 % 1000003) + ",";
  std::string binary;
  for (int i = 0; i < 300000; ++i) binary.push_back(static_cast<char>((i * 2654435761u) >> 24));
  for (const std::string& content : {std::string(), std::string("hello\n"), big, binary}) {
    // Names outside ASCII, valid UTF-8 or not, must not stand in the way of the content.
    for (const char* name : {"data.txt", "donn\xc3\xa9" "es.txt", "raw\xe9.txt"}) {
      std::string archive = Pack(dir, name, content);
      auto back = Unpack(dir, archive);
      ASSERT_TRUE(back.ok()) << name << ": " << back.error().message();
      EXPECT_EQ(*back, content) << name;
    }
  }
}

TEST(ZipTest, LayoutHasDataDescriptorDeflateAndUtf8FlagForNonAsciiNames) {
  TempDir dir;
  struct Case {
    std::string name;
    bool utf8;
  };
  for (const Case& c : {Case{"plain.txt", false}, Case{"r\xc3\xa9sum\xc3\xa9.txt", true},
                        Case{"bad\xff.txt", false}}) {
    std::string archive = Pack(dir, c.name, "abcabcabcabc");
    ASSERT_GT(archive.size(), 30u);
    EXPECT_EQ(archive.substr(0, 4), std::string("PK\x03\x04", 4));
    uint16_t flags = U16At(archive, 6);
    EXPECT_TRUE(flags & 0x0008) << c.name;
    EXPECT_EQ((flags & 0x0800) != 0, c.utf8) << c.name;
    EXPECT_EQ(U16At(archive, 8), 8) << "method";
    EXPECT_EQ(archive.substr(30, c.name.size()), c.name);
    EXPECT_NE(archive.find(std::string("PK\x07\x08", 4)), std::string::npos) << "data descriptor";
    size_t central = archive.find(std::string("PK\x01\x02", 4));
    ASSERT_NE(central, std::string::npos);
    EXPECT_EQ(U16At(archive, central + 8), flags) << "central directory repeats the flags";
  }
}

TEST(ZipTest, StandardToolAcceptsTheArchive) {
  TempDir dir;
  std::string archive = Pack(dir, "n\xc3\xa4me.txt", "content for unzip\n");
  std::string path = dir.WriteFile("tool.zip", archive);
  std::string command = "unzip -tq '" + path + "' >/dev/null 2>&1";
  if (::system("command -v unzip >/dev/null 2>&1") != 0) GTEST_SKIP() << "unzip not installed";
  EXPECT_EQ(::system(command.c_str()), 0);
}

TEST(ZipTest, RefusesBadArchives) {
  TempDir dir;
  std::string good = Pack(dir, "f", std::string(5000, 'z') + "tail");
  // Flip one bit of the stored CRC-32 in the central directory and the descriptor.
  std::string bad_crc = good;
  size_t central = bad_crc.find(std::string("PK\x01\x02", 4));
  size_t descriptor = bad_crc.find(std::string("PK\x07\x08", 4));
  bad_crc[central + 16] ^= 1;
  bad_crc[descriptor + 4] ^= 1;
  const std::string empty_archive("PK\x05\x06" + std::string(18, '\0'));
  struct Case {
    std::string label, archive, message;
  };
  for (const Case& c : {Case{"crc", bad_crc, ""}, Case{"garbage", "this is not a zip archive", ""},
                        Case{"truncated", good.substr(0, good.size() / 2), ""},
                        Case{"empty", empty_archive, "no files in zip archive"}}) {
    auto back = Unpack(dir, c.archive);
    EXPECT_FALSE(back.ok()) << c.label;
    if (!back.ok() && !c.message.empty()) {
      EXPECT_EQ(back.error().message(), c.message);
    }
  }
}

TEST(ZipTest, StopsAtTheContentLimit) {
  TempDir dir;
  std::string archive = Pack(dir, "bomb", std::string(1 << 20, '\0'));
  EXPECT_LT(archive.size(), 10000u);
  auto back = Unpack(dir, archive, 1000);
  ASSERT_FALSE(back.ok());
  EXPECT_NE(back.error().message().find("larger than 1000 bytes"), std::string::npos);
  EXPECT_TRUE(Unpack(dir, archive, 1 << 20).ok());
}

}  // namespace
}  // namespace kestrin::corvelle::server
