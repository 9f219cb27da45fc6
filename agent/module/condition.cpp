#include "agent/module/condition.h"

#include <re2/re2.h>

#include <algorithm>

#include "agent/module/module.h"
#include "common/format.h"
#include "common/strings.h"

namespace kestrin::agent::module {
namespace {

// Patterns are matched anywhere in the text (unanchored), case-sensitively
// unless the pattern itself says otherwise.
kestrin::Result<std::shared_ptr<const re2::RE2>> compilePattern(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()),
                                             options);
  if (!re->ok()) {
    return Errorf("invalid regexp %q: %w", pattern, kestrin::Error(re->error(),
                                                                   ErrorKind::kInvalidArgument));
  }
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

bool isRegexEntry(std::string_view t) { return t.size() >= 3 && HasPrefix(t, "=~ "); }

// Position of the ')' closing "(low,high)" at the start of `t`.
kestrin::Result<size_t> findRangeEnd(std::string_view t) {
  size_t close = t.find(')');
  if (close == std::string_view::npos || close < 2) return Errorf("invalid range condition");
  return close;
}

kestrin::Status parseRangeBounds(std::string_view inner, conditionTest& out) {
  std::vector<std::string> parts = Split(inner, ",");
  if (parts.size() != 2) return Errorf("invalid range %q", inner);
  auto low = parseNumber(parts[0]);
  if (!low.ok()) return Errorf("invalid range lower bound: %w", low.error());
  auto high = parseNumber(parts[1]);
  if (!high.ok()) return Errorf("invalid range upper bound: %w", high.error());
  out.kind = conditionKind::kRange;
  out.low = *low;
  out.high = *high;
  return OkStatus();
}

kestrin::Status parseComparison(std::string_view op, std::string_view value, conditionTest& out) {
  if (op == ">") {
    out.kind = conditionKind::kGreater;
  } else if (op == "<") {
    out.kind = conditionKind::kLess;
  } else if (op == "=") {
    out.kind = conditionKind::kEqual;
  } else if (op == "!=") {
    out.kind = conditionKind::kNotEqual;
  } else {
    return Errorf("unsupported operator %q", op);
  }
  auto number = parseNumber(value);
  if (!number.ok()) return Errorf("invalid numeric value: %w", number.error());
  out.value = *number;
  return OkStatus();
}

std::string joinWords(const std::vector<std::string>& words, size_t from) {
  std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(from), words.end());
  return std::string(TrimSpace(Join(rest, " ")));
}

}  // namespace

kestrin::Result<double> parseNumber(std::string_view text) { return ParseFloat(TrimSpace(text)); }

kestrin::Result<bool> conditionTest::Match(std::string_view output) const {
  if (kind == conditionKind::kRegex) {
    if (!pattern) return false;
    return re2::RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), *pattern);
  }
  auto number = parseNumber(output);
  if (!number.ok()) return number.error();
  double x = *number;
  switch (kind) {
    case conditionKind::kGreater:
      return x > value;
    case conditionKind::kLess:
      return x < value;
    case conditionKind::kEqual:
      return x == value;
    case conditionKind::kNotEqual:
      return x != value;
    case conditionKind::kRange:
      return std::min(low, high) <= x && x <= std::max(low, high);
    case conditionKind::kRegex:
      break;
  }
  return false;
}

kestrin::Result<conditionSpec> parseConditionSpec(std::string_view text) {
  std::string_view t = TrimSpace(text);
  conditionSpec spec;
  if (t.empty()) return Errorf("empty condition");

  if (isRegexEntry(t)) {
    std::vector<std::string> words = Fields(t.substr(2));
    if (words.size() < 2) return Errorf("regexp condition requires pattern and command");
    auto re = compilePattern(words[0]);
    if (!re.ok()) return re.error();
    spec.kind = conditionKind::kRegex;
    spec.pattern = *re;
    spec.command = joinWords(words, 1);
    return spec;
  }

  if (HasPrefix(t, "(")) {
    auto close = findRangeEnd(t);
    if (!close.ok()) return close.error();
    spec.command = std::string(TrimSpace(t.substr(*close + 1)));
    if (spec.command.empty()) return Errorf("range condition missing command");
    if (auto st = parseRangeBounds(t.substr(1, *close - 1), spec); !st.ok()) {
      return st.error();
    }
    return spec;
  }

  std::vector<std::string> words = Fields(t);
  if (words.size() < 3) return Errorf("condition requires operator, value, and command");
  if (auto st = parseComparison(words[0], words[1], spec); !st.ok()) return st.error();
  spec.command = joinWords(words, 2);
  if (spec.command.empty()) return Errorf("condition missing command");
  return spec;
}

