// Runs a closer when the scope that holds it ends, whichever way it ends (the run
// modes' log closers, the companion stop).
#pragma once

#include <functional>
#include <utility>

namespace kestrin::agent {

class onReturn {
 public:
  explicit onReturn(std::function<void()> f) : f_(std::move(f)) {}
  ~onReturn() {
    if (f_) f_();
  }
  onReturn(const onReturn&) = delete;
  onReturn& operator=(const onReturn&) = delete;

 private:
  std::function<void()> f_;
};

}  // namespace kestrin::agent
