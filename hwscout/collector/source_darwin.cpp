// The macOS source: sysctl by name, the mount table without waiting, the
// interfaces with their link-level addresses, and what ioreg and networksetup tell
// of the battery and the burned-in addresses.
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_dl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>

#include "common/format.h"
#include "hwscout/collector/mac_tools.h"
#include "hwscout/collector/netsource.h"
#include "hwscout/collector/source.h"

namespace kestrin::hwscout {

namespace {

// Netmask socket addresses may be cut short (sa_len) after their last non-zero byte.
std::optional<std::string> withPrefix(const struct sockaddr* addr, const struct sockaddr* netmask) {
  size_t offset = addr->sa_family == AF_INET6 ? offsetof(struct sockaddr_in6, sin6_addr)
                                              : offsetof(struct sockaddr_in, sin_addr);
  size_t len = 0;
  const unsigned char* mask = nullptr;
  if (netmask != nullptr && netmask->sa_len > offset) {
    mask = reinterpret_cast<const unsigned char*>(netmask) + offset;
    len = netmask->sa_len - offset;
  }
  return addressWithPrefix(addr, mask, len);
}

class DarwinSource : public SystemSource {
 public:
  std::optional<std::string> Sysctl(const std::string& name) override {
    size_t len = 0;
    if (::sysctlbyname(name.c_str(), nullptr, &len, nullptr, 0) != 0) return std::nullopt;
    std::string value(len, '\0');
    if (len > 0 && ::sysctlbyname(name.c_str(), value.data(), &len, nullptr, 0) != 0) return std::nullopt;
    value.resize(len);
    // String entries end in a zero byte; dropping one trailing zero leaves a
    // little-endian number unchanged.
    if (!value.empty() && value.back() == '\0') value.pop_back();
    return value;
  }

  Result<std::vector<MountEntry>> Mounts() override {
    int count = ::getfsstat(nullptr, 0, MNT_NOWAIT);
    if (count < 0) return ErrorfKind(ErrorKind::kUnavailable, "getfsstat: %v", ErrnoError(errno));
    // Room for mounts that appear between the two calls.
    std::vector<struct statfs> stats(static_cast<size_t>(count) + 8);
    count = ::getfsstat(stats.data(), static_cast<int>(stats.size() * sizeof(struct statfs)), MNT_NOWAIT);
    if (count < 0) return ErrorfKind(ErrorKind::kUnavailable, "getfsstat: %v", ErrnoError(errno));
    std::vector<MountEntry> mounts;
    for (int i = 0; i < count; ++i) {
      const struct statfs& s = stats[static_cast<size_t>(i)];
      MountEntry m;
      m.From = s.f_mntfromname;
      m.On = s.f_mntonname;
      m.Type = s.f_fstypename;
      m.Flags = static_cast<uint32_t>(s.f_flags);
      m.BlockSize = static_cast<uint64_t>(s.f_bsize);
      m.Blocks = static_cast<uint64_t>(s.f_blocks);
      m.Avail = static_cast<uint64_t>(s.f_bavail);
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
      if (ifa->ifa_addr->sa_family == AF_LINK) {
        const auto* dl = reinterpret_cast<const struct sockaddr_dl*>(ifa->ifa_addr);
        entry.MAC = formatMAC(reinterpret_cast<const unsigned char*>(LLADDR(dl)), dl->sdl_alen);
      } else if (std::optional<std::string> addr = withPrefix(ifa->ifa_addr, ifa->ifa_netmask)) {
        entry.Addrs.push_back(*addr);
      }
    }
    ::freeifaddrs(list);
    return builder.Take();
  }

  MakerFacts Maker() override { return {}; }

  void SetDeadline(std::chrono::steady_clock::time_point deadline) override { tools_.SetDeadline(deadline); }
  std::optional<bool> InternalBattery() override { return tools_.InternalBattery(); }
  std::map<std::string, std::string> BurnedInAddresses() override { return tools_.BurnedInAddresses(); }

 private:
  MacTools tools_;
};

}  // namespace

std::unique_ptr<SystemSource> NewSystemSource() { return std::make_unique<DarwinSource>(); }

}  // namespace kestrin::hwscout
