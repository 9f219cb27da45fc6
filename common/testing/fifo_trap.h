// A FIFO for tests of code that must never wait on one.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace kestrin::testing {

// Makes a FIFO at `path`. If the test is still running after `grace`, the trap opens
// the FIFO's other end, so that code blocked in opening it goes on and the test fails
// on its assertions instead of hanging: a reader gets `payload` and then the end of the
// data, a writer gets a reader that stays until the trap is destroyed. sprung() tells
// whether that happened.
class FifoTrap {
 public:
  enum class Victim { kReader, kWriter };
  FifoTrap(std::string path, Victim victim, std::string payload = "",
           std::chrono::milliseconds grace = std::chrono::seconds(5));
  ~FifoTrap();
  FifoTrap(const FifoTrap&) = delete;
  FifoTrap& operator=(const FifoTrap&) = delete;
  bool sprung() const;

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

}  // namespace kestrin::testing
