#include "corvelle/client/compression.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/format.h"
#include "common/paths.h"
#include "common/unique_fd.h"
#include "corvelle/client/client.h"
#include "corvelle/zip/zip_writer.h"

namespace kestrin::corvelle {
namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndOfCentralSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kMethodStore = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kEndRecordSize = 22;
constexpr uint32_t kSaturated = 0xffffffff;

uint16_t Le16(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}
uint32_t Le32(const char* p) { return Le16(p) | static_cast<uint32_t>(Le16(p + 2)) << 16; }

// Little-endian fields of the archive at absolute offsets, of which only the bytes
// from `base` on are at hand.
struct Reader {
  std::string_view data;
  uint64_t base = 0;
  bool Has(uint64_t offset, uint64_t size) const {
    return offset >= base && offset - base <= data.size() && size <= data.size() - (offset - base);
  }
  uint16_t U16(uint64_t at) const { return Le16(data.data() + (at - base)); }
  uint32_t U32(uint64_t at) const { return Le32(data.data() + (at - base)); }
  uint64_t U64(uint64_t at) const { return U32(at) | static_cast<uint64_t>(U32(at + 4)) << 32; }
};

Error NotZip() { return Error("zip: not a valid zip file", ErrorKind::kInvalidArgument); }
Error UnexpectedEof() { return Error("unexpected EOF"); }

struct CentralEntry {
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint64_t local_offset = 0;
};

// Takes 64-bit values from the ZIP64 extra field for the fields that are saturated.
bool ApplyZip64Extra(const Reader& r, uint64_t extra, uint16_t extra_len, CentralEntry* e) {
  uint64_t pos = extra, end = extra + extra_len;
  while (pos + 4 <= end) {
    uint16_t tag = r.U16(pos), size = r.U16(pos + 2);
    pos += 4;
    if (pos + size > end) return false;
    if (tag == 0x0001) {
      uint64_t field = pos, field_end = pos + size;
      for (uint64_t* v : {&e->uncompressed, &e->compressed, &e->local_offset}) {
        if (*v != kSaturated) continue;
        if (field + 8 > field_end) return false;
        *v = r.U64(field);
        field += 8;
      }
      return true;
    }
    pos += size;
  }
  return true;
}

// The first record of the central directory; "failed to create zip reader" when the
// end record or the directory is missing or damaged, "no files in zip archive" when
// it is empty.
Result<CentralEntry> FirstCentralEntry(const Reader& r, uint64_t archive_size) {
  auto broken = [](Error why) { return Errorf("failed to create zip reader: %w", why); };
  // The end record sits in the last 22 bytes plus an optional comment.
  if (archive_size < kEndRecordSize) return broken(NotZip());
  uint64_t end = 0;
  bool found = false;
  uint64_t lowest = archive_size > kEndRecordSize + 0xffff ? archive_size - kEndRecordSize - 0xffff : 0;
  lowest = std::max(lowest, r.base);
  for (uint64_t at = archive_size - kEndRecordSize + 1; at-- > lowest;) {
    if (r.U32(at) == kEndOfCentralSig && at + kEndRecordSize + r.U16(at + 20) <= archive_size) {
      end = at;
      found = true;
      break;
    }
  }
  if (!found) return broken(NotZip());
  uint64_t count = r.U16(end + 10);
  uint64_t dir_size = r.U32(end + 12);
  uint64_t dir_offset = r.U32(end + 16);
  if ((count == 0xffff || dir_size == kSaturated || dir_offset == kSaturated) && end >= 20 + r.base &&
      r.U32(end - 20) == kZip64LocatorSig) {
    uint64_t end64 = r.U64(end - 20 + 8);
    if (!r.Has(end64, 56) || r.U32(end64) != kZip64EndSig) return broken(NotZip());
    count = r.U64(end64 + 32);
    dir_size = r.U64(end64 + 40);
    dir_offset = r.U64(end64 + 48);
  }
  if (!r.Has(dir_offset, dir_size)) {
    if (dir_offset < r.base && dir_size <= archive_size && dir_offset <= archive_size - dir_size) {
      return broken(Errorf("zip: central directory larger than %d bytes", static_cast<int64_t>(kZipTailWindow)));
    }
    return broken(NotZip());
  }

  // Every directory record must be well formed, as a reader of the whole archive expects.
  CentralEntry first;
  uint64_t pos = dir_offset;
  for (uint64_t i = 0; i < count; ++i) {
    if (!r.Has(pos, 46) || pos + 46 > dir_offset + dir_size || r.U32(pos) != kCentralHeaderSig) {
      return broken(NotZip());
    }
    uint16_t name_len = r.U16(pos + 28), extra_len = r.U16(pos + 30), comment_len = r.U16(pos + 32);
    uint64_t next = pos + 46 + name_len + extra_len + comment_len;
    if (next > dir_offset + dir_size) return broken(NotZip());
    if (i == 0) {
      first.flags = r.U16(pos + 8);
      first.method = r.U16(pos + 10);
      first.crc = r.U32(pos + 16);
      first.compressed = r.U32(pos + 20);
      first.uncompressed = r.U32(pos + 24);
      first.local_offset = r.U32(pos + 42);
      if (!ApplyZip64Extra(r, pos + 46 + name_len, extra_len, &first)) return broken(NotZip());
    }
    pos = next;
  }
  if (count == 0) return Error("no files in zip archive", ErrorKind::kNotFound);
  return first;
}

}  // namespace

