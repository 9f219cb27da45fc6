#include "hwscout/collector/netsource.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <bit>
#include <cstdio>
#include <cstring>

namespace kestrin::hwscout {

std::string formatMAC(const unsigned char* bytes, size_t len) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    if (i > 0) out += ':';
    out += buf;
  }
  return out;
}

std::optional<std::string> addressWithPrefix(const struct sockaddr* addr, const unsigned char* mask,
                                             size_t mask_len) {
  unsigned char bytes[16];
  size_t size = 0;
  if (addr->sa_family == AF_INET) {
    std::memcpy(bytes, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
    size = 4;
  } else if (addr->sa_family == AF_INET6) {
    std::memcpy(bytes, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, 16);
    size = 16;
    // Some kernels keep the scope of a link-local address in its second group;
    // link-local addresses have zeros there, so the text shows the real address.
    if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) bytes[2] = bytes[3] = 0;
  } else {
    return std::nullopt;
  }
  int prefix = 0;
  for (size_t i = 0; i < size && mask != nullptr && i < mask_len; ++i) {
    int ones = std::countl_one(static_cast<unsigned char>(mask[i]));
    prefix += ones;
    if (ones < 8) break;
  }
  char text[INET6_ADDRSTRLEN];
  if (::inet_ntop(addr->sa_family, bytes, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text) + "/" + std::to_string(prefix);
}

InterfaceEntry& InterfaceListBuilder::Entry(const std::string& name) {
  auto [it, inserted] = index_.try_emplace(name, entries_.size());
  if (inserted) entries_.push_back(InterfaceEntry{name, "", false, {}});
  return entries_[it->second];
}

}  // namespace kestrin::hwscout
