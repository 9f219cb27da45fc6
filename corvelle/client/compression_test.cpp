#include "corvelle/client/compression.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "common/process.h"
#include "common/testing/test_util.h"
#include "corvelle/client/testing/hand_zip.h"
#include "corvelle/client/testing/libarchive_zip.h"

namespace kestrin::corvelle {
namespace {

using ::testing::HasSubstr;
using testing::LibarchiveZip;
using testing::RawDeflate;

uint16_t U16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
uint32_t U32(const std::string& s, size_t at) { return U16(s, at) | static_cast<uint32_t>(U16(s, at + 2)) << 16; }
void Set16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}

// Entries read back by libarchive, an independent reader.
std::vector<std::pair<std::string, std::string>> LibarchiveRead(const std::string& zip) {
  std::vector<std::pair<std::string, std::string>> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_memory(a, zip.data(), zip.size()) == ARCHIVE_OK) {
    archive_entry* e = nullptr;
    for (int r = archive_read_next_header(a, &e); r == ARCHIVE_OK || r == ARCHIVE_WARN;
         r = archive_read_next_header(a, &e)) {
      std::string content;
      char buffer[8192];
      la_ssize_t n;
      while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
      const char* name = archive_entry_pathname_utf8(e);
      out.emplace_back(name ? name : "", content);
    }
  }
  archive_read_free(a);
  return out;
}

std::string StoredZip(const std::string& name, const std::string& content) {
  return testing::LibarchiveZip({{name, content}}, "zip:compression=store");
}

ProcessSpec Tool(std::string program, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.capture = ProcessSpec::Capture::kCombined;
  spec.timeout = std::chrono::seconds(20);
  return spec;
}

TEST(ZipWriterTest, OneDeflateEntryWithDataDescriptor) {
  kestrin::testing::TempDir dir;
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i % 97) + "\n";
  std::string path = dir.WriteFile("sub/data.xml", content, 0640);
  auto zip = ZipSingleFile(path);
  ASSERT_TRUE(zip.ok()) << zip.error().message();

  EXPECT_EQ(U32(*zip, 0), 0x04034b50u);
  EXPECT_EQ(U16(*zip, 6), 0x0008) << "data descriptor flag, no UTF-8 flag for an ASCII name";
  EXPECT_EQ(U16(*zip, 8), 8) << "Deflate";
  EXPECT_EQ(U32(*zip, 14), 0u) << "sizes follow the data";
  uint16_t name_len = U16(*zip, 26), extra_len = U16(*zip, 28);
  EXPECT_EQ(zip->substr(30, name_len), "data.xml");
  std::string expected = RawDeflate(content, 5);
  EXPECT_EQ(zip->substr(30 + name_len + extra_len, expected.size()), expected) << "level 5";

  auto entries = LibarchiveRead(*zip);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "data.xml");
  EXPECT_EQ(entries[0].second, content);
  auto back = UnzipFirstEntry(*zip);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, content);

  // Standard tools accept it, and see the permission bits.
  std::string file = dir.WriteFile("out.zip", *zip);
  auto test = RunProcess(Tool("python3", {"-m", "zipfile", "-t", file}));
  ASSERT_TRUE(test.ok());
  EXPECT_TRUE(test->Success()) << test->output;
  auto info = RunProcess(Tool("zipinfo", {"-v", file}));
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->Success()) << info->output;
  EXPECT_THAT(info->output, HasSubstr("-rw-r-----"));
  EXPECT_THAT(info->output, HasSubstr("extended local header:                          yes"));
}

TEST(ZipWriterTest, NonAsciiNamesCarryUtf8FlagAndEmptyFilesWork) {
  kestrin::testing::TempDir dir;
  auto zip = ZipSingleFile(dir.WriteFile("r\xc3\xa9sum\xc3\xa9.txt", ""));
  ASSERT_TRUE(zip.ok());
  EXPECT_EQ(U16(*zip, 6), 0x0808);
  auto entries = LibarchiveRead(*zip);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second, "");
  // A reader that honours the flag decodes the name as UTF-8 (else as code page 437).
  std::string file = dir.WriteFile("names.zip", *zip);
  auto names = RunProcess(Tool("python3", {"-c",
                                           "import sys, zipfile\n"
                                           "sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).namelist()[0].encode())",
                                           file}));
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names->output, "r\xc3\xa9sum\xc3\xa9.txt");
  EXPECT_EQ(*UnzipFirstEntry(*zip), "");
}

