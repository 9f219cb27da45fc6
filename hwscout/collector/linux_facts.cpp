#include "hwscout/collector/linux_facts.h"

#include <set>
#include <utility>

#include "common/strings.h"

namespace kestrin::hwscout {

namespace {

// "key<TAB>: value" lines of /proc/cpuinfo and "Key: value kB" of /proc/meminfo.
bool splitKeyValue(std::string_view line, std::string_view* key, std::string_view* value) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  *key = TrimSpace(line.substr(0, colon));
  *value = TrimSpace(line.substr(colon + 1));
  return true;
}

// Mount points in mountinfo escape blanks, tabs, newlines and backslashes as \ooo.
std::string unescapeOctal(std::string_view s) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::optional<uint64_t> parseMemTotal(std::string_view meminfo) {
  for (const std::string& line : Split(meminfo, "\n")) {
    std::string_view key, value;
    if (!splitKeyValue(line, &key, &value) || key != "MemTotal") continue;
    std::vector<std::string> words = Fields(value);
    if (words.empty()) return std::nullopt;
    Result<int64_t> n = ParseInt(words[0]);
    if (!n.ok() || *n < 0) return std::nullopt;
    uint64_t scale = 1;
    if (words.size() > 1 && EqualFold(words[1], "kB")) scale = 1024;
    return static_cast<uint64_t>(*n) * scale;
  }
  return std::nullopt;
}

CpuInfo parseCpuInfo(std::string_view cpuinfo) {
  CpuInfo info;
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical_id, core_id;
  bool has_core_lines = false;
  auto flush = [&] {
    if (has_core_lines) cores.emplace(physical_id, core_id);
    physical_id.clear();
    core_id.clear();
    has_core_lines = false;
  };
  for (const std::string& line : Split(cpuinfo, "\n")) {
    std::string_view key, value;
    if (TrimSpace(line).empty()) {
      flush();
      continue;
    }
    if (!splitKeyValue(line, &key, &value)) continue;
    if (key == "model name" && info.model_name.empty()) {
      info.model_name = std::string(value);
    } else if (key == "vendor_id" && info.vendor_id.empty()) {
      info.vendor_id = std::string(value);
    } else if (key == "physical id") {
      physical_id = std::string(value);
      has_core_lines = true;
    } else if (key == "core id") {
      core_id = std::string(value);
      has_core_lines = true;
    } else if (key == "flags") {
      for (const std::string& flag : Fields(value)) {
        if (flag == "hypervisor") info.hypervisor = true;
      }
    }
  }
  flush();
  info.physical_cores = static_cast<int>(cores.size());
  return info;
}

std::vector<MountInfoEntry> parseMountInfo(std::string_view mountinfo) {
  // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
  std::vector<MountInfoEntry> entries;
  for (const std::string& line : Split(mountinfo, "\n")) {
    std::vector<std::string> f = Fields(line);
    size_t dash = 0;
    for (size_t i = 6; i < f.size(); ++i) {
      if (f[i] == "-") {
        dash = i;
        break;
      }
    }
    if (dash == 0 || dash + 2 >= f.size()) continue;
    std::vector<std::string> dev = Split(f[2], ":");
    if (dev.size() != 2) continue;
    Result<int64_t> major = ParseInt(dev[0]);
    Result<int64_t> minor = ParseInt(dev[1]);
    if (!major.ok() || !minor.ok() || *major < 0 || *minor < 0) continue;
    MountInfoEntry e;
    e.major = static_cast<unsigned>(*major);
    e.minor = static_cast<unsigned>(*minor);
    e.mount_point = unescapeOctal(f[4]);
    e.fs_type = f[dash + 1];
    e.source = unescapeOctal(f[dash + 2]);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string chassisTypeName(int code) {
  switch (code) {
    case 3: case 4: case 5: case 6: case 7: case 13: case 15: case 16: case 24: case 35: case 36:
      return "Desktop";
    case 8: case 9: case 10: case 14: case 31: case 32:
      return "Laptop";
    case 11: case 30:
      return "Tablet";
    case 17: case 23: case 25: case 28: case 29:
      return "Server";
    case 1:
      return "Other";
    default:
      return "Unknown";
  }
}

}  // namespace kestrin::hwscout
