// What the collector needs from the operating system: sysctl entries by name, the
// mounted file systems and the network interfaces. Tests replace it with a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace kestrin::hwscout {

// The flag of a mount on a local file system.
inline constexpr uint32_t kMountLocal = 0x1000;

struct MountEntry {
  std::string From;  // device name, e.g. "/dev/disk3s1s1"
  std::string On;    // mount point
  std::string Type;  // file-system type name
  uint32_t Flags = 0;
  uint64_t BlockSize = 0;
  uint64_t Blocks = 0;
  uint64_t Avail = 0;  // blocks available to unprivileged users
  // The whole disk the mount lives on, for systems whose device names do not carry
  // it; empty means "read it from From".
  std::string Disk;
};

struct InterfaceEntry {
  std::string Name;
  std::string MAC;  // "aa:bb:cc:dd:ee:ff", empty when the interface has none
  bool Up = false;
  std::vector<std::string> Addrs;  // "address/prefix", in the system's order
};

// Facts about the maker of the machine. On a Mac both stay unset: the maker is
// Apple and the chassis type follows from the model name and the battery. Other
// systems name them (an empty text means "not known").
struct MakerFacts {
  std::optional<std::string> manufacturer;
  std::optional<std::string> chassis_type;
};

class SystemSource {
 public:
  virtual ~SystemSource() = default;
  // The raw value of a sysctl entry (a string entry without its terminating zero
  // byte); nullopt when the entry does not exist.
  virtual std::optional<std::string> Sysctl(const std::string& name) = 0;
  // Every mounted file system, without waiting for unresponsive ones.
  virtual Result<std::vector<MountEntry>> Mounts() = 0;
  // Every network interface, up or down.
  virtual Result<std::vector<InterfaceEntry>> Interfaces() = 0;
  virtual MakerFacts Maker() = 0;
  // The time by which the collection must be done: a source that runs tools starts
  // none after it and cuts their time limits to it. Set before the first question.
  virtual void SetDeadline(std::chrono::steady_clock::time_point /*deadline*/) {}
  // Whether the machine has a built-in battery; nullopt when the system cannot tell.
  virtual std::optional<bool> InternalBattery() = 0;
  // Interface name to the address its hardware was made with ("aa:bb:cc:dd:ee:ff"),
  // for the interfaces the system knows it of. It differs from the current MAC where
  // the system uses private addresses (macOS 15 gives Wi-Fi one per network).
  virtual std::map<std::string, std::string> BurnedInAddresses() = 0;
};

// The source of the running system (source_darwin.cpp / source_linux.cpp).
std::unique_ptr<SystemSource> NewSystemSource();

}  // namespace kestrin::hwscout