// The data of one entry being unpacked: it takes the archive's bytes from the start
// of the entry's data on, knows when the entry ends, and counts what it took and made.
class ZipStreamReader::Entry {
 public:
  // `compressed`: the entry's length in the archive when known (always for stored
  // entries). `declared`: the content size its header announces, when known.
  Entry(uint16_t method, std::optional<uint64_t> compressed, std::optional<uint64_t> declared, uint64_t limit,
        const Sink& sink)
      : method_(method), compressed_(compressed), declared_(declared), limit_(limit), sink_(sink) {
    if (method_ == kMethodDeflate && inflateInit2(&z_, -MAX_WBITS) == Z_OK) {
      inflating_ = true;
    } else if (method_ == kMethodDeflate) {
      error_ = Error("inflate init failed");
    }
  }
  ~Entry() {
    if (inflating_) inflateEnd(&z_);
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // Returns how many of `bytes` belonged to the entry.
  size_t Feed(std::string_view bytes) {
    if (done_ || error_) return 0;
    size_t take = bytes.size();
    if (compressed_) take = static_cast<size_t>(std::min<uint64_t>(take, *compressed_ - consumed_));
    size_t used = method_ == kMethodStore ? Copy(bytes.substr(0, take)) : Inflate(bytes.substr(0, take));
    consumed_ += used;
    if (method_ == kMethodStore && compressed_ && consumed_ == *compressed_) done_ = true;
    return used;
  }

  // The checks a reader of the whole archive makes once the entry is unpacked.
  Status Check(const CentralEntry& central) const {
    if (error_) return *error_;
    if (!done_ || consumed_ > central.compressed) return UnexpectedEof();
    if (produced_ > central.uncompressed) return NotZip();
    if (produced_ != central.uncompressed) return UnexpectedEof();
    if (crc_ != central.crc) return Error("zip: checksum error");
    return OkStatus();
  }

 private:
  size_t Copy(std::string_view data) {
    Emit(data);
    return data.size();
  }

  size_t Inflate(std::string_view data) {
    size_t used = 0;
    while (!done_ && !error_) {
      if (z_.avail_in == 0) {
        if (used == data.size()) break;
        size_t n = std::min<size_t>(data.size() - used, 1u << 30);
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + used));
        z_.avail_in = static_cast<uInt>(n);
        used += n;
      }
      z_.next_out = out_;
      z_.avail_out = sizeof out_;
      int ret = inflate(&z_, Z_NO_FLUSH);
      Emit(std::string_view(reinterpret_cast<char*>(out_), sizeof out_ - z_.avail_out));
      if (ret == Z_STREAM_END) {
        done_ = true;
      } else if (ret == Z_BUF_ERROR) {
        if (z_.avail_in != 0) error_ = Errorf("flate: %s", "corrupt input");
      } else if (ret != Z_OK) {
        error_ = Errorf("flate: %s", z_.msg ? z_.msg : "corrupt input");
      }
    }
    // Bytes after the end of the Deflate stream are not the entry's.
    used -= z_.avail_in;
    z_.avail_in = 0;
    return used;
  }

  void Emit(std::string_view content) {
    if (content.empty() || error_) return;
    const uint64_t total = produced_ + content.size();
    if (declared_ && total > *declared_) {
      error_ = NotZip();
      return;
    }
    if (total > limit_) {
      error_ = Errorf("entry larger than the limit of %d bytes", static_cast<int64_t>(limit_));
      return;
    }
    produced_ = total;
    for (size_t off = 0; off < content.size(); off += 1u << 30) {
      size_t n = std::min<size_t>(content.size() - off, 1u << 30);
      crc_ = static_cast<uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(content.data() + off), static_cast<uInt>(n)));
    }
    sink_(content);
  }

  const uint16_t method_;
  const std::optional<uint64_t> compressed_;
  const std::optional<uint64_t> declared_;
  const uint64_t limit_;
  const Sink& sink_;
  z_stream z_{};
  bool inflating_ = false;
  bool done_ = false;
  std::optional<Error> error_;
  uint64_t consumed_ = 0;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  unsigned char out_[64 * 1024];
};

