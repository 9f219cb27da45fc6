#include "common/digest.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace kestrin {

namespace {

// MD5 and SHA-256 are computed here rather than through OpenSSL: its digests go through
// the provider machinery, whose first use costs a long-running agent megabytes of
// touched library pages and heap for what are a few hundred lines of arithmetic.

uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
uint32_t RotateRight(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

uint32_t LoadLittle(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint32_t LoadBig(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// MD5 (RFC 1321).
struct Md5State {
  static constexpr bool kBigEndian = false;
  std::array<uint32_t, 4> h{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

  void Block(const unsigned char* p) {
    static constexpr uint32_t kSine[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    static constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = LoadLittle(p + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      switch (i / 16) {
        case 0:
          f = (b & c) | (~b & d);
          g = i;
          break;
        case 1:
          f = (d & b) | (~d & c);
          g = (5 * i + 1) % 16;
          break;
        case 2:
          f = b ^ c ^ d;
          g = (3 * i + 5) % 16;
          break;
        default:
          f = c ^ (b | ~d);
          g = (7 * i) % 16;
          break;
      }
      f += a + kSine[i] + m[g];
      a = d;
      d = c;
      c = b;
      b += RotateLeft(f, kShift[i / 16][i % 4]);
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
  }
};

// SHA-256 (FIPS 180-4).
struct Sha256State {
  static constexpr bool kBigEndian = true;
  std::array<uint32_t, 8> h{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

  void Block(const unsigned char* p) {
    static constexpr uint32_t kRound[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = LoadBig(p + 4 * i);
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = hh + (RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25)) + ((e & f) ^ (~e & g)) +
                    kRound[i] + w[i];
      uint32_t t2 = (RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
};

// Both digests take 64-byte blocks and end the message the same way: a 1 bit, zeros,
// and the length in bits as 64 bits, in the algorithm's byte order.
template <typename State>
std::string RawDigest(std::string_view data) {
  State state;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t full = data.size() / 64 * 64;
  for (size_t off = 0; off < full; off += 64) state.Block(p + off);
  unsigned char tail[128] = {};
  size_t rest = data.size() - full;
  if (rest > 0) std::memcpy(tail, p + full, rest);
  tail[rest] = 0x80;
  size_t tail_size = rest < 56 ? 64 : 128;
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) {
    int shift = State::kBigEndian ? 56 - 8 * i : 8 * i;
    tail[tail_size - 8 + i] = static_cast<unsigned char>(bits >> shift);
  }
  for (size_t off = 0; off < tail_size; off += 64) state.Block(tail + off);
  std::string out;
  for (uint32_t word : state.h) {
    for (int i = 0; i < 4; ++i) {
      int shift = State::kBigEndian ? 24 - 8 * i : 8 * i;
      out += static_cast<char>((word >> shift) & 0xff);
    }
  }
  return out;
}

std::string Hex(const std::string& raw) {
  static constexpr char kHex[] = "0123456789abcdef";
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

std::string Md5Hex(std::string_view data) { return Hex(RawDigest<Md5State>(data)); }

std::string Md5Bytes(std::string_view data) { return RawDigest<Md5State>(data); }

std::string DoubleMd5Hex(std::string_view data) { return Md5Hex(Md5Bytes(data)); }

std::string Sha256Hex(std::string_view data) { return Hex(RawDigest<Sha256State>(data)); }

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