kestrin::Result<intensiveConditionSpec> parseIntensiveConditionSpec(std::string_view text) {
  std::string_view t = TrimSpace(text);
  intensiveConditionSpec spec;
  if (t.empty()) return Errorf("empty condition");

  if (isRegexEntry(t)) {
    // The whole rest is the pattern, spaces included.
    auto re = compilePattern(TrimSpace(t.substr(2)));
    if (!re.ok()) return re.error();
    spec.kind = conditionKind::kRegex;
    spec.pattern = *re;
    return spec;
  }

  if (HasPrefix(t, "(")) {
    auto close = findRangeEnd(t);
    if (!close.ok()) return close.error();
    if (auto st = parseRangeBounds(t.substr(1, *close - 1), spec); !st.ok()) {
      return st.error();
    }
    return spec;
  }

  std::vector<std::string> words = Fields(t);
  if (words.size() != 2) return Errorf("condition requires operator and value");
  if (auto st = parseComparison(words[0], words[1], spec); !st.ok()) return st.error();
  return spec;
}

preconditionOutcome evaluatePreconditions(const Context& ctx, const config::ModuleConfig& mod) {
  preconditionOutcome out;
  for (const std::string& entry : mod.Preconds) {
    auto spec = parseConditionSpec(entry);
    if (!spec.ok()) {
      out.warnings.push_back(Sprintf("module %q invalid module_precondition %q: %v", mod.Name,
                                     entry, spec.error()));
      continue;
    }
    auto line = executeRawCommandFirstLine(ctx, spec->command, mod.ConfDir);
    if (!line.ok()) {
      out.warnings.push_back(Sprintf("module %q precondition command failed (%q): %v", mod.Name,
                                     spec->command, line.error()));
      out.ok = false;
      return out;
    }
    auto matched = spec->Match(*line);
    if (!matched.ok()) {
      out.warnings.push_back(Sprintf("module %q precondition evaluation failed (%q): %v",
                                     mod.Name, entry, matched.error()));
      out.ok = false;
      return out;
    }
    if (!*matched) {
      out.ok = false;
      return out;
    }
  }
  return out;
}

conditionOutcome evaluateConditions(std::string_view output, const config::ModuleConfig& mod) {
  conditionOutcome out;
  for (const std::string& entry : mod.Conditions) {
    auto spec = parseConditionSpec(entry);
    if (!spec.ok()) {
      out.warnings.push_back(
          Sprintf("module %q invalid module_condition %q: %v", mod.Name, entry, spec.error()));
      continue;
    }
    auto matched = spec->Match(output);
    if (!matched.ok()) {
      out.warnings.push_back(Sprintf("module %q condition evaluation failed (%q): %v", mod.Name,
                                     entry, matched.error()));
      continue;
    }
    if (*matched) out.actions.push_back(spec->command);
  }
  return out;
}

intensiveOutcome evaluateIntensiveConditions(std::string_view output,
                                             const config::ModuleConfig& mod) {
  intensiveOutcome out;
  for (const std::string& entry : mod.IntensiveConditions) {
    auto spec = parseIntensiveConditionSpec(entry);
    if (!spec.ok()) {
      out.warnings.push_back(Sprintf("module %q invalid module_intensive_condition %q: %v",
                                     mod.Name, entry, spec.error()));
      continue;
    }
    auto matched = spec->Match(output);
    if (!matched.ok()) {
      out.warnings.push_back(Sprintf("module %q intensive condition evaluation failed (%q): %v",
                                     mod.Name, entry, matched.error()));
      continue;
    }
    if (!*matched) {
      out.match = false;
      return out;
    }
  }
  return out;
}

}  // namespace kestrin::agent::module