ZipStreamReader::ZipStreamReader(uint64_t max_content, Sink sink)
    : max_content_(max_content), sink_(std::move(sink)) {}

ZipStreamReader::~ZipStreamReader() = default;

void ZipStreamReader::Feed(std::string_view bytes) {
  // The window keeps at least the last kZipTailWindow bytes, in a buffer of twice that
  // size that is trimmed when full.
  if (bytes.size() >= kZipTailWindow) {
    window_.assign(bytes.substr(bytes.size() - kZipTailWindow));
    window_start_ = offset_ + bytes.size() - kZipTailWindow;
  } else {
    if (window_.size() + bytes.size() > 2 * kZipTailWindow) {
      size_t drop = window_.size() + bytes.size() - kZipTailWindow;
      window_.erase(0, drop);
      window_start_ += drop;
      window_.reserve(2 * kZipTailWindow);
    }
    window_.append(bytes);
  }
  offset_ += bytes.size();

  // The local header at the start: 30 bytes, then the name and the extra field.
  while (!header_done_) {
    if (header_.size() >= 4 && Le32(header_.data()) != kLocalHeaderSig) {
      header_done_ = true;  // no entry starts the archive; Finish looks in the window
      break;
    }
    const size_t wanted = header_.size() < kLocalHeaderSize
                              ? kLocalHeaderSize
                              : kLocalHeaderSize + Le16(&header_[26]) + Le16(&header_[28]);
    if (header_.size() < wanted) {
      if (bytes.empty()) return;
      size_t n = std::min(wanted - header_.size(), bytes.size());
      header_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      continue;
    }
    const uint16_t flags = Le16(&header_[6]), method = Le16(&header_[8]);
    const uint32_t compressed = Le32(&header_[18]), uncompressed = Le32(&header_[22]);
    // Sizes in the header count unless they follow the data or sit in a ZIP64 field.
    const bool saturated = compressed == kSaturated || uncompressed == kSaturated;
    const bool sized = (flags & kFlagDataDescriptor) == 0 && !saturated;
    // A stored entry must say where it ends. Some writers also give its length beside
    // a data descriptor; the directory's check at the end holds it to that.
    const bool stored_length = !saturated && (sized || compressed != 0);
    const bool streamable =
        (flags & kFlagEncrypted) == 0 && (method == kMethodDeflate || (method == kMethodStore && stored_length));
    if (streamable) {
      const bool bounded = sized || method == kMethodStore;
      streamed_ = std::make_unique<Entry>(method, bounded ? std::optional<uint64_t>(compressed) : std::nullopt,
                                          sized ? std::optional<uint64_t>(uncompressed) : std::nullopt,
                                          max_content_, sink_);
      streamed_method_ = method;
    }
    header_done_ = true;
  }
  if (!header_.empty()) std::string().swap(header_);
  if (streamed_) streamed_->Feed(bytes);
}

