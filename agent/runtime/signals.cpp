#include "agent/runtime/signals.h"

#include <pthread.h>
#include <unistd.h>

namespace kestrin::agent {

terminationWatcher::terminationWatcher(std::function<void()> onSignal)
    : onSignal_(std::move(onSignal)) {
  sigemptyset(&watched_);
  sigaddset(&watched_, SIGINT);
  sigaddset(&watched_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &watched_, &previous_);
  // A parent may have started us with SIGINT ignored (background jobs of a shell);
  // an ignored signal never reaches sigwait, so take the default back while blocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGINT, &dfl, &previousInt_);
  sigaction(SIGTERM, &dfl, &previousTerm_);
  thread_ = std::thread([this] { wait(); });
}

terminationWatcher::~terminationWatcher() {
  stopping_ = true;
  // Wakes the waiting thread with a signal aimed at it alone.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
  sigaction(SIGINT, &previousInt_, nullptr);
  sigaction(SIGTERM, &previousTerm_, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void terminationWatcher::wait() {
  int received = 0;
  while (sigwait(&watched_, &received) != 0) {
  }
  if (stopping_) return;
  if (onSignal_) onSignal_();
  // No clean-up: other threads may be in the middle of a cycle.
  _exit(0);
}

}  // namespace kestrin::agent
