// Ends the process on SIGINT or SIGTERM.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace kestrin::agent {

// Blocks SIGINT and SIGTERM in the calling thread (threads it starts later inherit
// the mask) and waits for them on a thread of its own. On a signal it runs `onSignal`
// and ends the process with status 0 at once, from whatever the other threads are
// doing. Destroying the watcher unregisters: the thread ends and the old mask returns.
class terminationWatcher {
 public:
  explicit terminationWatcher(std::function<void()> onSignal);
  ~terminationWatcher();
  terminationWatcher(const terminationWatcher&) = delete;
  terminationWatcher& operator=(const terminationWatcher&) = delete;

 private:
  void wait();

  std::function<void()> onSignal_;
  sigset_t watched_;
  sigset_t previous_;
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace kestrin::agent
