// Message formatting with the agent's conventions:
//   %s text, %d decimal integer, %v plain value (an Error: its message),
//   %q double-quoted text with Go strconv.Quote escapes, %w an Error's message
//   that also becomes the cause of the Error built by Errorf. %% is a percent.
// Width and flags are supported for %d/%s/%v/%x/%f/%g/%c in the usual printf
// form ("%5d", "%-10s", "%02d", "%.2f", "%x").
// A verb with a missing argument prints "%!v(MISSING)"; extra arguments are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"

namespace kestrin {

// Go strconv.Quote: double quotes, \a \b \f \n \r \t \v \\ \", other control
// characters, U+007F and invalid UTF-8 bytes as \xNN, other non-printable runes as
// \uNNNN / \UNNNNNNNN; printable UTF-8 is kept as it is.
std::string Quote(std::string_view s);

namespace format_internal {

struct Arg {
  enum class Type { kSigned, kUnsigned, kDouble, kString, kBool, kError, kChar };
  Type type;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view s;
  bool b = false;
  const Error* err = nullptr;
};

template <typename T>
Arg MakeArg(const T& v) {
  using D = std::decay_t<T>;
  Arg a{};
  if constexpr (std::is_same_v<D, bool>) {
    a.type = Arg::Type::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.type = Arg::Type::kChar;
    a.i = static_cast<unsigned char>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.type = Arg::Type::kSigned;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D>) {
    a.type = Arg::Type::kUnsigned;
    a.u = static_cast<uint64_t>(v);
  } else if constexpr (std::is_enum_v<D>) {
    a.type = Arg::Type::kSigned;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.type = Arg::Type::kDouble;
    a.d = static_cast<double>(v);
  } else if constexpr (std::is_same_v<D, Error>) {
    a.type = Arg::Type::kError;
    a.err = &v;
  } else if constexpr (std::is_pointer_v<D> && !std::is_array_v<T>) {
    a.type = Arg::Type::kString;
    a.s = v != nullptr ? std::string_view(v) : std::string_view("<nil>");
  } else {
    a.type = Arg::Type::kString;
    a.s = std::string_view(v);
  }
  return a;
}

// Formats; when `cause` is not null, the first %w argument is stored there.
std::string FormatArgs(std::string_view fmt, const std::vector<Arg>& args, const Error** cause);

}  // namespace format_internal

template <typename... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  std::vector<format_internal::Arg> v{format_internal::MakeArg(args)...};
  return format_internal::FormatArgs(fmt, v, nullptr);
}

// Builds an Error; a %w argument becomes its cause (and its kind, unless `kind` is given).
template <typename... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  std::vector<format_internal::Arg> v{format_internal::MakeArg(args)...};
  const Error* cause = nullptr;
  std::string msg = format_internal::FormatArgs(fmt, v, &cause);
  if (cause != nullptr) return Error(std::move(msg), ErrorKind::kUnknown, *cause);
  return Error(std::move(msg));
}

template <typename... Args>
Error ErrorfKind(ErrorKind kind, std::string_view fmt, const Args&... args) {
  std::vector<format_internal::Arg> v{format_internal::MakeArg(args)...};
  const Error* cause = nullptr;
  std::string msg = format_internal::FormatArgs(fmt, v, &cause);
  if (cause != nullptr) return Error(std::move(msg), kind, *cause);
  return Error(std::move(msg), kind);
}

// An Error from errno, with the system's text (strerror), e.g. "no such file or directory"
// in lower case like the messages of the agent's peers; kind follows errno (ENOENT -> kNotFound ...).
Error ErrnoError(int err);
// "op path: <errno text>" with the errno kind, the usual shape of a failed system call.
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace kestrin
