// File access for everything the server manages: never through a symbolic link, and
// replacements that appear complete or not at all.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kestrin::agent {

// True when the path itself (not following a final link) is a symbolic link; false
// when it cannot be queried.
bool isSymlinkPath(const std::string& path);

// The whole file; "path %q is a symlink" for a link, and anything else that is not a
// regular file is refused without waiting on it. Open and read errors are returned as
// they are, so a missing file keeps ErrorKind::kNotFound.
Result<std::string> readFileNoSymlink(const std::string& path);

// Like readFileNoSymlink, for a file that only makes sense up to `maxBytes` (what a
// server publishes): anything but a regular file is refused ("path %q is not a regular
// file", Is(NotARegularFile())), and so is a larger one, before it is read into memory
// ("file too large: %q holds more than %d bytes", Is(FileTooLarge())).
Result<std::string> readFileNoSymlink(const std::string& path, size_t maxBytes);

// The permission bits of the regular file at `path` (a link is not followed), never
// wider than `widest`; `widest` itself when there is no such file. For files that
// replace or copy a configuration: a private one stays private.
mode_t permissionsNoWiderThan(const std::string& path, mode_t widest);

// Replaces `path` with `data` through a ".tmp-write-*" file in the same directory
// (fsynced, then renamed). Refuses a path that is a symbolic link, and a directory on
// its way that is one: below `trustedDirectory`, the configured directory that `path`
// lies in or below, whose own links are followed (TrustedDirectory); without it, the
// directory of `path` itself. Creates missing directories with mode 0755.
Status atomicWriteFileNoSymlink(const std::string& path, std::string_view data, mode_t mode,
                                const std::string& trustedDirectory = "");

// Copies `source` to `target` without ever showing a partial file under the target's
// name: the bytes go to a locked ".tmp-copy-*" file in the target's directory (a name
// that never ends in ".data"), which is fsynced and renamed over the target. A source
// that is a symbolic link or not a regular file, a target that is one, and a link
// among the target's directories below `trustedDirectory` (as for
// atomicWriteFileNoSymlink) are refused. Temporaries of copies whose process died are
// removed on the way.
struct CopyTexts {
  // Error texts "<create> <target>: <cause>" and so on.
  std::string_view create;  // e.g. "create destination data file"
  std::string_view copy;    // e.g. "copy data file to"
  std::string_view sync;    // e.g. "sync destination data file"
};
Status copyFileDurably(const std::string& source, const std::string& target, const CopyTexts& texts,
                       const std::string& trustedDirectory = "");

// Removes the ".tmp-copy-*" files in `directory` that no live copy holds (left by a
// process that died mid-copy) and that are at least a few seconds old.
void removeAbandonedCopies(const std::string& directory);

}  // namespace kestrin::agent
