// Native CPU and memory readings for systems where the macOS tools that the
// built-in probes run are missing or refuse the macOS form (a Linux host has no
// vm_stat, no `top -l` and no hw.memsize). On macOS there is no such reading:
// the tools are the source and their failures are errors.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.h"

namespace kestrin::agent::probes {

struct memoryTotals {
  uint64_t freeKB = 0;
  uint64_t totalKB = 0;
};

class MetricsFallback {
 public:
  virtual ~MetricsFallback() = default;
  // Whole-machine CPU usage in percent, sampled over about one second.
  virtual kestrin::Result<double> CPUUsagePercent() = 0;
  // Memory available to new work and the installed total, in KiB.
  virtual kestrin::Result<memoryTotals> Memory() = 0;
};

// The reading of this system: /proc on Linux; null on macOS.
std::shared_ptr<MetricsFallback> systemMetricsFallback();

// Parsers of /proc text, kept portable so they are tested everywhere.
struct cpuTimes {
  uint64_t idle = 0;   // idle + iowait
  uint64_t total = 0;  // all fields of the "cpu" line
};
kestrin::Result<cpuTimes> parseProcStatCPU(std::string_view proc_stat);
// Percent of the time between two samples that was not idle (0 when no time passed).
double cpuUsageBetween(const cpuTimes& before, const cpuTimes& after);
// MemAvailable (or MemFree + Buffers + Cached on old kernels) and MemTotal.
kestrin::Result<memoryTotals> parseProcMeminfo(std::string_view meminfo);

}  // namespace kestrin::agent::probes
