// The command file of a remote command ("<ref>.rcmd"): a small line-oriented subset
// of YAML with a name, a time limit, a retry count and three lists of shell lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kestrin::agent::managed {

struct CommandSpec {
  std::string Name;
  // Seconds each command line may run; 0 or less: no limit, and the output is kept.
  int64_t Timeout = 0;
  // Attempts per command line.
  int64_t Retry = 1;
  std::vector<std::string> Preconditions;
  std::vector<std::string> Script;
  std::vector<std::string> Postconditions;

  bool operator==(const CommandSpec&) const = default;
};

// Lines are trimmed (indentation means nothing); empty lines, "---" and "#" comments
// are skipped. "key: value" sets name, timeout or retry, or adds one line to script,
// preconditions or postconditions; "key:" alone opens that list for the "- item"
// lines that follow. Errors: "invalid timeout at line %d", "invalid retry at line %d".
Result<CommandSpec> parseCommandSpec(std::string_view bytes);

// The trimmed text without one pair of enclosing double or single quotes; nothing
// inside is unescaped.
std::string unquoteYAMLScalar(std::string_view text);

}  // namespace kestrin::agent::managed
