#include "desktop/tools.h"

#include "common/process.h"
#include "common/utf8.h"

namespace kestrin::desktop {

ToolOutcome OsToolRunner::Run(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds time_limit) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.capture = ProcessSpec::Capture::kCombined;
  spec.timeout = time_limit;
  auto result = RunProcess(spec);
  if (!result.ok()) return ToolOutcome{-1, result.error().message()};
  ToolOutcome outcome;
  outcome.output = ToValidUtf8(result->output);
  if (result->outcome == ProcessResult::Outcome::kExited) {
    outcome.status = result->exit_code;
  } else if (outcome.output.empty()) {
    outcome.output = result->Describe();
  }
  return outcome;
}

std::string ToValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto [rune, size] = utf8::Decode(bytes);
    if (rune == utf8::kRuneError && size == 1) {
      utf8::Append(out, utf8::kRuneError);
    } else {
      out.append(bytes.substr(0, size));
    }
    bytes.remove_prefix(size);
  }
  return out;
}

}  // namespace kestrin::desktop
