#include "common/strings.h"

#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/c_locale.h"
#include "common/format.h"
#include "common/utf8.h"

namespace kestrin {

namespace {

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Go's unicode.IsSpace.
bool IsSpaceRune(char32_t r) {
  if (r < 0x80) return IsAsciiSpace(static_cast<unsigned char>(r));
  return r == 0x85 || r == 0xa0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200a) || r == 0x2028 ||
         r == 0x2029 || r == 0x202f || r == 0x205f || r == 0x3000;
}

// Length of the white-space character at s[i]; 0 if none.
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return IsAsciiSpace(c) ? 1 : 0;
  auto [r, width] = utf8::Decode(s.substr(i));
  return (width > 1 && IsSpaceRune(r)) ? width : 0;
}

// Length of a white-space character that ends at s[end-1]; 0 if none.
size_t SpaceBefore(std::string_view s, size_t end) {
  if (IsAsciiSpace(static_cast<unsigned char>(s[end - 1]))) return 1;
  for (size_t width = 2; width <= 3 && width <= end; ++width) {
    if (SpaceAt(s, end - width) == width) return width;
  }
  return 0;
}

// Go's cutset functions work on runes; this is the set test for one rune.
bool InCutset(char32_t r, std::string_view cutset) {
  for (size_t i = 0; i < cutset.size();) {
    auto [c, width] = utf8::Decode(cutset.substr(i));
    if (c == r) return true;
    i += width;
  }
  return false;
}

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

Error NumError(std::string_view fn, std::string_view s, std::string_view what) {
  return Error(Sprintf("strconv.%s: parsing %q: %s", fn, s, what), ErrorKind::kInvalidArgument);
}

// Go's rule for '_' in numbers: only between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class UintStatus { kOk, kSyntax, kRange, kBase };

// Go strconv.ParseUint(s, base, 64) without the error text.
UintStatus ParseUintCore(std::string_view s, int base, uint64_t& out) {
  out = 0;
  if (s.empty()) return UintStatus::kSyntax;
  std::string_view s0 = s;
  bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return UintStatus::kBase;
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const uint64_t cutoff = max / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return UintStatus::kSyntax;
    }
    if (d >= base) return UintStatus::kSyntax;
    if (n >= cutoff) {
      out = max;
      return UintStatus::kRange;
    }
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    if (n1 < n) {
      out = max;
      return UintStatus::kRange;
    }
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return UintStatus::kSyntax;
  out = n;
  return UintStatus::kOk;
}

Result<int64_t> ParseIntNamed(std::string_view fn, std::string_view s, int base) {
  if (s.empty()) return NumError(fn, s, "invalid syntax");
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
  } else if (digits[0] == '-') {
    neg = true;
    digits.remove_prefix(1);
  }
  uint64_t un = 0;
  switch (ParseUintCore(digits, base, un)) {
    case UintStatus::kOk: break;
    case UintStatus::kSyntax: return NumError(fn, s, "invalid syntax");
    case UintStatus::kRange: return NumError(fn, s, "value out of range");
    case UintStatus::kBase: return NumError(fn, s, Sprintf("invalid base %d", base));
  }
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && un >= cutoff) return NumError(fn, s, "value out of range");
  if (neg && un > cutoff) return NumError(fn, s, "value out of range");
  return neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
}

