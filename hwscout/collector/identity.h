// Stable identifiers for the inventory objects.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "hwscout/collector/source.h"

namespace kestrin::hwscout {

// The first 16 characters of the upper-case hexadecimal SHA-256 of the text.
std::string syntheticID(std::string_view text);

// True when the MAC, ignoring "-", "." and ":", is one or more "0" characters.
bool isAllZeroMAC(std::string_view mac);

// The address that identifies an interface: the burned-in one when the system
// knows it (it survives private addresses), else the current MAC.
std::string identifyingMAC(const InterfaceEntry& entry, const std::map<std::string, std::string>& burned_in);

// Derived from the identifying address of "en0" when it has a real one, else from
// the host name.
std::string hostID(SystemSource& source);

}  // namespace kestrin::hwscout
