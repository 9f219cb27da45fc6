#include "agent/datafile/hostfacts.h"

#include <unistd.h>

#include <climits>
#include <ctime>
#include <unordered_set>

#include <re2/re2.h>

#include "common/files.h"
#include "common/format.h"
#include "common/process.h"
#include "common/strings.h"

namespace kestrin::agent {

namespace {

// Host-fact tools are quick; the limit keeps a hung tool from stalling the cycle.
constexpr std::chrono::seconds kToolTimeout{10};

// Runs a system tool directly (no shell); its standard output when it exits with 0.
std::optional<std::string> runTool(CommandRunner& runner, const std::string& program,
                                   std::vector<std::string> args) {
  auto result = runner.Run(SystemToolSpec(program, std::move(args), CurrentEnvironment(), kToolTimeout));
  if (!result.ok() || !result->Success()) return std::nullopt;
  return std::move(result->output);
}

std::optional<std::string> runShell(CommandRunner& runner, const std::string& command) {
  ProcessSpec spec = ShellCommand(command);
  spec.capture = ProcessSpec::Capture::kStdout;
  spec.timeout = kToolTimeout * 3;
  auto result = runner.Run(spec);
  if (!result.ok() || !result->Success()) return std::nullopt;
  return std::move(result->output);
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string formatMacOSVersion(std::string_view name, std::string_view version) {
  std::string joined = std::string(TrimSpace(name)) + " " + std::string(TrimSpace(version));
  return std::string(TrimSpace(joined));
}

kestrin::Result<std::string> readMacOSVersion(CommandRunner& runner) {
  auto name = runTool(runner, "sw_vers", {"-productName"});
  if (!name) return Error("sw_vers -productName failed");
  auto version = runTool(runner, "sw_vers", {"-productVersion"});
  if (!version) return Error("sw_vers -productVersion failed");
  return formatMacOSVersion(*name, *version);
}

std::string detectOSVersion(CommandRunner& runner, std::string_view /*os_name*/) {
  auto version = readMacOSVersion(runner);
  return version.ok() ? *version : "";
}

std::string parseTimezoneFromEtcTimezone(std::string_view text) {
  for (std::string_view line : lines(text)) {
    std::string_view t = TrimSpace(line);
    if (t.empty() || t.front() == '#') continue;
    return std::string(t);
  }
  return "";
}

std::string parseTimezoneFromLocaltimeTarget(std::string_view target) {
  constexpr std::string_view kMarker = "zoneinfo/";
  size_t at = target.rfind(kMarker);
  if (at == std::string_view::npos) return "";
  std::string_view zone = TrimSpace(target.substr(at + kMarker.size()));
  return std::string(Trim(zone, "/"));
}

std::string detectTimezone(const TimezoneSources& sources) {
  if (std::optional<std::string> tz = LookupEnv("TZ")) {
    std::string_view t = TrimSpace(*tz);
    if (!t.empty()) return std::string(t);
  }
  if (auto text = ReadFile(sources.etc_timezone); text.ok()) {
    std::string zone = parseTimezoneFromEtcTimezone(*text);
    if (!zone.empty()) return zone;
  }
  char target[PATH_MAX];
  ssize_t n = ::readlink(sources.etc_localtime.c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string zone = parseTimezoneFromLocaltimeTarget(std::string_view(target, static_cast<size_t>(n)));
    if (!zone.empty()) return zone;
  }
  return "Local";
}

kestrin::Result<int64_t> parseKernBoottime(std::string_view text) {
  static const RE2 kSec(R"(sec\s*=\s*(\d+))");
  std::string digits;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), kSec, &digits)) {
    return Errorf("boot time not found in %q", TrimSpace(text));
  }
  auto value = ParseInt(digits, 10);
  if (!value.ok()) return Errorf("boot time not found in %q", TrimSpace(text));
  return *value;
}

kestrin::Result<int64_t> parseProcStatBootTime(std::string_view text) {
  for (std::string_view line : lines(text)) {
    auto words = Fields(line);
    if (words.size() >= 2 && words[0] == "btime") {
      auto value = ParseInt(words[1], 10);
      if (value.ok()) return *value;
    }
  }
  return Error("btime not found in /proc/stat");
}

kestrin::Result<int64_t> systemBootTime(CommandRunner& runner) {
  auto out = runTool(runner, "sysctl", {"-n", "kern.boottime"});
  if (out) {
    auto boot = parseKernBoottime(*out);
    if (boot.ok()) return boot;
  }
  // A Linux host has no kern.boottime; its kernel reports the boot time itself.
  auto stat = ReadFile("/proc/stat");
  if (!stat.ok()) return Errorf("sysctl kern.boottime: %w", stat.error());
  return parseProcStatBootTime(*stat);
}

