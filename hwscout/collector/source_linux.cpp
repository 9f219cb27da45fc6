// The Linux twin of the macOS source: it answers the sysctl names the collector
// asks for from the kernel's own files, lists block-device mounts as local ones and
// reads link-level addresses from the packet family.
#include <ifaddrs.h>
#include <limits.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"
#include "hwscout/collector/linux_facts.h"
#include "hwscout/collector/netsource.h"
#include "hwscout/collector/source.h"

namespace kestrin::hwscout {

namespace {

std::string readTrimmed(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return "";
  // Device-tree strings end in zero bytes.
  return std::string(TrimSpace(Trim(*text, std::string_view("\0", 1))));
}

std::string littleEndian(uint64_t value, size_t bytes) {
  std::string raw(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) raw[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return raw;
}

// The whole-disk name of a block device ("sda" for sda1, "nvme0n1" for nvme0n1p2),
// empty when the numbers name no block device.
std::string wholeDiskName(unsigned major, unsigned minor) {
  std::string sys = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  char resolved[PATH_MAX];
  if (::realpath(sys.c_str(), resolved) == nullptr) return "";
  std::string path(resolved);
  if (PathExists(sys + "/partition")) path = paths::Dir(path);
  return paths::Base(path);
}

class LinuxSource : public SystemSource {
 public:
  std::optional<std::string> Sysctl(const std::string& name) override {
    if (name == "hw.model") return text(model());
    if (name == "kern.hostname") return text(hostname());
    if (name == "machdep.cpu.brand_string") return text(cpu().model_name);
    if (name == "machdep.cpu.vendor") return text(cpu().vendor_id);
    if (name == "hw.logicalcpu") {
      long n = ::sysconf(_SC_NPROCESSORS_ONLN);
      if (n <= 0) return std::nullopt;
      return littleEndian(static_cast<uint64_t>(n), 4);
    }
    if (name == "hw.physicalcpu") {
      if (cpu().physical_cores <= 0) return std::nullopt;
      return littleEndian(static_cast<uint64_t>(cpu().physical_cores), 4);
    }
    if (name == "hw.memsize") {
      Result<std::string> meminfo = ReadFile("/proc/meminfo");
      if (!meminfo.ok()) return std::nullopt;
      std::optional<uint64_t> bytes = parseMemTotal(*meminfo);
      if (!bytes) return std::nullopt;
      return littleEndian(*bytes, 8);
    }
    if (name == "hw.cpufrequency_max") {
      Result<int64_t> khz = ParseInt(readTrimmed("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"));
      if (!khz.ok() || *khz <= 0) return std::nullopt;
      return littleEndian(static_cast<uint64_t>(*khz) * 1000, 8);
    }
    return std::nullopt;
  }

  Result<std::vector<MountEntry>> Mounts() override {
    Result<std::string> text = ReadFile("/proc/self/mountinfo");
    if (!text.ok()) return Errorf("read mount table: %w", text.error());
    std::vector<MountEntry> mounts;
    for (const MountInfoEntry& info : parseMountInfo(*text)) {
      MountEntry m;
      m.From = info.source;
      m.On = info.mount_point;
      m.Type = info.fs_type;
      m.Disk = diskOf(info);
      // Only block-device mounts are local; only they are asked for their sizes, so
      // an unresponsive network file system never holds the listing up.
      struct statvfs st {};
      if (!m.Disk.empty() && ::statvfs(m.On.c_str(), &st) == 0) {
        m.Flags = kMountLocal;
        m.BlockSize = st.f_frsize;
        m.Blocks = st.f_blocks;
        m.Avail = st.f_bavail;
      }
      mounts.push_back(std::move(m));
    }
    return mounts;
  }

  Result<std::vector<InterfaceEntry>> Interfaces() override {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return ErrorfKind(ErrorKind::kUnavailable, "getifaddrs: %v", ErrnoError(errno));
    InterfaceListBuilder builder;
    for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
      InterfaceEntry& entry = builder.Entry(ifa->ifa_name);
      entry.Up = (ifa->ifa_flags & IFF_UP) != 0;
      if (ifa->ifa_addr == nullptr) continue;
      if (ifa->ifa_addr->sa_family == AF_PACKET) {
        const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(ifa->ifa_addr);
        size_t len = ll->sll_halen <= sizeof ll->sll_addr ? ll->sll_halen : sizeof ll->sll_addr;
        entry.MAC = formatMAC(ll->sll_addr, len);
        continue;
      }
      const unsigned char* mask = nullptr;
      size_t mask_len = 0;
      if (ifa->ifa_netmask != nullptr && ifa->ifa_addr->sa_family == AF_INET) {
        mask = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr);
        mask_len = 4;
      } else if (ifa->ifa_netmask != nullptr && ifa->ifa_addr->sa_family == AF_INET6) {
        mask = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask)->sin6_addr);
        mask_len = 16;
      }
      if (std::optional<std::string> addr = addressWithPrefix(ifa->ifa_addr, mask, mask_len)) {
        entry.Addrs.push_back(*addr);
      }
    }
    ::freeifaddrs(list);
    return builder.Take();
  }

  MakerFacts Maker() override {
    MakerFacts facts;
    facts.manufacturer = readTrimmed("/sys/class/dmi/id/sys_vendor");
    Result<int64_t> code = ParseInt(readTrimmed("/sys/class/dmi/id/chassis_type"));
    facts.chassis_type = code.ok() ? chassisTypeName(static_cast<int>(*code)) : "";
    return facts;
  }

  // The firmware's chassis code decides the chassis here, so the battery is not asked.
  std::optional<bool> InternalBattery() override { return std::nullopt; }

  // Interfaces here keep the address they are listed with.
  std::map<std::string, std::string> BurnedInAddresses() override { return {}; }

 private:
  static std::optional<std::string> text(const std::string& value) {
    if (value.empty()) return std::nullopt;
    return value;
  }

  // The product name from the firmware tables or the device tree; a virtual
  // machine without either is still named as what it is.
  std::string model() {
    std::string model = readTrimmed("/sys/class/dmi/id/product_name");
    if (model.empty()) model = readTrimmed("/sys/firmware/devicetree/base/model");
    if (model.empty()) model = readTrimmed("/proc/device-tree/model");
    if (model.empty() && cpu().hypervisor) model = "Virtual Machine";
    return model;
  }

  std::string hostname() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
  }

  const CpuInfo& cpu() {
    if (!cpu_) {
      Result<std::string> text = ReadFile("/proc/cpuinfo");
      cpu_ = text.ok() ? parseCpuInfo(*text) : CpuInfo{};
    }
    return *cpu_;
  }

  // The whole disk behind a mount of a block device, found from the device node
  // when it is visible here and from the mount table's device numbers otherwise.
  static std::string diskOf(const MountInfoEntry& info) {
    struct stat st {};
    if (HasPrefix(info.source, "/dev/") && ::stat(info.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      return wholeDiskName(major(st.st_rdev), minor(st.st_rdev));
    }
    if (info.major == 0) return "";
    return wholeDiskName(info.major, info.minor);
  }

  std::optional<CpuInfo> cpu_;
};

}  // namespace

std::unique_ptr<SystemSource> NewSystemSource() { return std::make_unique<LinuxSource>(); }

}  // namespace kestrin::hwscout
