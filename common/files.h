// Guarded file access: whole-file reads and atomic replacement.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"

namespace kestrin {

// Reads a whole file. Errors carry the errno kind (kNotFound for ENOENT) and read
// "open <path>: <reason>" / "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// The causes (wrapped) of the errors below for something that is not a regular file and
// for a file longer than the bound of a read. Test with err.Is(NotARegularFile()), never
// by text.
const Error& NotARegularFile();
const Error& FileTooLarge();

// Opens `path` as a regular file, with `access` being O_RDONLY, O_WRONLY or O_RDWR plus any of
// O_APPEND, O_CREAT and O_TRUNC (new files get `mode`). A final symbolic link is not
// followed and a FIFO or device is never waited on: a link is refused as
// "open <path>: is a symbolic link" and anything else that is not a regular file as
// "open <path>: not a regular file" (Is(NotARegularFile())). Other failures read "open <path>: <reason>" with
// the errno kind. The descriptor returned blocks as usual.
// The files the agent keeps for itself and the files it ships are opened here, so that
// a link or a FIFO planted in their place can neither redirect nor stall it.
Result<UniqueFd> OpenRegularFile(const std::string& path, int access, mode_t mode = 0644);

// The whole content of a regular file opened by OpenRegularFile. A file longer than
// `max_bytes` is refused as "read <path>: longer than <max_bytes> bytes" (the
// ErrorKind::kInvalidArgument, Is(FileTooLarge())), without reading more than that, and
// without reading at all when its size already says so.
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

// A directory the configuration names, with the symbolic links on its way resolved
// (realpath). The configured place is trusted as it stands (on macOS /tmp, /var and
// /etc are links into /private): the writers that refuse links refuse them only below
// it. A directory that does not exist yet resolves through its deepest existing
// parent, the rest appended as written, so it names the same place before and after
// it is made; one that cannot be resolved otherwise stays as configured, and "" stays "".
std::string TrustedDirectory(std::string_view configured);

// Opens `directory`, which is `trusted` itself or lies below it: `trusted` resolved by
// TrustedDirectory, then each further step without following a link. A link on the way
// is refused as "directory <step> is a symlink" (ErrorKind::kPermissionDenied, the step
// quoted), a `directory` outside `trusted` as "<directory> is not below <trusted>"
// (kInvalidArgument, both quoted); other failures read "open <step>: <reason>".
Result<UniqueFd> OpenDirectoryBelow(const std::string& trusted, const std::string& directory);

struct AtomicWriteOptions {
  mode_t mode = 0644;
  // Name prefix of the temporary file created in the target's directory.
  std::string temp_prefix = ".tmp-";
  // Refuse to replace a target that is a symbolic link, and refuse a link among the
  // target's directories below `trusted_directory` (see OpenDirectoryBelow).
  bool refuse_symlinks = false;
  // With refuse_symlinks: the configured directory the target lies in or below, whose
  // own links are followed. Empty: the parent of the target's directory, so that only
  // the target's directory itself must not be a link.
  std::string trusted_directory;
  // fsync the file before the rename (and the directory after it).
  bool sync = true;
  // With sync: through the drive's own cache as well (SyncToDisk), for what must
  // outlive a power loss: data files and configurations.
  bool sync_to_disk = false;
  // Hold an exclusive lock on the temporary file until it is renamed, and first
  // remove the temporaries with the same prefix that a writer killed mid-write left
  // behind (see RemoveAbandonedTemporaries).
  bool sweep_abandoned = false;
};

// Writes `data` to a fresh temporary file in the target's directory, fsyncs it,
// sets the mode and renames it over `path`. A failure removes the temporary file
// and leaves any existing target untouched.
Status AtomicWriteFile(const std::string& path, std::string_view data,
                       const AtomicWriteOptions& options = {});

// A fresh name for a temporary file: `prefix` and 12 random letters and digits (so
// it never ends in a meaningful suffix such as ".data").
std::string TemporaryName(std::string_view prefix);

// Removes the regular files named `prefix`* in the directory that no writer holds
// locked and that are at least `min_age` old: writers that lock their temporaries
// until the rename leave such files only when they die mid-write. The age covers the
// moment between creating a temporary and locking it.
void RemoveAbandonedTemporaries(int dir_fd, std::string_view prefix,
                                std::chrono::seconds min_age = std::chrono::seconds(5));

// Flushes the file to the disk itself, like fsync (0, or -1 with errno set). On macOS
// fsync leaves the data in the drive's cache, where a power loss takes it; F_FULLFSYNC
// flushes that cache too, and fsync stands in where a file system lacks it.
int SyncToDisk(int fd);

// Writes all of `data` to `fd`, retrying short writes and interruptions; the error
// is the errno of the failed write.
Status WriteAll(int fd, std::string_view data);

// Creates a directory and its parents with `mode` (existing ones are fine).
Status MakeDirs(const std::string& path, mode_t mode = 0755);

// True when `path` exists (without following a final symbolic link).
bool PathExists(const std::string& path);

}  // namespace kestrin