std::optional<int64_t> systemStartupTimestamp(CommandRunner& runner, int64_t now_unix) {
  auto boot = systemBootTime(runner);
  if (!boot.ok()) return std::nullopt;
  int64_t uptime = static_cast<int64_t>(::time(nullptr)) - *boot;
  return now_unix - uptime;
}

std::string extractIPv4FromIPAddrOutput(std::string_view text) {
  std::vector<std::string> found;
  for (std::string_view line : lines(text)) {
    auto words = Fields(line);
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] != "inet") continue;
      std::string_view addr = TrimSpace(words[i + 1]);
      addr = addr.substr(0, addr.find('/'));
      if (addr.empty() || addr == "127.0.0.1") continue;
      found.emplace_back(addr);
    }
  }
  return Join(found, ",");
}

std::string extractIPv4FromIfconfigOutput(std::string_view text) {
  std::vector<std::string> found;
  for (std::string_view raw : lines(text)) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || Contains(ToLower(line), "inet6")) continue;
    auto words = Fields(line);
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (!EqualFold(words[i], "inet")) continue;
      std::string_view addr = TrimSpace(words[i + 1]);
      if (addr.empty() || addr == "127.0.0.1" || addr == "0.0.0.0") continue;
      found.emplace_back(addr);
    }
  }
  return Join(found, ",");
}

std::string detectAutoAddress(CommandRunner& runner) {
  if (auto out = runTool(runner, "ip", {"-o", "-4", "addr", "show"})) {
    std::string addrs = extractIPv4FromIPAddrOutput(*out);
    if (!addrs.empty()) return addrs;
  }
  if (auto out = runTool(runner, "ifconfig", {"-a"})) {
    return extractIPv4FromIfconfigOutput(*out);
  }
  return "";
}

std::string resolveXMLAddress(CommandRunner& runner, const config::Config& cfg) {
  std::string_view address = TrimSpace(cfg.Address);
  if (address.empty()) return "";
  if (EqualFold(address, "auto")) return detectAutoAddress(runner);
  return std::string(address);
}

std::string normalizeAgentMode(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return "";
  std::string lower = ToLower(trimmed);
  std::string compact;
  for (char c : lower) {
    if (c != '-' && c != '_' && c != '.' && c != ' ') compact.push_back(c);
  }
  if (Contains(lower, "no learn") || Contains(compact, "nolearn")) return "0";
  if (Contains(lower, "auto disable") || Contains(compact, "autodisable")) return "2";
  return "1";
}

bool isNumericString(std::string_view text) {
  std::string_view t = TrimSpace(text);
  return !t.empty() && ParseFloat(t).ok();
}

GISPosition resolveXMLGIS(CommandRunner& runner, const config::Config& cfg) {
  if (!TrimSpace(cfg.GISExec).empty()) {
    if (auto out = runShell(runner, cfg.GISExec)) {
      auto parts = Split(TrimSpace(*out), ",");
      if (parts.size() >= 2 && isNumericString(parts[0]) && isNumericString(parts[1])) {
        GISPosition pos;
        pos.latitude = std::string(TrimSpace(parts[0]));
        pos.longitude = std::string(TrimSpace(parts[1]));
        if (parts.size() >= 3) pos.altitude = std::string(TrimSpace(parts[2]));
        pos.description = cfg.PositionDescription;
        return pos;
      }
    }
  }
  if (isNumericString(cfg.Longitude) && isNumericString(cfg.Latitude)) {
    return GISPosition{cfg.Longitude, cfg.Latitude, cfg.Altitude, cfg.PositionDescription};
  }
  return {};
}

std::vector<std::string> rcConfPaths(const config::Config& cfg) {
  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  for (const std::string& candidate :
       {cfg.KRCConf, cfg.UlvaneConf, std::string("/etc/kestrinrc/kestrinrc_agent.conf"),
        std::string("/etc/ulvane/ulvane_agent.conf")}) {
    std::string p(TrimSpace(candidate));
    if (p.empty() || !seen.insert(p).second) continue;
    paths.push_back(p);
  }
  return paths;
}

std::string readUlvaneKey(const std::string& path) {
  if (TrimSpace(path).empty()) return "";
  auto text = ReadFile(path);
  if (!text.ok()) return "";
  std::string ul_key;
  bool have_ul = false;
  for (std::string_view raw : lines(*text)) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    auto words = Fields(line);
    if (words.size() < 2) continue;
    if (words[0] == "krc_key") return words[1];
    if (words[0] == "ul_key" && !have_ul) {
      ul_key = words[1];
      have_ul = true;
    }
  }
  return ul_key;
}

std::string readAgentRCKey(const config::Config& cfg) {
  for (const std::string& path : rcConfPaths(cfg)) {
    std::string key = readUlvaneKey(path);
    if (!key.empty()) return key;
  }
  return "";
}

}  // namespace kestrin::agent
