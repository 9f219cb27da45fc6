// The little languages of module_precondition, module_condition and
// module_intensive_condition entries: parsing, matching against a module's
// output, and the three evaluators the executor calls around a module run.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "agent/module/exec_context.h"
#include "common/error.h"

namespace re2 {
class RE2;
}

namespace kestrin::agent::module {

enum class conditionKind { kLess, kEqual, kGreater, kNotEqual, kRange, kRegex };

// The test part shared by both entry kinds.
struct conditionTest {
  conditionKind kind = conditionKind::kEqual;
  std::shared_ptr<const re2::RE2> pattern;  // kRegex
  double value = 0;                         // comparison kinds
  double low = 0, high = 0;                 // kRange, as written (either order)

  // Comparison and range kinds parse `output` as a number (a parse failure is an
  // error); kRegex searches the pattern anywhere in the unchanged text.
  kestrin::Result<bool> Match(std::string_view output) const;
};

// A module_precondition or module_condition entry: a test and a shell command.
struct conditionSpec : conditionTest {
  std::string command;
};

// A module_intensive_condition entry: a test without a command.
struct intensiveConditionSpec : conditionTest {};

kestrin::Result<conditionSpec> parseConditionSpec(std::string_view text);
kestrin::Result<intensiveConditionSpec> parseIntensiveConditionSpec(std::string_view text);

// Trims, then parses a 64-bit floating-point literal.
kestrin::Result<double> parseNumber(std::string_view text);

struct preconditionOutcome {
  std::vector<std::string> warnings;
  bool ok = true;  // every valid entry held
};
// Runs each precondition's command (sh -c, plugin directory on PATH) under ctx
// and tests its first output line; stops at the first one that does not hold.
preconditionOutcome evaluatePreconditions(const Context& ctx, const config::ModuleConfig& mod);

struct conditionOutcome {
  std::vector<std::string> actions;  // commands of the matching entries, in order
  std::vector<std::string> warnings;
};
conditionOutcome evaluateConditions(std::string_view output, const config::ModuleConfig& mod);

struct intensiveOutcome {
  bool match = true;
  std::vector<std::string> warnings;
};
intensiveOutcome evaluateIntensiveConditions(std::string_view output,
                                             const config::ModuleConfig& mod);

}  // namespace kestrin::agent::module
