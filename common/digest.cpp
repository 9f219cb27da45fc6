#include "common/digest.h"

#include <openssl/evp.h>

#include <string>

namespace kestrin {

namespace {

std::string RawDigest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return "";
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string HexDigest(const EVP_MD* md, std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string raw = RawDigest(md, data);
  std::string hex;
  hex.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0xf];
  }
  return hex;
}

bool IsBase64Char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string Md5Hex(std::string_view data) { return HexDigest(EVP_md5(), data); }

std::string Md5Bytes(std::string_view data) { return RawDigest(EVP_md5(), data); }

std::string DoubleMd5Hex(std::string_view data) { return Md5Hex(Md5Bytes(data)); }

std::string Sha256Hex(std::string_view data) { return HexDigest(EVP_sha256(), data); }

std::string Base64Encode(std::string_view data) {
  std::string out;
  // EVP_EncodeBlock writes 4 bytes per 3 input bytes plus a terminating NUL.
  out.resize(4 * ((data.size() + 2) / 3) + 1);
  size_t written = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // Encode in chunks so sizes stay within int.
  constexpr size_t kChunk = 3 * 1024 * 1024;
  for (size_t off = 0; off < data.size(); off += kChunk) {
    size_t n = std::min(kChunk, data.size() - off);
    int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()) + written, in + off, static_cast<int>(n));
    written += static_cast<size_t>(w);
  }
  out.resize(written);
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Line breaks are ignored, as in wrapped (MIME or PEM style) text; anything else
  // outside the alphabet is an error.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  auto bad = [](size_t offset) {
    return Error("illegal base64 data at input byte " + std::to_string(offset), ErrorKind::kInvalidArgument);
  };
  if (clean.size() % 4 != 0) return bad(clean.size() - clean.size() % 4);
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') pad = (clean.size() >= 2 && clean[clean.size() - 2] == '=') ? 2 : 1;
  for (size_t i = 0; i < clean.size() - pad; ++i) {
    if (!IsBase64Char(static_cast<unsigned char>(clean[i]))) return bad(i);
  }
  std::string out;
  out.resize(clean.size() / 4 * 3);
  size_t written = 0;
  constexpr size_t kChunk = 4 * 1024 * 1024;
  for (size_t off = 0; off < clean.size(); off += kChunk) {
    size_t n = std::min(kChunk, clean.size() - off);
    int w = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()) + written,
                            reinterpret_cast<const unsigned char*>(clean.data()) + off, static_cast<int>(n));
    if (w < 0) return bad(off);
    written += static_cast<size_t>(w);
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(written - pad);
  return out;
}

}  // namespace kestrin
