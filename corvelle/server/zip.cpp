#include "corvelle/server/zip.h"
#include "common/files.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "common/format.h"
#include "corvelle/server/storage.h"

namespace kestrin::corvelle::server {

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndOfCentralSignature = 0x06054b50;
constexpr uint32_t kDataDescriptorSignature = 0x08074b50;
constexpr uint16_t kFlagDataDescriptor = 1 << 3;
constexpr uint16_t kFlagUtf8 = 1 << 11;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kMadeByUnix = (3 << 8) | kVersion20;
constexpr uint16_t kExtendedTimestampId = 0x5455;
constexpr int kDeflateLevel = 5;
constexpr size_t kChunk = 64 * 1024;

class Bytes {
 public:
  void U16(uint16_t v) {
    out_.push_back(static_cast<char>(v & 0xff));
    out_.push_back(static_cast<char>(v >> 8));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v & 0xffff));
    U16(static_cast<uint16_t>(v >> 16));
  }
  void Text(std::string_view s) { out_.append(s); }
  const std::string& str() const { return out_; }
  size_t size() const { return out_.size(); }

 private:
  std::string out_;
};

bool IsValidNonAsciiUtf8(std::string_view s) {
  bool non_ascii = false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    non_ascii |= len > 1;
    i += len;
  }
  return non_ascii;
}

// MS-DOS date and time fields, local time (what unzip tools show).
void DosDateTime(time_t t, uint16_t* dos_time, uint16_t* dos_date) {
  struct tm tm {};
  localtime_r(&t, &tm);
  if (tm.tm_year < 80) {  // DOS dates start in 1980
    *dos_time = 0;
    *dos_date = (1 << 5) | 1;
    return;
  }
  *dos_time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  *dos_date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

std::string ExtendedTimestamp(time_t t) {
  Bytes b;
  b.U16(kExtendedTimestampId);
  b.U16(5);
  b.Text(std::string_view("\x01", 1));  // modification time present
  b.U32(static_cast<uint32_t>(t));
  return b.str();
}

std::string ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

struct ZStream {
  z_stream z{};
  bool ready = false;
  ~ZStream() {
    if (ready) deflateEnd(&z);
  }
};

}  // namespace

Result<int64_t> WriteSingleEntryZip(int in_fd, const ZipEntryInfo& info, int out_fd) {
  const uint16_t flags = kFlagDataDescriptor | (IsValidNonAsciiUtf8(info.name) ? kFlagUtf8 : 0);
  uint16_t dos_time = 0, dos_date = 0;
  DosDateTime(info.modified, &dos_time, &dos_date);
  const std::string extra = ExtendedTimestamp(info.modified);

  Bytes local;
  local.U32(kLocalHeaderSignature);
  local.U16(kVersion20);
  local.U16(flags);
  local.U16(kMethodDeflate);
  local.U16(dos_time);
  local.U16(dos_date);
  local.U32(0);  // CRC-32 and sizes are in the data descriptor
  local.U32(0);
  local.U32(0);
  local.U16(static_cast<uint16_t>(info.name.size()));
  local.U16(static_cast<uint16_t>(extra.size()));
  local.Text(info.name);
  local.Text(extra);
  if (auto s = WriteAll(out_fd, local.str()); !s.ok()) return Errorf("write zip header: %w", s.error());

  ZStream zs;
  // Negative window bits: raw Deflate data, as ZIP entries carry it.
  if (deflateInit2(&zs.z, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("create zip entry: deflate initialisation failed");
  }
  zs.ready = true;
  std::vector<unsigned char> in(kChunk), out(kChunk);
  uint32_t crc = crc32(0, nullptr, 0);
  uint64_t raw_size = 0, packed_size = 0;
  constexpr uint64_t kLimit = 0xffffffffu;
  for (bool done = false; !done;) {
    ssize_t n = ::read(in_fd, in.data(), in.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("read file for zip: %w", ErrnoError(errno));
    }
    done = n == 0;
    raw_size += static_cast<uint64_t>(n);
    if (raw_size >= kLimit) return Error("file too large to compress (4 GiB or more)");
    crc = crc32(crc, in.data(), static_cast<uInt>(n));
    zs.z.next_in = in.data();
    zs.z.avail_in = static_cast<uInt>(n);
    do {
      zs.z.next_out = out.data();
      zs.z.avail_out = static_cast<uInt>(out.size());
      int r = deflate(&zs.z, done ? Z_FINISH : Z_NO_FLUSH);
      if (r == Z_STREAM_ERROR) return Error("write file to zip: deflate failed");
      size_t produced = out.size() - zs.z.avail_out;
      packed_size += produced;
      if (packed_size >= kLimit) return Error("file too large to compress (4 GiB or more)");
      std::string_view piece(reinterpret_cast<const char*>(out.data()), produced);
      if (auto s = WriteAll(out_fd, piece); !s.ok()) return Errorf("write zip data: %w", s.error());
    } while (zs.z.avail_out == 0);
  }

  Bytes tail;
  tail.U32(kDataDescriptorSignature);
  tail.U32(crc);
  tail.U32(static_cast<uint32_t>(packed_size));
  tail.U32(static_cast<uint32_t>(raw_size));
  const uint64_t central_offset = local.size() + packed_size + tail.size();

  Bytes central;
  central.U32(kCentralHeaderSignature);
  central.U16(kMadeByUnix);
  central.U16(kVersion20);
  central.U16(flags);
  central.U16(kMethodDeflate);
  central.U16(dos_time);
  central.U16(dos_date);
  central.U32(crc);
  central.U32(static_cast<uint32_t>(packed_size));
  central.U32(static_cast<uint32_t>(raw_size));
  central.U16(static_cast<uint16_t>(info.name.size()));
  central.U16(static_cast<uint16_t>(extra.size()));
  central.U16(0);  // comment length
  central.U16(0);  // disk number
  central.U16(0);  // internal attributes
  central.U32(static_cast<uint32_t>(S_IFREG | (info.mode & 0777)) << 16);
  central.U32(0);  // offset of the local header
  central.Text(info.name);
  central.Text(extra);
  if (central_offset + central.size() >= kLimit) return Error("file too large to compress (4 GiB or more)");

  tail.Text(central.str());
  tail.U32(kEndOfCentralSignature);
  tail.U16(0);  // this disk
  tail.U16(0);  // disk with the central directory
  tail.U16(1);  // entries on this disk
  tail.U16(1);  // entries in all
  tail.U32(static_cast<uint32_t>(central.size()));
  tail.U32(static_cast<uint32_t>(central_offset));
  tail.U16(0);  // comment length
  if (auto s = WriteAll(out_fd, tail.str()); !s.ok()) return Errorf("close zip writer: %w", s.error());
  return static_cast<int64_t>(local.size() + packed_size + tail.size());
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
                         const std::function<Status(std::string_view)>& sink) {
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
    if (auto s = sink(std::string_view(buf.data(), static_cast<size_t>(n))); !s.ok()) return s;
  }
  return OkStatus();
}

}  // namespace kestrin::corvelle::server
