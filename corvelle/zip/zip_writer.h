// The one-entry ZIP archives of the compressed commands, as both ends write them: the
// client for ZSEND, the receiver for ZRECV.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kestrin::corvelle::zip {

struct EntryInfo {
  std::string name;
  time_t modified = 0;
  mode_t mode = 0644;  // permission bits
};

// Takes the archive piece by piece, in order.
using Sink = std::function<Status(std::string_view)>;

// Asked before each piece of the file is read; an error from it ends the writing (a
// stop of the program, for one). Empty: never asked.
using Check = std::function<Status()>;

// Deflates everything readable from `in_fd` (level 5) into a ZIP archive with one
// entry and hands the archive to `sink` as it is made, so the file never sits in
// memory whole. The entry's CRC-32 and sizes follow its data in a data descriptor; the
// UTF-8 flag is set for names that are valid, non-ASCII UTF-8. Entries and archives of
// 4 GiB or more are refused (the format's sizes are 32 bits here).
// Errors start with the step that failed: "create zip header", "create zip entry",
// "write file to zip" or "close zip writer". Returns the archive's length. An error of
// `check` is wrapped as "write file to zip" and keeps its kind.
Result<int64_t> WriteSingleEntry(int in_fd, const EntryInfo& info, const Sink& sink, const Check& check = {});

}  // namespace kestrin::corvelle::zip
