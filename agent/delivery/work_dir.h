// Work directories of the server-managed features and the fetches: locked while in
// use, so that a later run can tell them from those of a process that died, and
// removed with their contents without ever following a symbolic link.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace kestrin::agent {

// Removes `path` and, when it is a directory, everything below it. A symbolic link
// is removed itself, never followed, wherever it stands. A missing path is no error.
Status removeAll(const std::string& path);

// The entry names of the open directory `dirFd` ("." and ".." left out), in no
// particular order; `path` names it in errors.
Result<std::vector<std::string>> entryNamesAt(int dirFd, const std::string& path);

// A fresh directory "<parent>/<prefix>XXXXXX" (mode 0700), held under an exclusive
// lock while the object lives and removed with its contents when it goes (unless it
// was renamed away by then).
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
// at least `minAge` old: what a process left behind when it died in the middle. The
// age covers the moment between creating a directory and locking it.
void removeAbandonedWorkDirs(const std::string& parent, const std::string& prefix, std::chrono::seconds minAge);

}  // namespace kestrin::agent
