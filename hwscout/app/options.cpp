#include "hwscout/app/options.h"

#include <sstream>

#include "common/flags.h"

namespace kestrin::hwscout {

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  Options& o = parsed.options;
  // The parser's own output is dropped: the caller decides what to print.
  std::ostringstream discard;
  FlagSet flags("hwscout", &discard);
  flags.SetUsage([] {});
  flags.Duration(&o.Timeout, "timeout", o.Timeout, "collection time limit");
  flags.String(&o.LogPath, "log-path", o.LogPath, "diagnostics log file");
  flags.Bool(&o.ShowVersion, "version", o.ShowVersion, "print the version and exit");

  switch (flags.Parse(args)) {
    case FlagSet::ParseOutcome::kHelp:
      parsed.kind = ParsedOptions::Kind::kHelp;
      return parsed;
    case FlagSet::ParseOutcome::kError:
      parsed.kind = ParsedOptions::Kind::kInvalid;
      parsed.problem = flags.ErrorText();
      return parsed;
    case FlagSet::ParseOutcome::kOk:
      break;
  }
  if (o.Timeout <= std::chrono::nanoseconds::zero()) {
    parsed.kind = ParsedOptions::Kind::kInvalid;
    parsed.problem = "timeout must be greater than zero";
  }
  return parsed;
}

}  // namespace kestrin::hwscout
