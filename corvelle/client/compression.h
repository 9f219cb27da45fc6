// The single-entry ZIP archives of ZSEND and ZRECV.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kestrin::corvelle {

// Entries above this uncompressed size are refused (reading and writing), unless a
// lower limit is configured.
inline constexpr uint64_t kMaxZipEntrySize = uint64_t{4} << 30;
// How much of the end of an arriving archive is kept to read its central directory
// from: the end record with the longest comment, and a directory of thousands of
// entries, fit.
inline constexpr size_t kZipTailWindow = size_t{1} << 20;

// The archive of zip::WriteSingleEntry in memory: the file as its one Deflate entry
// (level 5), named by the last element of the path, sizes and CRC in a data descriptor.
Result<std::string> ZipSingleFile(const std::string& path);

// Unpacks the first entry of a ZIP archive that arrives in pieces, without holding the
// archive or its content whole. The entry that starts the archive is inflated (or,
// stored, copied) into `sink` as its bytes arrive; the last kZipTailWindow bytes are
// kept, and Finish checks the entry against the central directory found there: it
// must be the directory's first entry, with that size and CRC-32. Content beyond
// `max_content`, or beyond the size the entry's header announces, stops the unpacking
// at once. When the entry at the start cannot be unpacked as it arrives (an archive
// that does not start with an entry, a stored entry whose size follows its data),
// Finish unpacks the directory's first entry from the kept bytes, if they hold it.
// After an error, `sink` may have had part of the content: the caller discards it.
class ZipStreamReader {
 public:
  using Sink = std::function<void(std::string_view)>;
  ZipStreamReader(uint64_t max_content, Sink sink);
  ~ZipStreamReader();
  ZipStreamReader(const ZipStreamReader&) = delete;
  ZipStreamReader& operator=(const ZipStreamReader&) = delete;

  // The next bytes of the archive. Problems of the archive are kept for Finish, so
  // the caller goes on taking the announced bytes off the connection.
  void Feed(std::string_view bytes);
  // The whole archive has arrived: the first problem, in the order a reader of the
  // whole archive meets them (directory, entry header, size limit, data, CRC-32).
  Status Finish();

 private:
  class Entry;

  uint64_t max_content_;
  Sink sink_;
  uint64_t offset_ = 0;          // archive bytes fed so far
  std::string window_;           // the last bytes fed, from window_start_ on
  uint64_t window_start_ = 0;
  std::string header_;           // the local header at offset 0, while it arrives
  bool header_done_ = false;
  std::unique_ptr<Entry> streamed_;  // the entry at offset 0, when it is unpacked as it arrives
  uint16_t streamed_method_ = 0;
};

// The content of the first entry of the central directory (stored or Deflate),
// checked against its size and CRC-32, as ZipStreamReader unpacks it.
Result<std::string> UnzipFirstEntry(std::string_view archive, uint64_t max_content = kMaxZipEntrySize);

}  // namespace kestrin::corvelle
