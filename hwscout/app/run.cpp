#include "hwscout/app/run.h"

#include <chrono>

#include "hwscout/app/options.h"
#include "hwscout/diagnostics/logger.h"
#include "hwscout/document/document.h"

namespace kestrin::hwscout {

DarwinCollector::Deadline deadlineAfter(DarwinCollector::Deadline now, std::chrono::nanoseconds timeout) {
  // A limit of centuries would overflow the clock; it means "no limit" anyway.
  if (timeout > DarwinCollector::Deadline::max() - now) return DarwinCollector::Deadline::max();
  return now + timeout;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const CollectorFactory& make_collector) {
  ParsedOptions parsed = ParseOptions(args);
  switch (parsed.kind) {
    case ParsedOptions::Kind::kHelp:
      out << kUsageText << std::flush;
      return 0;
    case ParsedOptions::Kind::kInvalid:
      err << "hwscout: invalid arguments: " << parsed.problem << "\n" << kUsageText << std::flush;
      return 1;
    case ParsedOptions::Kind::kRun:
      break;
  }
  const Options& options = parsed.options;
  if (options.ShowVersion) {
    out << kVersionText << "\n" << std::flush;
    return 0;
  }

  Logger logger(options.LogPath, &err);
  DarwinCollector::Deadline deadline = deadlineAfter(std::chrono::steady_clock::now(), options.Timeout);
  DarwinCollector collector = make_collector();
  Collection collection = collector.Collect(deadline);
  for (const Event& event : collection.events) logger.Write(event);
  if (std::chrono::steady_clock::now() >= deadline) {
    logger.Write(Event{"app", "collect", "timeout", "deadline_exceeded", ""});
  }
  out << RenderDocument(collection.inventory) << std::flush;
  return 0;
}

}  // namespace kestrin::hwscout
