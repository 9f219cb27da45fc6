#include "common/format.h"

#include <cerrno>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kestrin {
namespace {

TEST(QuoteTest, MatchesGoStrconvQuote) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"it's", R"("it's")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x85", R"("\u0085")"},                 // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                 // no-break space
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xe2\x80\x8b", R"("\u200b")"},             // zero width space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},     // language tag
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},        // a real U+FFFD is printable
      {"\xff", R"("\xff")"},                       // invalid byte
      {"a\xc3", R"("a\xc3")"},                     // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},               // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},       // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(SprintfTest, VerbsAndFlags) {
  struct Case {
    std::string got, want;
  };
  const Error err("boom");
  const Case cases[] = {
      {Sprintf("%s|%d|%v", "x", 42, -7), "x|42|-7"},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("%v", err), "boom"},
      {Sprintf("%q", "a\nb"), R"("a\nb")"},
      {Sprintf("%5d|%-5d|%05d|%+d", 42, 42, -42, 42), "   42|42   |-0042|+42"},
      {Sprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5), "ff FF 0xff 10 101"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%8.3q|", "abcdef"), R"(   "abc"|)"},
      {Sprintf("%-6s|%6s|%.2s", "ab", "ab", "abcdef"), "ab    |    ab|ab"},
      {Sprintf("%3s|", "\xc3\xa9"), "  \xc3\xa9|"},  // width counts runes
      {Sprintf("%.2f %8.3f %e %g", 3.14159, 2.5, 1234.5, 0.5), "3.14    2.500 1.234500e+03 0.5"},
      {Sprintf("%c%c", 'o', 'k'), "ok"},
      {Sprintf("%c|%c|%q|%q", 0x263a, -1, 65, 0x7f), "\xe2\x98\xba|\xef\xbf\xbd|'A'|'\\x7f'"},
      {Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%*d|%-*d", 4, 7, 3, 7), "   7|7  "},
      // Go's diagnostics for mismatches.
      // (A literal text that does not fit its arguments does not compile: these are
      // the texts the formatter meets at run time.)
      {Sprintf(UncheckedFormat("%d"), "abc"), "%!d(string=abc)"},
      {Sprintf(UncheckedFormat("%s"), 5), "%!s(int=5)"},
      {Sprintf(UncheckedFormat("%d"), true), "%!d(bool=true)"},
      {Sprintf(UncheckedFormat("%d %s"), 1), "1 %!s(MISSING)"},
      {Sprintf(UncheckedFormat("%z"), 1), "%!z(int=1)"},
      {Sprintf(UncheckedFormat("%\xc3\xa4"), 1), "%!\xc3\xa4(int=1)"},
      {Sprintf(UncheckedFormat("end%")), "end%!(NOVERB)"},
      {Sprintf(UncheckedFormat("%d"), 1, 2), "1"},  // extra arguments are ignored
      {Sprintf("%s", static_cast<const char*>(nullptr)), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Results longer than any fixed buffer are complete.
  EXPECT_EQ(Sprintf("%.0f", 1e300).size(), 301u);
  EXPECT_EQ(Sprintf("%.400f", 1.0).size(), 402u);
}

TEST(SprintfTest, FloatsPrintLikeGoV) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {0, "0"},          {1, "1"},         {-2.5, "-2.5"},       {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},     {100000, "100000"},   {1e6, "1e+06"},
      {123456789, "1.23456789e+08"},       {0.0001, "0.0001"},   {0.00001, "1e-05"},
      {1e21, "1e+21"},   {1.5e-300, "1.5e-300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf("%v", c.in), c.want) << c.want;
}

// The compile-time check of literal format texts, one verdict per case (a text with
// a problem would not compile as a Sprintf argument, so the verdicts are checked
// here directly, at compile time).
namespace checks {
using format_internal::FormatProblem;
using format_internal::FormatProblemFor;
static_assert(FormatProblemFor<std::string, int, const char*, Error, double, bool, char, uint64_t>(
                  "%s %d %q %v %5.2f %t %c %x") == FormatProblem::kNone);
static_assert(FormatProblemFor<int, int, unsigned>("%*d %%|%-08.3x") == FormatProblem::kNone);
static_assert(FormatProblemFor<int, double, int, int>("%.*f|%*.*") == FormatProblem::kPercentAtTheEnd);
static_assert(FormatProblemFor<Error>("open: %w") == FormatProblem::kNone);
static_assert(FormatProblemFor<std::string>("open: %w") == FormatProblem::kVerbDoesNotFitItsArgument);
static_assert(FormatProblemFor<const char*>("%d") == FormatProblem::kVerbDoesNotFitItsArgument);
static_assert(FormatProblemFor<int>("%s") == FormatProblem::kVerbDoesNotFitItsArgument);
static_assert(FormatProblemFor<bool>("%d") == FormatProblem::kVerbDoesNotFitItsArgument);
static_assert(FormatProblemFor<double>("%d") == FormatProblem::kVerbDoesNotFitItsArgument);
static_assert(FormatProblemFor<int>("%z") == FormatProblem::kVerbDoesNotFitItsArgument);
static_assert(FormatProblemFor<int>("%d %s") == FormatProblem::kMissingArgument);
static_assert(FormatProblemFor<int, int>("%d") == FormatProblem::kExtraArguments);
static_assert(FormatProblemFor<>("100%") == FormatProblem::kPercentAtTheEnd);
static_assert(FormatProblemFor<std::string, int>("%*d") == FormatProblem::kStarNeedsAnIntegerArgument);
static_assert(FormatProblemFor<int>("%\xc3\xa4") == FormatProblem::kVerbIsNotASCII);
enum class Color { kRed };
static_assert(FormatProblemFor<Color, std::string_view>("%d %s") == FormatProblem::kNone);
}  // namespace checks

TEST(ErrorfTest, WrapsTheFirstErrorArgument) {
  Error inner("no such file or directory", ErrorKind::kNotFound);
  Error other("other", ErrorKind::kTimeout);
  Error e = Errorf("open config %q: %w (then %w)", "/etc/a b", inner, other);
  EXPECT_EQ(e.message(), R"(open config "/etc/a b": no such file or directory (then other))");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_TRUE(e.Is(inner));
  EXPECT_FALSE(e.Is(other));
  EXPECT_EQ(e.kind(), ErrorKind::kNotFound);

  Error plain = Errorf("cycle %d failed: %v", 3, inner);
  EXPECT_EQ(plain.message(), "cycle 3 failed: no such file or directory");
  EXPECT_EQ(plain.cause(), nullptr);

  Error kinded = ErrorfKind(ErrorKind::kIO, "wrap: %w", inner);
  EXPECT_EQ(kinded.kind(), ErrorKind::kIO);
  EXPECT_TRUE(kinded.Is(inner));
}

TEST(ErrnoErrorTest, LowerCaseSystemTextAndKind) {
  struct Case {
    int err;
    std::string text;
    ErrorKind kind;
  };
  const Case cases[] = {
      {ENOENT, "no such file or directory", ErrorKind::kNotFound},
      {EACCES, "permission denied", ErrorKind::kPermissionDenied},
      {EEXIST, "file exists", ErrorKind::kAlreadyExists},
      {ENOTDIR, "not a directory", ErrorKind::kInvalidArgument},
      {ELOOP, "too many levels of symbolic links", ErrorKind::kInvalidArgument},
      {ECONNREFUSED, "connection refused", ErrorKind::kUnavailable},
      {EIO, "input/output error", ErrorKind::kIO},
  };
  for (const auto& c : cases) {
    Error e = ErrnoError(c.err);
    EXPECT_EQ(e.message(), c.text);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
  }
  Error p = PathError("open", "/x/y", ENOENT);
  EXPECT_EQ(p.message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(p.Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace kestrin