TEST(ZipReaderTest, StoredEntriesAndDamage) {
  std::string stored = StoredZip("a.txt", "stored content");
  EXPECT_EQ(*UnzipFirstEntry(stored), "stored content");

  std::string bad_crc = stored;
  bad_crc[bad_crc.find("stored content")] = 'S';

  std::string odd_method = stored;
  Set16(odd_method, 8, 12);  // local header
  size_t central = odd_method.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  Set16(odd_method, central + 10, 12);

  kestrin::testing::TempDir dir;
  std::string deflated = *ZipSingleFile(dir.WriteFile("d", std::string(10000, 'q')));
  std::string truncated_data = deflated;
  // Cut the Deflate stream short but keep the directory intact by overwriting it.
  truncated_data[40] = static_cast<char>(truncated_data[40] ^ 0xff);

  struct Case {
    std::string name, archive, want;
  } cases[] = {
      {"crc", bad_crc, "failed to decompress file: zip: checksum error"},
      {"method", odd_method, "failed to open file in zip: zip: unsupported compression algorithm 12"},
      {"empty", "", "failed to create zip reader: zip: not a valid zip file"},
      {"cut directory", stored.substr(0, stored.size() - 30), "failed to create zip reader: zip: not a valid zip file"},
  };
  for (const auto& c : cases) {
    auto r = UnzipFirstEntry(c.archive);
    EXPECT_EQ(r.ok() ? "ok" : r.error().message(), c.want) << c.name;
  }
  auto damaged = UnzipFirstEntry(truncated_data);
  ASSERT_FALSE(damaged.ok());
  EXPECT_THAT(damaged.error().message(), ::testing::StartsWith("failed to decompress file: "));
}

TEST(ZipReaderTest, RefusesEntriesAboveTheLimitBeforeInflating) {
  std::string stored = StoredZip("a.txt", "x");
  size_t central = stored.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  // Uncompressed size 0xfffffff0 in the central directory.
  for (int i = 0; i < 4; ++i) stored[central + 24 + i] = static_cast<char>(i == 0 ? 0xf0 : 0xff);
  stored[central + 27] = static_cast<char>(0xff);
  auto r = UnzipFirstEntry(stored);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("failed to decompress file"));
}

void Set32(std::string& s, size_t at, uint32_t v) {
  Set16(s, at, static_cast<uint16_t>(v & 0xffff));
  Set16(s, at + 2, static_cast<uint16_t>(v >> 16));
}

struct Streamed {
  Status status;
  std::string content;
};

// Feeds the archive in pieces of `piece` bytes (0: at once) with the given limit.
Streamed Stream(const std::string& archive, size_t piece, uint64_t limit = kMaxZipEntrySize) {
  Streamed out;
  ZipStreamReader reader(limit, [&out](std::string_view content) { out.content.append(content); });
  if (piece == 0) piece = archive.size() + 1;
  for (size_t off = 0; off < archive.size(); off += piece) reader.Feed(std::string_view(archive).substr(off, piece));
  out.status = reader.Finish();
  return out;
}

std::string Message(const Status& s) { return s.ok() ? "ok" : s.error().message(); }

TEST(ZipStreamReaderTest, PiecesOfAnySizeGiveTheFirstEntry) {
  kestrin::testing::TempDir dir;
  std::string content;
  for (int i = 0; i < 60000; ++i) content += std::to_string(i * 7919 % 100003) + (i % 7 ? "," : "\n");
  std::string small = "small stored content";
  struct Case {
    std::string label, archive, want;
  } cases[] = {
      {"our writer", *ZipSingleFile(dir.WriteFile("data.csv", content)), content},
      {"two deflated entries", LibarchiveZip({{"a", content}, {"b", "second"}}), content},
      // Stored, sizes beside a data descriptor: taken as it arrives.
      {"stored", StoredZip("s.txt", content), content},
      {"stored, small", StoredZip("s.txt", small), small},
      {"sizes in the local header", testing::ZipAnnouncing(content, static_cast<uint32_t>(content.size())), content},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{13}, size_t{1024}, size_t{65536}, size_t{0}}) {
      if (piece == 1 && c.archive.size() > 200000) continue;  // byte by byte only for the small ones
      Streamed got = Stream(c.archive, piece);
      EXPECT_EQ(Message(got.status), "ok") << c.label << ", pieces of " << piece;
      EXPECT_TRUE(got.content == c.want) << c.label << ", pieces of " << piece;
    }
  }
}

