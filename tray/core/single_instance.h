// One menu-bar controller per user: the first process holds an exclusive lock on a
// file in the user's temporary directory for as long as it runs.
#pragma once

#include <string>

#include "common/unique_fd.h"

namespace kestrin::tray {

class SingleInstance {
 public:
  // Tries to take the lock at `lock_path` (its directory is created when missing).
  explicit SingleInstance(const std::string& lock_path);

  // True when another process holds the lock. A lock file that cannot be opened
  // never keeps the program from running.
  bool AnotherIsRunning() const { return another_; }

  // <user temporary directory>/KestrinVQS/KestrinTray.lock
  static std::string DefaultLockPath();

 private:
  UniqueFd fd_;
  bool another_ = false;
};

}  // namespace kestrin::tray
