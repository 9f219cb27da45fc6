#include "corvelle/server/zip.h"
#include "common/files.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "common/format.h"
#include "corvelle/server/storage.h"
#include "corvelle/server/stream.h"

namespace kestrin::corvelle::server {

namespace {

constexpr size_t kChunk = 64 * 1024;

std::string ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

Status CheckStop(int stop_fd) {
  if (StopRequested(stop_fd)) return Error("server is stopping", ErrorKind::kCanceled);
  return OkStatus();
}

}  // namespace

Result<int64_t> WriteSingleEntryZip(int in_fd, const ZipEntryInfo& info, int out_fd, int stop_fd) {
  return zip::WriteSingleEntry(
      in_fd, info, [out_fd](std::string_view piece) { return WriteAll(out_fd, piece); },
      [stop_fd] { return CheckStop(stop_fd); });
}

namespace {

// Bounds of the central directory handed to the archive library. Only the first entry
// is used and our clients send one; the library keeps every entry of the directory in
// memory, so a directory of millions of entries would cost memory per connection.
constexpr uint64_t kMaxEntries = 64;
constexpr uint64_t kMaxDirectoryBytes = 64 * 1024;

constexpr size_t kEndRecordSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64RecordSize = 56;

uint64_t LittleEndianAt(std::string_view bytes, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// Reads the end-of-central-directory record, and the ZIP64 record it points to, and
// refuses archives without entries or with a directory past the bounds. The directory
// is measured as the archive library walks it: from the start the end records give to
// the record that ends it, whatever size and count they claim. The record is searched
// as readers search it, backwards from the end; archives without one are left to the
// library to refuse.
Status CheckCentralDirectory(int fd) {
  constexpr size_t kMaxComment = 0xffff;
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return Errorf("create zip reader: %w", ErrnoError(errno));
  if (end < static_cast<off_t>(kEndRecordSize)) return OkStatus();
  const size_t tail_size = static_cast<size_t>(std::min<off_t>(end, kEndRecordSize + kMaxComment));
  const off_t tail_offset = end - static_cast<off_t>(tail_size);
  std::string tail(tail_size, '\0');
  ssize_t got = ::pread(fd, tail.data(), tail_size, tail_offset);
  if (got < 0) return Errorf("create zip reader: %w", ErrnoError(errno));
  if (got != static_cast<ssize_t>(tail_size)) return Error("create zip reader: archive shrank while read");
  const size_t at = tail.rfind(std::string_view("PK\x05\x06", 4), tail_size - kEndRecordSize);
  if (at == std::string::npos) return OkStatus();
  const uint64_t record_offset = static_cast<uint64_t>(tail_offset) + at;
  uint64_t entries = LittleEndianAt(tail, at + 10, 2);
  uint64_t directory_size = LittleEndianAt(tail, at + 12, 4);
  uint64_t directory_span = directory_size;  // the directory ends where the end record starts

  if (at >= kZip64LocatorSize && tail.compare(at - kZip64LocatorSize, 4, "PK\x06\x07") == 0) {
    const uint64_t zip64_offset = LittleEndianAt(tail, at - kZip64LocatorSize + 8, 8);
    const uint64_t locator_offset = record_offset - kZip64LocatorSize;
    std::string record(kZip64RecordSize, '\0');
    if (zip64_offset > locator_offset || locator_offset - zip64_offset < kZip64RecordSize ||
        ::pread(fd, record.data(), record.size(), static_cast<off_t>(zip64_offset)) !=
            static_cast<ssize_t>(record.size()) ||
        record.compare(0, 4, "PK\x06\x06") != 0) {
      return Error("create zip reader: damaged ZIP64 end record");
    }
    entries = LittleEndianAt(record, 32, 8);
    directory_size = LittleEndianAt(record, 40, 8);
    const uint64_t directory_offset = LittleEndianAt(record, 48, 8);
    if (directory_offset > zip64_offset) return Error("create zip reader: damaged ZIP64 end record");
    directory_span = zip64_offset - directory_offset;
  }
  if (entries == 0) return Error("no files in zip archive");
  if (entries > kMaxEntries) {
    return Errorf("zip archive has %d entries; at most %d are accepted", entries, kMaxEntries);
  }
  const uint64_t measured = std::max(directory_size, directory_span);
  if (measured > kMaxDirectoryBytes) {
    return Errorf("central directory of %d bytes exceeds the limit of %d bytes", measured, kMaxDirectoryBytes);
  }
  return OkStatus();
}

}  // namespace

Status ExtractFirstEntry(int archive_fd, int64_t max_bytes,
                         const std::function<Status(std::string_view)>& sink, int stop_fd) {
  if (auto s = CheckCentralDirectory(archive_fd); !s.ok()) return s;
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  if (!reader) return Error("create zip reader: out of memory");
  archive* a = reader.get();
  // The seekable reader trusts the central directory, as ZIP readers should.
  archive_read_support_format_zip_seekable(a);
  if (::lseek(archive_fd, 0, SEEK_SET) < 0) return Errorf("create zip reader: %w", ErrnoError(errno));
  if (archive_read_open_fd(a, archive_fd, kChunk) != ARCHIVE_OK) {
    return Errorf("create zip reader: %s", ArchiveError(a));
  }
  archive_entry* entry = nullptr;
  int r = archive_read_next_header(a, &entry);
  if (r == ARCHIVE_EOF) return Error("no files in zip archive");
  // A warning here is about the entry's name (not convertible to the locale's
  // character set, for one); the name is not used, so only failures count.
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Errorf("open file in zip: %s", ArchiveError(a));
  // A link or a directory would be stored as an empty file under the upload's name.
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      break;
    case AE_IFLNK:
      return Error("first entry in zip archive is a symbolic link");
    case AE_IFDIR:
      return Error("first entry in zip archive is a directory");
    default:
      return Error("first entry in zip archive is not a regular file");
  }
  std::vector<char> buf(kChunk);
  int64_t total = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    // Warnings (a CRC mismatch among them) mean the content cannot be trusted.
    if (n < 0) return Errorf("decompress file: %s", ArchiveError(a));
    total += n;
    if (total > max_bytes) return Errorf("unpacked content larger than %d bytes", max_bytes);
    if (auto s = CheckStop(stop_fd); !s.ok()) return s;
    if (auto s = sink(std::string_view(buf.data(), static_cast<size_t>(n))); !s.ok()) return s;
  }
  return OkStatus();
}

}  // namespace kestrin::corvelle::server
