// An unbuffered hand-off between threads: Send blocks until a receiver has taken
// the value, so nothing waits in between and no more work is in flight than there
// are receivers.
#pragma once

#include <cstdint>
#include <optional>

#include "common/mutex.h"

namespace kestrin::agent {

template <typename T>
class HandOff {
 public:
  // Returns false when the hand-off was closed before a receiver took the value.
  bool Send(T value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (slot_.has_value() && !closed_) slot_free_.Wait(mu_);
    if (closed_) return false;
    slot_ = std::move(value);
    const uint64_t ticket = ++sent_;
    value_ready_.NotifyOne();
    while (taken_ < ticket && !closed_) taken_cv_.Wait(mu_);
    return taken_ >= ticket;
  }

  // The next value, or nothing once the hand-off is closed and empty.
  std::optional<T> Receive() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!slot_.has_value() && !closed_) value_ready_.Wait(mu_);
    if (!slot_.has_value()) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    // Several senders may wait for their own ticket; one more may wait for the slot.
    taken_cv_.NotifyAll();
    slot_free_.NotifyOne();
    return value;
  }

  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    slot_free_.NotifyAll();
    value_ready_.NotifyAll();
    taken_cv_.NotifyAll();
  }

 private:
  Mutex mu_;
  CondVar slot_free_;
  CondVar value_ready_;
  CondVar taken_cv_;
  std::optional<T> slot_ GUARDED_BY(mu_);
  uint64_t sent_ GUARDED_BY(mu_) = 0;
  uint64_t taken_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace kestrin::agent
