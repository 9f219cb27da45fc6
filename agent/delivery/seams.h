// What delivery works with: the agent's log, its command runner (transfer programs)
// and the free space of file systems. Tests replace the seams; a null file-system
// seam means the real one.
#pragma once

#include <cstdint>
#include <string>

#include "agent/logging/logger.h"
#include "agent/process/command_runner.h"
#include "common/error.h"

namespace kestrin::agent {

// Free space of the file system that holds a directory.
class FileSystemStats {
 public:
  virtual ~FileSystemStats() = default;
  // Bytes available to unprivileged users (available blocks times block size).
  virtual Result<uint64_t> AvailableBytes(const std::string& directory) = 0;
};

FileSystemStats& SystemFileSystemStats();

// What every delivery operation works with.
struct DeliveryEnv {
  DeliveryEnv(Logger& log, CommandRunner& commands, FileSystemStats* stats = nullptr)
      : logger(log), runner(commands), fs(stats) {}

  Logger& logger;
  CommandRunner& runner;
  FileSystemStats* fs = nullptr;

  CommandRunner& commands() const { return runner; }
  FileSystemStats& fileSystem() const { return fs != nullptr ? *fs : SystemFileSystemStats(); }
};

}  // namespace kestrin::agent
