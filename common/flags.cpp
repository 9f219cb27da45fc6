#include "common/flags.h"

#include <cstdint>
#include <limits>

#include "common/format.h"
#include "common/strings.h"

namespace kestrin {

namespace {

// Option values report only these two reasons; the message around them names the
// option and the value.
Error ParseProblem() { return Error("parse error", ErrorKind::kInvalidArgument); }
Error RangeProblem() { return Error("value out of range", ErrorKind::kInvalidArgument); }

Result<bool> ParseBoolValue(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return ParseProblem();
}

Result<int64_t> ParseIntValue(const std::string& s) {
  auto v = ParseInt(s, 0);
  if (v.ok()) return *v;
  if (HasSuffix(v.error().message(), "value out of range")) return RangeProblem();
  return ParseProblem();
}

// Go's time.Duration quoting: non-ASCII and control bytes as \xNN.
std::string DurationQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Digits at the start of s; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    if (x > (uint64_t{1} << 63) / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > (uint64_t{1} << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Fraction digits; the digits beyond what fits are ignored.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    if (overflow) continue;
    if (x > (std::numeric_limits<int64_t>::max()) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > (uint64_t{1} << 63)) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;  // micro sign and Greek mu
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

// The fraction of v / 10^prec without trailing zeros (nothing when it is zero), written
// in front of `tail`; returns v / 10^prec.
uint64_t PrependFraction(std::string& tail, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) frac.insert(frac.begin(), '.');
  tail.insert(0, frac);
  return v;
}

// The name shown for the value in the usage text: a `quoted` word of the usage,
// which loses its back quotes, or the flag's type.
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage, const std::string& type_name) {
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  return {type_name, usage};
}

}  // namespace

FlagSet::FlagSet(std::string program, std::ostream* output) : program_(std::move(program)), out_(output) {}

void FlagSet::Add(Flag f) {
  if (flags_.count(f.name) != 0) {
    // Defining an option twice is a programming error; the later definition wins.
    *out_ << program_ << " flag redefined: " << f.name << "\n";
  }
  std::string name = f.name;
  flags_[name] = std::move(f);
}

void FlagSet::Bool(bool* target, const std::string& name, bool def, const std::string& usage) {
  *target = def;
  Flag f{name, usage, def ? "true" : "false", "", true, false, "false", nullptr};
  f.set = [target](const std::string& v) -> Status {
    auto b = ParseBoolValue(v);
    if (!b.ok()) return b.error();
    *target = *b;
    return OkStatus();
  };
  Add(std::move(f));
}

void FlagSet::String(std::string* target, const std::string& name, const std::string& def,
                     const std::string& usage) {
  *target = def;
  Flag f{name, usage, def, "string", false, true, "", nullptr};
  f.set = [target](const std::string& v) -> Status {
    *target = v;
    return OkStatus();
  };
  Add(std::move(f));
}

void FlagSet::Int(int64_t* target, const std::string& name, int64_t def, const std::string& usage) {
  *target = def;
  Flag f{name, usage, std::to_string(def), "int", false, false, "0", nullptr};
  f.set = [target](const std::string& v) -> Status {
    auto n = ParseIntValue(v);
    if (!n.ok()) return n.error();
    *target = *n;
    return OkStatus();
  };
  Add(std::move(f));
}

void FlagSet::Int(int* target, const std::string& name, int def, const std::string& usage) {
  *target = def;
  Flag f{name, usage, std::to_string(def), "int", false, false, "0", nullptr};
  f.set = [target](const std::string& v) -> Status {
    auto n = ParseIntValue(v);
    if (!n.ok()) return n.error();
    if (*n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) return RangeProblem();
    *target = static_cast<int>(*n);
    return OkStatus();
  };
  Add(std::move(f));
}

void FlagSet::Duration(std::chrono::nanoseconds* target, const std::string& name, std::chrono::nanoseconds def,
                       const std::string& usage) {
  *target = def;
  Flag f{name, usage, FormatDuration(def), "duration", false, false, "0s", nullptr};
  f.set = [target](const std::string& v) -> Status {
    auto d = ParseDuration(v);
    if (!d.ok()) return ParseProblem();
    *target = *d;
    return OkStatus();
  };
  Add(std::move(f));
}

bool FlagSet::IsSet(const std::string& name) const { return set_.count(name) != 0; }

void FlagSet::Fail(const std::string& message) {
  error_ = message;
  *out_ << message << "\n";
  PrintUsage();
}

void FlagSet::PrintUsage() const {
  if (usage_) {
    usage_();
    return;
  }
  if (program_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << program_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    auto [type, usage] = UnquoteUsage(f.usage, f.is_bool ? "" : (f.type_name.empty() ? "value" : f.type_name));
    if (!type.empty()) line += " " + type;
    // A one-letter switch fits on the line of its name.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += ReplaceAll(usage, "\n", "\n    \t");
    if (f.def_text != f.zero_text) {
      line += f.quote_default ? " (default " + Quote(f.def_text) + ")" : " (default " + f.def_text + ")";
    }
    *out_ << line << "\n";
  }
}

FlagSet::ParseOutcome FlagSet::Parse(const std::vector<std::string>& args) {
  error_.clear();
  rest_.clear();
  size_t i = 0;
  auto finish = [&](ParseOutcome outcome) {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
    return outcome;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // a lone "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      Fail("bad flag syntax: " + s);
      return finish(ParseOutcome::kError);
    }
    ++i;
    bool has_value = false;
    std::string value;
    size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        PrintUsage();
        return finish(ParseOutcome::kHelp);
      }
      Fail("flag provided but not defined: -" + name);
      return finish(ParseOutcome::kError);
    }
    Flag& f = it->second;
    if (f.is_bool) {
      if (Status st = f.set(has_value ? value : "true"); !st.ok()) {
        Fail(Sprintf("invalid boolean value %q for -%s: %s", value, name, st.error().message()));
        return finish(ParseOutcome::kError);
      }
    } else {
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) {
        Fail("flag needs an argument: -" + name);
        return finish(ParseOutcome::kError);
      }
      if (Status st = f.set(value); !st.ok()) {
        Fail(Sprintf("invalid value %q for flag -%s: %s", value, name, st.error().message()));
        return finish(ParseOutcome::kError);
      }
    }
    set_[name] = true;
  }
  return finish(ParseOutcome::kOk);
}

Result<std::chrono::nanoseconds> FlagSet::ParseDuration(const std::string& text) {
  auto invalid = [&] {
    return Error("time: invalid duration " + DurationQuote(text), ErrorKind::kInvalidArgument);
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  const uint64_t limit = uint64_t{1} << 63;
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t frac_before = s.size();
      LeadingFraction(s, f, scale);
      post = frac_before != s.size();
    }
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) {
      return Error("time: missing unit in duration " + DurationQuote(text), ErrorKind::kInvalidArgument);
    }
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Error("time: unknown unit " + DurationQuote(unit_text) + " in duration " + DurationQuote(text),
                   ErrorKind::kInvalidArgument);
    }
    if (v > limit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > limit) return invalid();
    }
    d += v;
    if (d > limit) return invalid();
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > limit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::string FlagSet::FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000) {
    // Below one second the unit shrinks: "1.5ms", "2µs", "7ns".
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xc2\xb5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    out = unit;
    u = PrependFraction(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

}  // namespace kestrin
