// An in-memory SystemSource for the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/format.h"
#include "hwscout/collector/source.h"

namespace kestrin::hwscout::testing {

// Little-endian bytes of a number, as sysctl returns integer entries.
inline std::string LE(uint64_t value, size_t bytes = 8) {
  std::string raw(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) raw[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return raw;
}

class FakeSource : public SystemSource {
 public:
  std::map<std::string, std::string> sysctl;
  std::vector<MountEntry> mounts;
  std::vector<InterfaceEntry> interfaces;
  bool mounts_fail = false;
  bool interfaces_fail = false;
  MakerFacts maker;
  std::optional<bool> battery;
  std::map<std::string, std::string> burned_in;
  // The deadline the collector handed over.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Runs at the start of Mounts(), e.g. to let a deadline pass while a builder runs.
  std::function<void()> on_mounts;

  std::optional<std::string> Sysctl(const std::string& name) override {
    auto it = sysctl.find(name);
    if (it == sysctl.end()) return std::nullopt;
    return it->second;
  }
  Result<std::vector<MountEntry>> Mounts() override {
    if (on_mounts) on_mounts();
    if (mounts_fail) return Errorf("getfsstat: operation not permitted");
    return mounts;
  }
  Result<std::vector<InterfaceEntry>> Interfaces() override {
    if (interfaces_fail) return Errorf("getifaddrs: operation not permitted");
    return interfaces;
  }
  MakerFacts Maker() override { return maker; }
  void SetDeadline(std::chrono::steady_clock::time_point d) override { deadline = d; }
  std::optional<bool> InternalBattery() override { return battery; }
  std::map<std::string, std::string> BurnedInAddresses() override { return burned_in; }

  // A complete Apple-silicon laptop.
  static FakeSource MacBook() {
    FakeSource s;
    s.sysctl = {
        {"hw.model", "MacBookPro18,3"},
        {"hw.memsize", LE(17179869184)},
        {"hw.logicalcpu", LE(10, 4)},
        {"hw.physicalcpu", LE(10, 4)},
        {"hw.cpufamily", LE(0x1b588bb3, 4)},
        {"hw.cpusubfamily", LE(2, 4)},
        {"machdep.cpu.brand_string", "Apple M1 Pro"},
        {"kern.hostname", "studio-7.local"},
    };
    s.mounts = {
        {"/dev/disk3s1s1", "/", "apfs", kMountLocal, 4096, 242837545, 50000000, ""},
        {"/dev/disk3s5", "/System/Volumes/Data", "apfs", kMountLocal, 4096, 242837545, 50000000, ""},
        {"devfs", "/dev", "devfs", kMountLocal, 512, 400, 0, ""},
    };
    s.interfaces = {
        {"lo0", "", true, {"127.0.0.1/8", "::1/128", "fe80::1/64"}},
        {"en0", "3c:22:fb:12:34:56", true, {"fe80::1c8a:2bff:fe01:0203/64", "192.168.1.23/24"}},
    };
    return s;
  }
};

}  // namespace kestrin::hwscout::testing
