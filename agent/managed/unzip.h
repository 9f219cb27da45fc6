// Unpacking a collection archive (ZIP) into a directory, entry by entry, each
// streamed to disk. Nothing is ever written outside the target: names that climb out
// or are absolute, symbolic links and entries that collide with earlier ones refuse
// the whole archive, as do archives past the bounds below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kestrin::agent::managed {

// What one archive may unpack to. Collections are scripts and plugins: far below
// these, while a zip bomb or a directory of millions of entries is far above.
struct UnzipLimits {
  // Bytes written for all entries together.
  uint64_t maxExpandedBytes = uint64_t{512} << 20;
  // Entries of the archive, directories included.
  uint64_t maxEntries = 10000;
  // Bytes written per byte of archive, counted once more than ratioFloorBytes are
  // written (small files of repeated text compress far beyond it).
  uint64_t maxExpansionRatio = 100;
  uint64_t ratioFloorBytes = uint64_t{8} << 20;
  // The central directory, which the reader holds in memory before the first entry.
  uint64_t maxDirectoryBytes = uint64_t{2} << 20;
  // One entry's name after cleaning, and its depth in path elements.
  size_t maxNameBytes = 1024;
  size_t maxDepth = 128;
};

// The largest archive worth reading for `limits`: the expanded bound and an eighth
// more (deflate makes data that does not compress slightly larger, and each entry has
// its headers), plus the central directory twice (it, and the local headers that
// repeat it).
constexpr uint64_t maxArchiveBytes(const UnzipLimits& limits) {
  return limits.maxExpandedBytes + limits.maxExpandedBytes / 8 + 2 * limits.maxDirectoryBytes;
}

// Unpacks `archive` into the existing directory `target`. Directory entries are
// created with mode 0755, files with their permission bits (0644 when they have
// none), both less the umask. Entries unpacked before an error stay in the target.
Status unzipCollectionBytes(std::string_view archive, const std::string& target, const UnzipLimits& limits = {});

}  // namespace kestrin::agent::managed
