// An unbuffered hand-off between threads: Send blocks until a receiver has taken
// the value, so nothing waits in between and no more work is in flight than there
// are receivers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kestrin::agent {

template <typename T>
class HandOff {
 public:
  // Returns false when the hand-off was closed before a receiver took the value.
  bool Send(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    slot_free_.wait(lock, [&] { return !slot_.has_value() || closed_; });
    if (closed_) return false;
    slot_ = std::move(value);
    const uint64_t ticket = ++sent_;
    value_ready_.notify_one();
    taken_cv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    return taken_ >= ticket;
  }

  // The next value, or nothing once the hand-off is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock<std::mutex> lock(mu_);
    value_ready_.wait(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_.has_value()) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    // Several senders may wait for their own ticket; one more may wait for the slot.
    taken_cv_.notify_all();
    slot_free_.notify_one();
    return value;
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    slot_free_.notify_all();
    value_ready_.notify_all();
    taken_cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable slot_free_;
  std::condition_variable value_ready_;
  std::condition_variable taken_cv_;
  std::optional<T> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace kestrin::agent
