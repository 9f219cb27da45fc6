// Digests (our own MD5 and SHA-256) and Base64 (OpenSSL underneath).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace kestrin {

// 32 lower-case hexadecimal digits of the MD5 of `data`.
std::string Md5Hex(std::string_view data);
// The 16 raw bytes of the MD5 of `data`.
std::string Md5Bytes(std::string_view data);
// 32 lower-case hexadecimal digits of the MD5 of the 16 raw bytes of the MD5 of
// `data`: how a transfer password travels, so that the password itself never does.
std::string DoubleMd5Hex(std::string_view data);
// 64 lower-case hexadecimal digits of the SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);
// Standard alphabet, padded.
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace kestrin
