// The option parser and the duration syntax on arbitrary command lines.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/flags.h"
#include "common/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  // One argument per line.
  std::vector<std::string> args = kestrin::Split(text, "\n");
  std::ostringstream out;
  kestrin::FlagSet fs("fuzz", &out);
  bool b = false;
  std::string s;
  int64_t n = 0;
  int i = 0;
  std::chrono::nanoseconds d{0};
  fs.Bool(&b, "b", false, "a switch");
  fs.String(&s, "s", "x", "a `text`");
  fs.Int(&n, "n", 0, "a number");
  fs.Int(&i, "i", 1, "a small number");
  fs.Duration(&d, "d", std::chrono::seconds(1), "a duration");
  (void)fs.Parse(args);

  // A parsed duration prints as text that parses back to the same value.
  auto parsed = kestrin::FlagSet::ParseDuration(text);
  if (parsed.ok()) {
    auto again = kestrin::FlagSet::ParseDuration(kestrin::FlagSet::FormatDuration(*parsed));
    if (!again.ok() || *again != *parsed) std::abort();
  }
  return 0;
}
