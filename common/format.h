// Message formatting with the agent's conventions:
//   %s text, %d decimal integer, %v plain value (an Error: its message),
//   %q double-quoted text with Go strconv.Quote escapes, %w an Error's message
//   that also becomes the cause of the Error built by Errorf. %% is a percent.
// Width and flags are supported for %d/%s/%v/%x/%f/%g/%c in the usual printf
// form ("%5d", "%-10s", "%02d", "%.2f", "%x").
// A verb with a missing argument prints "%!v(MISSING)"; extra arguments are ignored.
//
// A literal format text is checked at compile time against the argument types: a
// verb that does not fit its argument, a missing or an extra argument, or a bad
// '*' width does not compile. A format text known only at run time must be marked
// as such with UncheckedFormat(text); the formatter then reports mismatches in its
// output ("%!d(string=x)").
#pragma once

#include <array>
#include <cstddef>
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

// The argument type of T as the formatter sees it (the same choice as MakeArg).
template <typename T>
constexpr Arg::Type TypeOf() {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) return Arg::Type::kBool;
  if constexpr (std::is_same_v<D, char>) return Arg::Type::kChar;
  if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) return Arg::Type::kSigned;
  if constexpr (std::is_integral_v<D>) return Arg::Type::kUnsigned;
  if constexpr (std::is_enum_v<D>) return Arg::Type::kSigned;
  if constexpr (std::is_floating_point_v<D>) return Arg::Type::kDouble;
  if constexpr (std::is_same_v<D, Error>) return Arg::Type::kError;
  return Arg::Type::kString;
}

// What is wrong with a format text for a list of argument types.
enum class FormatProblem {
  kNone,
  kVerbDoesNotFitItsArgument,
  kMissingArgument,
  kExtraArguments,
  kPercentAtTheEnd,
  kStarNeedsAnIntegerArgument,
  kVerbIsNotASCII,
};

// The verbs the formatter prints for each argument type (anything else it reports
// as a bad verb in its output).
constexpr bool VerbFits(char verb, Arg::Type type) {
  std::string_view verbs;
  switch (type) {
    case Arg::Type::kSigned:
    case Arg::Type::kUnsigned: verbs = "vdxXoObcq"; break;
    case Arg::Type::kChar: verbs = "dxXoObqcvs"; break;
    case Arg::Type::kDouble: verbs = "veEfFgG"; break;
    case Arg::Type::kString: verbs = "vsqxX"; break;
    case Arg::Type::kBool: verbs = "vt"; break;
    case Arg::Type::kError: verbs = "vswqxX"; break;
  }
  return verbs.find(verb) != std::string_view::npos;
}

constexpr bool IsInteger(Arg::Type type) { return type == Arg::Type::kSigned || type == Arg::Type::kUnsigned; }

constexpr size_t SkipDigits(std::string_view fmt, size_t i) {
  while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') ++i;
  return i;
}

// Walks the format text like FormatArgs and checks every verb, and every '*' width
// or precision, against the argument it takes.
template <size_t N>
constexpr FormatProblem FindFormatProblem(std::string_view fmt, const std::array<Arg::Type, N>& args) {
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    ++i;
    while (i < fmt.size() && std::string_view("-+ 0#").find(fmt[i]) != std::string_view::npos) ++i;
    for (int part = 0; part < 2; ++part) {  // the width, then the precision after a '.'
      if (part == 1) {
        if (i >= fmt.size() || fmt[i] != '.') break;
        ++i;
      }
      if (i < fmt.size() && fmt[i] == '*') {
        if (next >= N) return FormatProblem::kMissingArgument;
        if (!IsInteger(args[next++])) return FormatProblem::kStarNeedsAnIntegerArgument;
        ++i;
      } else {
        i = SkipDigits(fmt, i);
      }
    }
    if (i >= fmt.size()) return FormatProblem::kPercentAtTheEnd;
    const char verb = fmt[i];
    if (verb == '%') continue;
    if (static_cast<unsigned char>(verb) >= 0x80) return FormatProblem::kVerbIsNotASCII;
    if (next >= N) return FormatProblem::kMissingArgument;
    if (!VerbFits(verb, args[next++])) return FormatProblem::kVerbDoesNotFitItsArgument;
  }
  return next == N ? FormatProblem::kNone : FormatProblem::kExtraArguments;
}

