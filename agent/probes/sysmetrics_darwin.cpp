#include "agent/probes/sysmetrics.h"

namespace kestrin::agent::probes {

// top, vm_stat and sysctl are the source on macOS.
std::shared_ptr<MetricsFallback> systemMetricsFallback() { return nullptr; }

}  // namespace kestrin::agent::probes
