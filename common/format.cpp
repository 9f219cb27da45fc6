#include "common/format.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/c_locale.h"
#include "common/utf8.h"

namespace kestrin {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool InRanges(char32_t r, const std::pair<char32_t, char32_t>* ranges, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (r >= ranges[i].first && r <= ranges[i].second) return true;
  }
  return false;
}

// Runes that Quote escapes although they are valid: controls, format characters,
// separators other than the ASCII space, private use, noncharacters and the
// unassigned planes. Letters, marks, digits, punctuation and symbols stay as they are.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) return false;
  if (r < 0x7f) return true;
  static constexpr std::pair<char32_t, char32_t> kNonPrintable[] = {
      {0x00a0, 0x00a0}, {0x00ad, 0x00ad}, {0x0378, 0x0379}, {0x0380, 0x0383},
      {0x038b, 0x038b}, {0x038d, 0x038d}, {0x03a2, 0x03a2}, {0x0600, 0x0605},
      {0x061c, 0x061c}, {0x06dd, 0x06dd}, {0x070f, 0x070f}, {0x1680, 0x1680},
      {0x180e, 0x180e}, {0x2000, 0x200f}, {0x2028, 0x202f}, {0x205f, 0x2064},
      {0x2066, 0x206f}, {0x3000, 0x3000}, {0xd800, 0xf8ff}, {0xfdd0, 0xfdef},
      {0xfeff, 0xfeff}, {0xfff0, 0xfffb}, {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
      {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0x2fa20, 0x2ffff}, {0x323b0, 0xe00ff},
      {0xe01f0, 0x10ffff},
  };
  if ((r & 0xfffe) == 0xfffe) return false;  // U+xFFFE and U+xFFFF of every plane
  return !InRanges(r, kNonPrintable, sizeof kNonPrintable / sizeof kNonPrintable[0]);
}

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xf];
}

void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrintable(r)) {
    utf8::Append(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7f) {
    AppendHexByte(out, static_cast<unsigned char>(r));
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xf];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xf];
  }
}

std::string QuoteWith(std::string_view s, char quote) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = utf8::Decode(s.substr(i));
    if (r == utf8::kRuneError && width == 1) {
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
    } else {
      AppendEscapedRune(out, r, quote);
    }
    i += width;
  }
  out += quote;
  return out;
}

// Go %q of an integer: the rune in single quotes.
std::string QuoteRune(int64_t v) {
  char32_t r = (v < 0 || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) ? utf8::kRuneError
                                                                          : static_cast<char32_t>(v);
  std::string out = "'";
  AppendEscapedRune(out, r, '\'');
  out += '\'';
  return out;
}

struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    i += utf8::Decode(s.substr(i)).second;
    ++n;
  }
  return n;
}

// Pads `body` to the width with spaces (or zeros after any sign when allowed).
void Pad(std::string& out, std::string_view body, const Spec& spec, bool zero_ok) {
  size_t len = RuneCount(body);
  if (spec.width < 0 || len >= static_cast<size_t>(spec.width)) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(spec.width) - len;
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && zero_ok) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

void FormatInteger(std::string& out, bool negative, uint64_t magnitude, const Spec& spec) {
  unsigned base = 10;
  const char* digits = kLowerHex;
  switch (spec.verb) {
    case 'x': base = 16; break;
    case 'X': base = 16; digits = kUpperHex; break;
    case 'o': case 'O': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  std::string num;
  do {
    num.insert(num.begin(), digits[magnitude % base]);
    magnitude /= base;
  } while (magnitude != 0);
  if (spec.precision >= 0) {
    if (spec.precision == 0 && num == "0") num.clear();
    if (num.size() < static_cast<size_t>(spec.precision)) {
      num.insert(0, static_cast<size_t>(spec.precision) - num.size(), '0');
    }
  }
  std::string prefix;
  if (spec.verb == 'O') prefix = "0o";
  if (spec.sharp) {
    if (base == 16) prefix = spec.verb == 'X' ? "0X" : "0x";
    if (base == 8 && spec.verb == 'o' && (num.empty() || num[0] != '0')) prefix = "0";
    if (base == 2) prefix = "0b";
  }
  std::string body;
  if (negative) {
    body = "-";
  } else if (spec.plus) {
    body = "+";
  } else if (spec.space) {
    body = " ";
  }
  // Zero padding goes between the sign/prefix and the digits.
  if (spec.zero && !spec.minus && spec.precision < 0 && spec.width > 0) {
    size_t used = body.size() + prefix.size() + num.size();
    if (used < static_cast<size_t>(spec.width)) num.insert(0, static_cast<size_t>(spec.width) - used, '0');
  }
  body += prefix + num;
  Pad(out, body, spec, false);
}

// Shortest decimal digits and exponent of a finite, non-zero |v|: v = 0.d1d2... * 10^dp.
// The shortest precision is the first one whose text reads back as the same double.
void ShortestDigits(double v, std::string& digits, int& dp) {
  ScopedCLocale c_locale;
  char buf[64];
  double a = std::fabs(v);
  for (int prec = 0; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec, a);
    if (std::strtod(buf, nullptr) == a) break;
  }
  std::string_view s(buf);
  size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  int exp10 = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp10);
  dp = exp10 + 1;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Go's %g / %v for float64 with the shortest precision that round-trips.
