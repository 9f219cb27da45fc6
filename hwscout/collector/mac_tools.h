// Two macOS tools that tell what sysctl and the interface list no longer do: ioreg
// (is there a built-in battery?) and networksetup (the burned-in addresses of the
// hardware ports), and the parsers of their output. Portable, so tests run here.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::hwscout {

inline constexpr std::chrono::milliseconds kToolTimeLimit{5000};

// The standard output of a system tool run with LC_ALL=C, when it exits with status
// 0 within the time limit; nullopt when it cannot start, fails or takes too long.
std::optional<std::string> runSystemTool(const std::string& program, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit = kToolTimeLimit);

// The arguments of ioreg that list the battery objects of the I/O registry.
std::vector<std::string> smartBatteryQuery();
// True when that listing names a battery object ("<class AppleSmartBattery, ...>").
bool listsSmartBattery(std::string_view ioreg_output);

// The arguments of networksetup that list the hardware ports.
std::vector<std::string> hardwarePortsQuery();
// Device name to burned-in address (lower-case, two digits per byte) from that
// listing. Ports without an address ("N/A"), or with a malformed or all-zero one,
// are left out.
std::map<std::string, std::string> parseHardwarePorts(std::string_view networksetup_output);

}  // namespace kestrin::hwscout
