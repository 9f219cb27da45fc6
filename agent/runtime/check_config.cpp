#include "agent/runtime/check_config.h"

#include <algorithm>
#include <vector>

#include "common/format.h"

namespace kestrin::agent {

Result<bool> checkConfiguration(Agent& agent, const std::string& home, std::ostream& out) {
  config::ParseReport report;
  config::ParseOptions options;
  options.report = &report;
  options.store_random_name = false;
  auto configuration = agent.readConfiguration(home, options);

  // By file (in the order the files were read), then by line: the reader finds
  // the problems of includes and of the identity only after the whole file.
  std::vector<config::ConfigFinding> findings = report.findings;
  std::vector<std::string> files;
  for (const config::ConfigFinding& finding : findings) {
    if (std::find(files.begin(), files.end(), finding.file) == files.end()) files.push_back(finding.file);
  }
  auto fileIndex = [&files](const std::string& file) { return std::find(files.begin(), files.end(), file); };
  std::stable_sort(findings.begin(), findings.end(), [&](const auto& a, const auto& b) {
    if (a.file != b.file) return fileIndex(a.file) < fileIndex(b.file);
    return a.line < b.line;
  });
  for (const config::ConfigFinding& finding : findings) {
    if (finding.line > 0) {
      out << Sprintf("%s:%d: %s\n", finding.file, finding.line, finding.message);
    } else {
      out << Sprintf("%s: %s\n", finding.file, finding.message);
    }
  }
  if (!configuration.ok()) return configuration.error();

  using Kind = config::ConfigFinding::Kind;
  const int64_t dropped = report.Count(Kind::kModuleDropped);
  const int64_t ignored = report.Count(Kind::kLineIgnored);
  const int64_t missing = report.Count(Kind::kIncludeMissing);
  out << Sprintf("%s: modules kept: %d, modules dropped: %d, keys ignored: %d, includes missing: %d\n",
                 configuration->ConfPath, static_cast<int64_t>(configuration->Modules.size()), dropped, ignored,
                 missing);
  out.flush();
  return dropped == 0 && ignored == 0 && missing == 0;
}

}  // namespace kestrin::agent
