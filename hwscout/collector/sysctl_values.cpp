#include "hwscout/collector/sysctl_values.h"

#include "common/strings.h"

namespace kestrin::hwscout {

std::string sysctlText(SystemSource& source, const std::string& name) {
  std::optional<std::string> raw = source.Sysctl(name);
  if (!raw) return "";
  return std::string(TrimSpace(*raw));
}

std::optional<uint64_t> sysctlNumber(SystemSource& source, const std::string& name) {
  std::optional<std::string> raw = source.Sysctl(name);
  if (!raw || raw->size() > 8) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = 0; i < raw->size(); ++i) {
    value |= static_cast<uint64_t>(static_cast<unsigned char>((*raw)[i])) << (8 * i);
  }
  return value;
}

}  // namespace kestrin::hwscout
