// File-system helpers of the server-managed features: directory listings and bounded
// reads. Tree removal and locked work directories are in agent/delivery/work_dir.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/delivery/work_dir.h"
#include "common/error.h"

namespace kestrin::agent::managed {

// The names in a directory ("." and ".." left out), in no particular order.
Result<std::vector<std::string>> listDirectory(const std::string& path);

// At most `limit` bytes from the start of the file, and the file's whole size. The
// file is never read through a symbolic link ("path %q is a symlink"), and anything but
// a regular file is refused without waiting on it (see OpenRegularFile).
struct FilePrefix {
  std::string bytes;
  uint64_t size = 0;
};
Result<FilePrefix> readFilePrefixNoSymlink(const std::string& path, size_t limit);

}  // namespace kestrin::agent::managed
