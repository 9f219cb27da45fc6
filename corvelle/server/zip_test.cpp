#include "corvelle/server/zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <zlib.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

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


// Hand-made archives of stored entries, for shapes our own writer never produces.
struct CraftedEntry {
  std::string name;
  std::string data;
  uint32_t unix_mode = 0100644;  // file type and permission bits, as unix tools store them
};
struct CraftedLayout {
  std::optional<uint16_t> claimed_entries;  // what the end record says instead of the truth
  bool zip64 = false;                       // end with ZIP64 records as large archives do
  // ZIP64 only: the directory offset the ZIP64 record gives (default the true one) and
  // the directory size and entry count it claims (default the true ones).
  std::optional<uint64_t> zip64_directory_offset;
  std::optional<uint64_t> zip64_directory_size;
  std::optional<uint64_t> zip64_entries;
};
CraftedLayout Claiming(uint16_t entries) {
  CraftedLayout layout;
  layout.claimed_entries = entries;
  return layout;
}
CraftedLayout Zip64(std::optional<uint64_t> entries = std::nullopt, std::optional<uint64_t> size = std::nullopt,
                    std::optional<uint64_t> offset = std::nullopt) {
  CraftedLayout layout;
  layout.zip64 = true;
  layout.zip64_entries = entries;
  layout.zip64_directory_size = size;
  layout.zip64_directory_offset = offset;
  return layout;
}

class LittleEndian {
 public:
  LittleEndian& U16(uint64_t v) { return Put(v, 2); }
  LittleEndian& U32(uint64_t v) { return Put(v, 4); }
  LittleEndian& U64(uint64_t v) { return Put(v, 8); }
  LittleEndian& Text(std::string_view s) {
    out.append(s);
    return *this;
  }
  std::string out;

 private:
  LittleEndian& Put(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
};

std::string Crafted(const std::vector<CraftedEntry>& entries, const CraftedLayout& layout = {}) {
  LittleEndian zip, directory;
  for (const CraftedEntry& e : entries) {
    const uint64_t offset = zip.out.size();
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    zip.U32(0x04034b50).U16(20).U16(0).U16(0).U16(0).U16(0x21).U32(crc).U32(e.data.size()).U32(e.data.size());
    zip.U16(e.name.size()).U16(0).Text(e.name).Text(e.data);
    directory.U32(0x02014b50).U16((3 << 8) | 20).U16(20).U16(0).U16(0).U16(0).U16(0x21).U32(crc);
    directory.U32(e.data.size()).U32(e.data.size()).U16(e.name.size()).U16(0).U16(0).U16(0).U16(0);
    directory.U32(uint64_t{e.unix_mode} << 16).U32(offset).Text(e.name);
  }
  const uint64_t directory_offset = zip.out.size();
  const uint64_t directory_size = directory.out.size();
  zip.Text(directory.out);
  uint64_t count = layout.claimed_entries.value_or(static_cast<uint16_t>(entries.size()));
  if (layout.zip64) {
    const uint64_t record_offset = zip.out.size();
    const uint64_t entries64 = layout.zip64_entries.value_or(entries.size());
    zip.U32(0x06064b50).U64(44).U16((3 << 8) | 45).U16(45).U32(0).U32(0).U64(entries64).U64(entries64);
    zip.U64(layout.zip64_directory_size.value_or(directory_size));
    zip.U64(layout.zip64_directory_offset.value_or(directory_offset));
    zip.U32(0x07064b50).U32(0).U64(record_offset).U32(1);
    zip.U32(0x06054b50).U16(0).U16(0).U16(0xffff).U16(0xffff).U32(0xffffffff).U32(0xffffffff).U16(0);
    return zip.out;
  }
  zip.U32(0x06054b50).U16(0).U16(0).U16(count).U16(count).U32(directory_size).U32(directory_offset).U16(0);
  return zip.out;
}

std::vector<CraftedEntry> ManyEntries(int n) {
  std::vector<CraftedEntry> entries;
  for (int i = 0; i < n; ++i) entries.push_back({"e" + std::to_string(i), ""});
  return entries;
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

// Only the first entry is used, so a large central directory is refused before the
// archive library reads it: the library keeps every entry of the directory in memory.
TEST(ZipTest, RefusesLargeCentralDirectoriesBeforeReadingThem) {
  TempDir dir;
  const std::vector<CraftedEntry> one = {{"first", "payload"}};
  std::vector<CraftedEntry> with_tail = ManyEntries(2000);
  with_tail.insert(with_tail.begin(), CraftedEntry{"first", "payload"});
  struct Case {
    std::string label, archive, message;  // empty message: accepted, content "payload"
  };
  const Case cases[] = {
      {"one entry", Crafted(one), ""},
      {"one entry, ZIP64 records", Crafted(one, Zip64()), ""},
      {"a few entries", Crafted({{"first", "payload"}, {"second", "other"}, {"third", ""}}), ""},
      {"too many entries", Crafted(ManyEntries(100)), "zip archive has 100 entries"},
      {"too many entries in the ZIP64 record", Crafted(one, Zip64(5000000)),
       "zip archive has 5000000 entries"},
      {"entry count understated", Crafted(with_tail, Claiming(1)), "central directory of"},
      {"ZIP64 directory size understated",
       Crafted(with_tail, Zip64(1, 46)),
       "central directory of"},
      {"ZIP64 record pointing far before its directory",
       Crafted(with_tail, Zip64(1, 46, 0)),
       "central directory of"},
  };
  for (const Case& c : cases) {
    auto back = Unpack(dir, c.archive);
    if (c.message.empty()) {
      ASSERT_TRUE(back.ok()) << c.label << ": " << back.error().message();
      EXPECT_EQ(*back, "payload") << c.label;
    } else {
      EXPECT_FALSE(back.ok()) << c.label;
      if (!back.ok()) {
        EXPECT_NE(back.error().message().find(c.message), std::string::npos)
            << c.label << ": " << back.error().message();
      }
    }
  }
}

// A link or a directory has no content of its own to store under the upload's name.
TEST(ZipTest, RefusesAFirstEntryThatIsNotARegularFile) {
  TempDir dir;
  struct Case {
    std::string label;
    std::vector<CraftedEntry> entries;
    std::string message;
  };
  const Case cases[] = {
      {"symbolic link", {{"link", "/etc/passwd", 0120777}, {"file", "payload"}}, "is a symbolic link"},
      {"directory by mode", {{"dir", "", 040755}, {"file", "payload"}}, "is a directory"},
      {"directory by name", {{"dir/", "", 0100644}}, "is a directory"},
  };
  for (const Case& c : cases) {
    auto back = Unpack(dir, Crafted(c.entries));
    EXPECT_FALSE(back.ok()) << c.label;
    if (!back.ok()) {
      EXPECT_NE(back.error().message().find(c.message), std::string::npos) << c.label << ": " << back.error().message();
    }
  }
  // Later entries are never used, whatever they are.
  auto back = Unpack(dir, Crafted({{"file", "payload"}, {"link", "/etc/passwd", 0120777}}));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, "payload");
}

}  // namespace
}  // namespace kestrin::corvelle::server