std::string FormatShortest(double v, char verb) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int dp = 0;
  ShortestDigits(v, digits, dp);
  std::string out = std::signbit(v) ? "-" : "";
  // Like Go: exponent form below 1e-4 and from 1e+06 on (precision 6 decides for shortest).
  int exp = dp - 1;
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += verb == 'G' ? 'E' : 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(dp) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp));
    out += '.';
    out += digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

void FormatDouble(std::string& out, double v, const Spec& spec) {
  std::string body;
  if (std::isnan(v)) {
    body = "NaN";
  } else if (std::isinf(v)) {
    body = v < 0 ? "-Inf" : (spec.space && !spec.plus ? " Inf" : "+Inf");
  } else if ((spec.verb == 'v' || spec.verb == 'g' || spec.verb == 'G') && spec.precision < 0) {
    body = FormatShortest(v, spec.verb);
  } else {
    char fmt[8] = {'%', '.', '*', spec.verb == 'v' ? 'g' : spec.verb, 0};
    if (spec.sharp) {
      fmt[1] = '#';
      fmt[2] = '.';
      fmt[3] = '*';
      fmt[4] = spec.verb == 'v' ? 'g' : spec.verb;
    }
    int prec = spec.precision < 0 ? 6 : spec.precision;
    ScopedCLocale c_locale;
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, fmt, prec, v);
    if (n < 0) n = 0;
    if (static_cast<size_t>(n) < sizeof buf) {
      body.assign(buf, static_cast<size_t>(n));
    } else {
      // Long results ("%.500f", "%f" of 1e300) get a buffer of their own size.
      body.resize(static_cast<size_t>(n) + 1);
      std::snprintf(body.data(), body.size(), fmt, prec, v);
      body.resize(static_cast<size_t>(n));
    }
  }
  if (!body.empty() && body[0] != '-' && !std::isnan(v)) {
    if (body[0] == '+') {
      // Infinity keeps its sign.
    } else if (spec.plus) {
      body.insert(body.begin(), '+');
    } else if (spec.space) {
      body.insert(body.begin(), ' ');
    }
  }
  bool finite = std::isfinite(v);
  Pad(out, body, spec, finite);
}

// The first `precision` runes of s (all of it when precision is negative).
std::string_view TruncateRunes(std::string_view s, int precision) {
  if (precision < 0) return s;
  size_t i = 0;
  for (int n = 0; n < precision && i < s.size(); ++n) i += utf8::Decode(s.substr(i)).second;
  return s.substr(0, i);
}

void FormatString(std::string& out, std::string_view s, const Spec& spec) {
  switch (spec.verb) {
    case 'q': {
      Spec no_precision = spec;
      no_precision.precision = -1;
      Pad(out, Quote(TruncateRunes(s, spec.precision)), no_precision, false);
      return;
    }
    case 'x':
    case 'X': {
      const char* digits = spec.verb == 'x' ? kLowerHex : kUpperHex;
      std::string hex;
      for (unsigned char c : s) {
        hex += digits[c >> 4];
        hex += digits[c & 0xf];
      }
      Pad(out, hex, spec, true);
      return;
    }
    default:
      Pad(out, TruncateRunes(s, spec.precision), spec, true);
      return;
  }
}

