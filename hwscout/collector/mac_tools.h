// Two macOS tools that tell what sysctl and the interface list no longer do: ioreg
// (is there a built-in battery?) and networksetup (the burned-in addresses of the
// hardware ports), and the parsers of their output. Portable, so tests run here.
#pragma once

#include <chrono>
#include <functional>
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

// How a tool is run: program, arguments and time limit in, what runSystemTool gives out.
using ToolRunner = std::function<std::optional<std::string>(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::milliseconds limit)>;

using ToolClock = std::chrono::steady_clock;

// The time limit of a tool started at `now`: its own `limit`, cut to the time left
// before `deadline` (rounded up to whole milliseconds, as a zero limit would mean no
// limit at all); nullopt once the deadline has passed, when the tool is not started.
std::optional<std::chrono::milliseconds> toolTimeLimit(std::chrono::milliseconds limit,
                                                       ToolClock::time_point deadline, ToolClock::time_point now);

// What ioreg and networksetup tell a collection that has a deadline: no tool runs
// past it, so a stalled tool cannot take the collection beyond its time.
class MacTools {
 public:
  explicit MacTools(ToolRunner run = runSystemTool,
                    std::function<ToolClock::time_point()> now = [] { return ToolClock::now(); });

  // The deadline of the tools started from now on; none until it is set.
  void SetDeadline(ToolClock::time_point deadline) { deadline_ = deadline; }

  // Whether ioreg lists a battery object; nullopt when it cannot be asked or fails.
  std::optional<bool> InternalBattery();
  // The burned-in addresses networksetup reports, asked once: they do not change.
  std::map<std::string, std::string> BurnedInAddresses();

 private:
  std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args);

  ToolRunner run_;
  std::function<ToolClock::time_point()> now_;
  ToolClock::time_point deadline_ = ToolClock::time_point::max();
  std::optional<std::map<std::string, std::string>> burned_in_;
};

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
