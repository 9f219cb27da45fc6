#include "corvelle/client/compression.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "common/process.h"
#include "common/testing/test_util.h"
#include "corvelle/client/testing/libarchive_zip.h"

namespace kestrin::corvelle {
namespace {

using ::testing::HasSubstr;

uint16_t U16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
uint32_t U32(const std::string& s, size_t at) { return U16(s, at) | static_cast<uint32_t>(U16(s, at + 2)) << 16; }
void Set16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}

std::string RawDeflate(const std::string& data, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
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

}  // namespace
}  // namespace kestrin::corvelle
