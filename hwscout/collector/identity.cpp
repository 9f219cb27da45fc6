#include "hwscout/collector/identity.h"

#include "common/digest.h"
#include "common/strings.h"
#include "hwscout/collector/sysctl_values.h"

namespace kestrin::hwscout {

std::string syntheticID(std::string_view text) {
  return ToUpper(Sha256Hex(text)).substr(0, 16);
}

bool isAllZeroMAC(std::string_view mac) {
  bool any_zero = false;
  for (char c : mac) {
    if (c == '-' || c == '.' || c == ':') continue;
    if (c != '0') return false;
    any_zero = true;
  }
  return any_zero;
}

std::string identifyingMAC(const InterfaceEntry& entry, const std::map<std::string, std::string>& burned_in) {
  auto it = burned_in.find(entry.Name);
  return it != burned_in.end() && !it->second.empty() ? it->second : entry.MAC;
}

std::string hostID(SystemSource& source) {
  Result<std::vector<InterfaceEntry>> interfaces = source.Interfaces();
  if (interfaces.ok()) {
    for (const InterfaceEntry& entry : *interfaces) {
      if (entry.Name != "en0") continue;
      std::string mac = identifyingMAC(entry, source.BurnedInAddresses());
      if (!mac.empty() && !isAllZeroMAC(mac)) return syntheticID("mac:" + mac);
      break;
    }
  }
  return syntheticID("host:" + sysctlText(source, "kern.hostname"));
}

}  // namespace kestrin::hwscout
