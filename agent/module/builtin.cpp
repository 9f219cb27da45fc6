#include "agent/module/builtin.h"

#include "agent/module/module.h"
#include "common/format.h"
#include "common/process.h"
#include "common/strings.h"

namespace kestrin::agent::module {

kestrin::Result<std::string> runSystemTool(const Context& ctx, const std::string& program,
                                           const std::vector<std::string>& args) {
  kestrin::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = ctx.State().environment.Snapshot();
  spec.capture = kestrin::ProcessSpec::Capture::kStdout;
  if (auto bound = BindProcessToContext(ctx, spec); !bound.ok()) return bound.error();
  auto run = ctx.Runner().Run(spec);
  if (!run.ok()) return run.error();
  if (!run->Success()) return ProcessFailure(*run);
  return std::move(run->output);
}

BuiltinProbes::BuiltinProbes(std::shared_ptr<MetricsFallback> fallback) : fallback_(std::move(fallback)) {}

kestrin::Result<processAggregate> BuiltinProbes::aggregateLinuxProcessStats(const Context& ctx,
                                                                            const std::string& pattern) {
  auto output = runSystemTool(ctx, "ps", {"aux"});
  if (!output.ok()) return kestrin::Errorf("ps: %w", output.error());
  return aggregateProcessStatsFromPSAuxOutput(pattern, *output);
}

kestrin::Result<double> BuiltinProbes::getCPUUsage(const Context& ctx, const std::string& label) {
  if (normalizeCPULabel(label) != "cpu") {
    return kestrin::ErrorfKind(kestrin::ErrorKind::kInvalidArgument,
                               "per-core CPU usage (%q) is not supported on macOS", label);
  }
  auto output = runSystemTool(ctx, "top", {"-l", "2", "-n", "0", "-s", "1"});
  // A top without the macOS form (procps top rejects -l, yet may exit 0)
  // gives no reading at all; then the system's own counters answer.
  bool macos_form = output.ok() && kestrin::Contains(*output, "CPU usage:");
  if (!macos_form && fallback_ != nullptr) return fallback_->CPUUsagePercent();
  if (!output.ok()) return kestrin::Errorf("top: %w", output.error());
  return parseTopCPUUsage(*output);
}

kestrin::Result<diskStats> BuiltinProbes::readDiskStats(const Context& ctx, const std::string& mount_point) {
  std::string wanted = kestrin::TrimSpace(mount_point).empty() ? "/" : mount_point;
  auto output = runSystemTool(ctx, "df", {"-Pk"});
  if (!output.ok()) return kestrin::Errorf("df: %w", output.error());
  return parseDFOutput(*output, wanted);
}

kestrin::Result<memoryTotals> BuiltinProbes::readMemInfo(const Context& ctx) {
  auto vmstat = runSystemTool(ctx, "vm_stat", {});
  if (!vmstat.ok()) {
    if (fallback_ != nullptr) return fallback_->Memory();
    return kestrin::Errorf("vm_stat: %w", vmstat.error());
  }
  auto free_kb = parseVMStatFreeKB(*vmstat);
  if (!free_kb.ok()) return free_kb.error();

  memoryTotals totals;
  totals.freeKB = *free_kb;
  auto memsize = runSystemTool(ctx, "sysctl", {"-n", "hw.memsize"});
  if (!memsize.ok()) {
    if (fallback_ == nullptr) return kestrin::Errorf("sysctl hw.memsize: %w", memsize.error());
    auto native = fallback_->Memory();
    if (!native.ok()) return kestrin::Errorf("sysctl hw.memsize: %w", memsize.error());
    totals.totalKB = native->totalKB;
    return totals;
  }
  auto bytes = parseMemSizeBytes(*memsize);
  if (!bytes.ok()) return bytes.error();
  totals.totalKB = *bytes / 1024;
  return totals;
}

kestrin::Result<std::string> BuiltinProbes::executeBuiltin(const Context& ctx, const config::ModuleConfig& mod) {
  const std::string& name = mod.Name;
  const std::string& arg = mod.BuiltinArg;
  const std::string& builtin = mod.Builtin;

  if (builtin == "proc" || builtin == "cpuproc" || builtin == "memproc") {
    auto stats = aggregateLinuxProcessStats(ctx, arg);
    if (!stats.ok()) return kestrin::Errorf("module %q %s(%s): %w", name, builtin, arg, stats.error());
    if (builtin == "proc") return std::string(stats->count > 0 ? "1" : "0");
    if (stats->count == 0) return std::string();
    if (builtin == "cpuproc") return kestrin::Sprintf("%.1f", stats->cpu);
    return std::to_string(stats->rssKB / 1024);
  }
  if (builtin == "cpuusage") {
    auto usage = getCPUUsage(ctx, arg);
    if (!usage.ok()) return kestrin::Errorf("module %q cpuusage: %w", name, usage.error());
    return kestrin::Sprintf("%.1f", *usage);
  }
  if (builtin == "freedisk" || builtin == "freepercentdisk" || builtin == "occupiedpercentdisk") {
    auto disk = readDiskStats(ctx, arg);
    if (!disk.ok()) return kestrin::Errorf("module %q %s(%s): %w", name, builtin, arg, disk.error());
    if (builtin == "freedisk") return std::to_string(disk->availableKB / 1024);
    if (disk->totalKB == 0) return std::string();
    if (builtin == "freepercentdisk") return std::to_string(disk->availableKB * 100 / disk->totalKB);
    // Some network and virtual file systems report more available than total;
    // the share in use is then 0, not a wrapped-around number.
    uint64_t used = disk->totalKB > disk->availableKB ? disk->totalKB - disk->availableKB : 0;
    return std::to_string(used * 100 / disk->totalKB);
  }
  if (builtin == "freememory" || builtin == "freepercentmemory") {
    auto memory = readMemInfo(ctx);
    if (!memory.ok()) return kestrin::Errorf("module %q %s: %w", name, builtin, memory.error());
    uint64_t free_mib = memory->freeKB / 1024;
    if (builtin == "freememory") return std::to_string(free_mib);
    uint64_t total_mib = memory->totalKB / 1024;
    if (total_mib == 0) return std::string();
    return std::to_string(free_mib * 100 / total_mib);
  }
  return kestrin::ErrorfKind(kestrin::ErrorKind::kInvalidArgument, "module %q unsupported built-in directive %q",
                             name, builtin);
}

kestrin::Result<std::string> executeBuiltin(const Context& ctx, const config::ModuleConfig& mod) {
  BuiltinProbes probes;
  return probes.executeBuiltin(ctx, mod);
}

}  // namespace kestrin::agent::module