Status ZipStreamReader::Finish() {
  const Reader r{window_, window_start_};
  auto first = FirstCentralEntry(r, offset_);
  if (!first.ok()) return first.error();
  auto cannot_open = [](Error why) { return Errorf("failed to open file in zip: %w", why); };
  if (first->method != kMethodStore && first->method != kMethodDeflate) {
    return cannot_open(Errorf("zip: unsupported compression algorithm %d", static_cast<int>(first->method)));
  }
  if (first->flags & kFlagEncrypted) return cannot_open(Error("zip: encrypted entries are not supported"));
  // What was unpacked as it arrived must be the entry the directory names first; an
  // archive whose directory and layout disagree shows different readers different files.
  if (streamed_ && (first->local_offset != 0 || first->method != streamed_method_)) {
    return cannot_open(Error("zip: the central directory does not start with the archive's first entry"));
  }
  auto failed = [](Error why) { return Errorf("failed to decompress file: %w", why); };
  if (!streamed_ && (!r.Has(first->local_offset, kLocalHeaderSize) ||
                     r.U32(first->local_offset) != kLocalHeaderSig)) {
    if (first->local_offset < r.base) return cannot_open(Error("zip: entry cannot be unpacked as it arrives"));
    return cannot_open(NotZip());
  }
  if (first->uncompressed > max_content_) {
    return failed(Errorf("entry of %d bytes exceeds the limit of %d bytes", static_cast<int64_t>(first->uncompressed),
                         static_cast<int64_t>(max_content_)));
  }
  if (streamed_) {
    if (Status checked = streamed_->Check(*first); !checked.ok()) return failed(checked.error());
    return OkStatus();
  }
  // Unpacked from the kept bytes: the directory's first entry, read as a whole archive would be.
  const uint64_t local = first->local_offset;
  const uint64_t data_start = local + kLocalHeaderSize + r.U16(local + 26) + r.U16(local + 28);
  if (!r.Has(data_start, first->compressed)) return failed(UnexpectedEof());
  Entry entry(first->method, first->compressed, first->uncompressed, max_content_, sink_);
  entry.Feed(std::string_view(window_).substr(data_start - r.base, first->compressed));
  if (Status checked = entry.Check(*first); !checked.ok()) return failed(checked.error());
  return OkStatus();
}

Result<std::string> ZipSingleFile(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return Errorf("failed to open file for compression: %w", PathError("open", path, errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Errorf("failed to stat file: %w", PathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) {
    return Errorf("failed to create zip header: %w", Errorf("%s is a directory", path));
  }
  if (static_cast<uint64_t>(st.st_size) >= 0xffffffffULL) {
    return Errorf("failed to create zip header: %w",
                  Errorf("file %s of %d bytes is too large for a ZIP entry", path, static_cast<int64_t>(st.st_size)));
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size / 2) + 1024);
  auto written = zip::WriteSingleEntry(file.get(), zip::EntryInfo{paths::Base(path), st.st_mtime, st.st_mode},
                                       [&out](std::string_view piece) {
                                         out.append(piece);
                                         return OkStatus();
                                       });
  // The writer's errors start with the step that failed ("write file to zip: ...").
  if (!written.ok()) return Errorf("failed to %w", written.error());
  return out;
}

Result<std::string> UnzipFirstEntry(std::string_view archive, uint64_t max_content) {
  std::string content;
  ZipStreamReader reader(max_content, [&content](std::string_view piece) { content.append(piece); });
  reader.Feed(archive);
  if (Status st = reader.Finish(); !st.ok()) return st.error();
  return content;
}

Result<std::string> Client::CompressFile(const std::string& path) {
  logger_.Info("Compressing file %s", path);
  auto archive = ZipSingleFile(path);
  if (!archive.ok()) return archive.error();
  logger_.Info("File compressed successfully");
  return archive;
}

}  // namespace kestrin::corvelle
