#include "hwscout/collector/netaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "hwscout/collector/netsource.h"

namespace kestrin::hwscout {
namespace {

std::array<uint8_t, 16> v6(const char* text) {
  std::array<uint8_t, 16> b{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, b.data()), 1) << text;
  return b;
}

TEST(HwscoutFormatIPv6, ShortestStandardForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},            // the longest run is compressed
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},      // the first of equal runs
      {"FE80:0:0:0:0:0:0:ABCD", "fe80::abcd"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:0:0:0:0:102:304", "::102:304"},               // no dotted tail
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(formatIPv6(v6(in)), want) << in;
}

TEST(HwscoutAddressWithPrefix, PrefixFromNetmaskBytes) {
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  ::inet_pton(AF_INET, "192.168.7.9", &a4.sin_addr);
  const unsigned char m4[] = {255, 255, 252, 0};
  EXPECT_EQ(addressWithPrefix(reinterpret_cast<sockaddr*>(&a4), m4, 4), "192.168.7.9/22");
  EXPECT_EQ(addressWithPrefix(reinterpret_cast<sockaddr*>(&a4), nullptr, 0), "192.168.7.9/0");

  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  // A scope kept in the second group of a link-local address is not part of it.
  ::inet_pton(AF_INET6, "fe80:4::1", &a6.sin6_addr);
  const unsigned char m6[] = {255, 255, 255, 255, 255, 255, 255, 255};  // cut short after /64
  EXPECT_EQ(addressWithPrefix(reinterpret_cast<sockaddr*>(&a6), m6, sizeof m6), "fe80::1/64");

  const unsigned char mac[] = {0x3c, 0x22, 0xfb, 0x0a, 0x00, 0xff};
  EXPECT_EQ(formatMAC(mac, 6), "3c:22:fb:0a:00:ff");
  EXPECT_EQ(formatMAC(mac, 0), "");
}

}  // namespace
}  // namespace kestrin::hwscout
