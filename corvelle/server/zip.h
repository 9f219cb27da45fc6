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
#include "corvelle/zip/zip_writer.h"

namespace kestrin::corvelle::server {

using ZipEntryInfo = zip::EntryInfo;

// Packing and unpacking read no connection, so they look at the server's stop
// descriptor `stop_fd` (-1: none) themselves, between pieces: once it is readable they
// fail with kCanceled, "server is stopping".

// The archive of zip::WriteSingleEntry, appended to `out_fd`. Returns its length.
Result<int64_t> WriteSingleEntryZip(int in_fd, const ZipEntryInfo& info, int out_fd, int stop_fd = -1);

// Unpacks the first entry of the ZIP archive in the seekable file `archive_fd` and hands
// its content to `sink` in pieces; an error from `sink` ends the unpacking. Refuses
// archives without entries ("no files in zip archive"), with more than a few entries or
// a central directory past a small bound (both read from the end records before the
// archive library sees the archive), a first entry that is not a regular file, damaged
// data (a CRC mismatch included) and content beyond `max_bytes`.
Status ExtractFirstEntry(int archive_fd, int64_t max_bytes,
                         const std::function<Status(std::string_view)>& sink, int stop_fd = -1);

}  // namespace kestrin::corvelle::server
