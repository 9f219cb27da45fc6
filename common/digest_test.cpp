#include "common/digest.h"

#include <gtest/gtest.h>

namespace kestrin {
namespace {

TEST(DigestTest, KnownVectors) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Md5Hex(std::string("a\0b", 3)), Md5Hex(std::string("a\0b", 3)));
  EXPECT_NE(Md5Hex(std::string("a\0b", 3)), Md5Hex("a"));
  EXPECT_EQ(Md5Bytes("abc"), std::string("\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72", 16));
  // Over the raw digest, not over its hex text.
  EXPECT_EQ(DoubleMd5Hex(""), "59adb24ef3cdbe0297f05b395827453f");
  EXPECT_EQ(DoubleMd5Hex("secret"), "9e769017c85f064977fe6a658f207fa6");
  EXPECT_NE(DoubleMd5Hex("secret"), Md5Hex(Md5Hex("secret")));
}

TEST(Base64Test, RoundTripsEveryPaddingLength) {
  struct Case {
    std::string plain, encoded;
  };
  const Case cases[] = {
      {"", ""},       {"f", "Zg=="},      {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto d = Base64Decode(c.encoded);
    ASSERT_TRUE(d.ok()) << c.encoded;
    EXPECT_EQ(*d, c.plain);
  }
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  EXPECT_EQ(Base64Decode(Base64Encode(big)).value_or(""), big);
  // Wrapped text decodes as well.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n").value_or(""), "foobar");
}

TEST(Base64Test, RejectsMalformedInput) {
  for (const char* bad : {"Zm9", "Zm9v!", "Z===", "Zg=a", "=Zm9", "Zm 9v", "Zm9v====", "Zg==Zg=="}) {
    auto d = Base64Decode(bad);
    EXPECT_FALSE(d.ok()) << bad;
    if (!d.ok()) {
      EXPECT_EQ(d.error().kind(), ErrorKind::kInvalidArgument);
    }
  }
}

}  // namespace
}  // namespace kestrin
