// A received file is written to a temporary file beside its target and moved over
// the target only when complete, so a failed transfer never leaves a partial file
// under the requested name.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace kestrin::corvelle {

class ReceivedFile {
 public:
  ReceivedFile() = default;
  ~ReceivedFile();
  ReceivedFile(const ReceivedFile&) = delete;
  ReceivedFile& operator=(const ReceivedFile&) = delete;

  // Creates the temporary file for `path` (mode 0644 before the creation mask).
  Status Open(const std::string& path);
  // Buffers and writes; the first failure is kept and returned by Commit.
  Status Write(std::string_view data);
  // Flushes, closes and renames over the target.
  Status Commit();
  // Removes the temporary file.
  void Abort();

 private:
  Status Flush();
  Status WriteTo(std::string_view data);

  std::string path_;
  std::string temp_path_;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace kestrin::corvelle
