// Interface addresses in the "address/prefix" form and the fields derived from them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::hwscout {

struct ParsedAddress {
  bool is_ipv4 = false;  // also true for an IPv4 address in the IPv6-mapped form
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four bytes
  int prefix = 0;  // for IPv4 (mapped form included) counted over its 32 bits
};

// nullopt when the text is not an address, a "/", and a prefix length in range.
std::optional<ParsedAddress> parseAddressPrefix(std::string_view text);

// The shortest standard text of an IPv6 address: lower-case hexadecimal groups
// without leading zeros, the first longest run of two or more zero groups as "::".
std::string formatIPv6(const std::array<uint8_t, 16>& bytes);

// Sets "ipv4", "subnet_mask" and "subnet", or "ipv6" and "ipv6_subnet", from one
// address; texts that do not parse leave the fields alone.
void applyAddressFields(std::string_view text, std::map<std::string, std::string>& fields);

}  // namespace kestrin::hwscout
