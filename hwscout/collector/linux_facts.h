// Parsers for the Linux kernel's text files that the Linux source reads
// (/proc/meminfo, /proc/cpuinfo, /proc/self/mountinfo) and the DMI chassis codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::hwscout {

// MemTotal in bytes.
std::optional<uint64_t> parseMemTotal(std::string_view meminfo);

struct CpuInfo {
  std::string model_name;  // of the first processor
  std::string vendor_id;
  int physical_cores = 0;  // distinct (physical id, core id) pairs; 0 when not listed
  bool hypervisor = false;  // the "hypervisor" CPU flag: running in a virtual machine
};
CpuInfo parseCpuInfo(std::string_view cpuinfo);

struct MountInfoEntry {
  unsigned major = 0;
  unsigned minor = 0;
  std::string mount_point;
  std::string fs_type;
  std::string source;
};
// Lines that do not have the expected shape are skipped.
std::vector<MountInfoEntry> parseMountInfo(std::string_view mountinfo);

// The chassis type word for an SMBIOS chassis code ("Laptop", "Desktop", "Server" ...).
std::string chassisTypeName(int code);

}  // namespace kestrin::hwscout
