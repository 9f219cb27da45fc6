// The built-in probes: process presence, process CPU and memory, total CPU
// usage, disk space and free memory, measured by running the standard macOS
// tools (ps, top, df, vm_stat, sysctl) and parsing their output.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/module/exec_context.h"
#include "agent/module/macos_parse.h"
#include "agent/module/sysmetrics.h"
#include "common/error.h"

namespace kestrin::agent::module {

// Runs a tool directly (no shell), found through the agent's PATH, with the
// agent's environment; its whole standard output when it exits with status 0.
kestrin::Result<std::string> runSystemTool(const Context& ctx, const std::string& program,
                                           const std::vector<std::string>& args);

class BuiltinProbes {
 public:
  // `fallback` stands in for top and vm_stat/sysctl when they cannot give the
  // macOS reading; null means the tools' failures are errors.
  explicit BuiltinProbes(std::shared_ptr<MetricsFallback> fallback = systemMetricsFallback());

  // Dispatches on mod.Builtin; the value is empty when the probe has nothing to
  // report (no matching process, a total of 0).
  kestrin::Result<std::string> executeBuiltin(const Context& ctx, const config::ModuleConfig& mod);

  // ps aux -> processes matching the pattern.
  kestrin::Result<processAggregate> aggregateLinuxProcessStats(const Context& ctx,
                                                               const std::string& pattern);
  // top -l 2 -n 0 -s 1 -> whole-machine usage in percent.
  kestrin::Result<double> getCPUUsage(const Context& ctx, const std::string& label);
  // df -Pk -> the line of the mount point ("/" when blank).
  kestrin::Result<diskStats> readDiskStats(const Context& ctx, const std::string& mount_point);
  // vm_stat and sysctl -n hw.memsize -> free and total KiB.
  kestrin::Result<memoryTotals> readMemInfo(const Context& ctx);

 private:
  std::shared_ptr<MetricsFallback> fallback_;
};

// The probes of this system (with its fallback readings).
kestrin::Result<std::string> executeBuiltin(const Context& ctx, const config::ModuleConfig& mod);

}  // namespace kestrin::agent::module
