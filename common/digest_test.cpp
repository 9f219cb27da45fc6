#include "common/digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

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

TEST(DigestTest, StandardTestSuites) {
  struct Case {
    std::string input, md5, sha256;
  } cases[] = {
      // RFC 1321, appendix A.5, and FIPS 180-2, appendix B.
      {"a", "0cc175b9c0f1b6a831c399e269772661", "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", ""},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", ""},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f", ""},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a", ""},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Md5Hex(c.input), c.md5) << c.input.substr(0, 20);
    if (!c.sha256.empty()) {
      EXPECT_EQ(Sha256Hex(c.input), c.sha256) << c.input.substr(0, 20);
    }
  }
}

// Every length around the block and padding boundaries, against OpenSSL's digests.
TEST(DigestTest, AgreesWithOpenSslAtEveryLength) {
  auto reference = [](const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += std::string{kHex[out[i] >> 4], kHex[out[i] & 0xf]};
    return hex;
  };
  std::string data;
  for (int n = 0; n <= 300; ++n) {
    EXPECT_EQ(Md5Hex(data), reference(EVP_md5(), data)) << "length " << n;
    EXPECT_EQ(Sha256Hex(data), reference(EVP_sha256(), data)) << "length " << n;
    data.push_back(static_cast<char>(n * 37 + 11));
  }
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
