#include "agent/module/sysmetrics.h"

namespace kestrin::agent::module {

// top, vm_stat and sysctl are the source on macOS.
std::shared_ptr<MetricsFallback> systemMetricsFallback() { return nullptr; }

}  // namespace kestrin::agent::module