template <typename... Args>
constexpr FormatProblem FormatProblemFor(std::string_view fmt) {
  return FindFormatProblem(fmt, std::array<Arg::Type, sizeof...(Args)>{TypeOf<Args>()...});
}

// Called only for a wrong format text; not being constexpr, each one stops the
// compile-time check with its name in the compiler's message.
void format_error_verb_does_not_fit_its_argument();
void format_error_missing_argument();
void format_error_extra_arguments();
void format_error_percent_at_the_end();
void format_error_star_needs_an_integer_argument();
void format_error_verb_is_not_ascii();

constexpr void ReportFormatProblem(FormatProblem problem) {
  switch (problem) {
    case FormatProblem::kNone: return;
    case FormatProblem::kVerbDoesNotFitItsArgument: format_error_verb_does_not_fit_its_argument(); return;
    case FormatProblem::kMissingArgument: format_error_missing_argument(); return;
    case FormatProblem::kExtraArguments: format_error_extra_arguments(); return;
    case FormatProblem::kPercentAtTheEnd: format_error_percent_at_the_end(); return;
    case FormatProblem::kStarNeedsAnIntegerArgument: format_error_star_needs_an_integer_argument(); return;
    case FormatProblem::kVerbIsNotASCII: format_error_verb_is_not_ascii(); return;
  }
}

}  // namespace format_internal

// A format text checked at compile time against the argument types Args.
template <typename... Args>
class FormatString {
 public:
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatString(const S& text) : text_(text) {  // NOLINT(google-explicit-constructor)
    format_internal::ReportFormatProblem(format_internal::FormatProblemFor<Args...>(text_));
  }
  std::string_view get() const { return text_; }

 private:
  std::string_view text_;
};

// A format text known only at run time (a setting, a table entry, fuzzer input);
// not checked, so mismatches show up in the output.
class UncheckedFormat {
 public:
  explicit UncheckedFormat(std::string_view text) : text_(text) {}
  std::string_view get() const { return text_; }

 private:
  std::string_view text_;
};

template <typename... Args>
using CheckedFormat = FormatString<std::type_identity_t<Args>...>;

namespace format_internal {

template <typename... Args>
Error BuildError(ErrorKind kind, std::string_view fmt, const Args&... args) {
  std::vector<Arg> v{MakeArg(args)...};
  const Error* cause = nullptr;
  std::string msg = FormatArgs(fmt, v, &cause);
  if (cause != nullptr) return Error(std::move(msg), kind, *cause);
  return Error(std::move(msg), kind);
}

}  // namespace format_internal

template <typename... Args>
std::string Sprintf(CheckedFormat<Args...> fmt, const Args&... args) {
  std::vector<format_internal::Arg> v{format_internal::MakeArg(args)...};
  return format_internal::FormatArgs(fmt.get(), v, nullptr);
}
template <typename... Args>
std::string Sprintf(UncheckedFormat fmt, const Args&... args) {
  std::vector<format_internal::Arg> v{format_internal::MakeArg(args)...};
  return format_internal::FormatArgs(fmt.get(), v, nullptr);
}

// Builds an Error; a %w argument becomes its cause (and its kind, unless `kind` is given).
template <typename... Args>
Error Errorf(CheckedFormat<Args...> fmt, const Args&... args) {
  return format_internal::BuildError(ErrorKind::kUnknown, fmt.get(), args...);
}
template <typename... Args>
Error Errorf(UncheckedFormat fmt, const Args&... args) {
  return format_internal::BuildError(ErrorKind::kUnknown, fmt.get(), args...);
}

template <typename... Args>
Error ErrorfKind(ErrorKind kind, CheckedFormat<Args...> fmt, const Args&... args) {
  return format_internal::BuildError(kind, fmt.get(), args...);
}

// An Error from errno, with the system's text (strerror), e.g. "no such file or directory"
// in lower case like the messages of the agent's peers; kind follows errno (ENOENT -> kNotFound ...).
Error ErrnoError(int err);
// "op path: <errno text>" with the errno kind, the usual shape of a failed system call.
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace kestrin
