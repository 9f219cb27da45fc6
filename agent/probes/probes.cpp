#include "agent/probes/probes.h"

#include "common/format.h"
#include "common/strings.h"

namespace kestrin::agent::probes {

kestrin::Result<processAggregate> aggregateLinuxProcessStats(ProbeTools& tools, const std::string& pattern) {
  auto output = tools.RunTool("ps", {"aux"});
  if (!output.ok()) return kestrin::Errorf("ps: %w", output.error());
  return aggregateProcessStatsFromPSAuxOutput(pattern, *output);
}

kestrin::Result<double> getCPUUsage(ProbeTools& tools, const std::string& label) {
  if (normalizeCPULabel(label) != "cpu") {
    return kestrin::ErrorfKind(kestrin::ErrorKind::kInvalidArgument,
                               "per-core CPU usage (%q) is not supported on macOS", label);
  }
  auto output = tools.RunTool("top", {"-l", "2", "-n", "0", "-s", "1"});
  // A top without the macOS form (procps top rejects -l, yet may exit 0)
  // gives no reading at all; then the system's own counters answer.
  bool macos_form = output.ok() && kestrin::Contains(*output, "CPU usage:");
  if (!macos_form && tools.Fallback() != nullptr) return tools.Fallback()->CPUUsagePercent();
  if (!output.ok()) return kestrin::Errorf("top: %w", output.error());
  return parseTopCPUUsage(*output);
}

kestrin::Result<diskStats> readDiskStats(ProbeTools& tools, const std::string& mount_point) {
  std::string wanted = kestrin::TrimSpace(mount_point).empty() ? "/" : mount_point;
  auto output = tools.RunTool("df", {"-Pk"});
  if (!output.ok()) return kestrin::Errorf("df: %w", output.error());
  return parseDFOutput(*output, wanted);
}

kestrin::Result<memoryTotals> readMemInfo(ProbeTools& tools) {
  MetricsFallback* fallback = tools.Fallback();
  auto vmstat = tools.RunTool("vm_stat", {});
  if (!vmstat.ok()) {
    if (fallback != nullptr) return fallback->Memory();
    return kestrin::Errorf("vm_stat: %w", vmstat.error());
  }
  auto free_kb = parseVMStatFreeKB(*vmstat);
  if (!free_kb.ok()) return free_kb.error();

  memoryTotals totals;
  totals.freeKB = *free_kb;
  auto memsize = tools.RunTool("sysctl", {"-n", "hw.memsize"});
  if (!memsize.ok()) {
    if (fallback == nullptr) return kestrin::Errorf("sysctl hw.memsize: %w", memsize.error());
    auto native = fallback->Memory();
    if (!native.ok()) return kestrin::Errorf("sysctl hw.memsize: %w", memsize.error());
    totals.totalKB = native->totalKB;
    return totals;
  }
  auto bytes = parseMemSizeBytes(*memsize);
  if (!bytes.ok()) return bytes.error();
  totals.totalKB = *bytes / 1024;
  return totals;
}

namespace {

// The probes' own functions. All divisions are unsigned and drop the remainder.

kestrin::Result<std::string> procPresence(ProbeTools& tools, const std::string& pattern) {
  auto stats = aggregateLinuxProcessStats(tools, pattern);
  if (!stats.ok()) return stats.error();
  return std::string(stats->count > 0 ? "1" : "0");
}

kestrin::Result<std::string> procCPU(ProbeTools& tools, const std::string& pattern) {
  auto stats = aggregateLinuxProcessStats(tools, pattern);
  if (!stats.ok()) return stats.error();
  if (stats->count == 0) return std::string();
  return kestrin::Sprintf("%.1f", stats->cpu);
}

kestrin::Result<std::string> procMemory(ProbeTools& tools, const std::string& pattern) {
  auto stats = aggregateLinuxProcessStats(tools, pattern);
  if (!stats.ok()) return stats.error();
  if (stats->count == 0) return std::string();
  return std::to_string(stats->rssKB / 1024);
}

kestrin::Result<std::string> cpuUsage(ProbeTools& tools, const std::string& label) {
  auto usage = getCPUUsage(tools, label);
  if (!usage.ok()) return usage.error();
  return kestrin::Sprintf("%.1f", *usage);
}

kestrin::Result<std::string> freeDisk(ProbeTools& tools, const std::string& mount_point) {
  auto disk = readDiskStats(tools, mount_point);
  if (!disk.ok()) return disk.error();
  return std::to_string(disk->availableKB / 1024);
}

kestrin::Result<std::string> freePercentDisk(ProbeTools& tools, const std::string& mount_point) {
  auto disk = readDiskStats(tools, mount_point);
  if (!disk.ok()) return disk.error();
  if (disk->totalKB == 0) return std::string();
  return std::to_string(disk->availableKB * 100 / disk->totalKB);
}

kestrin::Result<std::string> occupiedPercentDisk(ProbeTools& tools, const std::string& mount_point) {
  auto disk = readDiskStats(tools, mount_point);
  if (!disk.ok()) return disk.error();
  if (disk->totalKB == 0) return std::string();
  // Some network and virtual file systems report more available than total;
  // the share in use is then 0, not a wrapped-around number.
  uint64_t used = disk->totalKB > disk->availableKB ? disk->totalKB - disk->availableKB : 0;
  return std::to_string(used * 100 / disk->totalKB);
}

kestrin::Result<std::string> freeMemory(ProbeTools& tools, const std::string&) {
  auto memory = readMemInfo(tools);
  if (!memory.ok()) return memory.error();
  return std::to_string(memory->freeKB / 1024);
}

kestrin::Result<std::string> freePercentMemory(ProbeTools& tools, const std::string&) {
  auto memory = readMemInfo(tools);
  if (!memory.ok()) return memory.error();
  uint64_t total_mib = memory->totalKB / 1024;
  if (total_mib == 0) return std::string();
  return std::to_string(memory->freeKB / 1024 * 100 / total_mib);
}

constexpr std::string_view kProc[] = {"module_proc", "module_service"};
constexpr std::string_view kCPUProc[] = {"module_cpuproc"};
constexpr std::string_view kMemProc[] = {"module_memproc"};
constexpr std::string_view kCPUUsage[] = {"module_cpuusage"};
constexpr std::string_view kFreeDisk[] = {"module_freedisk"};
constexpr std::string_view kFreePercentDisk[] = {"module_freepercentdisk"};
constexpr std::string_view kOccupiedPercentDisk[] = {"module_occupiedpercentdisk"};
constexpr std::string_view kFreeMemory[] = {"module_freememory"};
constexpr std::string_view kFreePercentMemory[] = {"module_freepercentmemory"};

constexpr BuiltinProbe kProbes[] = {
    {"proc", kProc, ProbeArgument::kPattern, true, procPresence},
    {"cpuproc", kCPUProc, ProbeArgument::kPattern, true, procCPU},
    {"memproc", kMemProc, ProbeArgument::kPattern, true, procMemory},
    {"cpuusage", kCPUUsage, ProbeArgument::kCPUCore, false, cpuUsage},
    {"freedisk", kFreeDisk, ProbeArgument::kMountPoint, true, freeDisk},
    {"freepercentdisk", kFreePercentDisk, ProbeArgument::kMountPoint, true, freePercentDisk},
    {"occupiedpercentdisk", kOccupiedPercentDisk, ProbeArgument::kMountPoint, true, occupiedPercentDisk},
    {"freememory", kFreeMemory, ProbeArgument::kNone, false, freeMemory},
    {"freepercentmemory", kFreePercentMemory, ProbeArgument::kNone, false, freePercentMemory},
};

}  // namespace

std::span<const BuiltinProbe> builtinProbes() { return kProbes; }

const BuiltinProbe* findProbeByName(std::string_view name) {
  for (const BuiltinProbe& probe : kProbes) {
    if (probe.name == name) return &probe;
  }
  return nullptr;
}

const BuiltinProbe* findProbeByDirective(std::string_view directive) {
  for (const BuiltinProbe& probe : kProbes) {
    for (std::string_view d : probe.directives) {
      if (d == directive) return &probe;
    }
  }
  return nullptr;
}

kestrin::Result<std::string> measureProbe(const BuiltinProbe* probe, ProbeTools& tools,
                                          const std::string& module_name, const std::string& builtin,
                                          const std::string& argument) {
  if (probe == nullptr) {
    return kestrin::ErrorfKind(kestrin::ErrorKind::kInvalidArgument, "module %q unsupported built-in directive %q",
                               module_name, builtin);
  }
  auto value = probe->measure(tools, argument);
  if (value.ok()) return value;
  if (probe->argumentInErrors) {
    return kestrin::Errorf("module %q %s(%s): %w", module_name, probe->name, argument, value.error());
  }
  return kestrin::Errorf("module %q %s: %w", module_name, probe->name, value.error());
}

}  // namespace kestrin::agent::probes
