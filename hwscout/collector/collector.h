// The hardware collector: runs the module builders in a fixed order until the
// deadline passes, and reports the modules it could not build as events.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hwscout/collector/source.h"
#include "hwscout/inventory/model.h"

namespace kestrin::hwscout {

struct Collection {
  Inventory inventory;
  std::vector<Event> events;
};

class DarwinCollector {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  DarwinCollector(std::unique_ptr<SystemSource> source, std::string architecture);

  // The collector of the running system, with the build's own architecture.
  static DarwinCollector New();

  // Device, CPU, RAM, Storage, Chassis, Network. The deadline is checked before each
  // builder; a builder that has started runs to its end. The source gets the deadline
  // too, for the tools it runs.
  Collection Collect(Deadline deadline);

  const std::string& architecture() const { return architecture_; }

  // Replaces the clock the deadline is compared with (for tests).
  void SetClock(std::function<Deadline()> now) { now_ = std::move(now); }

 private:
  std::unique_ptr<SystemSource> source_;
  std::string architecture_;
  std::function<Deadline()> now_ = [] { return std::chrono::steady_clock::now(); };
};

// "arm64" on 64-bit Arm, "amd64" on x86-64, else the compiler's idea of the machine.
std::string buildArchitecture();

}  // namespace kestrin::hwscout
