// Stable identifiers for the inventory objects.
#pragma once

#include <string>
#include <string_view>

#include "hwscout/collector/source.h"

namespace kestrin::hwscout {

// The first 16 characters of the upper-case hexadecimal SHA-256 of the text.
std::string syntheticID(std::string_view text);

// True when the MAC, ignoring "-", "." and ":", is one or more "0" characters.
bool isAllZeroMAC(std::string_view mac);

// Derived from the MAC of "en0" when it has a real one, else from the host name.
std::string hostID(SystemSource& source);

}  // namespace kestrin::hwscout
