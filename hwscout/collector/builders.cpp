#include "hwscout/collector/builders.h"

#include <re2/re2.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <optional>

#include "common/format.h"
#include "common/strings.h"
#include "hwscout/collector/format.h"
#include "hwscout/collector/identity.h"
#include "hwscout/collector/netaddr.h"
#include "hwscout/collector/sysctl_values.h"

namespace kestrin::hwscout {

namespace {

constexpr const char* kAppleManufacturer = "Apple Inc.";

std::string hexLower(uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%" PRIx64, value);
  return buf;
}

std::string gibMetric(uint64_t bytes) { return Metric(formatGiB(bytes), bytes, "GB"); }

// Model identifiers since 2022 ("Mac14,2", "Mac15,3") no longer name the product
// line, so a built-in battery also makes a laptop. Only a Mac's own facts are asked
// for: no Mac desktop has a battery, and a "MacBook" model needs no second opinion.
std::string chassisTypeOf(const std::string& model, const MakerFacts& maker, SystemSource& source) {
  if (maker.chassis_type) return *maker.chassis_type;
  if (HasPrefix(model, "MacBook")) return "Laptop";
  return source.InternalBattery().value_or(false) ? "Laptop" : "Desktop";
}

struct DiskGroup {
  uint64_t capacity = 0;
  uint64_t available = 0;
  bool visible = false;
};

}  // namespace

Result<Module> buildDevice(SystemSource& source) {
  std::string model = sysctlText(source, "hw.model");
  if (model.empty()) return ErrorfKind(ErrorKind::kUnavailable, "hardware model unavailable");
  MakerFacts maker = source.Maker();
  Module module{"Device", {}, {}};
  module.Fields = fieldsFromMap({
      {"manufacturer", maker.manufacturer.value_or(kAppleManufacturer)},
      {"model", model},
      {"vqs_object_unique_id", hostID(source)},
  });
  return module;
}

Result<Module> buildCPU(SystemSource& source, const std::string& architecture) {
  std::optional<uint64_t> logical = sysctlNumber(source, "hw.logicalcpu");
  if (!logical || *logical == 0) return ErrorfKind(ErrorKind::kUnavailable, "CPU data unavailable");
  std::optional<uint64_t> physical = sysctlNumber(source, "hw.physicalcpu");
  if (!physical || *physical == 0) physical = logical;

  std::string brand = sysctlText(source, "machdep.cpu.brand_string");
  std::string vendor = sysctlText(source, "machdep.cpu.vendor");
  if (vendor.empty() && !brand.empty()) {
    std::vector<std::string> words = Fields(brand);
    if (!words.empty()) vendor = words.front();
  }

  std::vector<std::string> id_parts;
  for (const char* name : {"hw.cpufamily", "hw.cpusubfamily"}) {
    if (std::optional<uint64_t> v = sysctlNumber(source, name)) id_parts.push_back(hexLower(*v));
  }

  std::string arch = architecture;
  if (arch == "amd64") {
    arch = "x86_64";
  } else if (arch == "arm64") {
    arch = "aarch64";
  }

  std::map<std::string, std::string> values{
      {"architecture", arch},
      {"description", brand},
      {"manufacturer", vendor},
      {"logical_cores", std::to_string(*logical)},
      {"physical_cores", std::to_string(*physical)},
      {"vqs_object_unique_id", Join(id_parts, "-")},
  };
  std::optional<uint64_t> hz = sysctlNumber(source, "hw.cpufrequency_max");
  if (hz && *hz != 0) {
    uint64_t mhz = *hz / 1000000;
    values["frequency"] = Metric(std::to_string(mhz) + " MHz", mhz * 1000000, "MHz");
  }
  return Module{"CPU", fieldsFromMap(values), {}};
}

Result<Module> buildRAM(SystemSource& source) {
  std::optional<uint64_t> bytes = sysctlNumber(source, "hw.memsize");
  if (!bytes || *bytes == 0) return ErrorfKind(ErrorKind::kUnavailable, "memory data unavailable");
  return Module{"RAM", fieldsFromMap({{"capacity", gibMetric(*bytes)}}), {}};
}

Result<Module> buildStorage(SystemSource& source) {
  Result<std::vector<MountEntry>> mounts = source.Mounts();
  if (!mounts.ok()) return mounts.error();

  static const RE2 kDiskPattern("^/dev/(disk[0-9]+)");
  std::map<std::string, DiskGroup> groups;  // ordered by disk name in byte order
  for (const MountEntry& m : *mounts) {
    if ((m.Flags & kMountLocal) == 0 || m.Type == "devfs" || m.Type == "autofs" || m.BlockSize == 0) {
      continue;
    }
    std::string disk = m.Disk;
    if (disk.empty() && !RE2::PartialMatch(m.From, kDiskPattern, &disk)) continue;
    if (disk.empty()) continue;
    DiskGroup& g = groups[disk];
    // Sizes are compared as products, so a bogus block count cannot wrap silently.
    uint64_t capacity = 0, available = 0;
    if (__builtin_mul_overflow(m.BlockSize, m.Blocks, &capacity)) capacity = UINT64_MAX;
    if (__builtin_mul_overflow(m.BlockSize, m.Avail, &available)) available = UINT64_MAX;
    g.capacity = std::max(g.capacity, capacity);
    g.available = std::max(g.available, available);
    if (m.On == "/" || HasPrefix(m.On, "/Volumes/")) g.visible = true;
  }

  Module module{"Storage", {}, {}};
  uint64_t total_available = 0;
  for (const auto& [disk, g] : groups) {
    if (!g.visible) continue;
    module.Records.push_back(Record{fieldsFromMap({
        {"hardware_encryption_supported", "false"},
        {"description", disk},
        {"capacity", gibMetric(g.capacity)},
        {"vqs_object_unique_id", disk},
    })});
    if (__builtin_add_overflow(total_available, g.available, &total_available)) total_available = UINT64_MAX;
  }
  if (module.Records.empty()) return ErrorfKind(ErrorKind::kUnavailable, "storage data unavailable");
  module.Fields = fieldsFromMap({{"available_space_total", gibMetric(total_available)}});
  return module;
}

Result<Module> buildChassis(SystemSource& source) {
  std::string model = sysctlText(source, "hw.model");
  MakerFacts maker = source.Maker();
  std::map<std::string, std::string> values{
      {"manufacturer", maker.manufacturer.value_or(kAppleManufacturer)},
      {"type", chassisTypeOf(model, maker, source)},
      {"description", model},
      {"vqs_object_unique_id", hostID(source)},
  };
  for (const char* name : {"type", "manufacturer", "description", "serial_number"}) {
    if (values[name].empty()) values[name] = "Unknown";
  }
  if (values["vqs_object_unique_id"].empty()) {
    values["vqs_object_unique_id"] =
        syntheticID(values["type"] + ":" + values["manufacturer"] + ":" + values["description"]);
  }
  return Module{"Chassis", fieldsFromMap(values), {}};
}

Result<Module> buildNetwork(SystemSource& source) {
  Result<std::vector<InterfaceEntry>> interfaces = source.Interfaces();
  if (!interfaces.ok()) return interfaces.error();

  // Identifiers rest on the burned-in address where the system knows it, so that a
  // private Wi-Fi address, new on every network, does not make a new interface.
  const std::map<std::string, std::string> burned_in = source.BurnedInAddresses();
  std::map<std::string, int> mac_count;
  for (const InterfaceEntry& entry : *interfaces) ++mac_count[identifyingMAC(entry, burned_in)];

  Module module{"Network", {}, {}};
  for (const InterfaceEntry& entry : *interfaces) {
    std::map<std::string, std::string> values{
        {"name", entry.Name},
        {"description", entry.Name},
        {"mac_address", entry.MAC},
        {"status", entry.Up ? "up" : "down"},
    };
    for (const std::string& addr : entry.Addrs) applyAddressFields(addr, values);
    const std::string& ipv4 = values["ipv4"];
    const std::string& ipv6 = values["ipv6"];
    if (entry.MAC.empty() && ipv4.empty() && ipv6.empty()) continue;

    const std::string id_mac = identifyingMAC(entry, burned_in);
    bool shared = mac_count[id_mac] >= 2;
    if (!shared && !id_mac.empty() && !isAllZeroMAC(id_mac)) {
      values["vqs_object_unique_id"] = id_mac;
    } else if (shared && !id_mac.empty()) {
      values["vqs_object_unique_id"] = syntheticID(entry.Name + ":" + id_mac);
    } else {
      values["vqs_object_unique_id"] = syntheticID(entry.Name + ":" + (ipv4.empty() ? ipv6 : ipv4));
    }
    std::vector<Field> fields = fieldsFromMap(values);
    if (!fields.empty()) module.Records.push_back(Record{std::move(fields)});
  }
  if (module.Records.empty()) return ErrorfKind(ErrorKind::kUnavailable, "network data unavailable");
  return module;
}

}  // namespace kestrin::hwscout
