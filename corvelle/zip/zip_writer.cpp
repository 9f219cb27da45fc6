#include "corvelle/zip/zip_writer.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <vector>

#include "common/format.h"
#include "common/utf8.h"

namespace kestrin::corvelle::zip {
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
constexpr uint32_t kDosReadOnly = 0x01;
constexpr int kDeflateLevel = 5;
constexpr size_t kChunk = 64 * 1024;
constexpr uint64_t kLimit = 0xffffffffu;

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

// Only a name that is UTF-8 may say so; other bytes are left to the reader's code page.
bool IsValidNonAsciiUtf8(std::string_view s) {
  bool non_ascii = false;
  while (!s.empty()) {
    auto [rune, length] = utf8::Decode(s);
    if (rune == utf8::kRuneError && length == 1) return false;
    non_ascii |= length > 1;
    s.remove_prefix(length);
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

// The exact modification time in seconds, beside the two-second DOS field.
std::string ExtendedTimestamp(time_t t) {
  Bytes b;
  b.U16(kExtendedTimestampId);
  b.U16(5);
  b.Text(std::string_view("\x01", 1));  // modification time present
  b.U32(static_cast<uint32_t>(t));
  return b.str();
}

struct Deflater {
  z_stream z{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
};

Error TooLarge() { return Error("file too large for a ZIP entry (4 GiB or more)", ErrorKind::kInvalidArgument); }

}  // namespace

Result<int64_t> WriteSingleEntry(int in_fd, const EntryInfo& info, const Sink& sink, const Check& check) {
  if (info.name.size() > 0xffff) return Errorf("create zip header: %w", Error("file name too long"));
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
  if (Status s = sink(local.str()); !s.ok()) return Errorf("create zip header: %w", s.error());

  Deflater deflater;
  // Negative window bits: raw Deflate data, as ZIP entries carry it.
  if (deflateInit2(&deflater.z, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Errorf("create zip entry: %w", Error("deflate initialisation failed"));
  }
  deflater.ready = true;
  z_stream& z = deflater.z;
  std::vector<unsigned char> in(kChunk), out(kChunk);
  uint32_t crc = crc32(0, nullptr, 0);
  uint64_t raw_size = 0, packed_size = 0;
  for (bool done = false; !done;) {
    // Compressible data gives the sink little to take: the check comes per piece read.
    if (check) {
      if (Status s = check(); !s.ok()) return Errorf("write file to zip: %w", s.error());
    }
    ssize_t n = ::read(in_fd, in.data(), in.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write file to zip: %w", Errorf("read: %w", ErrnoError(errno)));
    }
    done = n == 0;
    raw_size += static_cast<uint64_t>(n);
    if (raw_size >= kLimit) return Errorf("write file to zip: %w", TooLarge());
    crc = crc32(crc, in.data(), static_cast<uInt>(n));
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      if (deflate(&z, done ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR) {
        return Errorf("write file to zip: %w", Error("deflate failed"));
      }
      size_t produced = out.size() - z.avail_out;
      packed_size += produced;
      if (packed_size >= kLimit) return Errorf("write file to zip: %w", TooLarge());
      std::string_view piece(reinterpret_cast<const char*>(out.data()), produced);
      if (Status s = sink(piece); !s.ok()) return Errorf("write file to zip: %w", s.error());
    } while (z.avail_out == 0);
  }

  Bytes tail;
  tail.U32(kDataDescriptorSignature);
  tail.U32(crc);
  tail.U32(static_cast<uint32_t>(packed_size));
  tail.U32(static_cast<uint32_t>(raw_size));
  const uint64_t central_offset = local.size() + packed_size + tail.size();

  uint32_t external = static_cast<uint32_t>(S_IFREG | (info.mode & 0777)) << 16;
  if ((info.mode & S_IWUSR) == 0) external |= kDosReadOnly;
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
  central.U32(external);
  central.U32(0);  // offset of the local header
  central.Text(info.name);
  central.Text(extra);
  if (central_offset + central.size() >= kLimit) return Errorf("close zip writer: %w", TooLarge());

  tail.Text(central.str());
  tail.U32(kEndOfCentralSignature);
  tail.U16(0);  // this disk
  tail.U16(0);  // disk with the central directory
  tail.U16(1);  // entries on this disk
  tail.U16(1);  // entries in all
  tail.U32(static_cast<uint32_t>(central.size()));
  tail.U32(static_cast<uint32_t>(central_offset));
  tail.U16(0);  // comment length
  if (Status s = sink(tail.str()); !s.ok()) return Errorf("close zip writer: %w", s.error());
  return static_cast<int64_t>(local.size() + packed_size + tail.size());
}

}  // namespace kestrin::corvelle::zip
