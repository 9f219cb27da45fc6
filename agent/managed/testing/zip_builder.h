// ZIP archives built in memory with libarchive's writer, for the tests and the fuzzer
// of the collection unpacker: any entry name, type and mode, and large runs of zeros
// that never sit in memory (zip bombs).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::agent::managed::testing {

struct ZipEntry {
  std::string name;
  std::string content;
  mode_t type = AE_IFREG;  // AE_IFDIR, AE_IFLNK, ...
  mode_t perm = 0644;
  std::string linkTarget;  // for AE_IFLNK
  uint64_t zeros = 0;      // this many zero bytes after the content
};

inline ZipEntry File(std::string name, std::string content, mode_t perm = 0644) {
  return ZipEntry{std::move(name), std::move(content), AE_IFREG, perm, "", 0};
}
inline ZipEntry Directory(std::string name) { return ZipEntry{std::move(name), "", AE_IFDIR, 0755, "", 0}; }
inline ZipEntry Symlink(std::string name, std::string target) {
  return ZipEntry{std::move(name), "", AE_IFLNK, 0777, std::move(target), 0};
}

// `options` are libarchive writer options, such as "zip:compression=store".
inline std::string BuildZip(const std::vector<ZipEntry>& entries, const char* options = nullptr) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (options != nullptr) archive_write_set_options(a, options);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  const std::string zeros(1 << 20, '\0');
  for (const ZipEntry& spec : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, spec.name.c_str());
    archive_entry_set_filetype(e, spec.type);
    archive_entry_set_perm(e, spec.perm);
    if (spec.type == AE_IFLNK) archive_entry_set_symlink(e, spec.linkTarget.c_str());
    const uint64_t size = spec.type == AE_IFREG ? spec.content.size() + spec.zeros : 0;
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    archive_write_header(a, e);
    if (spec.type == AE_IFREG) {
      archive_write_data(a, spec.content.data(), spec.content.size());
      for (uint64_t left = spec.zeros; left > 0;) {
        const size_t n = left < zeros.size() ? static_cast<size_t>(left) : zeros.size();
        archive_write_data(a, zeros.data(), n);
        left -= n;
      }
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The archive with ZIP64 end records in front of its end record, which then points to
// them (as writers do for archives past 65,535 entries or 4 GiB). `claimedEntries`,
// when set, is the entry count the ZIP64 record states.
inline std::string WithZip64EndRecord(const std::string& zip, uint64_t claimedEntries = 0) {
  const size_t end = zip.rfind(std::string_view("PK\x05\x06", 4));
  auto get = [&](size_t at, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(zip[at + i]);
    return v;
  };
  auto put = [](std::string& out, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const uint64_t entries = claimedEntries != 0 ? claimedEntries : get(end + 10, 2);
  std::string out = zip.substr(0, end);
  const uint64_t recordOffset = out.size();
  out += "PK\x06\x06";
  put(out, 44, 8);
  put(out, 45, 2);
  put(out, 45, 2);
  put(out, 0, 4);
  put(out, 0, 4);
  put(out, entries, 8);
  put(out, entries, 8);
  put(out, get(end + 12, 4), 8);
  put(out, get(end + 16, 4), 8);
  out += "PK\x06\x07";
  put(out, 0, 4);
  put(out, recordOffset, 8);
  put(out, 1, 4);
  out += "PK\x05\x06";
  put(out, 0, 4);
  put(out, 0xffff, 2);
  put(out, 0xffff, 2);
  put(out, 0xffffffff, 4);
  put(out, 0xffffffff, 4);
  put(out, 0, 2);
  return out;
}

}  // namespace kestrin::agent::managed::testing
