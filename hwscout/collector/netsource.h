// Pieces shared by the system sources for turning an interface listing into entries.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hwscout/collector/source.h"

namespace kestrin::hwscout {

// Lower-case hexadecimal byte pairs joined by ":"; empty for no bytes.
std::string formatMAC(const unsigned char* bytes, size_t len);

// "address/prefix" for an IPv4 or IPv6 socket address; `mask` holds the netmask's
// address bytes, possibly fewer than the address has (missing bytes count as zero).
// nullopt for other families.
std::optional<std::string> addressWithPrefix(const struct sockaddr* addr, const unsigned char* mask,
                                             size_t mask_len);

// Collects entries by interface name, in the order the names first appear.
class InterfaceListBuilder {
 public:
  InterfaceEntry& Entry(const std::string& name);
  std::vector<InterfaceEntry> Take() { return std::move(entries_); }

 private:
  std::vector<InterfaceEntry> entries_;
  std::map<std::string, size_t> index_;
};

}  // namespace kestrin::hwscout