size_t CommonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = std::min(s.size(), prefix.size());
  for (size_t i = 0; i < n; ++i) {
    if (Lower(s[i]) != prefix[i]) return i;
  }
  return n;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = SpaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    size_t n = SpaceBefore(s, end);
    if (n == 0 || end - n < start) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  if (IsAscii(cutset)) {
    size_t i = s.find_first_not_of(cutset);
    return i == std::string_view::npos ? std::string_view() : s.substr(i);
  }
  while (!s.empty()) {
    auto [r, width] = utf8::Decode(s);
    if (!InCutset(r, cutset)) break;
    s.remove_prefix(width);
  }
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  if (IsAscii(cutset)) {
    size_t i = s.find_last_not_of(cutset);
    return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
  }
  while (!s.empty()) {
    // Step back to the start of the last rune (at most 4 bytes).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    auto [r, width] = utf8::Decode(s.substr(start));
    if (start + width != s.size()) {
      start = s.size() - 1;  // not a whole rune: the last byte alone
      r = utf8::kRuneError;
    }
    if (!InCutset(r, cutset)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    while (i < s.size() && (n = SpaceAt(s, i)) != 0) i += n;
    if (i >= s.size()) break;
    size_t start = i;
    while (i < s.size() && SpaceAt(s, i) == 0) ++i;
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // One element per UTF-8 sequence (an invalid byte stands alone).
    for (size_t i = 0; i < s.size();) {
      size_t width = utf8::Decode(s.substr(i)).second;
      out.emplace_back(s.substr(i, width));
      i += width;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) break;
    out.emplace_back(s.substr(start, i - start));
    start = i + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // Go inserts `to` before every byte and at the end.
    for (char c : s) {
      out += to;
      out += c;
    }
    out += to;
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t i = s.find(from, start);
    if (i == std::string_view::npos) break;
    out += s.substr(start, i - start);
    out += to;
    start = i + from.size();
  }
  out += s.substr(start);
  return out;
}

Result<int64_t> ParseInt(std::string_view s, int base) { return ParseIntNamed("ParseInt", s, base); }

Result<int64_t> Atoi(std::string_view s) { return ParseIntNamed("Atoi", s, 10); }

Result<double> ParseFloat(std::string_view s) {
  auto syntax = [&] { return NumError("ParseFloat", s, "invalid syntax"); };
  if (s.empty()) return syntax();
  std::string_view rest = s;
  bool neg = false;
  if (rest[0] == '+' || rest[0] == '-') {
    neg = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // inf, infinity (with a sign) and nan (without), in any case.
  {
    size_t n = CommonPrefixLenIgnoreCase(rest, "infinity");
    if ((n == 3 && rest.size() == 3) || (n == 8 && rest.size() == 8)) {
      return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (rest.size() == s.size() && rest.size() == 3 && CommonPrefixLenIgnoreCase(rest, "nan") == 3) {
      return std::numeric_limits<double>::quiet_NaN();
    }
  }
  bool hex = rest.size() > 2 && rest[0] == '0' && Lower(rest[1]) == 'x';
  std::string_view body = hex ? rest.substr(2) : rest;
  // Check the Go literal syntax and collect the text without underscores.
  std::string clean;
  bool underscores = false, saw_digits = false, saw_dot = false, saw_exp = false;
  size_t i = 0;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) return syntax();
      saw_dot = true;
      clean += c;
      continue;
    }
    bool digit = (c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f');
    if (!digit) break;
    saw_digits = true;
    clean += c;
  }
  if (!saw_digits) return syntax();
  if (i < body.size()) {
    char e = Lower(body[i]);
    if ((hex && e != 'p') || (!hex && e != 'e')) return syntax();
    saw_exp = true;
    clean += hex ? 'p' : 'e';
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) clean += body[i++];
    bool exp_digits = false;
    for (; i < body.size(); ++i) {
      char c = body[i];
      if (c == '_') {
        underscores = true;
        continue;
      }
      if (c < '0' || c > '9') return syntax();
      exp_digits = true;
      clean += c;
    }
    if (!exp_digits) return syntax();
  }
  if (hex && !saw_exp) return syntax();  // a hexadecimal mantissa needs a 'p' exponent
  if (underscores && !UnderscoreOK(s)) return syntax();

  ScopedCLocale c_locale;
  if (hex) clean.insert(0, "0x");
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return syntax();
  // Overflow is an error (Go returns it with ±Inf); underflow quietly gives zero
  // or a subnormal number.
  if (errno == ERANGE && std::isinf(value)) return NumError("ParseFloat", s, "value out of range");
  return neg ? -value : value;
}

}  // namespace kestrin
