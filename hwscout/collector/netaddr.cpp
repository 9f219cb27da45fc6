#include "hwscout/collector/netaddr.h"

#include <arpa/inet.h>

#include <cstdio>


namespace kestrin::hwscout {

namespace {

bool isMappedIPv4(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

std::optional<int> parsePrefix(std::string_view text, int max) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::array<uint8_t, 16> prefixMask(int prefix, int bytes) {
  std::array<uint8_t, 16> mask{};
  for (int i = 0; i < bytes; ++i) {
    int bits = prefix - 8 * i;
    if (bits >= 8) {
      mask[i] = 0xff;
    } else if (bits > 0) {
      mask[i] = static_cast<uint8_t>(0xff << (8 - bits));
    }
  }
  return mask;
}

std::string dotted(const uint8_t* b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

}  // namespace

std::optional<ParsedAddress> parseAddressPrefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string addr(text.substr(0, slash));
  std::string_view prefix_text = text.substr(slash + 1);
  ParsedAddress parsed;
  if (in_addr v4{}; ::inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
    std::optional<int> prefix = parsePrefix(prefix_text, 32);
    if (!prefix) return std::nullopt;
    parsed.is_ipv4 = true;
    const auto* b = reinterpret_cast<const uint8_t*>(&v4);
    for (int i = 0; i < 4; ++i) parsed.bytes[i] = b[i];
    parsed.prefix = *prefix;
    return parsed;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, addr.c_str(), &v6) != 1) return std::nullopt;
  std::optional<int> prefix = parsePrefix(prefix_text, 128);
  if (!prefix) return std::nullopt;
  const auto* b = reinterpret_cast<const uint8_t*>(&v6);
  for (int i = 0; i < 16; ++i) parsed.bytes[i] = b[i];
  if (isMappedIPv4(parsed.bytes)) {
    // The mapped form's prefix counts the 96 fixed bits in front of the IPv4 part.
    parsed.is_ipv4 = true;
    std::array<uint8_t, 16> v4bytes{};
    for (int i = 0; i < 4; ++i) v4bytes[i] = parsed.bytes[12 + i];
    parsed.bytes = v4bytes;
    parsed.prefix = *prefix > 96 ? *prefix - 96 : 0;
    return parsed;
  }
  parsed.prefix = *prefix;
  return parsed;
}

std::string formatIPv6(const std::array<uint8_t, 16>& bytes) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

void applyAddressFields(std::string_view text, std::map<std::string, std::string>& fields) {
  std::optional<ParsedAddress> parsed = parseAddressPrefix(text);
  if (!parsed) return;
  if (parsed->is_ipv4) {
    std::array<uint8_t, 16> mask = prefixMask(parsed->prefix, 4);
    fields["ipv4"] = dotted(parsed->bytes.data());
    fields["subnet_mask"] = dotted(mask.data());
    // The subnet is always the first three octets, whatever the prefix length.
    uint8_t subnet[4] = {parsed->bytes[0], parsed->bytes[1], parsed->bytes[2], 0};
    fields["subnet"] = dotted(subnet);
    return;
  }
  std::string address = formatIPv6(parsed->bytes);
  std::string head = address.substr(0, address.find(':'));
  fields["ipv6"] = address;
  fields["ipv6_subnet"] = head + "::" + formatIPv6(prefixMask(parsed->prefix, 16));
}

}  // namespace kestrin::hwscout
