// One-entry ZIP archives for the compressed commands: ZRECV answers with one, ZSEND
// delivers one. Both work on descriptors so that large files never sit in memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kestrin::corvelle::server {

struct ZipEntryInfo {
  std::string name;
  time_t modified = 0;
  mode_t mode = 0644;  // permission bits
};

// Deflates everything readable from `in_fd` (level 5) into a ZIP archive with one
// entry, appended to `out_fd`. The entry's CRC-32 and sizes follow its data in a data
// descriptor; the UTF-8 flag is set for names that are valid, non-ASCII UTF-8.
// Entries of 4 GiB or more are refused (the archive carries 32-bit sizes).
// Returns the archive's length.
Result<int64_t> WriteSingleEntryZip(int in_fd, const ZipEntryInfo& info, int out_fd);

// Unpacks the first entry of the ZIP archive in the seekable file `archive_fd` and hands
// its content to `sink` in pieces; an error from `sink` ends the unpacking. Refuses
// archives without entries ("no files in zip archive"), with more than a few entries or
// a central directory past a small bound (both read from the end records before the
// archive library sees the archive), a first entry that is not a regular file, damaged
// data (a CRC mismatch included) and content beyond `max_bytes`.
Status ExtractFirstEntry(int archive_fd, int64_t max_bytes,
                         const std::function<Status(std::string_view)>& sink);

}  // namespace kestrin::corvelle::server
