// The built-in probes: process presence, process CPU and memory, total CPU usage,
// disk space and free memory, measured by running the standard macOS tools (ps, top,
// df, vm_stat, sysctl) and parsing their output.
//
// One table (builtinProbes) names every probe, the module directives that select
// it, where its argument comes from and the function that measures it. The
// configuration reader and the module executor both work from that table, so a new
// probe is one entry plus its function and tests.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/probes/macos_parse.h"
#include "agent/probes/sysmetrics.h"
#include "common/error.h"

namespace kestrin::agent::probes {

// What a probe measures with.
class ProbeTools {
 public:
  virtual ~ProbeTools() = default;
  // Runs `program` directly (no shell), found through the agent's PATH, with the
  // agent's environment; its whole standard output when it exits with status 0.
  virtual kestrin::Result<std::string> RunTool(const std::string& program, const std::vector<std::string>& args) = 0;
  // Stands in for top and vm_stat/sysctl where they cannot give the macOS reading;
  // null means the tools' failures are errors.
  virtual MetricsFallback* Fallback() = 0;
};

// Where a probe's argument comes from in its module block.
enum class ProbeArgument {
  kPattern,     // the directive's value: a process pattern (BuiltinArg)
  kCPUCore,     // the directive's value: a core label (CPUCore)
  kMountPoint,  // the directive's value, "/" when empty (MountPoint)
  kNone,        // the probe takes none
};

// Measures one value; empty when the probe has nothing to report (no matching
// process, a total of 0). Errors are the probe's own; the caller adds the module.
using ProbeFunc = kestrin::Result<std::string> (*)(ProbeTools& tools, const std::string& argument);

struct BuiltinProbe {
  std::string_view name;                       // the module's Builtin value
  std::span<const std::string_view> directives;  // the module directives that select it
  ProbeArgument argument;
  bool argumentInErrors;  // errors read "module %q <name>(<argument>): ..." rather than "module %q <name>: ..."
  ProbeFunc measure;
};

// Every built-in probe.
std::span<const BuiltinProbe> builtinProbes();
// The probe named `name` (the Builtin value) or selected by the module directive
// `directive`; null when there is none.
const BuiltinProbe* findProbeByName(std::string_view name);
const BuiltinProbe* findProbeByDirective(std::string_view directive);

// Runs `probe` for the module `module_name` (null: "module %q unsupported built-in
// directive %q" with `builtin`), wrapping its error with the module and probe.
kestrin::Result<std::string> measureProbe(const BuiltinProbe* probe, ProbeTools& tools,
                                          const std::string& module_name, const std::string& builtin,
                                          const std::string& argument);

// Readings shared by several probes.
// ps aux -> processes matching the pattern.
kestrin::Result<processAggregate> aggregateLinuxProcessStats(ProbeTools& tools, const std::string& pattern);
// top -l 2 -n 0 -s 1 -> whole-machine usage in percent.
kestrin::Result<double> getCPUUsage(ProbeTools& tools, const std::string& label);
// df -Pk -> the line of the mount point ("/" when blank).
kestrin::Result<diskStats> readDiskStats(ProbeTools& tools, const std::string& mount_point);
// vm_stat and sysctl -n hw.memsize -> free and total KiB.
kestrin::Result<memoryTotals> readMemInfo(ProbeTools& tools);

}  // namespace kestrin::agent::probes
