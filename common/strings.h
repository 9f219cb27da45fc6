// Small text helpers with the semantics of the agent's configuration and tool parsers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kestrin {

// White space is Go's unicode.IsSpace: ' ', \t, \n, \v, \f, \r, and in UTF-8 U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
// The cutset functions treat `cutset` as a set of UTF-8 characters.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view Trim(std::string_view s, std::string_view cutset);
// Splits around runs of white space; no empty fields.
std::vector<std::string> Fields(std::string_view s);
// Splits at every separator (Go strings.Split): "a,,b" -> {"a","","b"}; "" -> {""};
// an empty separator splits into UTF-8 characters.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view sub);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::string ToLower(std::string_view s);                 // ASCII
std::string ToUpper(std::string_view s);                 // ASCII
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Go strconv.ParseInt(s, base, 64): optional sign; base 0 takes 0x/0o/0b prefixes,
// a leading 0 for octal and '_' separators. No surrounding white space.
// Errors: kInvalidArgument with "strconv.ParseInt: parsing %q: invalid syntax"
// or "... value out of range".
Result<int64_t> ParseInt(std::string_view s, int base = 10);
// Go strconv.Atoi: base 10, "strconv.Atoi: parsing %q: invalid syntax".
Result<int64_t> Atoi(std::string_view s);
// Go strconv.ParseFloat(s, 64): decimal and hex floats ("0x1.8p3"), "inf"/"infinity" with
// an optional sign, "nan", '_' only between digits. Overflow is "... value out of range";
// underflow gives zero. Errors: "strconv.ParseFloat: parsing %q: invalid syntax".
Result<double> ParseFloat(std::string_view s);

}  // namespace kestrin