const char* TypeName(const format_internal::Arg& a) {
  using T = format_internal::Arg::Type;
  switch (a.type) {
    case T::kSigned: return "int";
    case T::kUnsigned: return "uint";
    case T::kDouble: return "float64";
    case T::kString: return "string";
    case T::kBool: return "bool";
    case T::kError: return "error";
    case T::kChar: return "uint8";
  }
  return "?";
}

// Go's "%!d(string=abc)" for a verb that does not fit the argument.
void BadVerb(std::string& out, std::string_view verb, const format_internal::Arg& a) {
  using T = format_internal::Arg::Type;
  out += "%!";
  out += verb;
  out += '(';
  out += TypeName(a);
  out += '=';
  Spec plain;
  plain.verb = 'v';
  switch (a.type) {
    case T::kSigned: FormatInteger(out, a.i < 0, a.i < 0 ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i), plain); break;
    case T::kUnsigned: FormatInteger(out, false, a.u, plain); break;
    case T::kChar: FormatInteger(out, false, static_cast<uint64_t>(a.i), plain); break;
    case T::kDouble: FormatDouble(out, a.d, plain); break;
    case T::kString: out += a.s; break;
    case T::kBool: out += a.b ? "true" : "false"; break;
    case T::kError: out += a.err->message(); break;
  }
  out += ')';
}

void FormatOne(std::string& out, const Spec& spec, const format_internal::Arg& a) {
  using T = format_internal::Arg::Type;
  char verb = spec.verb;
  switch (a.type) {
    case T::kSigned:
    case T::kUnsigned: {
      bool neg = a.type == T::kSigned && a.i < 0;
      uint64_t mag = a.type == T::kUnsigned ? a.u
                     : neg                  ? 0 - static_cast<uint64_t>(a.i)
                                            : static_cast<uint64_t>(a.i);
      switch (verb) {
        case 'v': case 'd': case 'x': case 'X': case 'o': case 'O': case 'b': {
          Spec s = spec;
          if (verb == 'v') s.verb = 'd';
          FormatInteger(out, neg, mag, s);
          return;
        }
        case 'c':
        case 'q': {
          // As a rune; values outside Unicode become U+FFFD.
          int64_t rune = a.type == T::kSigned ? a.i : (a.u > 0x10ffff ? -1 : static_cast<int64_t>(a.u));
          if (verb == 'q') {
            Pad(out, QuoteRune(rune), spec, false);
          } else {
            std::string text;
            utf8::Append(text, rune < 0 || rune > 0x10ffff ? utf8::kRuneError : static_cast<char32_t>(rune));
            Pad(out, text, spec, false);
          }
          return;
        }
        default:
          BadVerb(out, std::string_view(&spec.verb, 1), a);
          return;
      }
    }
    case T::kChar: {
      switch (verb) {
        case 'd': case 'x': case 'X': case 'o': case 'O': case 'b':
          FormatInteger(out, false, static_cast<uint64_t>(a.i), spec);
          return;
        case 'q':
          Pad(out, QuoteRune(a.i), spec, false);
          return;
        case 'c': case 'v': case 's': {
          std::string one(1, static_cast<char>(a.i));
          Pad(out, one, spec, false);
          return;
        }
        default:
          BadVerb(out, std::string_view(&spec.verb, 1), a);
          return;
      }
    }
    case T::kDouble:
      switch (verb) {
        case 'v': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
          FormatDouble(out, a.d, spec);
          return;
        default:
          BadVerb(out, std::string_view(&spec.verb, 1), a);
          return;
      }
    case T::kString:
      switch (verb) {
        case 'v': case 's': case 'q': case 'x': case 'X': {
          Spec s = spec;
          if (verb == 'v') s.verb = 's';
          FormatString(out, a.s, s);
          return;
        }
        default:
          BadVerb(out, std::string_view(&spec.verb, 1), a);
          return;
      }
    case T::kBool:
      switch (verb) {
        case 'v': case 't':
          Pad(out, a.b ? "true" : "false", spec, false);
          return;
        default:
          BadVerb(out, std::string_view(&spec.verb, 1), a);
          return;
      }
    case T::kError:
      switch (verb) {
        case 'v': case 's': case 'w': case 'q': case 'x': case 'X': {
          Spec s = spec;
          if (verb == 'v' || verb == 'w') s.verb = 's';
          FormatString(out, a.err->message(), s);
          return;
        }
        default:
          BadVerb(out, std::string_view(&spec.verb, 1), a);
          return;
      }
  }
}

