// Formatting and text parsing on arbitrary input: nothing may crash, and the
// properties callers rely on must hold.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/digest.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/strings.h"
#include "common/utf8.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using kestrin::Error;

  // Any text as a format, with one argument of every kind.
  Error err("cause");
  std::string formatted = kestrin::Sprintf(kestrin::UncheckedFormat(text), 42, "str", 2.5, true, err, 'c', uint64_t{7});
  (void)formatted;

  // A quoted text is printable ASCII or valid UTF-8 without raw control characters.
  std::string quoted = kestrin::Quote(text);
  Check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  for (size_t i = 0; i < quoted.size();) {
    auto [r, width] = kestrin::utf8::Decode(std::string_view(quoted).substr(i));
    Check(!(r == kestrin::utf8::kRuneError && width == 1));
    Check(r >= 0x20 && r != 0x7f);
    i += width;
  }

  Check(kestrin::Base64Decode(kestrin::Base64Encode(text)).value_or("") == text);
  (void)kestrin::Base64Decode(text);

  std::string clean = kestrin::paths::Clean(text);
  Check(kestrin::paths::Clean(clean) == clean);

  (void)kestrin::ParseInt(text, 0);
  (void)kestrin::ParseFloat(text);
  (void)kestrin::Fields(text);
  return 0;
}
