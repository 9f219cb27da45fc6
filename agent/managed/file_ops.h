// File-system helpers of the server-managed features: trees removed without ever
// following a symbolic link, bounded reads, and locked work directories that a later
// run can tell from those of a process that died.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace kestrin::agent::managed {

// Removes `path` and, when it is a directory, everything below it. A symbolic link
// is removed itself, never followed, wherever it stands. A missing path is no error.
Status removeAll(const std::string& path);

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

// A fresh directory "<parent>/<prefix>XXXXXX", held under an exclusive lock while the
// object lives and removed with its contents when it goes (unless it was renamed
// away by then).
class WorkDir {
 public:
  static Result<WorkDir> Create(const std::string& parent, const std::string& prefix);

  WorkDir(WorkDir&& other) noexcept;
  WorkDir& operator=(WorkDir&&) = delete;
  WorkDir(const WorkDir&) = delete;
  ~WorkDir();

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  WorkDir(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  UniqueFd fd_;
};

// Removes the "<prefix>*" directories in `parent` that no WorkDir holds and that are
// at least a minute old: what a process left behind when it died in the middle.
void removeAbandonedWorkDirs(const std::string& parent, const std::string& prefix);

}  // namespace kestrin::agent::managed
