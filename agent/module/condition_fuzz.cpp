// Condition entries of any text: parsing and matching must never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/module/condition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line is the entry, the rest the output it is tested against.
  size_t nl = text.find('\n');
  std::string_view entry = text.substr(0, nl);
  std::string_view output = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  namespace m = kestrin::agent::module;
  if (auto spec = m::parseConditionSpec(entry); spec.ok()) (void)spec->Match(output);
  if (auto spec = m::parseIntensiveConditionSpec(entry); spec.ok()) (void)spec->Match(output);
  (void)m::parseNumber(entry);
  return 0;
}
