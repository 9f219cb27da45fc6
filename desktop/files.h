// The file operations of the desktop programs on their working copies, behind an
// interface so tests can make any step fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrin::desktop {

class Files {
 public:
  virtual ~Files() = default;
  // True when something exists at `path` (a symbolic link counts by its target).
  virtual bool Exists(const std::string& path) = 0;
  // The whole content, or nothing when the file cannot be read.
  virtual std::optional<std::string> Read(const std::string& path) = 0;
  // Creates a new file with permission bits 0600 and writes `data`. Fails when
  // something already exists at `path` (a planted link is never followed); a
  // failed write leaves no file behind.
  virtual bool CreatePrivate(const std::string& path, std::string_view data) = 0;
  // Creates a directory and its parents with permission bits 0700; failures are
  // left to the next step, which then fails on its own.
  virtual void MakePrivateDirs(const std::string& dir) = 0;
  // Removes a file or an empty folder; a missing one or a failure is ignored.
  virtual void Remove(const std::string& path) = 0;
};

class OsFiles : public Files {
 public:
  bool Exists(const std::string& path) override;
  std::optional<std::string> Read(const std::string& path) override;
  bool CreatePrivate(const std::string& path, std::string_view data) override;
  void MakePrivateDirs(const std::string& dir) override;
  void Remove(const std::string& path) override;
};

}  // namespace kestrin::desktop