// Unpacking stops as soon as the content passes the limit or the size the entry's
// header announced, so a small archive cannot make a large file (or use memory).
TEST(ZipStreamReaderTest, StopsAtTheLimitOrTheAnnouncedSize) {
  kestrin::testing::TempDir dir;
  const std::string zeros(4 << 20, '\0');
  std::string bomb = *ZipSingleFile(dir.WriteFile("zeros", zeros));
  ASSERT_LT(bomb.size(), 10000u);
  // The same archive with a directory that announces only 1000 bytes.
  std::string lying = bomb;
  size_t central = lying.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  Set32(lying, central + 24, 1000);
  struct Case {
    std::string label, archive;
    uint64_t limit;
    std::string want;
    size_t most;  // the most content the sink may have seen
  } cases[] = {
      {"limit", bomb, 1 << 20, "failed to decompress file: entry of 4194304 bytes exceeds the limit of 1048576 bytes",
       1 << 20},
      {"limit, directory lies", lying, 1 << 20,
       "failed to decompress file: entry larger than the limit of 1048576 bytes", 1 << 20},
      {"announced in the local header", testing::ZipAnnouncing(zeros, 1000), kMaxZipEntrySize,
       "failed to decompress file: zip: not a valid zip file", 1000},
      {"announced at the end", lying, kMaxZipEntrySize, "failed to decompress file: zip: not a valid zip file",
       zeros.size()},
      {"within the limit", bomb, 4 << 20, "ok", zeros.size()},
  };
  for (const auto& c : cases) {
    Streamed got = Stream(c.archive, 1024, c.limit);
    EXPECT_EQ(Message(got.status), c.want) << c.label;
    EXPECT_LE(got.content.size(), c.most) << c.label;
  }
}

TEST(ZipStreamReaderTest, RefusesWhatCannotBeCheckedAsItArrives) {
  // The directory names the second entry first: the entry unpacked as it arrived is
  // not the one a reader of the whole archive would give.
  std::string two = LibarchiveZip({{"a", "first"}, {"b", "second"}});
  size_t first = two.find(std::string("PK\x01\x02", 4));
  size_t second = two.find(std::string("PK\x01\x02", 4), first + 4);
  size_t end = two.find(std::string("PK\x05\x06", 4));
  ASSERT_TRUE(first != std::string::npos && second != std::string::npos && end != std::string::npos);
  std::string swapped = two.substr(0, first) + two.substr(second, end - second) + two.substr(first, second - first) +
                        two.substr(end);

  // A stored entry whose length is only in the directory, larger than the kept window
  // (which holds at least its last kZipTailWindow bytes, at times up to twice that).
  std::string random(2 * kZipTailWindow + 4096, '\0');
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 2654435761u) >> 24);
  std::string unsized = StoredZip("r", random);
  Set32(unsized, 18, 0);
  Set32(unsized, 22, 0);
  std::string unsized_small = StoredZip("r", "fits the window");
  Set32(unsized_small, 18, 0);
  Set32(unsized_small, 22, 0);

  struct Case {
    std::string label, archive, want;
  } cases[] = {
      {"directory order", swapped,
       "failed to open file in zip: zip: the central directory does not start with the archive's first entry"},
      {"unsized stored entry", unsized, "failed to open file in zip: zip: entry cannot be unpacked as it arrives"},
      {"unsized stored entry in the window", unsized_small, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Message(Stream(c.archive, 4096).status), c.want) << c.label;
  }
  EXPECT_EQ(Stream(unsized_small, 7).content, "fits the window");
}

}  // namespace
}  // namespace kestrin::corvelle
