// The storage directory: every stored file is one plain name directly inside it, and
// nothing is ever read or written through a symbolic link or outside the directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"

namespace kestrin::corvelle::server {

// A stored file opened for reading.
struct StoredFile {
  UniqueFd fd;
  int64_t size = 0;
  time_t modified = 0;
  mode_t mode = 0644;
};

// A file being received. Its bytes go to a temporary file in the storage directory;
// only Commit makes them visible, whole, under the final name. Destroying an upload
// that was not committed removes the temporary file and leaves the target untouched.
class Upload {
 public:
  virtual ~Upload() = default;
  virtual Status Write(std::string_view data) = 0;
  virtual Status Commit() = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;
  // A missing file fails with kNotFound (its message says "not found"); a symbolic
  // link, anything but a regular file, or a file with several hard links with
  // kPermissionDenied; a bad name with kInvalidArgument.
  virtual Result<StoredFile> Open(const std::string& name) = 0;
  // Starts receiving `name`; refuses bad names and targets that are symbolic links or
  // not regular files before any data is accepted.
  virtual Result<std::unique_ptr<Upload>> BeginUpload(const std::string& name) = 0;
  // A read-write scratch file with no name (removed at once), for archives.
  virtual Result<UniqueFd> CreateScratch() = 0;
};

// The real storage: a directory, opened once; every access is relative to it.
class DirectoryStorage : public Storage {
 public:
  // Opens the directory, creating it (mode 0755) when it does not exist yet.
  static Result<std::unique_ptr<DirectoryStorage>> OpenDirectory(const std::string& path);

  Result<StoredFile> Open(const std::string& name) override;
  Result<std::unique_ptr<Upload>> BeginUpload(const std::string& name) override;
  Result<UniqueFd> CreateScratch() override;

  const std::string& path() const { return path_; }

 private:
  DirectoryStorage(std::string path, UniqueFd dir) : path_(std::move(path)), dir_(std::move(dir)) {}
  // Creates a fresh temporary file; returns its name and descriptor.
  Result<std::pair<std::string, UniqueFd>> CreateTemp(std::string_view kind);

  std::string path_;
  UniqueFd dir_;
};


}  // namespace kestrin::corvelle::server
