#include "agent/probes/sysmetrics.h"

#include <map>
#include <string>
#include <vector>

#include "agent/probes/macos_parse.h"
#include "common/format.h"
#include "common/strings.h"

namespace kestrin::agent::probes {

kestrin::Result<cpuTimes> parseProcStatCPU(std::string_view proc_stat) {
  for (const std::string& line : kestrin::Split(proc_stat, "\n")) {
    std::vector<std::string> fields = kestrin::Fields(line);
    if (fields.empty() || fields[0] != "cpu") continue;
    if (fields.size() < 5) break;
    cpuTimes times;
    for (size_t i = 1; i < fields.size(); ++i) {
      auto value = parseUnsignedDecimal(fields[i]);
      if (!value.ok()) return kestrin::Errorf("parse /proc/stat cpu line: %w", value.error());
      // guest and guest_nice (fields 9 and 10) are already part of user and nice.
      if (i <= 8) times.total += *value;
      if (i == 4 || i == 5) times.idle += *value;
    }
    return times;
  }
  return kestrin::Error("cpu line not found in /proc/stat", kestrin::ErrorKind::kNotFound);
}

double cpuUsageBetween(const cpuTimes& before, const cpuTimes& after) {
  if (after.total <= before.total) return 0;
  double total = static_cast<double>(after.total - before.total);
  double idle = after.idle >= before.idle ? static_cast<double>(after.idle - before.idle) : 0;
  double usage = 100.0 * (total - idle) / total;
  return usage < 0 ? 0 : usage;
}

kestrin::Result<memoryTotals> parseProcMeminfo(std::string_view meminfo) {
  std::map<std::string, uint64_t> kb;
  for (const std::string& line : kestrin::Split(meminfo, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::vector<std::string> rest = kestrin::Fields(std::string_view(line).substr(colon + 1));
    if (rest.empty()) continue;
    auto value = parseUnsignedDecimal(rest[0]);
    if (value.ok()) kb[line.substr(0, colon)] = *value;
  }
  auto total = kb.find("MemTotal");
  if (total == kb.end()) return kestrin::Error("MemTotal not found in /proc/meminfo", kestrin::ErrorKind::kNotFound);
  memoryTotals totals;
  totals.totalKB = total->second;
  if (auto available = kb.find("MemAvailable"); available != kb.end()) {
    totals.freeKB = available->second;
  } else if (auto free = kb.find("MemFree"); free != kb.end()) {
    totals.freeKB = free->second + kb["Buffers"] + kb["Cached"];
  } else {
    return kestrin::Error("MemAvailable and MemFree not found in /proc/meminfo", kestrin::ErrorKind::kNotFound);
  }
  return totals;
}

}  // namespace kestrin::agent::probes
