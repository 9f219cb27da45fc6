// Feeds arbitrary bytes to the command-file parser; every command line it returns
// comes from one trimmed line of the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/managed/command_spec.h"
#include "common/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrin::agent::managed;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto spec = parseCommandSpec(text);
  if (spec.ok()) {
    for (const auto* list : {&spec->Preconditions, &spec->Script, &spec->Postconditions}) {
      for (const std::string& line : *list) {
        if (line.find('\n') != std::string::npos || line.size() > size) std::abort();
      }
    }
  } else if (spec.error().message().find(" at line ") == std::string::npos) {
    std::abort();
  }
  const std::string unquoted = unquoteYAMLScalar(text);
  if (unquoted.size() > kestrin::TrimSpace(text).size()) std::abort();
  return 0;
}