// Reads a decimal number at fmt[i]; returns -1 when there is none.
int ParseNumber(std::string_view fmt, size_t& i) {
  if (i >= fmt.size() || fmt[i] < '0' || fmt[i] > '9') return -1;
  int n = 0;
  while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
    if (n < 1000000) n = n * 10 + (fmt[i] - '0');
    ++i;
  }
  return n;
}

// A '*' width or precision takes an integer argument.
bool StarArg(const std::vector<format_internal::Arg>& args, size_t& next, int& value) {
  using T = format_internal::Arg::Type;
  if (next >= args.size()) return false;
  const auto& a = args[next++];
  if (a.type == T::kSigned) {
    value = static_cast<int>(std::max<int64_t>(-1000000, std::min<int64_t>(1000000, a.i)));
    return true;
  }
  if (a.type == T::kUnsigned) {
    value = static_cast<int>(std::min<uint64_t>(1000000, a.u));
    return true;
  }
  return false;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"'); }

namespace format_internal {

std::string FormatArgs(std::string_view fmt, const std::vector<Arg>& args, const Error** cause) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out += fmt.substr(i);
      break;
    }
    out += fmt.substr(i, pct - i);
    i = pct + 1;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    for (; i < fmt.size(); ++i) {
      char c = fmt[i];
      if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == ' ') {
        spec.space = true;
      } else if (c == '0') {
        spec.zero = !spec.minus;
      } else if (c == '#') {
        spec.sharp = true;
      } else {
        break;
      }
    }
    bool bad_width = false;
    if (i < fmt.size() && fmt[i] == '*') {
      ++i;
      if (!StarArg(args, next, spec.width)) {
        bad_width = true;
      } else if (spec.width < 0) {
        spec.width = -spec.width;
        spec.minus = true;
        spec.zero = false;
      }
    } else {
      spec.width = ParseNumber(fmt, i);
    }
    bool bad_prec = false;
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        if (!StarArg(args, next, spec.precision)) bad_prec = true;
        if (spec.precision < 0) spec.precision = -1;
      } else {
        spec.precision = ParseNumber(fmt, i);
        if (spec.precision < 0) spec.precision = 0;
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // Verbs are ASCII here; a multi-byte rune after '%' is reported as a bad verb.
    size_t verb_len = utf8::Decode(fmt.substr(i)).second;
    std::string_view verb_text = fmt.substr(i, verb_len);
    spec.verb = fmt[i];
    i += verb_len;
    if (bad_width) out += "%!(BADWIDTH)";
    if (bad_prec) out += "%!(BADPREC)";
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb_text;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    if (verb_len > 1) {
      BadVerb(out, verb_text, a);
      continue;
    }
    if (spec.verb == 'w' && a.type == Arg::Type::kError && cause != nullptr && *cause == nullptr) {
      *cause = a.err;
    }
    FormatOne(out, spec, a);
  }
  return out;
}

}  // namespace format_internal

namespace {

ErrorKind KindOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ESRCH:
    case ENXIO:
      return ErrorKind::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::kPermissionDenied;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::kAlreadyExists;
    case ETIMEDOUT:
      return ErrorKind::kTimeout;
    case ECANCELED:
      return ErrorKind::kCanceled;
    case EINVAL:
    case ENAMETOOLONG:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case EBADF:
    case E2BIG:
    case ENOEXEC:
      return ErrorKind::kInvalidArgument;
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EADDRNOTAVAIL:
    case EADDRINUSE:
    case EAGAIN:
    case EPIPE:
    case ENOTCONN:
      return ErrorKind::kUnavailable;
    default:
      return ErrorKind::kIO;
  }
}

}  // namespace

Error ErrnoError(int err) {
  std::string text = std::system_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error(std::move(text), KindOfErrno(err));
}

Error PathError(std::string_view op, std::string_view path, int err) {
  Error cause = ErrnoError(err);
  std::string msg;
  msg.reserve(op.size() + path.size() + cause.message().size() + 3);
  msg.append(op).append(" ").append(path).append(": ").append(cause.message());
  return Error(std::move(msg), ErrorKind::kUnknown, cause);
}

}  // namespace kestrin
