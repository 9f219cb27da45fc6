// An unbuffered hand-off between threads: Send blocks until a receiver has taken
// the value, so nothing waits in between and no more work is in flight than there
// are receivers.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace kestrin::agent {

template <typename T>
class HandOff {
 public:
  // Returns false when the hand-off was closed before a receiver took the value.
  bool Send(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !slot_.has_value() || closed_; });
    if (closed_) return false;
    slot_ = std::move(value);
    const uint64_t ticket = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    return taken_ >= ticket;
  }

  // The next value, or nothing once the hand-off is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_.has_value()) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return value;
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace kestrin::agent
