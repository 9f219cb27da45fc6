// The free space of a file system, from the system call that gives it whole: on macOS
// statvfs counts blocks in 32 bits and stops at 16 TiB, statfs does not.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace kestrin::agent {

// Bytes available to unprivileged users on the file system that holds `directory`;
// a failure reads "statfs <directory>: <reason>".
Result<uint64_t> availableBytesOf(const std::string& directory);

}  // namespace kestrin::agent
