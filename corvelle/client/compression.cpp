#include "corvelle/client/compression.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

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
constexpr uint16_t kMethodStore = 0;
constexpr uint16_t kMethodDeflate = 8;

struct Reader {
  std::string_view data;
  bool Has(uint64_t offset, uint64_t size) const { return offset <= data.size() && size <= data.size() - offset; }
  uint16_t U16(uint64_t at) const {
    return static_cast<uint16_t>(static_cast<unsigned char>(data[at]) | static_cast<unsigned char>(data[at + 1]) << 8);
  }
  uint32_t U32(uint64_t at) const { return U16(at) | static_cast<uint32_t>(U16(at + 2)) << 16; }
  uint64_t U64(uint64_t at) const { return U32(at) | static_cast<uint64_t>(U32(at + 4)) << 32; }
};

Error NotZip() { return Error("zip: not a valid zip file", ErrorKind::kInvalidArgument); }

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
        if (*v != 0xffffffff) continue;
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

}  // namespace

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

Result<std::string> UnzipFirstEntry(std::string_view archive) {
  const Reader r{archive};
  // The end record sits in the last 22 bytes plus an optional comment.
  if (archive.size() < 22) return Errorf("failed to create zip reader: %w", NotZip());
  uint64_t end = 0;
  bool found = false;
  uint64_t lowest = archive.size() > 22 + 0xffff ? archive.size() - 22 - 0xffff : 0;
  for (uint64_t at = archive.size() - 22 + 1; at-- > lowest;) {
    if (r.U32(at) == kEndOfCentralSig && at + 22 + r.U16(at + 20) <= archive.size()) {
      end = at;
      found = true;
      break;
    }
  }
  if (!found) return Errorf("failed to create zip reader: %w", NotZip());
  uint64_t count = r.U16(end + 10);
  uint64_t dir_size = r.U32(end + 12);
  uint64_t dir_offset = r.U32(end + 16);
  if ((count == 0xffff || dir_size == 0xffffffff || dir_offset == 0xffffffff) && end >= 20 &&
      r.U32(end - 20) == kZip64LocatorSig) {
    uint64_t end64 = r.U64(end - 20 + 8);
    if (!r.Has(end64, 56) || r.U32(end64) != kZip64EndSig) return Errorf("failed to create zip reader: %w", NotZip());
    count = r.U64(end64 + 32);
    dir_size = r.U64(end64 + 40);
    dir_offset = r.U64(end64 + 48);
  }
  if (!r.Has(dir_offset, dir_size)) return Errorf("failed to create zip reader: %w", NotZip());

  // Every directory record must be well formed, as a reader of the whole archive expects.
  CentralEntry first;
  uint64_t pos = dir_offset;
  for (uint64_t i = 0; i < count; ++i) {
    if (!r.Has(pos, 46) || pos + 46 > dir_offset + dir_size || r.U32(pos) != kCentralHeaderSig) {
      return Errorf("failed to create zip reader: %w", NotZip());
    }
    uint16_t name_len = r.U16(pos + 28), extra_len = r.U16(pos + 30), comment_len = r.U16(pos + 32);
    uint64_t next = pos + 46 + name_len + extra_len + comment_len;
    if (next > dir_offset + dir_size) return Errorf("failed to create zip reader: %w", NotZip());
    if (i == 0) {
      first.flags = r.U16(pos + 8);
      first.method = r.U16(pos + 10);
      first.crc = r.U32(pos + 16);
      first.compressed = r.U32(pos + 20);
      first.uncompressed = r.U32(pos + 24);
      first.local_offset = r.U32(pos + 42);
      if (!ApplyZip64Extra(r, pos + 46 + name_len, extra_len, &first)) {
        return Errorf("failed to create zip reader: %w", NotZip());
      }
    }
    pos = next;
  }
  if (count == 0) return Error("no files in zip archive", ErrorKind::kNotFound);

  if (first.method != kMethodStore && first.method != kMethodDeflate) {
    return Errorf("failed to open file in zip: %w",
                  Errorf("zip: unsupported compression algorithm %d", static_cast<int>(first.method)));
  }
  if (first.flags & 0x0001) {
    return Errorf("failed to open file in zip: %w", Error("zip: encrypted entries are not supported"));
  }
  if (!r.Has(first.local_offset, 30) || r.U32(first.local_offset) != kLocalHeaderSig) {
    return Errorf("failed to open file in zip: %w", NotZip());
  }
  uint64_t data_start = first.local_offset + 30 + r.U16(first.local_offset + 26) + r.U16(first.local_offset + 28);
  if (first.uncompressed > kMaxZipEntrySize) {
    return Errorf("failed to decompress file: %w",
                  Errorf("entry of %d bytes exceeds the limit of %d bytes", static_cast<int64_t>(first.uncompressed),
                         static_cast<int64_t>(kMaxZipEntrySize)));
  }
  if (!r.Has(data_start, first.compressed)) {
    return Errorf("failed to decompress file: %w", Error("unexpected EOF"));
  }
  std::string_view body = archive.substr(data_start, first.compressed);
  std::string content;
  content.reserve(static_cast<size_t>(std::min<uint64_t>(first.uncompressed, 16 << 20)));
  if (first.method == kMethodStore) {
    content.assign(body);
  } else {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Errorf("failed to decompress file: %w", Error("inflate init failed"));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = 0;
    uint64_t fed = 0;
    unsigned char buffer[64 * 1024];
    int ret = Z_OK;
    while (ret != Z_STREAM_END) {
      if (z.avail_in == 0 && fed < body.size()) {
        uint64_t n = std::min<uint64_t>(body.size() - fed, 1u << 30);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data() + fed));
        z.avail_in = static_cast<uInt>(n);
        fed += n;
      }
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      ret = inflate(&z, Z_NO_FLUSH);
      if (ret != Z_OK && ret != Z_STREAM_END && !(ret == Z_BUF_ERROR && z.avail_in == 0 && fed < body.size())) {
        inflateEnd(&z);
        if (ret == Z_BUF_ERROR) return Errorf("failed to decompress file: %w", Error("unexpected EOF"));
        return Errorf("failed to decompress file: %w", Errorf("flate: %s", z.msg ? z.msg : "corrupt input"));
      }
      content.append(reinterpret_cast<char*>(buffer), sizeof buffer - z.avail_out);
      if (content.size() > first.uncompressed) {
        inflateEnd(&z);
        return Errorf("failed to decompress file: %w", NotZip());
      }
    }
    inflateEnd(&z);
  }
  if (content.size() != first.uncompressed) return Errorf("failed to decompress file: %w", Error("unexpected EOF"));
  uLong crc = crc32(0, nullptr, 0);
  for (size_t off = 0; off < content.size(); off += 1u << 30) {
    size_t n = std::min<size_t>(content.size() - off, 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(content.data() + off), static_cast<uInt>(n));
  }
  if (static_cast<uint32_t>(crc) != first.crc) return Errorf("failed to decompress file: %w", Error("zip: checksum error"));
  return content;
}

Result<std::string> Client::CompressFile(const std::string& path) {
  logger_.Info("Compressing file %s", path);
  auto archive = ZipSingleFile(path);
  if (!archive.ok()) return archive.error();
  logger_.Info("File compressed successfully");
  return archive;
}

Result<std::string> Client::DecompressData(std::string_view archive) {
  logger_.Info("Decompressing data");
  auto content = UnzipFirstEntry(archive);
  if (!content.ok()) return content.error();
  logger_.Info("Data decompressed successfully");
  return content;
}

}  // namespace kestrin::corvelle
