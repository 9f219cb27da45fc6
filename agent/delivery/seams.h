// The operating-system seams of delivery: starting transfer programs and asking a
// file system for its free space. Tests replace them; a null seam means the real one.
#pragma once

#include <cstdint>
#include <string>

#include "agent/logging/logger.h"
#include "common/error.h"
#include "common/process.h"

namespace kestrin::agent {

// Starts an outside program and waits for it (RunProcess in production).
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual Result<ProcessResult> Run(const ProcessSpec& spec) = 0;
};

// Free space of the file system that holds a directory.
class FileSystemStats {
 public:
  virtual ~FileSystemStats() = default;
  // Bytes available to unprivileged users (available blocks times block size).
  virtual Result<uint64_t> AvailableBytes(const std::string& directory) = 0;
};

CommandRunner& SystemCommandRunner();
FileSystemStats& SystemFileSystemStats();

// What every delivery operation works with: the agent's log and the two seams.
// Built implicitly from a Logger, so callers without fakes just pass their log.
struct DeliveryEnv {
  DeliveryEnv(Logger& log) : logger(log) {}  // NOLINT(google-explicit-constructor)
  DeliveryEnv(Logger& log, CommandRunner* commands, FileSystemStats* stats)
      : logger(log), runner(commands), fs(stats) {}

  Logger& logger;
  CommandRunner* runner = nullptr;
  FileSystemStats* fs = nullptr;

  CommandRunner& commands() const { return runner != nullptr ? *runner : SystemCommandRunner(); }
  FileSystemStats& fileSystem() const { return fs != nullptr ? *fs : SystemFileSystemStats(); }
};

}  // namespace kestrin::agent
