// The single-entry ZIP archives of ZSEND and ZRECV.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kestrin::corvelle {

// Entries above this uncompressed size are refused (reading and writing).
inline constexpr uint64_t kMaxZipEntrySize = uint64_t{4} << 30;

// The archive of zip::WriteSingleEntry in memory: the file as its one Deflate entry
// (level 5), named by the last element of the path, sizes and CRC in a data descriptor.
Result<std::string> ZipSingleFile(const std::string& path);

// The content of the first entry of the central directory (stored or Deflate),
// checked against its size and CRC-32.
Result<std::string> UnzipFirstEntry(std::string_view archive);

}  // namespace kestrin::corvelle
