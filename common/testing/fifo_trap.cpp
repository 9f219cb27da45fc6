#include "common/testing/fifo_trap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kestrin::testing {

struct FifoTrap::Watch {
  std::string path;
  std::mutex mu;
  std::condition_variable done;
  bool stopping = false;
  bool sprung = false;
  int held_fd = -1;
  std::thread thread;
};

FifoTrap::FifoTrap(std::string path, Victim victim, std::string payload, std::chrono::milliseconds grace)
    : watch_(std::make_unique<Watch>()) {
  Watch& w = *watch_;
  w.path = std::move(path);
  if (::mkfifo(w.path.c_str(), 0644) != 0) std::abort();
  w.thread = std::thread([&w, victim, payload = std::move(payload), grace] {
    std::unique_lock<std::mutex> lock(w.mu);
    if (w.done.wait_for(lock, grace, [&w] { return w.stopping; })) return;
    w.sprung = true;
    // Opening for reading and writing never waits, and counts as the missing peer.
    int fd = ::open(w.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    if (victim == Victim::kReader) {
      if (!payload.empty()) (void)!::write(fd, payload.data(), payload.size());
      ::close(fd);
    } else {
      w.held_fd = fd;
    }
  });
}

FifoTrap::~FifoTrap() {
  {
    std::lock_guard<std::mutex> lock(watch_->mu);
    watch_->stopping = true;
  }
  watch_->done.notify_all();
  watch_->thread.join();
  if (watch_->held_fd >= 0) ::close(watch_->held_fd);
}

bool FifoTrap::sprung() const {
  std::lock_guard<std::mutex> lock(watch_->mu);
  return watch_->sprung;
}

}  // namespace kestrin::testing
