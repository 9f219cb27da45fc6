#include <chrono>
#include <thread>

#include "agent/probes/sysmetrics.h"
#include "common/files.h"
#include "common/format.h"

namespace kestrin::agent::probes {
namespace {

class ProcMetrics : public MetricsFallback {
 public:
  kestrin::Result<double> CPUUsagePercent() override {
    auto before = sample();
    if (!before.ok()) return before.error();
    // The same one-second window as the two samples of `top -l 2 -s 1`.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto after = sample();
    if (!after.ok()) return after.error();
    return cpuUsageBetween(*before, *after);
  }

  kestrin::Result<memoryTotals> Memory() override {
    auto text = kestrin::ReadFile("/proc/meminfo");
    if (!text.ok()) return text.error();
    return parseProcMeminfo(*text);
  }

 private:
  static kestrin::Result<cpuTimes> sample() {
    auto text = kestrin::ReadFile("/proc/stat");
    if (!text.ok()) return text.error();
    return parseProcStatCPU(*text);
  }
};

}  // namespace

std::shared_ptr<MetricsFallback> systemMetricsFallback() { return std::make_shared<ProcMetrics>(); }

}  // namespace kestrin::agent::probes
