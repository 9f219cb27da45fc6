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

namespace kestrin::corvelle::server {

namespace {

constexpr size_t kChunk = 64 * 1024;

std::string ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

}  // namespace

Result<int64_t> WriteSingleEntryZip(int in_fd, const ZipEntryInfo& info, int out_fd) {
  return zip::WriteSingleEntry(in_fd, info, [out_fd](std::string_view piece) { return WriteAll(out_fd, piece); });
}

namespace {

// True when the file ends with an end-of-central-directory record that counts no
// entries: a valid, empty archive, which the archive library does not recognise.
bool IsEmptyZip(int fd) {
  constexpr size_t kEndRecordSize = 22;
  constexpr size_t kMaxComment = 0xffff;
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < static_cast<off_t>(kEndRecordSize)) return false;
  size_t tail_size = static_cast<size_t>(std::min<off_t>(end, kEndRecordSize + kMaxComment));
  std::string tail(tail_size, '\0');
  if (::pread(fd, tail.data(), tail_size, end - static_cast<off_t>(tail_size)) != static_cast<ssize_t>(tail_size)) {
    return false;
  }
  size_t at = tail.rfind(std::string_view("PK\x05\x06", 4));
  if (at == std::string::npos || at + kEndRecordSize > tail.size()) return false;
  return tail[at + 10] == 0 && tail[at + 11] == 0;
}

}  // namespace

Status ExtractFirstEntry(int archive_fd, int64_t max_bytes,
                         const std::function<Status(std::string_view)>& sink) {
  if (IsEmptyZip(archive_fd)) return Error("no files in zip archive");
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
  std::vector<char> buf(kChunk);
  int64_t total = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    // Warnings (a CRC mismatch among them) mean the content cannot be trusted.
    if (n < 0) return Errorf("decompress file: %s", ArchiveError(a));
    total += n;
    if (total > max_bytes) return Errorf("unpacked content larger than %d bytes", max_bytes);
    if (auto s = sink(std::string_view(buf.data(), static_cast<size_t>(n))); !s.ok()) return s;
  }
  return OkStatus();
}

}  // namespace kestrin::corvelle::server
