// Where the reader's findings go, and the texts of lines that mean nothing.
#include <algorithm>

#include "agent/config/block_reader.h"
#include "common/format.h"

namespace kestrin::agent::config {

int64_t ParseReport::Count(ConfigFinding::Kind kind) const {
  return std::count_if(findings.begin(), findings.end(),
                       [kind](const ConfigFinding& f) { return f.kind == kind; });
}

void ReaderFindings::Logged(ConfigFinding::Kind kind, const std::string& file, int64_t line,
                            std::string message) {
  if (report_ == nullptr) {
    logger_.Print(message);
    return;
  }
  report_->findings.push_back({kind, file, line, std::move(message)});
}

void ReaderFindings::Silent(ConfigFinding::Kind kind, const std::string& file, int64_t line,
                            std::string message) {
  if (report_ != nullptr) report_->findings.push_back({kind, file, line, std::move(message)});
}

ReaderFindings findingsFor(const ParseOptions& options) { return ReaderFindings(loggerFor(options), options.report); }

namespace {

// Optimal string alignment distance: insertions, deletions, substitutions and
// swaps of two neighbouring characters each cost one.
size_t editDistance(std::string_view a, std::string_view b) {
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

// Keys are short; a longer word is no misspelling of any of them.
constexpr size_t kLongestComparedWord = 64;

}  // namespace

std::string nearestName(std::string_view word, const std::vector<std::string_view>& candidates) {
  if (word.empty() || word.size() > kLongestComparedWord) return "";
  // Up to two edits, and fewer than a third of the word: "intreval" is interval,
  // "ip" is nothing.
  const size_t limit = std::min<size_t>(2, (word.size() - 1) / 3);
  std::string_view best;
  size_t best_distance = limit + 1;
  for (std::string_view candidate : candidates) {
    const size_t gap = candidate.size() > word.size() ? candidate.size() - word.size() : word.size() - candidate.size();
    if (gap > limit) continue;
    const size_t distance = editDistance(word, candidate);
    if (distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return std::string(best);
}

std::string unusedKeyText(std::string_view key, KeyPlace place) {
  if (key == "module_begin" || key == "module_end") {
    return Sprintf("%q followed by more text is no block marker, ignored", key);
  }
  if (key == "module_macro") return Sprintf("%q without a macro name, ignored", key);
  switch (place) {
    case KeyPlace::kModuleBlock:
      if (isGlobalKey(key)) return Sprintf("global key %q has no effect inside a module block, ignored", key);
      break;
    case KeyPlace::kIncludeFile:
      if (isGlobalKey(key) || isModuleDirective(key)) {
        return Sprintf("%q outside a module block has no effect in an include file, ignored", key);
      }
      break;
    case KeyPlace::kMainFile:
      if (isModuleDirective(key)) return Sprintf("module directive %q outside a module block, ignored", key);
      break;
  }
  std::vector<std::string_view> candidates;
  if (place == KeyPlace::kModuleBlock) {
    candidates = moduleDirectiveNames();
  } else {
    candidates = globalKeyNames();
    for (std::string_view marker : {"module_begin", "module_plugin"}) candidates.push_back(marker);
  }
  const std::string hint = nearestName(key, candidates);
  const char* what = place == KeyPlace::kModuleBlock ? "module directive" : "key";
  if (hint.empty()) return Sprintf("unknown %s %q, ignored", what, key);
  return Sprintf("unknown %s %q, ignored; did you mean %q?", what, key, hint);
}

}  // namespace kestrin::agent::config
