#include "hwscout/collector/mac_tools.h"

#include <utility>

#include "common/process.h"
#include "common/strings.h"
#include "hwscout/collector/identity.h"
#include "hwscout/collector/netsource.h"

namespace kestrin::hwscout {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "aa:bb:cc:dd:ee:ff" with one or two hexadecimal digits per byte, in either case,
// written the way the interface list writes addresses (formatMAC); nullopt for
// anything else.
std::optional<std::string> normalizedMAC(std::string_view text) {
  std::vector<std::string> parts = Split(text, ":");
  if (parts.size() != 6) return std::nullopt;
  unsigned char bytes[6];
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part.size() > 2) return std::nullopt;
    int value = 0;
    for (char c : part) {
      int digit = hexDigit(c);
      if (digit < 0) return std::nullopt;
      value = value * 16 + digit;
    }
    bytes[i] = static_cast<unsigned char>(value);
  }
  return formatMAC(bytes, sizeof bytes);
}

}  // namespace

std::optional<std::string> runSystemTool(const std::string& program, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit) {
  // The labels the parsers look for are the untranslated ones.
  ProcessSpec spec = SystemToolSpec(program, args, CurrentEnvironment(), limit);
  spec.max_output_bytes = 1024 * 1024;
  Result<ProcessResult> result = RunProcess(spec);
  if (!result.ok() || !result->Success() || result->output_truncated) return std::nullopt;
  return result->output;
}

std::optional<std::chrono::milliseconds> toolTimeLimit(std::chrono::milliseconds limit,
                                                       ToolClock::time_point deadline, ToolClock::time_point now) {
  if (now >= deadline) return std::nullopt;
  // Compared before it is rounded: a far deadline (time_point::max) stays clear of overflow.
  if (deadline - now >= limit) return limit;
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

MacTools::MacTools(ToolRunner run, std::function<ToolClock::time_point()> now)
    : run_(std::move(run)), now_(std::move(now)) {}

std::optional<std::string> MacTools::run(const std::string& program, const std::vector<std::string>& args) {
  std::optional<std::chrono::milliseconds> limit = toolTimeLimit(kToolTimeLimit, deadline_, now_());
  if (!limit) return std::nullopt;
  return run_(program, args, *limit);
}

// Every Mac laptop, Intel or Apple silicon, has a battery object in the I/O registry.
std::optional<bool> MacTools::InternalBattery() {
  std::optional<std::string> listing = run("/usr/sbin/ioreg", smartBatteryQuery());
  if (!listing) return std::nullopt;
  return listsSmartBattery(*listing);
}

// networksetup reports the hardware's own address of each port, where the interface
// list shows the private one in use.
std::map<std::string, std::string> MacTools::BurnedInAddresses() {
  if (!burned_in_) {
    std::optional<std::string> listing = run("/usr/sbin/networksetup", hardwarePortsQuery());
    burned_in_ = listing ? parseHardwarePorts(*listing) : std::map<std::string, std::string>{};
  }
  return *burned_in_;
}

std::vector<std::string> smartBatteryQuery() { return {"-r", "-c", "AppleSmartBattery", "-d", "1"}; }

bool listsSmartBattery(std::string_view ioreg_output) {
  // The object line; a property that merely mentions the class name does not count.
  return Contains(ioreg_output, "<class AppleSmartBattery,") || Contains(ioreg_output, "<class AppleSmartBattery>");
}

std::vector<std::string> hardwarePortsQuery() { return {"-listallhardwareports"}; }

std::map<std::string, std::string> parseHardwarePorts(std::string_view networksetup_output) {
  std::map<std::string, std::string> addresses;
  std::string device;
  for (std::string_view raw : Split(networksetup_output, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (HasPrefix(line, "Hardware Port:")) {
      device.clear();
    } else if (HasPrefix(line, "Device:")) {
      device = std::string(TrimSpace(line.substr(7)));
    } else if (HasPrefix(line, "Ethernet Address:") && !device.empty()) {
      std::optional<std::string> mac = normalizedMAC(TrimSpace(line.substr(17)));
      if (mac && !isAllZeroMAC(*mac)) addresses[device] = *mac;
      device.clear();
    }
  }
  return addresses;
}

}  // namespace kestrin::hwscout
