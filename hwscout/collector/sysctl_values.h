// Reading sysctl entries as text or as numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hwscout/collector/source.h"

namespace kestrin::hwscout {

// The entry's value with surrounding white space removed; empty when absent.
std::string sysctlText(SystemSource& source, const std::string& name);

// The entry read as an unsigned little-endian integer of up to 8 bytes (shorter
// values zero-extended); nullopt when absent or longer than 8 bytes.
std::optional<uint64_t> sysctlNumber(SystemSource& source, const std::string& name);

}  // namespace kestrin::hwscout
