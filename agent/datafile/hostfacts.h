// Facts about the host that the data document's root element carries. Every lookup
// degrades to an empty value (or an absent attribute) instead of failing, and none logs.
// The tools they run are started through the given runner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "agent/process/command_runner.h"
#include "common/error.h"

namespace kestrin::agent {

// Where the time-zone lookup reads the system's settings; replaced in tests.
struct TimezoneSources {
  std::string etc_timezone = "/etc/timezone";
  std::string etc_localtime = "/etc/localtime";
};

// "macOS 14.4.1" from sw_vers, or empty when sw_vers is missing or fails.
std::string detectOSVersion(CommandRunner& runner, std::string_view os_name);
kestrin::Result<std::string> readMacOSVersion(CommandRunner& runner);
std::string formatMacOSVersion(std::string_view name, std::string_view version);

std::string detectTimezone(const TimezoneSources& sources = {});
std::string parseTimezoneFromEtcTimezone(std::string_view text);
std::string parseTimezoneFromLocaltimeTarget(std::string_view target);

// Boot time as the cycle time minus the uptime; nullopt when unknown.
std::optional<int64_t> systemStartupTimestamp(CommandRunner& runner, int64_t now_unix);
// Boot time in Unix seconds from `sysctl -n kern.boottime`, else from the Linux kernel.
kestrin::Result<int64_t> systemBootTime(CommandRunner& runner);
kestrin::Result<int64_t> parseKernBoottime(std::string_view text);
// The boot time line ("btime N") of a /proc/stat text.
kestrin::Result<int64_t> parseProcStatBootTime(std::string_view text);

std::string resolveXMLAddress(CommandRunner& runner, const config::Config& cfg);
std::string detectAutoAddress(CommandRunner& runner);
std::string extractIPv4FromIPAddrOutput(std::string_view text);
std::string extractIPv4FromIfconfigOutput(std::string_view text);

std::string normalizeAgentMode(std::string_view text);

struct GISPosition {
  std::string longitude, latitude, altitude, description;
};
GISPosition resolveXMLGIS(CommandRunner& runner, const config::Config& cfg);
bool isNumericString(std::string_view text);

std::string readAgentRCKey(const config::Config& cfg);
std::vector<std::string> rcConfPaths(const config::Config& cfg);
std::string readUlvaneKey(const std::string& path);

}  // namespace kestrin::agent
